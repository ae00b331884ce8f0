// Walks of this process's own stack, from a signal's context, compared with
// libunwind's walk of the same context: identical frames.

#include <algorithm>
#include <csignal>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include <atomic>
#include <chrono>
#include <ctime>
#include <thread>

#include <dlfcn.h>
#include <sys/auxv.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "kits/crash/core/BBXSDKLog.h"
#include "kits/crash/core/BBXUnwind.h"
#include "tests/kits/crash/core/CoreTestContexts.h"
#include "tests/kits/crash/unwind/LiveStacks.h"
#include "tests/kits/crash/unwind/ReferenceUnwinder.h"
#include "tests/kits/crash/unwind/UnwindTestImages.h"

namespace kestrin::testing {
namespace {

using Frames = std::vector<std::uintptr_t>;

struct Walks {
    Frames ours;
    Frames oursWithoutCaches;
    Frames theirs;
    Frames oursFromHandler;
    Frames theirsFromHandler;
    // Walked again with the context the walks above used, its image
    // headers and rows kept.
    Frames oursWarm;
    Frames oursFromHandlerWarm;
};

Walks* tWalks = nullptr;
BBXUnwindContext tUnwind; // large: its page buffer

enum class Caches { Cold, Disabled, Warm };

Frames walk(const ucontext_t* context, Caches caches)
{
    BBXThreadContext thread;
    Frames frames;
    if (!BBXThreadContextFromMachineContext(&context->uc_mcontext, &thread))
        return frames;
    if (caches == Caches::Warm ? !BBXUnwindInitKeepingCaches(&tUnwind, &thread) : !BBXUnwindInit(&tUnwind, &thread))
        return frames;
    if (caches == Caches::Disabled)
        BBXUnwindSetCachesDisabled(&tUnwind, true);
    while (frames.size() < 256 && BBXUnwindNextFrame(&tUnwind))
        frames.push_back(BBXUnwindGetPC(&tUnwind));
    return frames;
}

void handler(int, siginfo_t*, void* raw)
{
    auto* interrupted = static_cast<ucontext_t*>(raw);
    tWalks->ours = walk(interrupted, Caches::Cold);
    tWalks->oursWithoutCaches = walk(interrupted, Caches::Disabled);
    tWalks->theirs = referenceFrames(interrupted, true);
    // The handler's own frame, over the kernel's signal frame.
    ucontext_t here;
    ::getcontext(&here);
    tWalks->oursFromHandler = walk(&here, Caches::Cold);
    tWalks->theirsFromHandler = referenceFrames(&here, false);
    tWalks->oursWarm = walk(interrupted, Caches::Warm);
    tWalks->oursFromHandlerWarm = walk(&here, Caches::Warm);
}

std::string describe(const Frames& frames)
{
    std::ostringstream out;
    for (std::uintptr_t pc : frames) {
        Dl_info info{};
        out << "\n  0x" << std::hex << pc;
        if (::dladdr(reinterpret_cast<void*>(pc - 1), &info) && info.dli_sname)
            out << " " << info.dli_sname;
    }
    return out.str();
}

class LiveUnwind : public ::testing::Test {
protected:
    void SetUp() override
    {
        contexts_.writable().minimumLogLevel = BBXSDKLogLevelError;
        ASSERT_GT(fillImageTable(contexts_.writable()), 3u);
        struct sigaction action {};
        action.sa_sigaction = handler;
        action.sa_flags = SA_SIGINFO;
        sigemptyset(&action.sa_mask);
        ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous_), 0);
        tWalks = &walks_;
    }
    void TearDown() override
    {
        ::sigaction(SIGUSR1, &previous_, nullptr);
        tWalks = nullptr;
    }
    void run(std::initializer_list<UnwindStep> steps)
    {
        UnwindChain chain;
        for (UnwindStep step : steps)
            chain.steps[chain.count++] = step;
        unwind_chain_next(&chain);
    }
    void expectIdentical(std::size_t atLeast)
    {
        EXPECT_GE(walks_.theirs.size(), atLeast) << describe(walks_.theirs);
        EXPECT_EQ(walks_.ours, walks_.theirs) << "ours:" << describe(walks_.ours) << "\nlibunwind:"
                                              << describe(walks_.theirs);
        EXPECT_EQ(walks_.oursWithoutCaches, walks_.ours);
        EXPECT_EQ(walks_.oursWarm, walks_.ours);
        EXPECT_EQ(walks_.oursFromHandlerWarm, walks_.oursFromHandler);
        EXPECT_EQ(walks_.oursFromHandler, walks_.theirsFromHandler)
            << "ours:" << describe(walks_.oursFromHandler) << "\nlibunwind:" << describe(walks_.theirsFromHandler);
        EXPECT_GT(walks_.oursFromHandler.size(), walks_.ours.size());
    }

