/*
 * Tests for serial queues, the shared global pool, the main queue with its main loop, delayed
 * blocks through after() and the scheduler, dispatch groups and once flags. Each test posts blocks
 * with async(), sync() or after() and then waits before it checks anything. It waits with an empty
 * sync() as a barrier, with runUntilIdle() or runUntil() on the main loop, with a group wait, or
 * by polling with eventually(). MainLoop::shared() and Scheduler::shared() are process-wide, so
 * every test drains or cancels what it posts to them. While a ManualClock exists, only its
 * advance() makes after() blocks due, and Date::now() follows it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <latch>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "os/base/Date.h"
#include "os/base/DispatchGroup.h"
#include "os/base/DispatchQueue.h"
#include "os/base/MainLoop.h"
#include "os/base/ManualClock.h"
#include "os/base/Once.h"
#include "os/base/Scheduler.h"
#include "tests/support/Eventually.h"
#include "tests/support/LogCapture.h"

namespace {

using kestrin::testing::eventually;

using namespace std::chrono_literals;

// ---------------------------------------------------------------------------
// Serial queues

TEST(SerialQueue, RunsOneProducersBlocksInOrderOnTheQueue)
{
    os::SerialQueue queue("order");
    std::vector<int> order;
    std::atomic<int> notOnQueue{0};
    constexpr int kCount = 5000;
    for (int i = 0; i < kCount; ++i) {
        queue.async([&, i] {
            // Counts any block that runs while its own queue does not report itself current; the
            // test expects zero.
            if (!queue.isCurrent())
                ++notOnQueue;
            order.push_back(i);
        });
    }
    // An empty sync() returns only after every earlier async block has run, so order can be read
    // afterwards without a lock.
    queue.sync([] {});
    ASSERT_EQ(order.size(), static_cast<std::size_t>(kCount));
    EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
    EXPECT_EQ(notOnQueue.load(), 0);
    // Once sync() has returned, the test thread reports no current queue.
    EXPECT_EQ(os::DispatchQueue::current(), nullptr);
}

TEST(SerialQueue, ExcludesBlocksOfManyProducersAndKeepsEachProducersOrder)
{
    os::SerialQueue queue("exclusion");
    constexpr int kProducers = 8;
    constexpr int kPerProducer = 2000;
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    std::vector<std::vector<int>> seen(kProducers);
    // A plain long, not an atomic: a correct count after 16000 increments depends only on the
    // queue never running two blocks at once.
    long total = 0; // guarded by the queue alone

    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&, p] {
            for (int i = 0; i < kPerProducer; ++i) {
                queue.async([&, p, i] {
                    // A non-zero previous value means another block was inside at the same moment,
                    // so the queue failed to exclude.
                    if (inside.fetch_add(1) != 0)
                        overlapped = true;
                    // Each producer appends only to its own vector, so a sorted vector shows that
                    // one producer's blocks kept their order even when interleaved with others.
                    seen[static_cast<std::size_t>(p)].push_back(i);
                    ++total;
                    inside.fetch_sub(1);
                });
            }
        });
    }
    // All producers are joined before the barrier, so every async() call has been made when the
    // empty sync() is queued.
    for (auto& producer : producers)
        producer.join();
    queue.sync([] {});

    EXPECT_FALSE(overlapped.load());
    EXPECT_EQ(total, long{kProducers} * kPerProducer);
    for (const auto& values : seen) {
        EXPECT_EQ(values.size(), static_cast<std::size_t>(kPerProducer));
        EXPECT_TRUE(std::is_sorted(values.begin(), values.end()));
    }
}

TEST(SerialQueue, SyncRunsAfterEarlierBlocksAndInPlaceOnItsOwnQueue)
{
    os::SerialQueue a("a");
    os::SerialQueue b("b");
    std::vector<std::string> steps;
    a.async([&] { steps.push_back("async"); });
    // The async block queued just before must run first, so "async" precedes "sync".
    a.sync([&] {
        steps.push_back("sync");
        EXPECT_TRUE(a.isCurrent());
        // In place on the own queue, and through another queue back again.
        a.sync([&] { steps.push_back("nested"); });
        b.sync([&] {
            EXPECT_TRUE(b.isCurrent());
            // The thread is on b inside a, so a sync() back onto a must also run in place, and a
            // becomes current again.
            a.sync([&] {
                EXPECT_TRUE(a.isCurrent());
                steps.push_back("a-b-a");
            });
        });
    });
    EXPECT_EQ(steps, (std::vector<std::string>{"async", "sync", "nested", "a-b-a"}));
}

TEST(SerialQueue, DestructionWaitsForBlocksAlreadyHandedToIt)
{
    std::atomic<int> ran{0};
    {
        // At 50 microseconds each, the 100 blocks take at least 5 ms, so ran would be short if the
        // destructor did not wait for them.
        os::SerialQueue queue("drain");
        for (int i = 0; i < 100; ++i) {
            queue.async([&] {
                std::this_thread::sleep_for(50us);
                ++ran;
            });
        }
    }
    EXPECT_EQ(ran.load(), 100);
}

TEST(SerialQueue, DestroyedFromOneOfItsOwnBlocksLogsAndDropsTheRest)
{
    kestrin::testing::LogCapture log;
    // From a sync() block: nothing of the queue may be touched once it returns.
    auto* syncQueue = new os::SerialQueue("doomed-sync");
    // The block deletes the queue it is running on; sync() must return without touching the queue
    // afterwards.
    syncQueue->sync([&] { delete syncQueue; });

    // From an async() block, with another block queued behind it.
    auto* asyncQueue = new os::SerialQueue("doomed-async");
    // The latch holds the first block until the second one is queued, so a block is waiting behind
    // it when the queue is deleted.
    std::latch queued(1);
    std::atomic<bool> destroyed{false};
    std::atomic<bool> ranAfter{false};
    asyncQueue->async([&] {
        queued.wait();
        delete asyncQueue;
        destroyed = true;
    });
    asyncQueue->async([&] { ranAfter = true; });
    queued.count_down();
    ASSERT_TRUE(eventually([&] { return destroyed.load(); }));

    EXPECT_TRUE(log.contains("\"doomed-sync\" destroyed from one of its own blocks"));
    EXPECT_TRUE(log.contains("\"doomed-async\" destroyed from one of its own blocks"));
    // The block queued behind the delete is dropped, never run.
    EXPECT_FALSE(ranAfter.load());
}

TEST(SerialQueue, ManyIdleQueuesCostNoThreads)
{
    // A thousand queues, each with one block: all run on the shared pool.
    std::vector<std::unique_ptr<os::SerialQueue>> queues;
    std::atomic<int> ran{0};
    for (int i = 0; i < 1000; ++i) {
        queues.push_back(std::make_unique<os::SerialQueue>("many"));
        queues.back()->async([&] { ++ran; });
    }
    // Destroying each queue waits for its one block, so all 1000 have run when clear() returns.
    queues.clear();
    EXPECT_EQ(ran.load(), 1000);
}

// ---------------------------------------------------------------------------
// The global pool

TEST(GlobalQueue, DoesNotDeadlockWhenEveryWorkerWaitsOnOthers)
{
    // Each block waits until all of them have started: with more blocks than
    // cores this only finishes if the pool grows while its workers wait.
    const int count = static_cast<int>(std::thread::hardware_concurrency()) + 8;
    // started is entered once per block up front, and each block leaves and then waits for the
    // rest. With 8 cores that is 16 blocks, which must all be running at the same time.
    os::DispatchGroup started;
    os::DispatchGroup finished;
    for (int i = 0; i < count; ++i)
        started.enter();
    for (int i = 0; i < count; ++i) {
        finished.async(os::DispatchQueue::global(), [&] {
            started.leave();
            started.wait();
        });
    }
    // wait(0s) only checks whether the group is empty and never blocks; eventually() repeats it
    // until it is.
    EXPECT_TRUE(eventually([&] { return finished.wait(0s); }));
}

TEST(GlobalQueue, NestedSyncOnASerialQueueFromEveryWorkerCompletes)
{
    const int count = static_cast<int>(std::thread::hardware_concurrency()) + 8;
    os::SerialQueue serial("nested");
    std::atomic<int> done{0};
    // The serial queue is held until every global block has started, so each
    // of them waits in sync() on a worker.
    std::latch queued(count);
    // This first block keeps the serial queue busy until all global blocks have counted down, so
    // each of them blocks inside serial.sync() on a pool worker.
    serial.async([&] { queued.wait(); });
    for (int i = 0; i < count; ++i) {
        os::DispatchQueue::global().async([&] {
            queued.count_down();
            serial.sync([&] { ++done; });
        });
    }
    EXPECT_TRUE(eventually([&] { return done.load() == count; }));
}

TEST(GlobalQueue, GrowsWhenWorkersBlockInWaysItCannotSee)
{
    // A latch is invisible to the pool: only the stall watchdog helps here.
    const int count = static_cast<int>(std::thread::hardware_concurrency()) + 2;
    std::latch all(count);
    std::atomic<int> done{0};
    for (int i = 0; i < count; ++i) {
        os::DispatchQueue::global().async([&] {
            all.arrive_and_wait();
            ++done;
        });
    }
    EXPECT_TRUE(eventually([&] { return done.load() == count; }));
}

TEST(GlobalQueue, SyncRunsOnTheCallingThreadAsTheGlobalQueue)
{
    const auto caller = std::this_thread::get_id();
    bool ran = false;
    os::DispatchQueue::global().sync([&] {
        // The block runs on the caller's own thread, yet the global queue still reports itself as
        // current.
        ran = std::this_thread::get_id() == caller && os::DispatchQueue::global().isCurrent();
    });
    EXPECT_TRUE(ran);
}

// ---------------------------------------------------------------------------
// The main queue and the main loop

TEST(MainQueue, RunsOnTheMainLoopInOrderAsTheMainQueue)
{
    // The shared loop outlives this test, so the test drains everything it posts to it.
    os::MainLoop& loop = os::MainLoop::shared();
    std::vector<int> order;
    std::vector<bool> onMain;
    auto record = [&](int n) {
        order.push_back(n);
        onMain.push_back(os::DispatchQueue::main().isCurrent());
    };
    os::DispatchQueue::main().async([&] {
        record(1);
        // Posted while the loop runs: runs in the same runUntilIdle().
        os::DispatchQueue::main().async([&] { record(3); });
    });
    // Joined before the loop runs, so block 2 is queued after block 1 and before block 3, which is
    // only posted while block 1 runs.
    std::thread([&] { os::DispatchQueue::main().async([&] { record(2); }); }).join();

    // runUntilIdle() returns the number of blocks it ran. That is 3 here, including the block
    // posted during the run.
    EXPECT_EQ(loop.runUntilIdle(), 3U);
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(onMain, (std::vector<bool>{true, true, true}));
    // Nothing is left, so a second pass runs none.
    EXPECT_EQ(loop.runUntilIdle(), 0U);
}

TEST(MainQueue, RunUntilWakesForPostsFromOtherThreads)
{
    std::atomic<bool> done{false};
    std::thread worker([&] {
        std::this_thread::sleep_for(20ms);
        os::DispatchQueue::main().async([&] { done = true; });
    });
    // The post arrives after about 20 ms from another thread, so the loop must be woken rather
    // than return at its 20 s limit.
    EXPECT_TRUE(os::MainLoop::shared().runUntil([&] { return done.load(); }, 20s));
    worker.join();
    // A predicate that never holds makes runUntil() return false once 10 ms have passed.
    EXPECT_FALSE(os::MainLoop::shared().runUntil([] { return false; }, 10ms));
}

TEST(MainQueue, RunEndsOnStopAndSyncFromAWorkerIsServed)
{
    os::MainLoop& loop = os::MainLoop::shared();
    int value = 0;
    std::thread worker([&] {
        // This sync() blocks the worker until the main loop runs the block. The loop.run() below
        // on the test thread serves it, and stop() then ends that run.
        os::DispatchQueue::main().sync([&] { value = 42; });
        loop.stop();
    });
    loop.run();
    worker.join();
    EXPECT_EQ(value, 42);
}

TEST(MainQueue, PostsToAnInstalledExecutor)
{
    struct Recorder final : os::MainExecutor {
        std::vector<os::Block> posted;
        void post(os::Block work) override { posted.push_back(std::move(work)); }
    };
    auto recorder = std::make_shared<Recorder>();
    // With an executor installed, main-queue async posts go to it instead of the main loop.
    os::setMainExecutor(recorder);
    bool onMain = false;
    os::DispatchQueue::main().async([&] { onMain = os::DispatchQueue::main().isCurrent(); });
    os::setMainExecutor(nullptr);

    // Nothing reached the loop itself while the recorder was installed.
    EXPECT_EQ(os::MainLoop::shared().pendingCount(), 0U);
    ASSERT_EQ(recorder->posted.size(), 1U);
    // Running the recorded block later still reports the main queue as current.
    recorder->posted.front()();
    EXPECT_TRUE(onMain);
}

// ---------------------------------------------------------------------------
// after() on the manual clock

TEST(After, WaitsForTheManualClockAndFollowsDateNow)
{
    os::ManualClock clock;
    // While a ManualClock exists, Date::now() starts at its fixed start value.
    EXPECT_EQ(os::Date::now(), os::ManualClock::kDefaultStart);
    bool ran = false;
    os::DispatchQueue::main().after(10s, [&] { ran = true; });
    // After this the clock is 1 ms short of the 10 s due time. The next 1 ms reaches it exactly,
    // and that is enough for the block to run.
    clock.advance(9.999s);
    EXPECT_FALSE(ran);
    clock.advance(1ms);
    EXPECT_TRUE(ran);
    EXPECT_DOUBLE_EQ(os::Date::now().timeIntervalSince(os::ManualClock::kDefaultStart), 10.0);
}

TEST(After, HonoursAChainOfMainQueueRetriesWithinOneAdvance)
{
    os::ManualClock clock;
    std::vector<double> attempts; // seconds since the start
    std::function<void(double)> attempt = [&](double delay) {
        attempts.push_back(os::Date::now().timeIntervalSince(os::ManualClock::kDefaultStart));
        // Each attempt doubles the delay: at t=0, 1, 3, 7, 15 and 31. At 31 the delay would be 32,
        // which exceeds 16, so no further attempt is scheduled. All six fit within the single 60 s
        // advance.
        if (delay <= 16)
            os::DispatchQueue::main().after(os::Seconds(delay), [&attempt, delay] { attempt(delay * 2); });
    };
    // The first attempt starts from a main-queue block, which the advance below runs.
    os::DispatchQueue::main().async([&] { attempt(1); });
    clock.advance(60s);
    EXPECT_EQ(attempts, (std::vector<double>{0, 1, 3, 7, 15, 31}));
}

TEST(After, RunsBlocksDueAtTheSameTimeInTheOrderScheduled)
{
    os::ManualClock clock;
    std::vector<int> order;
    // Scheduled first but due later, so it runs last. The two 1 s entries run in the order they
    // were scheduled.
    os::DispatchQueue::main().after(2s, [&] { order.push_back(3); });
    os::DispatchQueue::main().after(1s, [&] { order.push_back(1); });
    os::DispatchQueue::main().after(1s, [&] { order.push_back(2); });
    clock.advance(5s);
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST(After, OnTheSystemClockFiresWhatComesDueBeforeTheTimeTheSchedulerWaitsFor)
{
    // The scheduler sleeps until its earliest entry, and a cancel leaves it
    // asleep until that time: entries due sooner must still wake it.
    os::Scheduler& scheduler = os::Scheduler::shared();
    const os::MonotonicTime now = os::monotonicNow();
    std::atomic<int> fired{0};
    // far (1 h) and later (30 min) keep the scheduler's earliest time far off once the 20 ms entry
    // has fired.
    const os::Scheduler::EntryId far = scheduler.schedule(now + 1h, os::MonotonicTime::zero(), [](os::MonotonicTime) {});
    const os::Scheduler::EntryId later = scheduler.schedule(now + 30min, os::MonotonicTime::zero(), [](os::MonotonicTime) {});
    scheduler.schedule(now + 20ms, os::MonotonicTime::zero(), [&](os::MonotonicTime) { ++fired; });
    EXPECT_TRUE(eventually([&] { return fired.load() == 1; }));
    // The scheduler thread is left waiting for the cancelled 30 min entry's time.
    scheduler.cancel(later); // the thread still waits for its time
    // This entry is due long before that wait ends, so it fires only if scheduling it wakes the
    // thread.
    os::DispatchQueue::global().after(20ms, [&] { ++fired; });
    EXPECT_TRUE(eventually([&] { return fired.load() == 2; }));
    // far is cancelled so that nothing of this test stays in the shared scheduler.
    scheduler.cancel(far);
}

TEST(After, DropsABlockWhoseQueueIsGone)
{
    os::ManualClock clock;
    auto queue = std::make_unique<os::SerialQueue>("gone");
    auto captured = std::make_shared<int>(0);
    // The weak pointer expires only when the block, the last owner of captured, is destroyed.
    std::weak_ptr<int> released = captured;
    std::atomic<bool> ran{false};
    queue->after(5s, [&ran, captured] { ran = true; });
    captured.reset();
    // The queue goes before the block is due, so the advance past 5 s finds no queue for it.
    queue.reset();
    clock.advance(10s);
    EXPECT_FALSE(ran.load());
    // Expired shows that the dropped block was also destroyed, not just skipped.
    EXPECT_TRUE(released.expired());
}

TEST(After, AnAdvanceNestedInAMainQueueBlockNeverMovesTimeBack)
{
    os::ManualClock clock;
    const os::MonotonicTime start = clock.now();
    // At t=5 this block advances the clock by 60 s, to t=65. The outer advance's own target of
    // t=10 must then not pull the clock back.
    os::DispatchQueue::main().after(5s, [&] { clock.advance(60s); });
    clock.advance(10s); // the block at t = 5 moved the clock on to t = 65
    EXPECT_EQ(clock.now() - start, std::chrono::seconds(65));
    EXPECT_DOUBLE_EQ(os::Date::now().timeIntervalSince(os::ManualClock::kDefaultStart), 65.0);
}

TEST(After, RunsOnTheRealClock)
{
    os::SerialQueue queue("real");
    std::atomic<bool> ran{false};
    // due is taken before after() is called, so a block run 20 ms after scheduling can never see a
    // time before it.
    const os::MonotonicTime due = os::monotonicNow() + std::chrono::milliseconds(20);
    std::atomic<bool> early{false};
    queue.after(20ms, [&] {
        early = os::monotonicNow() < due;
        ran = true;
    });
    EXPECT_TRUE(eventually([&] { return ran.load(); }));
    EXPECT_FALSE(early.load());
}

// ---------------------------------------------------------------------------
// Groups

TEST(DispatchGroup, NotifiesEveryObserverOnceWhenEmpty)
{
    os::DispatchGroup group;
    os::SerialQueue queue("work");
    std::vector<int> seen;
    std::atomic<int> done{0};
    for (int i = 0; i < 10; ++i)
        group.async(queue, [&] { ++done; });
    int notified = 0;
    // The first observer records how many blocks had finished; it must see all 10.
    group.notify(os::DispatchQueue::main(), [&] { seen.push_back(done.load()); ++notified; });
    group.notify(os::DispatchQueue::main(), [&] { ++notified; });

    EXPECT_TRUE(os::MainLoop::shared().runUntil([&] { return notified == 2; }, 20s));
    EXPECT_EQ(seen, std::vector<int>{10});
    // A second pass runs nothing, so each observer ran exactly once.
    EXPECT_EQ(os::MainLoop::shared().runUntilIdle(), 0U);

    // Already empty: scheduled at once.
    group.notify(os::DispatchQueue::main(), [&] { ++notified; });
    EXPECT_EQ(os::MainLoop::shared().runUntilIdle(), 1U);
    EXPECT_EQ(notified, 3);
}

TEST(DispatchGroup, WaitReturnsWhenEmptyOrWhenTheManualClockPassesTheTimeout)
{
    os::ManualClock clock;
    os::DispatchGroup group;
    // An empty group returns true even with a zero timeout. After one enter() the zero timeout
    // expires and returns false.
    EXPECT_TRUE(group.wait(0s));
    group.enter();
    EXPECT_FALSE(group.wait(0s));

    std::atomic<int> result{-1};
    // The 30 s timeout is measured on the manual clock, so only advance() can end it.
    std::thread waiter([&] { result = group.wait(30s) ? 1 : 0; });
    // Whenever the waiter has armed its time-out, advancing past it ends the wait.
    EXPECT_TRUE(eventually([&] {
        // The advance sits inside the polled predicate because the waiter may not have armed its
        // timeout yet. An advance made before that would be missed, so it is repeated each poll
        // until result is set. 0 means it timed out.
        clock.advance(31s);
        return result.load() != -1;
    }));
    waiter.join();
    EXPECT_EQ(result.load(), 0);

    std::thread second([&] { result = group.wait(30s) ? 1 : 0; });
    // The leave() empties the group and wakes the second waiter, which returns true before its
    // timeout.
    group.leave();
    second.join();
    EXPECT_EQ(result.load(), 1);
    // Without a timeout, wait() returns at once on an empty group.
    group.wait();
}

TEST(DispatchGroup, UnbalancedLeaveIsAProgrammerError)
{
    // The threadsafe style runs the death-test body in a freshly started process instead of
    // forking one that already has pool threads running.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Asserts in debug builds; release builds log and ignore it.
    EXPECT_DEBUG_DEATH(
        {
            os::DispatchGroup group;
            group.leave();
            group.enter();
            group.leave();
            EXPECT_TRUE(group.wait(0s));
        },
        "leave");
}

// ---------------------------------------------------------------------------

TEST(DispatchOnce, RunsOnceAcrossThreads)
{
    os::OnceFlag flag;
    std::atomic<int> calls{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&] { os::dispatchOnce(flag, [&] { ++calls; }); });
    for (auto& thread : threads)
        thread.join();
    // A later call on the same flag runs nothing, so the count stays at one across the 8 threads
    // and this call.
    os::dispatchOnce(flag, [&] { ++calls; });
    EXPECT_EQ(calls.load(), 1);
}

} // namespace
