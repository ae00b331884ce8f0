// Hand-offs of os::SerialQueue and of the main queue, each beside its floor
// run by the same code: a bare queue (a deque under a mutex, a condition
// variable to wake the one thread that runs it), the least such a hand-off
// does.
//
// Run with --benchmark_repetitions=N --benchmark_enable_random_interleaving
// for medians of subject and floor taken in turns.
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "os/base/DispatchQueue.h"
#include "os/base/MainLoop.h"

namespace {

constexpr int kBatch = 1000;

// The floor of a serial queue: one thread of its own takes the blocks in turn;
// a sync caller that finds no block running runs the queued ones and its own
// itself.
class BareSerialQueue {
public:
    explicit BareSerialQueue(const std::string&) : worker_([this] { run(); }) {}
    ~BareSerialQueue()
    {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_one();
        worker_.join();
    }
    BareSerialQueue(const BareSerialQueue&) = delete;
    BareSerialQueue& operator=(const BareSerialQueue&) = delete;

    void async(std::function<void()> block)
    {
        {
            std::lock_guard lock(mutex_);
            blocks_.push_back(std::move(block));
        }
        wake_.notify_one();
    }
    void sync(const std::function<void()>& block)
    {
        std::unique_lock lock(mutex_);
        if (!running_) {
            // A queue between blocks is taken by the caller: what is queued
            // runs here first, then the block, without a hand-off.
            running_ = true;
            while (!blocks_.empty())
                runFront(lock);
            lock.unlock();
            block();
            lock.lock();
            running_ = false;
            if (!blocks_.empty())
                wake_.notify_one();
            return;
        }
        lock.unlock();
        std::mutex mutex;
        std::condition_variable ran;
        bool done = false;
        async([&] {
            block();
            std::lock_guard doneLock(mutex);
            done = true;
            ran.notify_one();
        });
        std::unique_lock doneLock(mutex);
        ran.wait(doneLock, [&] { return done; });
    }

private:
    void run()
    {
        std::unique_lock lock(mutex_);
        for (;;) {
            wake_.wait(lock, [this] { return stopping_ || (!blocks_.empty() && !running_); });
            if (blocks_.empty() || running_)
                return;
            running_ = true;
            runFront(lock);
            running_ = false;
        }
    }

