#include "os/base/Scheduler.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "os/base/DispatchInternal.h"
#include "os/base/Log.h"

namespace os {

struct Scheduler::Impl {
    struct Entry {
        MonotonicTime deadline;
        MonotonicTime latest; // deadline + leeway
        DueHandler onDue;
    };
    using Key = std::pair<MonotonicTime, EntryId>;

    mutable std::mutex mutex;
    std::condition_variable wake;
    std::unordered_map<EntryId, Entry> entries;
    std::set<Key> byDeadline; // what fires, in order
    std::set<Key> byLatest;   // when the thread must be awake at the latest
    EntryId nextId = 1;
    bool driven = false; // a clock other than the system clock is in force
    bool threadStarted = false;
    // When the thread wakes by itself: the time it waits for, max() while it
    // waits without end, min() while it is up (it reads the tables before
    // waiting again). An entry due before then must wake it.
    MonotonicTime sleepingUntil = MonotonicTime::min();

    void startThreadLocked()
    {
        if (threadStarted)
            return;
        try {
            std::thread([this] { run(); }).detach();
            threadStarted = true;
        } catch (const std::system_error& error) {
            log(std::string("Scheduler: cannot start its thread: ") + error.what());
        }
    }

    // Takes the first entry due at `now` out of the tables.
    bool popDueLocked(MonotonicTime now, MonotonicTime& deadline, DueHandler& onDue)
    {
        if (byDeadline.empty() || byDeadline.begin()->first > now)
            return false;
        const EntryId id = byDeadline.begin()->second;
        auto it = entries.find(id);
        deadline = it->second.deadline;
        onDue = std::move(it->second.onDue);
        byDeadline.erase(byDeadline.begin());
        byLatest.erase({it->second.latest, id});
        entries.erase(it);
        return true;
    }

    // The scheduler's thread, for the system clock.
    void run()
    {
        std::unique_lock lock(mutex);
        for (;;) {
            if (driven || byLatest.empty()) {
                sleepingUntil = MonotonicTime::max();
                wake.wait(lock);
                sleepingUntil = MonotonicTime::min();
                continue;
            }
            const MonotonicTime wakeAt = byLatest.begin()->first;
            MonotonicTime now = detail::systemClock().now();
            if (now < wakeAt) {
                sleepingUntil = wakeAt;
                wake.wait_until(lock, std::chrono::steady_clock::time_point(
                                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(wakeAt)));
                sleepingUntil = MonotonicTime::min();
                continue;
            }
            MonotonicTime deadline;
            DueHandler onDue;
            while (!driven && popDueLocked(now, deadline, onDue)) {
                lock.unlock();
                onDue(deadline);
                onDue = nullptr;
                lock.lock();
            }
        }
    }
};

Scheduler::Scheduler() : impl_(std::make_unique<Impl>()) {}

Scheduler::~Scheduler() = default;

Scheduler& Scheduler::shared()
{
    // Never destroyed: its thread runs until the process ends.
    static Scheduler* scheduler = new Scheduler;
    return *scheduler;
}

Scheduler::EntryId Scheduler::schedule(MonotonicTime deadline, MonotonicTime leeway, DueHandler onDue)
{
    const MonotonicTime latest = deadline + std::max(leeway, MonotonicTime::zero());
    std::lock_guard lock(impl_->mutex);
    const EntryId id = impl_->nextId++;
    // A cancelled entry leaves the thread waiting for its time: a later entry
    // (a request's time-out after the one before it) needs no wake-up.
    const bool earliest = latest < impl_->sleepingUntil;
    impl_->entries.emplace(id, Impl::Entry{deadline, latest, std::move(onDue)});
    impl_->byDeadline.emplace(deadline, id);
    impl_->byLatest.emplace(latest, id);
    impl_->startThreadLocked();
    if (earliest && !impl_->driven)
        impl_->wake.notify_one();
    return id;
}

bool Scheduler::cancel(EntryId id)
{
    DueHandler released;
    std::lock_guard lock(impl_->mutex);
    auto it = impl_->entries.find(id);
    if (it == impl_->entries.end())
        return false;
    released = std::move(it->second.onDue);
    impl_->byDeadline.erase({it->second.deadline, id});
    impl_->byLatest.erase({it->second.latest, id});
    impl_->entries.erase(it);
    return true;
}

std::optional<MonotonicTime> Scheduler::nextDeadline() const
{
    std::lock_guard lock(impl_->mutex);
    if (impl_->byDeadline.empty())
        return std::nullopt;
    return impl_->byDeadline.begin()->first;
}

std::size_t Scheduler::fireDue(MonotonicTime now)
{
    std::size_t fired = 0;
    MonotonicTime deadline;
    DueHandler onDue;
    std::unique_lock lock(impl_->mutex);
    while (impl_->popDueLocked(now, deadline, onDue)) {
        lock.unlock();
        onDue(deadline);
        onDue = nullptr;
        ++fired;
        lock.lock();
    }
    return fired;
}

std::size_t Scheduler::pendingCount() const
{
    std::lock_guard lock(impl_->mutex);
    return impl_->entries.size();
}

Clock* Scheduler::installClock(Clock* clock)
{
    Clock& system = detail::systemClock();
    Clock& next = clock != nullptr ? *clock : system;
    std::lock_guard lock(impl_->mutex);
    Clock& previous = currentClock();
    const MonotonicTime shift = next.now() - previous.now();
    if (shift != MonotonicTime::zero()) {
        impl_->byDeadline.clear();
        impl_->byLatest.clear();
        for (auto& [id, entry] : impl_->entries) {
            entry.deadline += shift;
            entry.latest += shift;
            impl_->byDeadline.emplace(entry.deadline, id);
            impl_->byLatest.emplace(entry.latest, id);
        }
    }
    detail::exchangeCurrentClock(&next == &system ? nullptr : &next);
    impl_->driven = &next != &system;
    impl_->wake.notify_one();
    return &previous;
}

} // namespace os
