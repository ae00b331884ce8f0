#pragma once

#include <chrono>
#include <memory>

#include "os/base/Date.h"

namespace os {

using Seconds = std::chrono::duration<double>;
// Monotonic time since an arbitrary epoch, as every delay and timer counts it.
using MonotonicTime = std::chrono::nanoseconds;

// The source of time for every delay, timer, time-out and Date::now() of the
// system. The real clock is the default; tests install a ManualClock and move
// it forward, so minutes of retries run in milliseconds.
class Clock {
public:
    virtual ~Clock() = default;
    virtual MonotonicTime now() const = 0;
    virtual Date wallNow() const = 0;
};

// The clock in force for the process: the system clock unless a test has
// installed another (see ManualClock). The reference is for telling which
// clock it is; the time itself is read with monotonicNow() and Date::now(),
// which are safe against the clock being removed meanwhile: removing one
// waits until no read that may have found it is still under way.
Clock& currentClock();
MonotonicTime monotonicNow();
// The wall time of the clock in force (Date::now()).
Date wallClockNow();

// `seconds` as a monotonic duration: negative and NaN count as zero, and
// anything beyond a century (infinity included) as a century, so that adding
// it to a deadline can never overflow.
MonotonicTime monotonicDuration(Seconds seconds);

} // namespace os
