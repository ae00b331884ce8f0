#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <thread>

#include "os/base/DispatchQueue.h"
#include "os/base/MainLoop.h"

namespace {

constexpr int kBatch = 1000;

// One producer hands blocks to a serial queue; the figure is blocks run per
// second, measured from the first post until the last block has run.
void BM_SerialQueueHandoffOneProducer(benchmark::State& state)
{
    os::SerialQueue queue("bench.serial");
    std::atomic<long> ran{0};
    for (auto _ : state) {
        for (int i = 0; i < kBatch; ++i)
            queue.async([&ran] { ran.fetch_add(1, std::memory_order_relaxed); });
        queue.sync([] {});
    }
    benchmark::DoNotOptimize(ran.load());
    state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_SerialQueueHandoffOneProducer)->UseRealTime();

// Several producers hand blocks to one serial queue at once.
void BM_SerialQueueHandoffManyProducers(benchmark::State& state)
{
    static std::unique_ptr<os::SerialQueue> queue;
    static long counter = 0; // touched only by the queue's blocks
    if (state.thread_index() == 0)
        queue = std::make_unique<os::SerialQueue>("bench.shared");
    // Threads meet at the first iteration, after thread 0 has set up.
    for (auto _ : state) {
        for (int i = 0; i < kBatch; ++i)
            queue->async([] { ++counter; });
        queue->sync([] {});
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_SerialQueueHandoffManyProducers)->Threads(2)->Threads(4)->Threads(8)->UseRealTime();

// One block at a time: the latency of a hand-off to an idle serial queue and
// back (sync from another thread, which waits for its turn on the queue).
void BM_SerialQueueRoundTrip(benchmark::State& state)
{
    os::SerialQueue queue("bench.roundtrip");
    long ran = 0;
    for (auto _ : state) {
        queue.async([&ran] { ++ran; });
        queue.sync([] {});
    }
    benchmark::DoNotOptimize(ran);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SerialQueueRoundTrip)->UseRealTime();

// Blocks posted to the main queue and run by the MainLoop on the same thread.
void BM_MainLoopHandoff(benchmark::State& state)
{
    os::MainLoop& loop = os::MainLoop::shared();
    long ran = 0;
    for (auto _ : state) {
        for (int i = 0; i < kBatch; ++i)
            os::DispatchQueue::main().async([&ran] { ++ran; });
        loop.runUntilIdle();
    }
    benchmark::DoNotOptimize(ran);
    state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_MainLoopHandoff);

// Blocks posted from a worker thread to the main queue, run by the MainLoop
// that sleeps in runUntil() between them.
void BM_MainLoopHandoffFromAnotherThread(benchmark::State& state)
{
    os::MainLoop& loop = os::MainLoop::shared();
    for (auto _ : state) {
        long ran = 0;
        std::thread producer([&ran] {
            for (int i = 0; i < kBatch; ++i)
                os::DispatchQueue::main().async([&ran] { ++ran; });
        });
        loop.runUntil([&ran] { return ran == kBatch; }, os::Seconds(60));
        producer.join();
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_MainLoopHandoffFromAnotherThread)->UseRealTime();

} // namespace
