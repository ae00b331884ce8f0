#pragma once

#include <functional>
#include <memory>

#include "os/base/Clock.h"
#include "os/base/DispatchQueue.h"

namespace os {

// A timer whose handler runs on a queue: repeating every `interval`, or once.
// It counts on the current clock through the process's Scheduler.
//
// Fire times are start + initial delay + k * interval, computed from the
// schedule and not from when the handler ran, so they do not drift. Fires
// missed while the process (or the queue) was late coalesce into one: the
// handler runs once and the timer carries on with the next fire time still
// ahead. The handler never runs twice at the same time, even on the global
// pool.
//
// Leeway is a hint to the scheduler: a fire may come up to `leeway` after its
// time, so that wake-ups of several timers can share one; it never comes
// early. Under a ManualClock every fire comes exactly on time.
//
// A timer whose queue has been destroyed stops firing. Callable from any
// thread.
class Timer {
public:
    using Handler = std::function<void()>;

    // A repeating timer; a non-positive interval counts as one millisecond.
    // It does nothing until start().
    Timer(DispatchQueue& queue, Seconds interval, Handler handler, Seconds leeway = Seconds::zero());
    // A timer that fires once, `delay` after start().
    static Timer oneShot(DispatchQueue& queue, Seconds delay, Handler handler, Seconds leeway = Seconds::zero());

    // Cancels the timer. If its handler is running on another thread, waits
    // for that run to return (not when destroyed from inside the handler), so
    // that what the handler uses may be destroyed right after the timer.
    ~Timer();
    Timer(Timer&& other) noexcept;
    Timer& operator=(Timer&& other) noexcept;
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;

    // Arms the timer: the first fire comes one interval from now (a one-shot
    // timer's delay). Starting an armed timer starts its schedule afresh.
    void start();
    // As start(), the first fire coming `initialDelay` from now.
    void start(Seconds initialDelay);
    // After cancel() returns the handler does not start again until the next
    // start(); a run already in progress on another thread goes on (see the
    // destructor). Callable from inside the handler. Does not block.
    void cancel();

    // True while armed: started, not cancelled, and (once) not fired yet.
    bool isArmed() const;
    bool repeats() const;
    Seconds interval() const;
    Seconds leeway() const;

private:
    struct State;
    Timer(DispatchQueue& queue, Seconds interval, Handler handler, Seconds leeway, bool repeats);
    void arm(MonotonicTime firstDelay);

    std::shared_ptr<State> state_;
};

} // namespace os
