#include "os/base/Clock.h"

#include <atomic>
#include <cmath>
#include <thread>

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
// Reads of an installed clock under way: such a read counts itself before it
// looks at gInstalledClock again and until it is done with the clock it found,
// so the clock taken out by exchangeCurrentClock is no longer read once this
// is zero. The system clock is never removed: a read that finds no clock
// installed reads it without counting, so the process's own reads share no
// counter.
std::atomic<long> gReadsUnderWay{0};

template <typename Read>
auto readClock(Read read)
{
    if (gInstalledClock.load(std::memory_order_acquire) == nullptr)
        return read(detail::systemClock());
    gReadsUnderWay.fetch_add(1, std::memory_order_seq_cst);
    Clock* installed = gInstalledClock.load(std::memory_order_seq_cst);
    const auto value = read(installed != nullptr ? *installed : detail::systemClock());
    gReadsUnderWay.fetch_sub(1, std::memory_order_release);
    return value;
}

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
    Clock* previous = gInstalledClock.exchange(clock, std::memory_order_seq_cst);
    // A read that found the previous clock is a few loads long; the caller
    // may destroy that clock once none is under way.
    while (gReadsUnderWay.load(std::memory_order_seq_cst) != 0)
        std::this_thread::yield();
    return previous;
}

} // namespace detail

Clock& currentClock()
{
    Clock* installed = gInstalledClock.load(std::memory_order_acquire);
    return installed != nullptr ? *installed : detail::systemClock();
}

MonotonicTime monotonicNow()
{
    return readClock([](const Clock& clock) { return clock.now(); });
}

Date wallClockNow()
{
    return readClock([](const Clock& clock) { return clock.wallNow(); });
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
