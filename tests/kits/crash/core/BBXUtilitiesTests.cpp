/*
 * Tests the core's helpers: digests and UUIDs, symbol lookup via dladdr, memory and string reads
 * that refuse unreadable bytes, unlinking, delayed work on queues, and string duplication.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <sys/mman.h>
#include <unistd.h>

#include "kits/crash/core/BBXContext.h"
#include "kits/crash/core/BBXMemory.h"
#include "kits/crash/core/BBXUtilities.h"
#include "os/base/OperationQueue.h"
#include "tests/kits/crash/core/CoreTestContexts.h"
#include "tests/support/Eventually.h"

namespace {

using kestrin::testing::CoreTestContexts;
using kestrin::testing::eventually;

TEST(BBXUtilities, HashesAndUUIDs)
{
    EXPECT_EQ(BBXHashBytes("abc", 3), "a9993e364706816aba3e25717850c26c9cd0d89d");
    EXPECT_EQ(BBXHashNSData({}), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
    // Normalising lowercases the UUID and drops its hyphens, leaving 32 hex characters.
    EXPECT_EQ(BBXNormalizeUUID("E621E1F8-C36C-495A-93FC-0C247A3E6E5F"), "e621e1f8c36c495a93fc0c247a3e6e5f");
    const std::string uuid = BBXGenerateUUID();
    EXPECT_EQ(uuid.size(), 36u);
    const std::string normalized = BBXGenerateNormalizedUUID();
    EXPECT_EQ(normalized.size(), 32u);
    EXPECT_EQ(normalized.find_first_not_of("0123456789abcdef"), std::string::npos);
    // Two calls in a row give different UUIDs.
    EXPECT_NE(normalized, BBXGenerateNormalizedUUID());
}

TEST(BBXUtilities, DladdrNamesTheSymbolAndImage)
{
    std::string symbol;
    std::string image;
    BBXDladdrNames(reinterpret_cast<const void*>(&::getpid), [&](const char* s, const char* i) {
        symbol = s ? s : "(null)";
        image = i ? i : "(null)";
    });
    // The C library may name it by an alias ("__getpid").
    EXPECT_TRUE(symbol.ends_with("getpid")) << symbol;
    EXPECT_NE(image.find("libc"), std::string::npos);

    bool called = false;
    // Address 16 lies in no loaded image, yet the callback still runs, with both names null.
    BBXDladdrNames(reinterpret_cast<const void*>(16), [&](const char* s, const char* i) {
        called = true;
        EXPECT_EQ(s, nullptr);
        EXPECT_EQ(i, nullptr);
    });
    EXPECT_TRUE(called);
}

// A string is taken only when its NUL lies within the maximum and every byte
// up to it is readable: one running into an unreadable page, or on past the
// maximum, is refused.
TEST(BBXUtilities, ReadStringChecksEveryByteUpToTheLimit)
{
    const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    // This maps two pages, fills the first with 'x' and makes the second unreadable, so a scan
    // that finds no NUL in the first page runs into a fault.
    auto* mapping = static_cast<char*>(
        ::mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(mapping, MAP_FAILED);
    std::memset(mapping, 'x', page);
    ::mprotect(mapping + page, page, PROT_NONE);
    char* tail = mapping + page - 5; // "xxxxx" and then the unreadable page
    const char* out = nullptr;

    EXPECT_FALSE(BBXReadString(tail, &out, 100));
    // With a maximum of 1, 4 or 5 no NUL is reached, and out stays null on failure.
    for (std::size_t maximum : {1, 4, 5}) {
        EXPECT_FALSE(BBXReadString(tail, &out, maximum)) << "no NUL within " << maximum;
        EXPECT_EQ(out, nullptr);
    }
    // The maximum counts the terminating NUL: a NUL at index 300 needs a maximum of 301.
    mapping[300] = '\0';
    EXPECT_FALSE(BBXReadString(mapping, &out, 300)) << "the NUL is the 301st byte";
    EXPECT_TRUE(BBXReadString(mapping, &out, 301));
    EXPECT_EQ(out, mapping);
    mapping[300] = 'x';
    // The NUL three bytes into tail sits just before the unreadable page, so the scan stops in
    // time.
    tail[2] = '\0';
    out = nullptr;
    EXPECT_TRUE(BBXReadString(tail, &out, 100));
    EXPECT_EQ(out, tail);
    // After index 300 is restored, the first NUL is tail[2] at offset page minus 3, which is
    // within a maximum of one page.
    EXPECT_TRUE(BBXReadString(mapping, &out, page)); // crosses no page, has its NUL
    // An address in the lowest page is refused.
    EXPECT_FALSE(BBXReadString(reinterpret_cast<const char*>(4095), &out, 1));
    // A maximum of zero reads nothing and succeeds, even at an unreadable address.
    EXPECT_TRUE(BBXReadString(reinterpret_cast<const char*>(8), &out, 0));

    char copy[4];
    EXPECT_FALSE(BBXReadMemory(reinterpret_cast<const void*>(4000), copy, 1));
    // The first two bytes are readable but the last two fall in the protected page, so the whole
    // copy fails.
    EXPECT_FALSE(BBXReadMemory(mapping + page - 2, copy, 4));
    EXPECT_TRUE(BBXReadMemory(mapping, copy, 4));
    ::munmap(mapping, 2 * page);
}

TEST(BBXUtilities, UnlinkIfExists)
{
    CoreTestContexts contexts;
    const std::filesystem::path path = contexts.directory() / "gone.bbxrecord";
    std::ofstream(path) << "x";
    EXPECT_TRUE(BBXUnlinkIfExists(path.c_str()));
    EXPECT_FALSE(std::filesystem::exists(path));
    // A file that is already gone still counts as success, while a directory or a null path fails.
    EXPECT_TRUE(BBXUnlinkIfExists(path.c_str()));
    EXPECT_FALSE(BBXUnlinkIfExists(contexts.directory().c_str()));
    EXPECT_FALSE(BBXUnlinkIfExists(nullptr));
}

TEST(BBXUtilities, DelayedBlocksAndOperations)
{
    os::SerialQueue queue("test.delay");
    std::atomic<int> ran{0};
    // The two tasks add 1 and 10, so a total of 11 shows each ran exactly once.
    BBXDispatchAfter(queue, [&] { ran += 1; }, 0.01);
    auto operations = std::make_shared<os::OperationQueue>("test.operations");
    BBXAddOperationAfterDelay(operations, [&] { ran += 10; }, 0.01);
    EXPECT_TRUE(eventually([&] { return ran.load() == 11; }));

    // A queue gone before the delay ends receives nothing.
    auto gone = std::make_shared<os::OperationQueue>("test.gone");
    // Only the queue's shared pointer keeps it alive; once it is reset before the 0.05 delay ends,
    // the 100 ms sleep shows the task never ran.
    BBXAddOperationAfterDelay(gone, [&] { ran += 100; }, 0.05);
    gone.reset();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(ran.load(), 11);
}

// Without an allocator a duplicate lives on the heap; null stays null.
TEST(BBXUtilities, DuplicateString)
{
    EXPECT_EQ(BBXDuplicateString(nullptr), nullptr);
    const char* copy = BBXDuplicateString("record path");
    ASSERT_NE(copy, nullptr);
    EXPECT_STREQ(copy, "record path");
    // The copy came from the heap, so std::free releases it.
    std::free(const_cast<char*>(copy));
}

} // namespace
