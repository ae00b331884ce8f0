/*
 * Each case forks a child that writes one byte into a protected BBX allocator, and the test checks
 * which writes end in SIGSEGV. The case addresses assume this layout: a guard page at the base,
 * then the writable region, another guard, the readable region, and a last guard page. Running
 * every write in its own child keeps the parent's allocator intact between cases.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>

#include "kits/crash/core/BBXAllocator.h"
#include "tests/kits/crash/core/CrashChild.h"

namespace {

using kestrin::testing::signalEndingChild;

// The volatile store cannot be dropped by the optimiser, so it faults in the child whenever the
// page is not writable.
void writeByte(std::uintptr_t address)
{
    *reinterpret_cast<volatile char*>(address) = 1;
}

// The readable region turns read-only once protected; the guard pages around
// the regions are never accessible; the writable region stays writable.
TEST(BBXAllocatorProtection, ProtectedAndGuardPagesFault)
{
    BBXAllocator* allocator = BBXAllocatorCreate(4096, 4096);
    ASSERT_NE(allocator, nullptr);
    auto* readable = static_cast<char*>(BBXAllocatorSafeAllocate(allocator, 16, BBXAllocatorReadable));
    auto* writable = static_cast<char*>(BBXAllocatorSafeAllocate(allocator, 16, BBXAllocatorWritable));
    readable[0] = 'r';
    // The byte is written before protecting, so the read back on the next line shows protection
    // keeps the contents readable.
    ASSERT_TRUE(BBXAllocatorProtect(allocator));
    EXPECT_EQ(readable[0], 'r');

    const std::uintptr_t page = 4096;
    const auto base = reinterpret_cast<std::uintptr_t>(allocator->base);
    struct Case {
        const char* name;
        std::uintptr_t address;
        int signal;
    };
    // A signal of 0 means the child exited normally, so the write succeeded.
    const Case cases[] = {
        {"protected readable region", reinterpret_cast<std::uintptr_t>(readable), SIGSEGV},
        {"first guard", base, SIGSEGV},
        {"middle guard", allocator->writable.start + allocator->writable.size, SIGSEGV},
        {"last guard", allocator->readable.start + allocator->readable.size + page - 1, SIGSEGV},
        {"writable region", reinterpret_cast<std::uintptr_t>(writable), 0},
    };
    // The case name is streamed into the failure message so a failing line names the region it
    // hit.
    for (const Case& c : cases)
        EXPECT_EQ(signalEndingChild([&] { writeByte(c.address); }), c.signal) << c.name;
}

} // namespace
