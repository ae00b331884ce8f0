#pragma once

// Internals shared by the dispatch sources (queues, scheduler, clocks, groups,
// timers, operations); not part of os/base's interface.

#include <memory>

#include "os/base/Clock.h"
#include "os/base/DispatchQueue.h"

namespace os::detail {

// The lifetime-checked receiving end of a queue. The scheduler, groups and
// timers hold it weakly and hand work over with submit(), so that work coming
// due after the queue is gone finds nothing and is dropped.
class QueueCore {
public:
    virtual ~QueueCore() = default;
    // Called on any thread, possibly under the caller's own (leaf) lock: it
    // must not block and must not call back into the caller. Drops `work`
    // when the queue is shutting down.
    virtual void submit(Block work) = 0;
};

// Marks the calling thread, for the scope, as waiting for work of other
// blocks (a sync(), a group wait, an operation wait). On a worker of the
// global pool this lets the pool start another worker at once when work is
// queued and no worker is free; elsewhere it does nothing.
class BlockingScope {
public:
    BlockingScope();
    ~BlockingScope();
    BlockingScope(const BlockingScope&) = delete;
    BlockingScope& operator=(const BlockingScope&) = delete;

private:
    bool counted_;
};

// Hands `work` to the global pool at `quality` (DispatchQueue::global().async
// is QualityOfService::Default).
void submitToPool(Block work, QualityOfService quality);

// Runs `work` as a block of the main queue: DispatchQueue::current() is
// &DispatchQueue::main() while it runs. Used by MainLoop.
void runAsMainQueue(const Block& work);

// True while the main queue posts to MainLoop::shared() (no other
// MainExecutor installed).
bool mainQueueUsesMainLoop();

// The clock of the operating system (steady_clock, system_clock).
Clock& systemClock();
// Swaps the clock that currentClock() returns; null stands for the system
// clock. Only Scheduler::installClock calls it, under the scheduler's lock.
Clock* exchangeCurrentClock(Clock* clock);

} // namespace os::detail
