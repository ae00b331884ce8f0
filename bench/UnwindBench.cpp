// Frames per second of the crash kit's walk (BBXUnwindNextFrame) beside
// libunwind's unw_step, on the same captured contexts in one run: libunwind
// as configured by default (its caches warm) and with its caches flushed
// before each walk; ours cold (a fresh context per walk) and warm (one context
// kept across the walks). Also the time for a 100000-frame recursion.

#include <benchmark/benchmark.h>

#include <pthread.h>
#include <ucontext.h>

#include <libunwind.h>

#include "bench/UnwindBenchStacks.h"
#include "kits/crash/core/BBXContext.h"
#include "kits/crash/core/BBXSDKLog.h"
#include "kits/crash/core/BBXUnwind.h"
#include "tests/kits/crash/unwind/UnwindTestImages.h"

namespace {

enum class Walker { Ours, OursWarm, LibunwindWarm, LibunwindFlushed };

struct Run {
    benchmark::State* state;
    Walker walker;
};

BBXReadOnlyContext gReadOnly;
BBXWritableContext gWritable;
BBXUnwindContext gUnwind;

void setUpContexts()
{
    static const bool done = [] {
        gWritable.logFd = -1;
        gWritable.minimumLogLevel = BBXSDKLogLevelError;
        gBBXReadOnlyContext = &gReadOnly; // no sdk.log path: nothing is written
        gBBXWritableContext = &gWritable;
        kestrin::testing::fillImageTable(gWritable);
        return true;
    }();
    (void)done;
}

// Cold: every walk starts with empty caches. Warm: the walks share one
// context, which keeps what the previous walks found of the images.
long walkOurs(const ucontext_t& context, bool warm)
{
    BBXThreadContext thread;
    BBXThreadContextFromMachineContext(&context.uc_mcontext, &thread);
    if (warm)
        BBXUnwindInitKeepingCaches(&gUnwind, &thread);
    else
        BBXUnwindInit(&gUnwind, &thread);
    long frames = 0;
    while (BBXUnwindNextFrame(&gUnwind))
        ++frames;
    return frames;
}

long walkLibunwind(ucontext_t& context, bool flush)
{
    if (flush)
        unw_flush_cache(unw_local_addr_space, 0, 0);
    unw_cursor_t cursor;
    unw_init_local(&cursor, reinterpret_cast<unw_context_t*>(&context));
    long frames = 1;
    while (unw_step(&cursor) > 0)
        ++frames;
    return frames;
}

// Runs the benchmark loop at the bottom of the stack, so that every frame
// above the captured context stays live.
int bottom(void* argument)
{
    Run& run = *static_cast<Run*>(argument);
    ucontext_t context;
    ::getcontext(&context);
    BBXThreadContext thread;
    BBXThreadContextFromMachineContext(&context.uc_mcontext, &thread);
    BBXUnwindInit(&gUnwind, &thread);
    long frames = 0;
    for (auto _ : *run.state) {
        long walked = 0;
        switch (run.walker) {
        case Walker::Ours: walked = walkOurs(context, false); break;
        case Walker::OursWarm: walked = walkOurs(context, true); break;
        case Walker::LibunwindWarm: walked = walkLibunwind(context, false); break;
        case Walker::LibunwindFlushed: walked = walkLibunwind(context, true); break;
        }
        benchmark::DoNotOptimize(walked);
        frames += walked;
    }
    run.state->SetItemsProcessed(frames);
    run.state->counters["frames"] = benchmark::Counter(
        static_cast<double>(frames) / static_cast<double>(run.state->iterations() ? run.state->iterations() : 1));
    return 0;
}

struct ThreadRun {
    Run run;
    int depth;
    bool recursion;
};

void* onBigStack(void* argument)
{
    auto& thread = *static_cast<ThreadRun*>(argument);
    if (thread.recursion)
        benchRecursion(thread.depth, bottom, &thread.run);
    else
        benchMixedStack(thread.depth, bottom, &thread.run);
    return nullptr;
}

// The stack is walked on a thread of its own with room for 100000 frames.
void runOnThread(benchmark::State& state, Walker walker, int depth, bool recursion)
{
    setUpContexts();
    ThreadRun thread{{&state, walker}, depth, recursion};
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, 256u << 20);
    pthread_t id;
    if (pthread_create(&id, &attributes, onBigStack, &thread) != 0) {
        state.SkipWithError("no thread");
        return;
    }
    pthread_join(id, nullptr);
    pthread_attr_destroy(&attributes);
}

void BM_Mixed64_BBXUnwindNextFrame(benchmark::State& state) { runOnThread(state, Walker::Ours, 31, false); }
void BM_Mixed64_BBXUnwindNextFrame_warm(benchmark::State& state) { runOnThread(state, Walker::OursWarm, 31, false); }
void BM_Mixed64_unw_step_warm(benchmark::State& state) { runOnThread(state, Walker::LibunwindWarm, 31, false); }
void BM_Mixed64_unw_step_flushed(benchmark::State& state) { runOnThread(state, Walker::LibunwindFlushed, 31, false); }
void BM_Recursion100000_BBXUnwindNextFrame(benchmark::State& state)
{
    runOnThread(state, Walker::Ours, 100000, true);
}
void BM_Recursion100000_BBXUnwindNextFrame_warm(benchmark::State& state)
{
    runOnThread(state, Walker::OursWarm, 100000, true);
}
void BM_Recursion100000_unw_step_warm(benchmark::State& state)
{
    runOnThread(state, Walker::LibunwindWarm, 100000, true);
}
void BM_Recursion100000_unw_step_flushed(benchmark::State& state)
{
    runOnThread(state, Walker::LibunwindFlushed, 100000, true);
}

} // namespace

BENCHMARK(BM_Mixed64_BBXUnwindNextFrame);
BENCHMARK(BM_Mixed64_BBXUnwindNextFrame_warm);
BENCHMARK(BM_Mixed64_unw_step_warm);
BENCHMARK(BM_Mixed64_unw_step_flushed);
BENCHMARK(BM_Recursion100000_BBXUnwindNextFrame)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Recursion100000_BBXUnwindNextFrame_warm)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Recursion100000_unw_step_warm)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Recursion100000_unw_step_flushed)->Unit(benchmark::kMillisecond);
