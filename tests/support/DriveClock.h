#pragma once

#include <chrono>
#include <functional>
#include <optional>

#include "os/base/ManualClock.h"
#include "os/base/Scheduler.h"
#include "tests/support/Eventually.h"

namespace kestrin::testing {

// Moves a manual clock to each deadline the scheduler holds that is less
// than `horizon` away, until `done()` holds: retries and back-off waits come
// due at once, while the time-outs of requests on their way (further away)
// do not.
inline bool driveClockUntil(os::ManualClock& clock, const std::function<bool()>& done,
                            os::MonotonicTime horizon = std::chrono::hours(24))
{
    return eventually([&] {
        if (done())
            return true;
        std::optional<os::MonotonicTime> next = os::Scheduler::shared().nextDeadline();
        if (next && *next - clock.now() < horizon)
            clock.advance(std::chrono::duration_cast<os::Seconds>(*next - clock.now()));
        return false;
    });
}

} // namespace kestrin::testing
