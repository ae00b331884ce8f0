#pragma once

#include <memory>

#include "os/base/Clock.h"
#include "os/base/DispatchQueue.h"

namespace os {

// A count of outstanding work, as dispatch groups keep it: enter() and
// leave() around each piece, notify() to hear when the count falls to zero,
// wait() to block until it does. Callable from any thread.
//
// Work handed over with async() holds the group's state, so the group may be
// destroyed while it runs; notifications still fire when it ends.
class DispatchGroup {
public:
    DispatchGroup();
    ~DispatchGroup();
    DispatchGroup(const DispatchGroup&) = delete;
    DispatchGroup& operator=(const DispatchGroup&) = delete;

    void enter();
    // Balances one enter(). A leave() without one is a programmer error: it
    // asserts in debug builds; release builds log it and ignore it.
    void leave();

    // Runs `work` on `queue` inside the group (enter() now, leave() when it
    // has returned, or when the queue drops it unrun).
    void async(DispatchQueue& queue, Block work);
    // Hands `work` to `queue` once the group is empty: at once if it is
    // empty now. Every notify() given before the count falls to zero runs,
    // once. Dropped if the queue is gone by then.
    void notify(DispatchQueue& queue, Block work);

    // Blocks until the group is empty (it returns also when the count fell to
    // zero meanwhile and rose again).
    void wait();
    // As wait(), for at most `timeout` on the current clock (under a
    // ManualClock the time-out expires when the clock is advanced past it).
    // Returns false when the time ran out first.
    [[nodiscard]] bool wait(Seconds timeout);

private:
    struct State;
    std::shared_ptr<State> state_;
};

} // namespace os
