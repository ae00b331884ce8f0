#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "os/base/Clock.h"

namespace os {

// The one scheduler of the process: every delay (DispatchQueue::after), timer
// and time-out waits in it, on the monotonic time of the current clock.
//
// With the system clock in force, a thread of its own sleeps until the next
// entry is due. With any other clock installed (a ManualClock) that thread
// fires nothing: the clock's owner drives the entries with fireDue().
//
// Leeway: an entry may be fired up to `leeway` after its deadline, never
// before it. The thread wakes at the earliest "deadline + leeway" of all
// entries and then fires every entry whose deadline has passed, so timers
// with leeway share wake-ups. A driven clock fires each entry exactly at its
// deadline.
class Scheduler {
public:
    using EntryId = std::uint64_t;
    // Called once, with the entry's deadline, when it is due: on the
    // scheduler's thread or on the thread driving the clock, with no lock of
    // the scheduler held. It must be brief and must not block: it typically
    // hands a block to a queue. It may schedule and cancel entries.
    using DueHandler = std::function<void(MonotonicTime deadline)>;

    static Scheduler& shared();

    // Returns the entry's id, never 0.
    EntryId schedule(MonotonicTime deadline, MonotonicTime leeway, DueHandler onDue);
    // Removes an entry that is not due yet; false when it has already been
    // handed over (or never existed). Its handler is released outside any lock.
    bool cancel(EntryId id);

    // The earliest deadline of all entries, for a clock driven by hand.
    std::optional<MonotonicTime> nextDeadline() const;
    // Fires every entry whose deadline is at or before `now`, earliest first
    // (entries with the same deadline in the order they were scheduled),
    // including those that the handlers schedule at or before `now`. Returns
    // how many fired.
    std::size_t fireDue(MonotonicTime now);
    std::size_t pendingCount() const;

    // Makes `clock` the clock of the process (null: the system clock) and
    // returns the clock it replaces. Every pending entry keeps the time it
    // still had to go on the old clock.
    Clock* installClock(Clock* clock);

    Scheduler(const Scheduler&) = delete;
    Scheduler& operator=(const Scheduler&) = delete;

private:
    Scheduler();
    ~Scheduler();

    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace os