    CoreTestContexts contexts_;
    Walks walks_;
    struct sigaction previous_ {};
};

TEST_F(LiveUnwind, OptimisedFramesWithoutFramePointers)
{
    run({stepRecurse, stepRealigned, stepRaise});
    expectIdentical(12);
}

TEST_F(LiveUnwind, ThroughLibraryCallbacks)
{
    run({stepQsort, stepStdSort, stepRecurse, stepRaise});
    expectIdentical(16);
}

TEST_F(LiveUnwind, HandWrittenCallFrameInformation)
{
    run({live_remember, live_escape, stepRecurse, live_remember, stepRaise});
    expectIdentical(14);
}

// The recursion guard raises the level to WARN: a walk through DWARF frames
// then writes no trace of its instructions and opcodes.
TEST_F(LiveUnwind, InstructionTracesAreDebugMessages)
{
    contexts_.writable().minimumLogLevel = BBXSDKLogLevelWarn;
    run({stepRecurse, live_escape, stepRealigned, stepRaise});
    EXPECT_GE(walks_.ours.size(), 10u);
    const std::string quiet = contexts_.sdkLog();
    EXPECT_EQ(quiet.find("DW_"), std::string::npos) << quiet.substr(0, 2000);
    contexts_.writable().minimumLogLevel = BBXSDKLogLevelDebug;
    run({stepRecurse, live_escape, stepRealigned, stepRaise});
    const std::string traced = contexts_.sdkLog();
    EXPECT_NE(traced.find("DEBUG [BBXDwarfInstructionsEnumerate:"), std::string::npos);
    EXPECT_NE(traced.find("DW_OP"), std::string::npos);
}

bool inFunction(std::uintptr_t pc, void (*function)(void*), std::uintptr_t size)
{
    const auto start = reinterpret_cast<std::uintptr_t>(function);
    return pc > start && pc - start <= size;
}

// libunwind passes a leaf without CFI by the frame pointer, which skips every
// frame up to the first one that keeps rbp (or, where rbp leads nowhere,
// ends the walk). The stack scan finds the leaf's return address, and from
// the first frame-pointer frame on both agree.
TEST_F(LiveUnwind, LeafWithoutCallFrameInformation)
{
    run({stepRecurse, live_leaf_signal});
    const Frames& ours = walks_.ours;
    const Frames& theirs = walks_.theirs;
    ASSERT_GE(ours.size(), 10u) << describe(ours);
    ASSERT_GE(theirs.size(), 1u);
    EXPECT_TRUE(inFunction(ours[0], live_leaf_signal, 64));
    EXPECT_EQ(ours[0], theirs[0]);
    // The leaf's caller, then (past the chain's own frames) the recursion's
    // four equal return addresses.
    bool recursion = false;
    for (std::size_t i = 1; i + 3 < ours.size() && i < 6; ++i)
        recursion = recursion || (ours[i] == ours[i + 1] && ours[i + 1] == ours[i + 2] && ours[i + 2] == ours[i + 3]);
    EXPECT_TRUE(recursion) << describe(ours);
    ASSERT_GT(ours.size(), theirs.size());
    ASSERT_TRUE(theirs.size() == 1 || theirs[1] != ours[1]);
    EXPECT_TRUE(std::equal(theirs.begin() + 1, theirs.end(), ours.end() - (theirs.size() - 1)))
        << "ours:" << describe(ours) << "\nlibunwind:" << describe(theirs);
    EXPECT_EQ(walks_.oursWithoutCaches, ours);
    // From the handler, over the signal frame, the leaf is passed the same way.
    const Frames& fromHandler = walks_.oursFromHandler;
    ASSERT_GT(fromHandler.size(), ours.size());
    EXPECT_TRUE(std::equal(ours.begin(), ours.end(), fromHandler.end() - ours.size()));
}