    void runFront(std::unique_lock<std::mutex>& lock)
    {
        std::function<void()> block = std::move(blocks_.front());
        blocks_.pop_front();
        lock.unlock();
        block();
        lock.lock();
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> blocks_;
    bool running_ = false; // a block runs, on the queue's thread or a sync caller's
    bool stopping_ = false;
    std::thread worker_;
};

// One producer hands blocks to a serial queue; the figure is blocks run per
// second, measured from the first post until the last block has run.
template <class Queue>
void BM_SerialQueueHandoffOneProducer(benchmark::State& state)
{
    Queue queue("bench.serial");
    std::atomic<long> ran{0};
    for (auto _ : state) {
        for (int i = 0; i < kBatch; ++i)
            queue.async([&ran] { ran.fetch_add(1, std::memory_order_relaxed); });
        queue.sync([] {});
    }
    benchmark::DoNotOptimize(ran.load());
    state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK_TEMPLATE(BM_SerialQueueHandoffOneProducer, os::SerialQueue)->UseRealTime();
BENCHMARK_TEMPLATE(BM_SerialQueueHandoffOneProducer, BareSerialQueue)->UseRealTime();

// Several producers hand blocks to one serial queue at once.
template <class Queue>
void BM_SerialQueueHandoffManyProducers(benchmark::State& state)
{
    static std::unique_ptr<Queue> queue;
    static long counter = 0; // touched only by the queue's blocks
    if (state.thread_index() == 0)
        queue = std::make_unique<Queue>("bench.shared");
    // Threads meet at the first iteration, after thread 0 has set up.
    for (auto _ : state) {
        for (int i = 0; i < kBatch; ++i)
            queue->async([] { ++counter; });
        queue->sync([] {});
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK_TEMPLATE(BM_SerialQueueHandoffManyProducers, os::SerialQueue)->Threads(2)->Threads(4)->Threads(8)->UseRealTime();
BENCHMARK_TEMPLATE(BM_SerialQueueHandoffManyProducers, BareSerialQueue)->Threads(2)->Threads(4)->Threads(8)->UseRealTime();

// One block at a time: the latency of a hand-off to an idle serial queue and
// back (sync from another thread, which waits for its turn on the queue).
template <class Queue>
void BM_SerialQueueRoundTrip(benchmark::State& state)
{
    Queue queue("bench.roundtrip");
    long ran = 0;
    for (auto _ : state) {
        queue.async([&ran] { ++ran; });
        queue.sync([] {});
    }
    benchmark::DoNotOptimize(ran);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK_TEMPLATE(BM_SerialQueueRoundTrip, os::SerialQueue)->UseRealTime();
BENCHMARK_TEMPLATE(BM_SerialQueueRoundTrip, BareSerialQueue)->UseRealTime();

// The main queue and its loop.
struct MainQueue {
    static void async(std::function<void()> block) { os::DispatchQueue::main().async(std::move(block)); }
    static void runUntilIdle() { os::MainLoop::shared().runUntilIdle(); }
    static void runUntil(const std::function<bool()>& done) { os::MainLoop::shared().runUntil(done, os::Seconds(60)); }
};

// The floor of a main loop: blocks from any thread in a deque under a mutex,
// run by the thread that waits for them.
struct BareMainQueue {
    static std::mutex mutex;
    static std::condition_variable posted;
    static std::deque<std::function<void()>> blocks;

    static void async(std::function<void()> block)
    {
        {
            std::lock_guard lock(mutex);
            blocks.push_back(std::move(block));
        }
        posted.notify_one();
    }
    static void runUntilIdle()
    {
        std::unique_lock lock(mutex);
        while (!blocks.empty())
            runFront(lock);
    }
    static void runUntil(const std::function<bool()>& done)
    {
        std::unique_lock lock(mutex);
        while (!done()) {
            posted.wait(lock, [] { return !blocks.empty(); });
            runFront(lock);
        }
    }

private:
    static void runFront(std::unique_lock<std::mutex>& lock)
    {
        std::function<void()> block = std::move(blocks.front());
        blocks.pop_front();
        lock.unlock();
        block();
        lock.lock();
    }
};
std::mutex BareMainQueue::mutex;
std::condition_variable BareMainQueue::posted;
std::deque<std::function<void()>> BareMainQueue::blocks;

// Blocks posted to the main queue and run by its loop on the same thread.
template <class Main>
void BM_MainLoopHandoff(benchmark::State& state)
{
    long ran = 0;
    for (auto _ : state) {
        for (int i = 0; i < kBatch; ++i)
            Main::async([&ran] { ++ran; });
        Main::runUntilIdle();
    }
    benchmark::DoNotOptimize(ran);
    state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK_TEMPLATE(BM_MainLoopHandoff, MainQueue);
BENCHMARK_TEMPLATE(BM_MainLoopHandoff, BareMainQueue);

// Blocks posted from a worker thread to the main queue, run by the loop that
// sleeps between them.
template <class Main>
void BM_MainLoopHandoffFromAnotherThread(benchmark::State& state)
{
    for (auto _ : state) {
        long ran = 0;
        std::thread producer([&ran] {
            for (int i = 0; i < kBatch; ++i)
                Main::async([&ran] { ++ran; });
        });
        Main::runUntil([&ran] { return ran == kBatch; });
        producer.join();
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK_TEMPLATE(BM_MainLoopHandoffFromAnotherThread, MainQueue)->UseRealTime();
BENCHMARK_TEMPLATE(BM_MainLoopHandoffFromAnotherThread, BareMainQueue)->UseRealTime();

} // namespace
