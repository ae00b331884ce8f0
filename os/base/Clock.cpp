#include "os/base/Clock.h"

#include <atomic>
#include <cmath>

#include "os/base/DispatchInternal.h"

namespace os {
namespace {

class SystemClock final : public Clock {
public:
    MonotonicTime now() const override
    {
        return std::chrono::duration_cast<MonotonicTime>(std::chrono::steady_clock::now().time_since_epoch());
    }

    Date wallNow() const override
    {
        const Seconds sinceEpoch = std::chrono::system_clock::now().time_since_epoch();
        return Date::fromTimeIntervalSince1970(sinceEpoch.count());
    }
};

// Null while the system clock is in force.
std::atomic<Clock*> gInstalledClock{nullptr};

} // namespace

namespace detail {

Clock& systemClock()
{
    // Never destroyed: threads may still ask for the time while static
    // objects are torn down.
    static SystemClock* clock = new SystemClock;
    return *clock;
}

Clock* exchangeCurrentClock(Clock* clock)
{
    return gInstalledClock.exchange(clock, std::memory_order_acq_rel);
}

} // namespace detail

Clock& currentClock()
{
    Clock* installed = gInstalledClock.load(std::memory_order_acquire);
    return installed != nullptr ? *installed : detail::systemClock();
}

MonotonicTime monotonicNow()
{
    return currentClock().now();
}

MonotonicTime monotonicDuration(Seconds seconds)
{
    constexpr double kCentury = 100.0 * 365.25 * 24 * 3600;
    const double value = seconds.count();
    if (!(value > 0)) // negative, zero or NaN
        return MonotonicTime::zero();
    if (value >= kCentury)
        return std::chrono::duration_cast<MonotonicTime>(Seconds(kCentury));
    return std::chrono::round<MonotonicTime>(seconds);
}

} // namespace os
