#include "os/base/ObserverGate.h"

namespace os {
namespace {

// The passes the calling thread is inside, innermost first, chained through
// Pass::outer_: close() skips them when it waits.
thread_local ObserverGate::Pass* tInnermostPass = nullptr;

} // namespace

ObserverGate::Pass::Pass(ObserverGate& gate) : gate_(gate), passed_(gate.enter()), outer_(tInnermostPass)
{
    tInnermostPass = this;
}

ObserverGate::Pass::~Pass()
{
    tInnermostPass = outer_;
    if (passed_)
        gate_.leave();
}

// running_ and closed_ are sequentially consistent: a run either sees the gate
// closed and backs out, or close() sees it counted in running_ and waits.
bool ObserverGate::enter()
{
    running_.fetch_add(1);
    if (closed_.load()) {
        leave();
        return false;
    }
    return true;
}

void ObserverGate::leave()
{
    running_.fetch_sub(1);
    if (closed_.load()) {
        // Taking the lock orders this wake-up after close() has started waiting.
        std::lock_guard lock(mutex_);
        idle_.notify_all();
    }
}

bool ObserverGate::close()
{
    closed_.store(true);
    int own = 0;
    for (const Pass* pass = tInnermostPass; pass != nullptr; pass = pass->outer_) {
        if (&pass->gate_ == this && pass->passed_)
            ++own;
    }
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [&] { return running_.load() <= own; });
    return own == 0;
}

} // namespace os
