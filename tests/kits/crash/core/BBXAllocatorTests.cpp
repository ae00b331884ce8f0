#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <thread>
#include <vector>

#include <unistd.h>

#include "kits/crash/core/BBXAllocator.h"
#include "kits/crash/core/BBXContext.h"
#include "kits/crash/core/BBXContextInitialize.h"
#include "tests/kits/crash/core/CoreTestContexts.h"

// The fallback of a request no region can hold asks malloc for it; under the
// sanitizers such a request must answer null as it does without them, rather
// than end the test.
extern "C" const char* __asan_default_options();
extern "C" const char* __asan_default_options()
{
    return "allocator_may_return_null=1";
}
extern "C" const char* __tsan_default_options();
extern "C" const char* __tsan_default_options()
{
    return "allocator_may_return_null=1";
}

namespace {

using kestrin::testing::CoreTestContexts;

bool inRegion(const BBXAllocatorRegion& region, const void* pointer, std::size_t size)
{
    const auto address = reinterpret_cast<std::uintptr_t>(pointer);
    return address >= region.start && address + size <= region.start + region.size;
}

TEST(BBXAllocator, RoundsRegionsUpByAWholePage)
{
    struct Case {
        std::uint64_t request;
        std::uint64_t writablePages;
        std::uint64_t readablePages;
    };
    const Case cases[] = {
        {0, 0, 1},
        {544872, 134, 134},
        {17064, 5, 5},  // readable: 17064 + 64 bytes of header
        {4096, 2, 2},   // an exact multiple still gains a page
        {4032, 1, 2},   // 4032 + 64 = 4096
        {1, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        EXPECT_EQ(BBXAllocatorWritableRegionSize(c.request, 4096), c.writablePages * 4096);
        EXPECT_EQ(BBXAllocatorReadableRegionSize(c.request, 4096), c.readablePages * 4096);
    }
    EXPECT_EQ(BBXAllocatorWritableRegionSize(544872, 16384), 34u * 16384);
}

// Every allocation is 16-byte aligned, so the atomic words of the contexts
// are, whatever sizes came before them.
TEST(BBXAllocator, AlignsEveryAllocationAndFallsBackWhenFull)
{
    CoreTestContexts contexts;
    BBXAllocator* allocator = BBXAllocatorCreate(8192, 100);
    ASSERT_NE(allocator, nullptr);
    EXPECT_EQ(allocator->writable.size, 3u * 4096);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(allocator), allocator->readable.start);

    std::vector<void*> chunks;
    for (std::size_t size : {1, 3, 16, 17, 40, 7}) {
        void* chunk = BBXAllocatorSafeAllocate(allocator, size, BBXAllocatorWritable);
        ASSERT_TRUE(inRegion(allocator->writable, chunk, size));
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(chunk) % 16, 0u) << size;
        chunks.push_back(chunk);
    }
    void* readable = BBXAllocatorSafeAllocate(allocator, 24, BBXAllocatorReadable);
    EXPECT_TRUE(inRegion(allocator->readable, readable, 24));
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(readable), allocator->readable.start + kBBXAllocatorHeaderSize);
    EXPECT_EQ(BBXAllocatorSafeAllocate(allocator, 8, 2), nullptr);

    // Too big for what is left: the heap answers instead.
    void* big = BBXAllocatorSafeAllocate(allocator, 3 * 4096, BBXAllocatorWritable);
    ASSERT_NE(big, nullptr);
    EXPECT_FALSE(inRegion(allocator->writable, big, 1));
    std::free(big);
    void* fits = BBXAllocatorSafeAllocate(allocator, 4096, BBXAllocatorWritable);
    EXPECT_TRUE(inRegion(allocator->writable, fits, 4096));

    void* orphan = BBXAllocatorSafeAllocate(nullptr, 8, BBXAllocatorWritable);
    EXPECT_NE(orphan, nullptr);
    std::free(orphan);

    EXPECT_TRUE(BBXAllocatorProtect(allocator));
    EXPECT_TRUE(BBXAllocatorProtect(allocator));
    EXPECT_FALSE(BBXAllocatorProtect(nullptr));
    void* late = BBXAllocatorSafeAllocate(allocator, 8, BBXAllocatorWritable);
    ASSERT_NE(late, nullptr);
    EXPECT_FALSE(inRegion(allocator->writable, late, 8));
    std::free(late);

    const std::string log = contexts.sdkLog();
    for (const char* message : {"] Unable to allocate sufficient memory, falling back to malloc\n",
                                "] Allocator invalid, falling back to malloc\n",
                                "] Allocator already protected, falling back to malloc\n", "] Mapping: 0x",
                                ", total: %zu K\n", "] Allocator successfully created 0x",
                                "] Write protection already enabled", "ERROR [BBXAllocatorProtect:"})
        EXPECT_NE(log.find(message), std::string::npos) << message << "\n" << log;
}

