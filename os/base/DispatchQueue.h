#pragma once

#include <functional>
#include <memory>
#include <string>

#include "os/base/Clock.h"

namespace os {

using Block = std::function<void()>;

// How a block of the global pool shares the processor. Background work gives
// way to the threads that hand it over: the worker woken for it does not
// preempt them (on a busy core it runs at their next turn, so a burst of
// background work is done in one go), and it has its fair share once it runs.
enum class QualityOfService { Default, Background };

class DispatchQueue;
namespace detail {
class QueueCore;
// The queue's target for work handed over later (delays, timers, group
// notifications); see DispatchInternal.h.
std::shared_ptr<QueueCore> coreOf(DispatchQueue& queue);
} // namespace detail

// A queue that runs blocks: the main queue, a serial queue or the global
// concurrent pool. Blocks submitted from one thread to a serial queue run in
// submission order, one at a time.
//
// A block must not throw: an exception escaping a block ends the process
// (std::terminate), as an uncaught exception on any thread does.
class DispatchQueue {
public:
    virtual ~DispatchQueue() = default;
    DispatchQueue(const DispatchQueue&) = delete;
    DispatchQueue& operator=(const DispatchQueue&) = delete;

    // Hands `work` to the queue and returns at once.
    virtual void async(Block work) = 0;
    // Runs `work` on the queue and waits for it. Called from a block already
    // running on this queue, it runs `work` in place instead of deadlocking;
    // the same holds when the calling thread is inside a sync() that entered
    // this queue further out (A.sync -> B.sync -> A.sync). A serial queue
    // runs `work` on the calling thread once the blocks before it are done;
    // the global pool runs it on the calling thread at once.
    void sync(const Block& work);
    // Hands `work` to the queue once `delay` has passed on the current clock.
    // If the queue is destroyed before then, `work` is dropped unrun.
    void after(Seconds delay, Block work);

    const std::string& label() const { return label_; }
    // True while the calling thread runs a block of this queue.
    bool isCurrent() const { return current() == this; }

    // The queue whose block the calling thread is running, or null.
    static DispatchQueue* current();
    // The application's main queue: Qt's event loop in the application, the
    // process's MainLoop otherwise (see setMainExecutor).
    static DispatchQueue& main();
    // The process-wide concurrent pool, one worker per core. Blocks may wait
    // on each other: while queued work waits and every worker is blocked (in
    // sync, a group wait, an operation wait) or busy for a short while, the
    // pool starts another worker, up to 64 (twice the cores where that is
    // more); the extra ones retire when idle.
    static DispatchQueue& global();

protected:
    explicit DispatchQueue(std::string label) : label_(std::move(label)) {}

    // Marks the calling thread as running a block of `queue` for the scope.
    class CurrentScope {
    public:
        explicit CurrentScope(DispatchQueue* queue);
        ~CurrentScope();
        CurrentScope(const CurrentScope&) = delete;
        CurrentScope& operator=(const CurrentScope&) = delete;

    private:
        friend class DispatchQueue;
        DispatchQueue* queue_;
        CurrentScope* previous_;
    };

    // True when the calling thread runs inside a CurrentScope of `queue`,
    // innermost or further out.
    static bool enteredOnThisThread(const DispatchQueue* queue);

private:
    friend std::shared_ptr<detail::QueueCore> detail::coreOf(DispatchQueue& queue);

    // The lifetime-checked target of this queue: held weakly by the
    // scheduler, so that late work for a destroyed queue is dropped.
    virtual std::shared_ptr<detail::QueueCore> core() = 0;
    // sync() when the calling thread is not already on this queue. The
    // default hands a wrapper to async() and waits for it.
    virtual void dispatchSync(const Block& work);

    std::string label_;
};

// A serial queue with a label, running its blocks on the global pool one at a
// time in FIFO order; it costs no thread while idle. Destroying the queue
// waits for the blocks already handed to it, and drops delayed blocks and
// timer fires that come due afterwards (it must not be destroyed from one of
// its own blocks: that is logged, and its remaining blocks are dropped).
class SerialQueue final : public DispatchQueue {
public:
    explicit SerialQueue(std::string label);
    ~SerialQueue() override;

    void async(Block work) override;

private:
    struct State;

    std::shared_ptr<detail::QueueCore> core() override;
    void dispatchSync(const Block& work) override;

    std::shared_ptr<State> state_;
};

// Where the main queue's blocks go. The application installs Qt's event loop;
// without one, the process's MainLoop (os/base/MainLoop.h) runs them.
class MainExecutor {
public:
    virtual ~MainExecutor() = default;
    // Runs `work` later on the main thread, in the order posted.
    virtual void post(Block work) = 0;
};
// Thread safe; a null executor restores the MainLoop.
void setMainExecutor(std::shared_ptr<MainExecutor> executor);

} // namespace os
