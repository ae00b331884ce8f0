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
// installed another (see ManualClock).
Clock& currentClock();
MonotonicTime monotonicNow();

// `seconds` as a monotonic duration: negative and NaN count as zero, and
// anything beyond a century (infinity included) as a century, so that adding
// it to a deadline can never overflow.
MonotonicTime monotonicDuration(Seconds seconds);

} // namespace os
