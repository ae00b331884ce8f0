#include "os/base/Timer.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <utility>

#include "os/base/DispatchInternal.h"
#include "os/base/Scheduler.h"

namespace os {
namespace {

constexpr MonotonicTime kShortestInterval = std::chrono::milliseconds(1);

} // namespace

// A fire goes through two steps: the scheduler calls due() at the fire time,
// which arms the next fire and hands one fire() to the queue; fire() runs the
// handler. Every start() and cancel() begins a new generation: scheduler
// entries and fires of an older one find it changed and do nothing.
struct Timer::State : std::enable_shared_from_this<Timer::State> {
    State(std::weak_ptr<detail::QueueCore> queue_, Handler handler_, MonotonicTime interval_, MonotonicTime leeway_,
          bool repeats_)
        : queue(std::move(queue_)), handler(std::move(handler_)), interval(interval_), leeway(leeway_),
          repeats(repeats_)
    {
    }

    const std::weak_ptr<detail::QueueCore> queue;
    const Handler handler;
    const MonotonicTime interval;
    const MonotonicTime leeway;
    const bool repeats;

    mutable std::mutex mutex;
    std::condition_variable handlerReturned;
    std::uint64_t generation = 0;
    bool armed = false;
    Scheduler::EntryId entry = 0;
    bool firePending = false; // a fire() has been handed to the queue and has not started
    bool fireAgain = false;   // came due while the handler ran: one more fire when it returns
    bool running = false;
    std::thread::id runningThread;

    void scheduleLocked(MonotonicTime deadline)
    {
        std::weak_ptr<State> weak = weak_from_this();
        const std::uint64_t current = generation;
        entry = Scheduler::shared().schedule(deadline, leeway, [weak, current](MonotonicTime fireTime) {
            if (auto self = weak.lock())
                self->due(current, fireTime);
        });
    }

    // Returns the scheduler entry to cancel (outside the lock).
    Scheduler::EntryId disarmLocked()
    {
        ++generation;
        armed = false;
        firePending = false;
        fireAgain = false;
        return std::exchange(entry, 0);
    }

    void handOverLocked()
    {
        auto target = queue.lock();
        if (!target) {
            armed = false; // the queue is gone: the timer has nowhere to fire
            return;
        }
        firePending = true;
        std::weak_ptr<State> weak = weak_from_this();
        const std::uint64_t current = generation;
        target->submit([weak, current] {
            if (auto self = weak.lock())
                self->fire(current);
        });
    }

    void due(std::uint64_t dueGeneration, MonotonicTime fireTime)
    {
        std::lock_guard lock(mutex);
        if (dueGeneration != generation || !armed)
            return;
        entry = 0;
        if (repeats) {
            MonotonicTime next = fireTime + interval;
            const MonotonicTime now = monotonicNow();
            if (next <= now)
                next += ((now - next) / interval + 1) * interval; // the fires missed meanwhile coalesce
            scheduleLocked(next);
        } else {
            armed = false;
        }
        if (running)
            fireAgain = true;
        else if (!firePending)
            handOverLocked();
    }

    void fire(std::uint64_t fireGeneration)
    {
        {
            std::lock_guard lock(mutex);
            if (fireGeneration != generation)
                return;
            firePending = false;
            running = true;
            runningThread = std::this_thread::get_id();
        }
        handler();
        std::lock_guard lock(mutex);
        running = false;
        runningThread = std::thread::id();
        handlerReturned.notify_all();
        // fireAgain belongs to the current generation (a new one clears it),
        // which may have come due while an older one's run went on.
        if (std::exchange(fireAgain, false))
            handOverLocked();
    }
};

Timer::Timer(DispatchQueue& queue, Seconds interval, Handler handler, Seconds leeway)
    : Timer(queue, interval, std::move(handler), leeway, true)
{
}

Timer::Timer(DispatchQueue& queue, Seconds interval, Handler handler, Seconds leeway, bool repeats)
    : state_(std::make_shared<State>(detail::coreOf(queue), std::move(handler),
                                     repeats ? std::max(monotonicDuration(interval), kShortestInterval)
                                             : monotonicDuration(interval),
                                     monotonicDuration(leeway), repeats))
{
}

Timer Timer::oneShot(DispatchQueue& queue, Seconds delay, Handler handler, Seconds leeway)
{
    return Timer(queue, delay, std::move(handler), leeway, false);
}

Timer::~Timer()
{
    if (!state_)
        return;
    cancel();
    std::unique_lock lock(state_->mutex);
    if (state_->running && state_->runningThread != std::this_thread::get_id()) {
        detail::BlockingScope blocking;
        state_->handlerReturned.wait(lock, [this] { return !state_->running; });
    }
}

Timer::Timer(Timer&& other) noexcept = default;

Timer& Timer::operator=(Timer&& other) noexcept
{
    if (this != &other) {
        Timer dying(std::move(*this));
        state_ = std::move(other.state_);
    }
    return *this;
}

void Timer::start()
{
    if (state_)
        arm(state_->interval);
}

void Timer::start(Seconds initialDelay)
{
    arm(monotonicDuration(initialDelay));
}

void Timer::arm(MonotonicTime firstDelay)
{
    if (!state_)
        return;
    Scheduler::EntryId stale = 0;
    {
        std::lock_guard lock(state_->mutex);
        stale = state_->disarmLocked();
        state_->armed = true;
        state_->scheduleLocked(monotonicNow() + firstDelay);
    }
    if (stale != 0)
        Scheduler::shared().cancel(stale);
}

void Timer::cancel()
{
    if (!state_)
        return;
    Scheduler::EntryId stale = 0;
    {
        std::lock_guard lock(state_->mutex);
        stale = state_->disarmLocked();
    }
    if (stale != 0)
        Scheduler::shared().cancel(stale);
}

bool Timer::isArmed() const
{
    if (!state_)
        return false;
    std::lock_guard lock(state_->mutex);
    return state_->armed;
}

bool Timer::repeats() const
{
    return state_ && state_->repeats;
}

Seconds Timer::interval() const
{
    return state_ ? std::chrono::duration_cast<Seconds>(state_->interval) : Seconds::zero();
}

Seconds Timer::leeway() const
{
    return state_ ? std::chrono::duration_cast<Seconds>(state_->leeway) : Seconds::zero();
}

} // namespace os
