#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "os/base/DispatchQueue.h"
#include "os/base/MainLoop.h"
#include "os/base/ManualClock.h"
#include "os/base/Timer.h"
#include "tests/support/Eventually.h"

namespace {

using namespace std::chrono_literals;
using kestrin::testing::eventually;

// Seconds on the manual clock since the fixture began.
class TimerTest : public ::testing::Test {
protected:
    double elapsed() const { return os::Seconds(clock_.now() - start_).count(); }

    os::ManualClock clock_;
    const os::MonotonicTime start_ = clock_.now();
};

TEST_F(TimerTest, FiresEveryIntervalInOrderWhileAdvanced)
{
    std::vector<double> fires;
    os::Timer timer(os::DispatchQueue::main(), 5s, [&] { fires.push_back(elapsed()); });
    timer.start();
    clock_.advance(60s);
    EXPECT_EQ(fires, (std::vector<double>{5, 10, 15, 20, 25, 30, 35, 40, 45, 50, 55, 60}));
    EXPECT_TRUE(timer.isArmed());
}

TEST_F(TimerTest, StartsAfterAnInitialDelayAndRestartsAfresh)
{
    std::vector<double> fires;
    os::Timer timer(os::DispatchQueue::main(), 10s, [&] { fires.push_back(elapsed()); });
    timer.start(1s);
    clock_.advance(12s);
    timer.start(); // a new schedule from t = 12
    clock_.advance(20s);
    EXPECT_EQ(fires, (std::vector<double>{1, 11, 22, 32}));
}

TEST_F(TimerTest, CancelFromInsideTheHandlerStopsIt)
{
    int fires = 0;
    std::optional<os::Timer> timer;
    timer.emplace(os::DispatchQueue::main(), 5s, [&] {
        if (++fires == 3)
            timer->cancel();
    });
    timer->start();
    clock_.advance(60s);
    EXPECT_EQ(fires, 3);
    EXPECT_FALSE(timer->isArmed());
}

TEST_F(TimerTest, OneShotFiresOnce)
{
    std::vector<double> fires;
    os::Timer timer = os::Timer::oneShot(os::DispatchQueue::main(), 3s, [&] { fires.push_back(elapsed()); });
    EXPECT_FALSE(timer.repeats());
    timer.start();
    clock_.advance(20s);
    EXPECT_EQ(fires, std::vector<double>{3});
    EXPECT_FALSE(timer.isArmed());
}

TEST_F(TimerTest, LateFiresCoalesceAndTheScheduleDoesNotDrift)
{
    // A main queue that holds its blocks back until the test runs them, as a
    // busy main thread would.
    struct HeldExecutor final : os::MainExecutor {
        std::vector<os::Block> held;
        void post(os::Block work) override { held.push_back(std::move(work)); }
        void runAll()
        {
            auto blocks = std::move(held);
            held.clear();
            for (auto& block : blocks)
                block();
        }
    };
    auto executor = std::make_shared<HeldExecutor>();
    os::setMainExecutor(executor);

    std::vector<double> fires;
    {
        os::Timer timer(os::DispatchQueue::main(), 5s, [&] { fires.push_back(elapsed()); });
        timer.start();
        clock_.advance(12s); // due at 5 and 10 while the main thread is busy
        EXPECT_EQ(executor->held.size(), 1U);
        executor->runAll();
        clock_.advance(3s); // due at 15: on the schedule, not 5 s after the late run
        executor->runAll();
    }
    os::setMainExecutor(nullptr);
    EXPECT_EQ(fires, (std::vector<double>{12, 15}));
}

TEST_F(TimerTest, NeverTouchesADestroyedTimerOrQueue)
{
    std::atomic<int> fires{0};
    {
        os::Timer timer(os::DispatchQueue::main(), 1s, [&] { ++fires; });
        timer.start();
    }
    auto queue = std::make_unique<os::SerialQueue>("gone");
    os::Timer orphan(*queue, 1s, [&] { ++fires; });
    orphan.start();
    queue.reset();
    clock_.advance(10s);
    EXPECT_EQ(fires.load(), 0);
    EXPECT_FALSE(orphan.isArmed());
}

TEST_F(TimerTest, MovedTimerKeepsFiring)
{
    int fires = 0;
    os::Timer first(os::DispatchQueue::main(), 2s, [&] { ++fires; });
    first.start();
    os::Timer second = std::move(first);
    first.cancel(); // a moved-from timer does nothing
    clock_.advance(4s);
    EXPECT_EQ(fires, 2);
}

TEST_F(TimerTest, RestartedWhileItsHandlerRunsElsewhereFiresOnTheNewSchedule)
{
    // The handler's first run holds the serial queue until the test lets it go.
    os::SerialQueue queue("timer");
    std::latch entered(1);
    std::latch release(1);
    std::atomic<int> runs{0};
    os::Timer timer = os::Timer::oneShot(queue, 1s, [&] {
        if (++runs == 1) {
            entered.count_down();
            release.wait();
        }
    });
    timer.start();
    clock_.advance(1s);
    entered.wait();
    timer.start();     // a new schedule while the old run goes on
    clock_.advance(1s); // due while that run still holds the handler
    release.count_down();
    EXPECT_TRUE(eventually([&] { return runs.load() == 2; }));
    queue.sync([] {});
    EXPECT_EQ(runs.load(), 2);
    EXPECT_FALSE(timer.isArmed());
}

// The real clock: the scheduler's own thread fires the timer.
TEST(TimerRealClock, FiresOnASerialQueueNeverEarlyAndStopsWhenDestroyed)
{
    os::SerialQueue queue("timer");
    std::atomic<int> fires{0};
    std::atomic<bool> early{false};
    std::atomic<bool> overlapping{false};
    std::atomic<bool> inside{false};
    const os::MonotonicTime started = os::monotonicNow();
    {
        os::Timer timer(queue, 5ms, [&] {
            if (inside.exchange(true))
                overlapping = true;
            const int n = ++fires;
            if (os::monotonicNow() < started + n * std::chrono::milliseconds(5))
                early = true;
            inside = false;
        }, 2ms);
        timer.start();
        EXPECT_TRUE(eventually([&] { return fires.load() >= 5; }));
    }
    const int atDestruction = fires.load();
    EXPECT_GE(atDestruction, 5);
    queue.sync([] {});
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(fires.load(), atDestruction);
    EXPECT_FALSE(early.load());
    EXPECT_FALSE(overlapping.load());
}

TEST(TimerRealClock, DestructionWaitsForARunningHandler)
{
    os::SerialQueue queue("timer");
    std::atomic<bool> started{false};
    std::atomic<bool> finished{false};
    {
        os::Timer timer(queue, 1ms, [&] {
            started = true;
            std::this_thread::sleep_for(20ms);
            finished = true;
        });
        timer.start();
        ASSERT_TRUE(eventually([&] { return started.load(); }));
    }
    EXPECT_TRUE(finished.load());
}

// A thread that reads the time (a loader's activity stamp, a timer's next
// fire) while a test's clock is installed and removed again never reads a
// clock that is gone: removing one waits for the reads that may hold it.
TEST(ManualClockRemoval, IsSafeWhileAnotherThreadReadsTheTime)
{
    std::atomic<bool> stop{false};
    std::atomic<long> reads{0};
    std::thread reader([&] {
        while (!stop.load()) {
            const os::MonotonicTime now = os::monotonicNow();
            const os::Date date = os::Date::now();
            if (now.count() != 0 && date.timeIntervalSince1970() != 0)
                reads.fetch_add(1);
        }
    });
    for (int round = 0; round < 200; ++round) {
        auto clock = std::make_unique<os::ManualClock>();
        const long seen = reads.load();
        // The reader has read this clock at least once before it goes.
        while (reads.load() < seen + 2)
            std::this_thread::yield();
        clock->advance(os::Seconds(1));
        clock.reset();
    }
    stop = true;
    reader.join();
    EXPECT_GT(reads.load(), 200);
}

} // namespace
