#include "os/base/ManualClock.h"

#include "os/base/DispatchInternal.h"
#include "os/base/MainLoop.h"
#include "os/base/Scheduler.h"

namespace os {

// The monotonic timeline starts where the real one stands, so that work the
// scheduler already holds keeps its place on installation.
ManualClock::ManualClock(Date start)
    : startDate_(start), startTime_(detail::systemClock().now()), now_(startTime_.count())
{
    previous_ = Scheduler::shared().installClock(this);
}

ManualClock::~ManualClock()
{
    Clock* restore = previous_ == &detail::systemClock() ? nullptr : previous_;
    Scheduler::shared().installClock(restore);
}

MonotonicTime ManualClock::now() const
{
    return MonotonicTime(now_.load(std::memory_order_acquire));
}

Date ManualClock::wallNow() const
{
    const Seconds elapsed = now() - startTime_;
    return startDate_.addingTimeInterval(elapsed.count());
}

void ManualClock::advance(Seconds interval)
{
    std::lock_guard guard(advancing_);
    Scheduler& scheduler = Scheduler::shared();
    const MonotonicTime target = now() + monotonicDuration(interval);
    const bool installed = &currentClock() == this;
    for (;;) {
        settleMainQueue();
        if (!installed)
            break;
        const auto next = scheduler.nextDeadline();
        if (!next || *next > target)
            break;
        if (*next > now())
            now_.store(next->count(), std::memory_order_release);
        scheduler.fireDue(now());
    }
    // An advance nested in a main-queue block may have gone further already.
    if (target > now())
        now_.store(target.count(), std::memory_order_release);
}

void ManualClock::settleMainQueue()
{
    if (!detail::mainQueueUsesMainLoop())
        return;
    MainLoop& loop = MainLoop::shared();
    if (!loop.isDrivenElsewhere())
        loop.runUntilIdle();
}

} // namespace os
