/*
 * Implements a dispatch group as a shared State holding a count, a condition variable and pending
 * notifications. enter() and leave() change the count; the leave() that brings it to zero takes
 * the pending notifications and hands each to its queue's core outside the lock. async() wraps the
 * work with a Member that leaves exactly once, whether the block runs or is destroyed unrun.
 * Waiters sleep on the same condition variable, and a timed wait arms a Scheduler entry that sets
 * a flag and wakes them.
 */
#include "os/base/DispatchGroup.h"

#include <atomic>
#include <cassert>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

#include "os/base/DispatchInternal.h"
#include "os/base/Log.h"
#include "os/base/Scheduler.h"

namespace os {

struct DispatchGroup::State {
    struct Notification {
        std::weak_ptr<detail::QueueCore> queue;
        Block work;
    };

    std::mutex mutex;
    std::condition_variable emptied;
    std::int64_t count = 0;
    std::uint64_t emptiedTimes = 0; // lets a waiter see an emptying it slept through
    std::vector<Notification> notifications;

    void leave()
    {
        std::vector<Notification> due;
        {
            std::lock_guard lock(mutex);
            if (count == 0) {
                assert(false && "DispatchGroup::leave() without a matching enter()");
                log("DispatchGroup: leave() without a matching enter() ignored");
                return;
            }
            if (--count > 0)
                return;
            ++emptiedTimes;
            // The notifications are taken out under the lock but submitted after it, since submit
            // may take the target queue's own lock.
            due.swap(notifications);
            emptied.notify_all();
        }
        for (Notification& notification : due) {
            // Held weakly, so a notification whose queue has been destroyed is dropped.
            if (auto queue = notification.queue.lock())
                queue->submit(std::move(notification.work));
        }
    }
};

DispatchGroup::DispatchGroup() : state_(std::make_shared<State>()) {}

DispatchGroup::~DispatchGroup() = default;

void DispatchGroup::enter()
{
    std::lock_guard lock(state_->mutex);
    ++state_->count;
}

void DispatchGroup::leave()
{
    state_->leave();
}

void DispatchGroup::async(DispatchQueue& queue, Block work)
{
    // Leaves once: after `work` has run, or when the queue drops it unrun.
    struct Member {
        std::shared_ptr<State> state;
        std::atomic<bool> left{false};
        void leave()
        {
            // exchange lets only the first caller leave: the block's own call after `work` runs,
            // or the destructor if the queue destroys the block unrun.
            if (!left.exchange(true))
                state->leave();
        }
        ~Member() { leave(); }
    };

    enter();
    auto member = std::make_shared<Member>();
    member->state = state_;
    // Copies of the block share `member`, so the destructor's leave comes only when the last copy
    // is gone.
    queue.async([member = std::move(member), work = std::move(work)] {
        work();
        member->leave();
    });
}

void DispatchGroup::notify(DispatchQueue& queue, Block work)
{
    std::shared_ptr<detail::QueueCore> core = detail::coreOf(queue);
    {
        std::lock_guard lock(state_->mutex);
        if (state_->count > 0) {
            // Kept until the next leave() that empties the group.
            state_->notifications.push_back(State::Notification{core, std::move(work)});
            return;
        }
    }
    // Submitted after the lock is released, as leave() does.
    core->submit(std::move(work));
}

void DispatchGroup::wait()
{
    std::unique_lock lock(state_->mutex);
    if (state_->count == 0)
        return;
    // If the count falls to zero and rises again before this thread wakes, emptiedTimes has
    // changed, and the wait still ends.
    const std::uint64_t seen = state_->emptiedTimes;
    detail::BlockingScope blocking;
    state_->emptied.wait(lock, [&] { return state_->count == 0 || state_->emptiedTimes != seen; });
}

bool DispatchGroup::wait(Seconds timeout)
{
    struct Waiter {
        bool timedOut = false; // guarded by the group's mutex
    };

    std::unique_lock lock(state_->mutex);
    if (state_->count == 0)
        return true;
    const MonotonicTime wait = monotonicDuration(timeout);
    // Negative or NaN time-outs become zero, so a non-empty group returns false at once.
    if (wait == MonotonicTime::zero())
        return false;

    // The time-out is an entry of the scheduler, so that it counts on
    // whatever clock is in force, a ManualClock included.
    auto waiter = std::make_shared<Waiter>();
    // Weak, so a pending time-out never keeps the state alive; if the group is gone, the entry
    // does nothing.
    std::weak_ptr<State> weakState = state_;
    const Scheduler::EntryId timeoutEntry = Scheduler::shared().schedule(
        monotonicNow() + wait, MonotonicTime::zero(), [weakState, waiter](MonotonicTime) {
            if (auto state = weakState.lock()) {
                std::lock_guard timeoutLock(state->mutex);
                waiter->timedOut = true;
                state->emptied.notify_all();
            }
        });

    const std::uint64_t seen = state_->emptiedTimes;
    bool emptied = false;
    {
        detail::BlockingScope blocking;
        state_->emptied.wait(lock, [&] {
            // Evaluated before the time-out flag, so a group that emptied as time ran out reports
            // true.
            emptied = state_->count == 0 || state_->emptiedTimes != seen;
            return emptied || waiter->timedOut;
        });
    }
    lock.unlock();
    // Cancelled after the mutex is released, because the time-out callback itself takes that
    // mutex.
    Scheduler::shared().cancel(timeoutEntry);
    return emptied;
}

} // namespace os
