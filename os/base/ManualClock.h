#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "os/base/Clock.h"
#include "os/base/Date.h"

namespace os {

// A clock that moves only when told to: installed as the process's clock for
// its lifetime (tests), so that minutes of delays, timers and retries run in
// milliseconds. Date::now() follows it.
//
// advance() moves time forward step by step to each deadline that comes due
// on the way, in order, and hands each due block to its queue. While the
// main queue runs on the default MainLoop, it then runs that loop until idle
// after each step (unless another thread is driving the loop), so that a
// main-queue block that schedules its next retry 2 s later is honoured within
// the same advance(60s). Blocks handed to serial queues or the global pool run
// on their own threads: advance() does not wait for them, and what they
// schedule is seen by the next step or the next advance().
//
// Pending delays keep the time they still had to go when the clock is
// installed and when it is removed again. Other threads may go on reading
// the time (monotonicNow(), Date::now()) while it is destroyed: removal waits
// for the reads that found it. What holds the object itself (its now(), a
// reference) must be done with it first.
class ManualClock final : public Clock {
public:
    // 2026-01-01 00:00:00 UTC.
    static constexpr Date kDefaultStart = Date::fromTimeIntervalSince1970(1767225600.0);

    // Installs the clock, its wall time starting at `start`.
    explicit ManualClock(Date start = kDefaultStart);
    // Restores the clock that was in force before.
    ~ManualClock() override;
    ManualClock(const ManualClock&) = delete;
    ManualClock& operator=(const ManualClock&) = delete;

    MonotonicTime now() const override;
    Date wallNow() const override;

    // Moves time forward by `interval` (a negative interval counts as zero),
    // firing what comes due on the way as described above.
    void advance(Seconds interval);

private:
    void settleMainQueue();

    const Date startDate_;
    const MonotonicTime startTime_;
    std::atomic<std::int64_t> now_; // nanoseconds, on the monotonic timeline
    Clock* previous_ = nullptr;
    std::recursive_mutex advancing_; // advance() may nest from a main-queue block
};

} // namespace os