TEST_F(LiveUnwind, AnUndefinedReturnAddressEndsTheStack)
{
    run({stepRecurse, live_outermost, stepRealigned, stepRaise});
    ASSERT_FALSE(walks_.ours.empty());
    EXPECT_TRUE(inFunction(walks_.ours.back(), live_outermost, 32)) << describe(walks_.ours);
    expectIdentical(6);
}

// Frame 0 in the vDSO: a thread reads the clock in a tight loop (the C
// library hands clock_gettime to the vDSO), and signals interrupt it until one
// lands inside the vDSO. The walk goes on through the vDSO's own call-frame
// information to the C library and the loop, as libunwind's does.
std::atomic<bool> gVdsoStop{false};
std::atomic<bool> gVdsoCaught{false};
std::uintptr_t gVdsoStart = 0;
std::uintptr_t gVdsoEnd = 0;

__attribute__((noinline)) void vdsoLoop(void*)
{
    timespec now{};
    while (!gVdsoStop.load(std::memory_order_relaxed) && !gVdsoCaught.load(std::memory_order_relaxed))
        ::clock_gettime(CLOCK_MONOTONIC, &now);
    asm volatile("" ::: "memory");
}

void vdsoHandler(int, siginfo_t*, void* raw)
{
    auto* interrupted = static_cast<ucontext_t*>(raw);
    const auto pc = static_cast<std::uintptr_t>(interrupted->uc_mcontext.gregs[REG_RIP]);
    if (gVdsoCaught.load() || pc < gVdsoStart || pc >= gVdsoEnd)
        return;
    tWalks->ours = walk(interrupted, Caches::Cold);
    tWalks->oursWithoutCaches = walk(interrupted, Caches::Disabled);
    tWalks->theirs = referenceFrames(interrupted, true);
    gVdsoCaught.store(true);
}

TEST_F(LiveUnwind, FromFrameZeroInTheVdsoToItsCaller)
{
    const auto vdso = static_cast<std::uintptr_t>(::getauxval(AT_SYSINFO_EHDR));
    ASSERT_NE(vdso, 0u);
    for (const TestImage& image : loadedTestImages()) {
        if (image.base == vdso) {
            gVdsoStart = image.base;
            gVdsoEnd = image.base + image.size;
        }
    }
    ASSERT_NE(gVdsoEnd, 0u) << "the image table has no vDSO entry";
    struct sigaction action {};
    struct sigaction previous {};
    action.sa_sigaction = vdsoHandler;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(::sigaction(SIGUSR2, &action, &previous), 0);
    gVdsoStop = false;
    gVdsoCaught = false;
    std::atomic<pid_t> tid{0};
    std::thread reader([&tid] {
        tid = static_cast<pid_t>(::syscall(SYS_gettid));
        vdsoLoop(nullptr);
    });
    while (tid.load() == 0)
        std::this_thread::yield();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!gVdsoCaught.load() && std::chrono::steady_clock::now() < deadline) {
        ::syscall(SYS_tgkill, ::getpid(), tid.load(), SIGUSR2);
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    gVdsoStop = true;
    reader.join();
    ::sigaction(SIGUSR2, &previous, nullptr);
    ASSERT_TRUE(gVdsoCaught.load()) << "no signal landed in the vDSO";

    const Frames& ours = walks_.ours;
    ASSERT_GE(ours.size(), 3u) << describe(ours);
    EXPECT_TRUE(ours[0] >= gVdsoStart && ours[0] < gVdsoEnd);
    EXPECT_TRUE(std::any_of(ours.begin() + 1, ours.end(), [](std::uintptr_t pc) { return inFunction(pc, vdsoLoop, 256); }))
        << describe(ours);
    EXPECT_EQ(ours, walks_.theirs) << "ours:" << describe(ours) << "\nlibunwind:" << describe(walks_.theirs);
    EXPECT_EQ(walks_.oursWithoutCaches, ours);
}

} // namespace
} // namespace kestrin::testing
