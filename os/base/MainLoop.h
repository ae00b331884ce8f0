#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "os/base/Clock.h"
#include "os/base/DispatchQueue.h"

namespace os {

// A run loop that a thread drives by hand: the main queue's executor when no
// other is installed (tests, tools without Qt). Blocks run in the order
// posted, on the thread that drives the loop, with DispatchQueue::current()
// == &DispatchQueue::main(). Drive one loop from one thread at a time; the
// drive calls may nest (a block may run the loop again).
class MainLoop {
public:
    MainLoop() = default;
    ~MainLoop();
    MainLoop(const MainLoop&) = delete;
    MainLoop& operator=(const MainLoop&) = delete;

    // The loop behind DispatchQueue::main() by default.
    static MainLoop& shared();

    // Queues `work`; callable from any thread. Wakes a thread sleeping in
    // run() or runUntil().
    void post(Block work);

    // Runs every block posted, also those posted while it runs, and returns
    // how many ran. A block that always posts another keeps it running.
    std::size_t runUntilIdle();
    // Runs blocks, sleeping while there are none, until stop() is called.
    void run();
    // Ends the innermost run(). A stop() that comes while no run() is active
    // ends the next run() at once, so that a stop posted from another thread
    // is never lost.
    void stop();
    // Runs blocks, sleeping while there are none, until `predicate` holds or
    // `realTimeout` has passed on the real clock (never the manual one).
    // The predicate is checked before every block and at least every few
    // milliseconds while idle, so it may watch state that other threads
    // change without posting. Returns the predicate's last value.
    bool runUntil(const std::function<bool()>& predicate, Seconds realTimeout);

    std::size_t pendingCount() const;

private:
    friend class ManualClock;

    // Marks the calling thread as the loop's driver for the scope.
    class DriveScope;
    // True while a thread other than the caller drives the loop.
    bool isDrivenElsewhere() const;
    // Runs the first block; called with the lock held and a block queued.
    void runFirst(std::unique_lock<std::mutex>& lock);

    mutable std::mutex mutex_;
    std::condition_variable posted_;
    std::deque<Block> blocks_;
    bool stopRequested_ = false;
    std::thread::id driver_;
    int driveDepth_ = 0;
};

} // namespace os
