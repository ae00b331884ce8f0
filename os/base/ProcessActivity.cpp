/*
 * Counts live activity tokens and the holds on sudden and automatic termination in three counters
 * under one mutex, in a shared block that is never freed. Every change goes through adjust, which
 * ignores a release at zero and then wakes every thread in waitUntilSuddenTerminationEnabled.
 */
#include "os/base/ProcessActivity.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace os::activity {

namespace {

struct Counters {
    std::mutex mutex;
    std::condition_variable changed;
    std::int64_t activities = 0;
    std::int64_t sudden = 0;
    std::int64_t automatic = 0;
};

Counters& counters()
{
    static Counters* shared = new Counters; // outlives every static that ends an activity
    return *shared;
}

void adjust(std::int64_t Counters::*counter, int delta)
{
    Counters& shared = counters();
    {
        std::lock_guard lock(shared.mutex);
        std::int64_t& value = shared.*counter;
        // A release with nothing held returns before notifying, so one disable followed by two
        // enables leaves 0, not -1.
        if (delta < 0 && value == 0)
            return;
        value += delta;
    }
    // Notifying after the lock is released lets a woken waiter take the mutex at once.
    shared.changed.notify_all();
}

} // namespace

Token::Token(std::uint64_t options, std::string reason) : options_(options), reason_(std::move(reason))
{
    adjust(&Counters::activities, +1);
}

Token::~Token() { end(); }

void Token::end()
{
    // The flag is set before the decrement, so a second end() or the destructor's call does not
    // lower the count again.
    if (ended_)
        return;
    ended_ = true;
    adjust(&Counters::activities, -1);
}

std::shared_ptr<Token> beginActivity(std::uint64_t options, std::string reason)
{
    return std::make_shared<Token>(options, std::move(reason));
}

std::int64_t liveActivityCount()
{
    std::lock_guard lock(counters().mutex);
    return counters().activities;
}

void disableSuddenTermination() { adjust(&Counters::sudden, +1); }
void enableSuddenTermination() { adjust(&Counters::sudden, -1); }
void disableAutomaticTermination(const std::string&) { adjust(&Counters::automatic, +1); }
void enableAutomaticTermination(const std::string&) { adjust(&Counters::automatic, -1); }

std::int64_t suddenTerminationHolds()
{
    std::lock_guard lock(counters().mutex);
    return counters().sudden;
}

std::int64_t automaticTerminationHolds()
{
    std::lock_guard lock(counters().mutex);
    return counters().automatic;
}

bool waitUntilSuddenTerminationEnabled(Seconds timeout)
{
    Counters& shared = counters();
    std::unique_lock lock(shared.mutex);
    // The predicate is checked again on every wake, so spurious wake-ups and changes to the other
    // counters do not end the wait early.
    return shared.changed.wait_for(lock, std::chrono::duration_cast<std::chrono::nanoseconds>(timeout),
                                   [&] { return shared.sudden == 0; });
}

} // namespace os::activity
