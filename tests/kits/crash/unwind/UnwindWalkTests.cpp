// The walk over stacks laid out by hand: frame-pointer chains, their faults,
// the first frame's stack scan and the first frame's exact PC.

#include <cstring>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "kits/crash/core/BBXSDKLog.h"
#include "kits/crash/core/BBXUnwind.h"
#include "tests/kits/crash/core/CoreTestContexts.h"
#include "tests/kits/crash/unwind/UnwindTestImages.h"

namespace kestrin::testing {
namespace {

// Return addresses in no image: the walk can only follow the frame pointer.
constexpr std::uint64_t kNowhere = 0x10000;

struct Frame {
    std::uintptr_t pc;
    std::uintptr_t sp;
    std::uint32_t repeats;
};

std::vector<Frame> walk(const BBXThreadContext& thread, std::size_t maximum = 1000, bool cachesDisabled = false)
{
    static BBXUnwindContext unwind;
    std::vector<Frame> frames;
    if (!BBXUnwindInit(&unwind, &thread))
        return frames;
    BBXUnwindSetCachesDisabled(&unwind, cachesDisabled);
    while (frames.size() < maximum && BBXUnwindNextFrame(&unwind))
        frames.push_back({BBXUnwindGetPC(&unwind), BBXUnwindGetStackPointer(&unwind), BBXUnwindGetRepeatCount(&unwind)});
    return frames;
}

BBXThreadContext threadAt(std::uint64_t pc, const void* sp, const void* fp)
{
    BBXThreadContext thread{};
    thread.threadState.rip = pc;
    thread.threadState.rsp = reinterpret_cast<std::uint64_t>(sp);
    thread.threadState.rbp = reinterpret_cast<std::uint64_t>(fp);
    return thread;
}

// Links frame `at` of `stack` (word indexes) to the frame at `next` with
// return address `pc`.
void link(std::uint64_t* stack, std::size_t at, std::size_t next, std::uint64_t pc)
{
    stack[at] = next ? reinterpret_cast<std::uint64_t>(stack + next) : 0;
    stack[at + 1] = pc;
}

class UnwindWalk : public ::testing::Test {
protected:
    void SetUp() override { contexts_.writable().minimumLogLevel = BBXSDKLogLevelInfo; }
    CoreTestContexts contexts_;
    alignas(4096) std::uint64_t stack_[2048] = {};
};

TEST_F(UnwindWalk, FollowsTheFramePointerChainToItsEnd)
{
    link(stack_, 8, 20, kNowhere + 1);
    link(stack_, 20, 40, kNowhere + 2);
    link(stack_, 40, 0, kNowhere + 3);
    const auto frames = walk(threadAt(kNowhere, stack_ + 4, stack_ + 8));
    ASSERT_EQ(frames.size(), 4u);
    EXPECT_EQ(frames[0].pc, kNowhere);
    EXPECT_EQ(frames[1].pc, kNowhere + 1);
    EXPECT_EQ(frames[1].sp, reinterpret_cast<std::uintptr_t>(stack_ + 10));
    EXPECT_EQ(frames[3].pc, kNowhere + 3);
    EXPECT_EQ(walk(threadAt(kNowhere, stack_ + 4, stack_ + 8), 1000, true).size(), 4u);
}

TEST_F(UnwindWalk, RepeatCountsOfARecursion)
{
    // Frame 0, then eleven frames returning to the same PC, then another.
    for (std::size_t i = 0; i < 11; ++i)
        link(stack_, 8 + 4 * i, 12 + 4 * i, kNowhere + 0x40);
    link(stack_, 52, 0, kNowhere + 0x80);
    const auto frames = walk(threadAt(kNowhere, stack_ + 4, stack_ + 8));
    ASSERT_EQ(frames.size(), 13u);
    for (std::uint32_t i = 0; i < 11; ++i)
        EXPECT_EQ(frames[1 + i].repeats, i);
    EXPECT_EQ(frames[12].repeats, 0u);
}

TEST_F(UnwindWalk, ALoopingFrameChainEnds)
{
    // Two frames pointing at each other: the stack pointer would not rise.
    link(stack_, 8, 16, kNowhere + 1);
    link(stack_, 16, 8, kNowhere + 2);
    const auto frames = walk(threadAt(kNowhere, stack_ + 4, stack_ + 8), 600001);
    EXPECT_LE(frames.size(), 3u);
    // A frame pointing at itself.
    link(stack_, 8, 8, kNowhere + 1);
    EXPECT_LE(walk(threadAt(kNowhere, stack_ + 4, stack_ + 8), 600001).size(), 2u);
}

TEST_F(UnwindWalk, AnUnreadableStackPageEndsTheWalk)
{
    const long page = ::sysconf(_SC_PAGESIZE);
    void* mapping = ::mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(mapping, MAP_FAILED);
    auto* words = static_cast<std::uint64_t*>(mapping);
    const std::size_t perPage = page / 8;
    link(words, 8, 16, kNowhere + 1);
    link(words, 16, perPage + 8, kNowhere + 2); // into the second page
    link(words, perPage + 8, 0, kNowhere + 3);
    EXPECT_EQ(walk(threadAt(kNowhere, words + 4, words + 8)).size(), 4u);
    ASSERT_EQ(::mprotect(words + perPage, page, PROT_NONE), 0);
    for (bool cachesDisabled : {false, true}) {
        const auto frames = walk(threadAt(kNowhere, words + 4, words + 8), 1000, cachesDisabled);
        EXPECT_EQ(frames.size(), 3u);
    }
    ::munmap(mapping, 2 * page);
}

TEST_F(UnwindWalk, ANullCallKeepsItsStack)
{
    // PC 0 after `call *%rax` with rax 0: the return address is at SP.
    stack_[4] = kNowhere + 7;
    link(stack_, 8, 0, kNowhere + 9);
    const auto frames = walk(threadAt(0, stack_ + 4, stack_ + 8));
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[0].pc, 0u);
    EXPECT_EQ(frames[1].pc, kNowhere + 7);
    EXPECT_EQ(frames[1].sp, reinterpret_cast<std::uintptr_t>(stack_ + 5));
    EXPECT_EQ(frames[2].pc, kNowhere + 9);
    // Without a stack pointer there is nothing to walk.
    EXPECT_TRUE(walk(threadAt(0, nullptr, stack_ + 8)).empty());
    EXPECT_NE(contexts_.sdkLog().find("Cancelling unwind for thread with invalid PC/SP"), std::string::npos);
}

extern "C" void walk_pushed_end();
extern "C" void walk_first_byte();

__attribute__((noinline)) void firstByteTarget()
{
    asm volatile("" ::: "memory");
}

TEST_F(UnwindWalk, TheFirstFrameIsLookedUpAtItsOwnPc)
{
    ASSERT_GT(fillImageTable(contexts_.writable()), 3u);
    // A stack overflow faults on the first byte of a function, whose CFA is
    // then rsp + 8 with the return address at rsp. One byte earlier lies the
    // end of a function that still has rbx pushed (CFA rsp + 16): its rules
    // would take the word above for the return address.
    ASSERT_EQ(reinterpret_cast<std::uintptr_t>(&walk_first_byte),
              reinterpret_cast<std::uintptr_t>(&walk_pushed_end) + 3);
    stack_[4] = kNowhere + 5;
    stack_[5] = kNowhere + 99;
    const auto pc = reinterpret_cast<std::uintptr_t>(&walk_first_byte);
    const auto frames = walk(threadAt(pc, stack_ + 4, nullptr));
    ASSERT_GE(frames.size(), 2u);
    EXPECT_EQ(frames[1].pc, kNowhere + 5);
    EXPECT_EQ(frames[1].sp, reinterpret_cast<std::uintptr_t>(stack_ + 5));
}

TEST_F(UnwindWalk, TheStackScanIsBoundedAndMovesTheStackPointer)
{
    ASSERT_GT(fillImageTable(contexts_.writable()), 3u);
    const auto code = reinterpret_cast<std::uint64_t>(&firstByteTarget) + 4;
    ASSERT_TRUE(BBXUnwindIsAddressExecutable(code));
    ASSERT_FALSE(BBXUnwindIsAddressExecutable(reinterpret_cast<std::uintptr_t>(stack_)));
    // Found within the bound: the caller's SP lies past the slot.
    stack_[100] = code;
    const void* far = stack_ + 2000; // rbp without frame pointers: anything
    auto frames = walk(threadAt(kNowhere, stack_ + 4, far), 2);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[1].pc, code);
    EXPECT_EQ(frames[1].sp, reinterpret_cast<std::uintptr_t>(stack_ + 101));
    // Beyond 512 words the scan does not look; rbp leads nowhere readable.
    stack_[100] = 0;
    stack_[4 + kBBXStackScanWords + 1] = code;
    frames = walk(threadAt(kNowhere, stack_ + 4, reinterpret_cast<void*>(0x20000)), 2);
    EXPECT_EQ(frames.size(), 1u);
    std::uintptr_t slot = 0;
    EXPECT_FALSE(BBXUnwindFirstExecutableAddress(reinterpret_cast<std::uintptr_t>(stack_ + 4),
                                                 reinterpret_cast<std::uintptr_t>(stack_ + 2048), &slot));
}

TEST_F(UnwindWalk, InvalidInputs)
{
    EXPECT_FALSE(BBXUnwindNextFrame(nullptr));
    EXPECT_FALSE(BBXUnwindInit(nullptr, nullptr));
    EXPECT_EQ(BBXUnwindGetRepeatCount(nullptr), 0u);
    EXPECT_FALSE(BBXThreadContextSetPC(nullptr, 1));
    EXPECT_NE(contexts_.sdkLog().find("Error: invalid inputs"), std::string::npos);
}

} // namespace
} // namespace kestrin::testing