// A request near 2^64 must not pass the bounds check by wrapping round: the
// heap answers (here with null), and the cursor never moves back over the
// blocks already handed out.
TEST(BBXAllocator, RequestsNearTheTopOfTheAddressSpaceNeverMoveTheCursorBack)
{
    BBXAllocator* allocator = BBXAllocatorCreate(8192, 0);
    ASSERT_NE(allocator, nullptr);
    void* first = BBXAllocatorSafeAllocate(allocator, 32, BBXAllocatorWritable);
    ASSERT_TRUE(inRegion(allocator->writable, first, 32));
    constexpr std::size_t top = std::numeric_limits<std::size_t>::max();
    for (std::size_t size : {top, top - 15, top - 16, top - 4095, top / 2 + 1}) {
        SCOPED_TRACE(size);
        const std::uintptr_t cursor = allocator->writable.cursor;
        void* huge = BBXAllocatorSafeAllocate(allocator, size, BBXAllocatorWritable);
        EXPECT_FALSE(inRegion(allocator->writable, huge, 1));
        EXPECT_EQ(allocator->writable.cursor, cursor);
        std::free(huge);
    }
    void* next = BBXAllocatorSafeAllocate(allocator, 16, BBXAllocatorWritable);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(next), reinterpret_cast<std::uintptr_t>(first) + 32);
}

// A protection that failed leaves the allocator unprotected, so a second
// call does not answer true for a region that is still writable.
TEST(BBXAllocator, AFailedProtectionIsNotReportedAsDoneLater)
{
    const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    BBXAllocator fake{};
    // Not page-aligned: mprotect refuses it without touching anything.
    fake.readable = {page, 16 * page + 1, 0};
    EXPECT_FALSE(BBXAllocatorProtect(&fake));
    EXPECT_EQ(fake.isProtected, 0);
    EXPECT_FALSE(BBXAllocatorProtect(&fake));
}

// Threads bumping the same cursor get disjoint chunks.
TEST(BBXAllocator, ConcurrentAllocationsDoNotOverlap)
{
    BBXAllocator* allocator = BBXAllocatorCreate(64 * 1024, 0);
    ASSERT_NE(allocator, nullptr);
    std::vector<std::vector<std::uintptr_t>> got(4);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < got.size(); ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i)
                got[t].push_back(reinterpret_cast<std::uintptr_t>(
                    BBXAllocatorSafeAllocate(allocator, 48, BBXAllocatorWritable)));
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    std::vector<std::uintptr_t> all;
    for (const auto& list : got)
        all.insert(all.end(), list.begin(), list.end());
    std::sort(all.begin(), all.end());
    for (std::size_t i = 1; i < all.size(); ++i)
        ASSERT_GE(all[i] - all[i - 1], 48u);
    EXPECT_EQ(all.front(), allocator->writable.start);
}

// The region sizes come from our own structures, and what initialisation
// takes out of them fits.
TEST(BBXAllocator, ContextSizesCoverWhatInitialisationTakes)
{
    EXPECT_GE(BBXContextWritableSize(), 2 * kBBXHandlerStackSize + sizeof(BBXWritableContext));
    const std::string directory(300, 'd');
    EXPECT_GE(BBXContextReadableSize(directory.c_str()), sizeof(BBXReadOnlyContext) + 15 * (300 + 2) + 4096);
    EXPECT_EQ(BBXContextWritableSize() % 16, 0u);
}

} // namespace
