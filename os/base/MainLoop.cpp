/*
 * Keeps a mutex-guarded deque of blocks that one thread drains by hand. post() appends and wakes
 * sleepers on the condition variable, and each drive method (runUntilIdle, run, runUntil) pops
 * blocks through runFirst, which drops the lock while a block runs so the block may post or drive
 * the loop again. DriveScope records the driving thread and its nesting depth, which
 * isDrivenElsewhere() reports.
 */
#include "os/base/MainLoop.h"

#include <algorithm>
#include <utility>

#include "os/base/DispatchInternal.h"

namespace os {
namespace {

// How often runUntil() looks at its predicate while no block comes.
constexpr auto kPredicatePoll = std::chrono::milliseconds(5);

} // namespace

// The depth counter lets nested drive calls on one thread keep driver_ set until the outermost
// scope ends.
class MainLoop::DriveScope {
public:
    explicit DriveScope(MainLoop& loop) : loop_(loop)
    {
        std::lock_guard lock(loop_.mutex_);
        if (loop_.driveDepth_++ == 0)
            loop_.driver_ = std::this_thread::get_id();
    }
    ~DriveScope()
    {
        std::lock_guard lock(loop_.mutex_);
        if (--loop_.driveDepth_ == 0)
            loop_.driver_ = std::thread::id();
    }
    DriveScope(const DriveScope&) = delete;
    DriveScope& operator=(const DriveScope&) = delete;

private:
    MainLoop& loop_;
};

MainLoop::~MainLoop()
{
    // `dropped` is declared before the lock, so the lock is released first and the blocks'
    // captures are destroyed without holding mutex_.
    std::deque<Block> dropped;
    std::lock_guard lock(mutex_);
    dropped.swap(blocks_);
}

MainLoop& MainLoop::shared()
{
    // Never destroyed: other threads may post while static objects are torn down.
    static MainLoop* loop = new MainLoop;
    return *loop;
}

void MainLoop::post(Block work)
{
    {
        std::lock_guard lock(mutex_);
        blocks_.push_back(std::move(work));
    }
    posted_.notify_all();
}

void MainLoop::runFirst(std::unique_lock<std::mutex>& lock)
{
    Block work = std::move(blocks_.front());
    blocks_.pop_front();
    // Running unlocked lets the block call post(), pendingCount() or a nested drive without
    // deadlocking on mutex_.
    lock.unlock();
    detail::runAsMainQueue(work);
    work = nullptr; // its captures are released before the lock is taken again
    lock.lock();
}

std::size_t MainLoop::runUntilIdle()
{
    DriveScope drive(*this);
    std::size_t ran = 0;
    std::unique_lock lock(mutex_);
    while (!blocks_.empty()) {
        runFirst(lock);
        ++ran;
    }
    return ran;
}

void MainLoop::run()
{
    DriveScope drive(*this);
    std::unique_lock lock(mutex_);
    for (;;) {
        // Clearing the flag as it is read means one stop() ends one run() only.
        if (std::exchange(stopRequested_, false))
            return;
        if (blocks_.empty())
            posted_.wait(lock, [this] { return stopRequested_ || !blocks_.empty(); });
        else
            runFirst(lock);
    }
}

void MainLoop::stop()
{
    {
        std::lock_guard lock(mutex_);
        stopRequested_ = true;
    }
    posted_.notify_all();
}

bool MainLoop::runUntil(const std::function<bool()>& predicate, Seconds realTimeout)
{
    DriveScope drive(*this);
    const auto deadline = std::chrono::steady_clock::now() + monotonicDuration(realTimeout);
    std::unique_lock lock(mutex_);
    for (;;) {
        // The predicate runs unlocked, so it may itself post or drive the loop.
        lock.unlock();
        if (predicate())
            return true;
        lock.lock();
        if (!blocks_.empty()) {
            runFirst(lock);
            continue;
        }
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            lock.unlock();
            // A last check catches a change that came during the final wait.
            return predicate();
        }
        // With 3 ms left before the deadline this waits 3 ms, not 5, so the timeout is not
        // overshot.
        posted_.wait_until(lock, std::min(deadline, now + kPredicatePoll));
    }
}

std::size_t MainLoop::pendingCount() const
{
    std::lock_guard lock(mutex_);
    return blocks_.size();
}

bool MainLoop::isDrivenElsewhere() const
{
    std::lock_guard lock(mutex_);
    return driveDepth_ > 0 && driver_ != std::this_thread::get_id();
}

} // namespace os
