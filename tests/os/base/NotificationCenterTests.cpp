/*
 * Exercises NotificationCenter: addObserver takes a name filter (empty matches any name), an
 * object filter (null matches any sender), an optional queue and a handler, and returns an
 * ObserverToken. post delivers to matching observers in registration order, synchronously, or
 * through the observer's queue unless the caller is already on it. Resetting, moving from or
 * destroying a token ends delivery, even after the centre is gone. The tests also cover handlers
 * that post, add and remove observers while a delivery is in progress, and removal waiting for a
 * handler that is running on another thread.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "os/base/DispatchQueue.h"
#include "os/base/NotificationCenter.h"

namespace {

using os::Notification;
using os::NotificationCenter;
using os::ObserverToken;

// Records which observers saw what, in order.
struct Journal {
    std::vector<std::string> entries;
    NotificationCenter::Handler record(std::string who)
    {
        // The handler captures this, so the Journal must outlive every token made from it. In
        // these tests the tokens are declared later and are destroyed first.
        return [this, who](const Notification& n) { entries.push_back(who + ":" + n.name); };
    }
};

TEST(NotificationCenter, DeliversInRegistrationOrderFilteredByNameAndObject)
{
    NotificationCenter center;
    Journal journal;
    int sender = 0;
    int otherSender = 0;
    auto a = center.addObserver("n", nullptr, nullptr, journal.record("a"));
    auto any = center.addObserver("", nullptr, nullptr, journal.record("any"));
    auto fromSender = center.addObserver("n", &sender, nullptr, journal.record("fromSender"));
    auto other = center.addObserver("other", nullptr, nullptr, journal.record("other"));
    auto c = center.addObserver("n", nullptr, nullptr, journal.record("c"));

    center.post("n", &sender);
    center.post("n", &otherSender);
    center.post("other");
    center.post("unobserved");

    // Within each post, matches keep registration order whatever their filter. The observer named
    // "any" sees every name, and fromSender sees only posts from &sender.
    EXPECT_EQ(journal.entries, (std::vector<std::string>{
                                   "a:n", "any:n", "fromSender:n", "c:n",    // &sender
                                   "a:n", "any:n", "c:n",                    // &otherSender
                                   "any:other", "other:other",               // no object
                                   "any:unobserved",
                               }));
}

TEST(NotificationCenter, HandsObjectAndUserInfoThrough)
{
    NotificationCenter center;
    int sender = 0;
    Notification seen;
    auto token = center.addObserver("n", nullptr, nullptr, [&](const Notification& n) { seen = n; });
    center.post("n", &sender, os::Value::Dictionary{{"count", 3}, {"title", "x"}});
    EXPECT_EQ(seen.name, "n");
    EXPECT_EQ(seen.object, &sender);
    EXPECT_EQ(seen.userInfo, (os::Value::Dictionary{{"count", 3}, {"title", "x"}}));
}

TEST(NotificationCenter, ResetAndDestroyedTokensStopDelivery)
{
    int calls = 0;
    ObserverToken survivor;
    {
        NotificationCenter center;
        auto token = center.addObserver("n", nullptr, nullptr, [&](const Notification&) { ++calls; });
        // Moving the token leaves the source empty; it converts to false.
        ObserverToken moved = std::move(token);
        EXPECT_FALSE(token);
        // The only call that counts: the observer is still registered through the moved-to token.
        center.post("n");
        moved.reset();
        // After reset, this post reaches nobody.
        center.post("n");
        {
            auto scoped = center.addObserver("n", nullptr, nullptr, [&](const Notification&) { ++calls; });
        }
        // scoped was destroyed at the end of its block, so this post is not delivered either.
        center.post("n");
        survivor = center.addObserver("n", nullptr, nullptr, [&](const Notification&) { ++calls; });
    }
    EXPECT_EQ(calls, 1);
    // survivor outlived the centre; resetting it must not reach into the destroyed centre.
    survivor.reset(); // the centre is gone: removal must not touch it
}

TEST(NotificationCenter, QueuedObserverRunsOnItsQueueOrAtOnceWhenAlreadyThere)
{
    NotificationCenter center;
    os::SerialQueue queue("test.notifications");
    std::promise<bool> ranOnQueue;
    bool ranInline = false;
    // The two posts are told apart by the "inline" key in userInfo.
    auto token = center.addObserver("later", nullptr, &queue, [&](const Notification& n) {
        if (n.userInfo.contains("inline"))
            ranInline = true;
        else
            ranOnQueue.set_value(queue.isCurrent());
    });

    center.post("later");
    // Waits for the queued delivery and checks that it ran on the queue.
    EXPECT_TRUE(ranOnQueue.get_future().get());

    queue.sync([&] {
        // A post made while running on the observer's own queue calls the handler before
        // returning, rather than enqueuing it.
        center.post("later", nullptr, os::Value::Dictionary{{"inline", true}});
        EXPECT_TRUE(ranInline); // before post returned
    });
}

TEST(NotificationCenter, QueuedDeliveryAfterRemovalIsDropped)
{
    NotificationCenter center;
    os::SerialQueue queue("test.notifications.removed");
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> calls{0};
    // Blocks the queue, so the delivery enqueued by post cannot run before token.reset().
    queue.async([released] { released.wait(); }); // holds the queue until the token is gone
    auto token = center.addObserver("n", nullptr, &queue, [&](const Notification&) { ++calls; });
    center.post("n");
    token.reset();
    release.set_value();
    // An empty sync drains the queue; after it, the pending delivery has either run or been
    // dropped.
    queue.sync([] {});
    EXPECT_EQ(calls.load(), 0);
}

TEST(NotificationCenter, ObserversMayPostAddAndRemoveDuringDelivery)
{
    NotificationCenter center;
    Journal journal;
    ObserverToken removedByFirst;
    ObserverToken selfRemoving;
    ObserverToken addedDuringDelivery;

    // The first observer removes a later one before its turn, adds one new observer (only once),
    // and posts "nested" while the outer delivery is still in progress.
    auto first = center.addObserver("n", nullptr, nullptr, [&](const Notification& n) {
        journal.entries.push_back("first:" + n.name);
        removedByFirst.reset();
        if (!addedDuringDelivery)
            addedDuringDelivery = center.addObserver("n", nullptr, nullptr, journal.record("added"));
        center.post("nested");
    });
    removedByFirst = center.addObserver("n", nullptr, nullptr, journal.record("removedByFirst"));
    selfRemoving = center.addObserver("n", nullptr, nullptr, [&](const Notification& n) {
        journal.entries.push_back("self:" + n.name);
        selfRemoving.reset();
    });
    auto nested = center.addObserver("nested", nullptr, nullptr, journal.record("nested"));

    center.post("n");
    center.post("n");

    // removedByFirst never runs. The nested post is delivered inside first's handler, before later
    // observers run. self removes itself, so it is missing from the second post. added is not
    // reached by the post during which it was added, only by the next one.
    EXPECT_EQ(journal.entries, (std::vector<std::string>{
                                   "first:n", "nested:nested", "self:n",  // first post
                                   "first:n", "nested:nested", "added:n", // second post
                               }));
}

TEST(NotificationCenter, RemovalWaitsForTheBlockRunningOnAnotherThread)
{
    NotificationCenter center;
    std::promise<void> started;
    std::promise<void> finish;
    std::shared_future<void> finishing = finish.get_future().share();
    std::atomic<bool> removalReturned{false};
    // Starts as true so the test fails if the handler never records the flag.
    bool removalReturnedBeforeBlockEnded = true;
    std::atomic<int> calls{0};

    auto token = center.addObserver("n", nullptr, nullptr, [&](const Notification&) {
        ++calls;
        started.set_value();
        finishing.wait();
        // Read after finish is released; if reset had already returned by then, the flag would be
        // true.
        removalReturnedBeforeBlockEnded = removalReturned.load();
    });

    std::thread poster([&] { center.post("n"); });
    started.get_future().wait();
    std::thread remover([&] {
        token.reset();
        removalReturned = true;
    });
    // Gives the remover time to enter reset before the handler is released; this relies on timing,
    // not on a signal.
    std::this_thread::sleep_for(std::chrono::milliseconds(50)); // let the remover reach its wait
    finish.set_value();
    poster.join();
    remover.join();

    EXPECT_FALSE(removalReturnedBeforeBlockEnded);
    // The removal has completed, so this post finds no observer and calls stays at 1.
    center.post("n");
    EXPECT_EQ(calls.load(), 1);
}

// Observers that own what their block touches and free it right after
// removal, while other threads post: a block that started after its removal
// returned would touch freed memory (caught by the sanitizers).
TEST(NotificationCenter, ConcurrentPostingAndRemovalIsSafe)
{
    NotificationCenter center;
    std::atomic<bool> stop{false};
    std::vector<std::thread> posters;
    for (int i = 0; i < 4; ++i) {
        // Four threads post without pause, alternating between "hot" and "cold".
        posters.emplace_back([&, i] {
            while (!stop.load())
                center.post(i % 2 == 0 ? "hot" : "cold");
        });
    }
    std::atomic<long> delivered{0};
    for (int round = 0; round < 300; ++round) {
        // Each round's counter belongs to that round alone and is freed right after the removal.
        auto counter = std::make_unique<std::atomic<long>>(0);
        std::atomic<long>* raw = counter.get();
        // Every third round observes every name; the other rounds observe only "hot".
        auto token = center.addObserver(round % 3 == 0 ? "" : "hot", nullptr, nullptr,
                                        [raw, &delivered](const Notification&) {
                                            raw->fetch_add(1);
                                            std::this_thread::yield(); // widens the window for a faulty removal
                                            raw->fetch_add(1);
                                            delivered.fetch_add(1, std::memory_order_relaxed);
                                        });
        std::this_thread::yield();
        token.reset();
        // Freed immediately after reset returns. Any handler still running, or starting later,
        // would touch freed memory.
        counter.reset();
    }
    stop = true;
    for (auto& poster : posters)
        poster.join();
    // Nothing is asserted: the test passes if the sanitizers report nothing and no crash occurs.
    // The count is only reported.
    SUCCEED() << delivered.load() << " deliveries";
}

} // namespace
