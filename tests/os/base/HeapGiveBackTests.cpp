// The heap gives freed screen-sized memory back to the system: a large block
// at once as it is freed, and what stays free in the arenas when asked.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "os/base/HeapGiveBack.h"
#include "tests/support/HeapPages.h"

namespace {

using heap_testing::residentPages;

constexpr std::size_t kMegabyte = std::size_t{1} << 20;

// Runs `work` on the main thread and on a thread of its own (which allocates
// from an arena of its own, as the pool's workers do).
template <typename Work>
void onBothKindsOfThread(const Work& work)
{
    {
        SCOPED_TRACE("main thread");
        work();
    }
    std::thread([&] {
        SCOPED_TRACE("another thread");
        work();
    }).join();
}

} // namespace

// Screen-sized blocks (1080p, 4K), also after a larger one was freed, which
// would otherwise raise the size from which blocks are mapped on their own.
TEST(HeapGiveBack, AFreedScreenSizedBlockIsGivenBackAtOnce)
{
    if (!heap_testing::heapIsTheSystemAllocators())
        GTEST_SKIP() << "the sanitizer's allocator keeps freed blocks its own way";
    os::heap::mapLargeBlocksOnTheirOwn();
    onBothKindsOfThread([] {
        for (const std::size_t size : {std::size_t{1920} * 1080 * 4, std::size_t{3840} * 2160 * 4}) {
            void* larger = std::malloc(40 * kMegabyte);
            std::memset(larger, 1, 40 * kMegabyte);
            std::free(larger);
            void* block = std::malloc(size);
            std::memset(block, 1, size);
            const auto address = reinterpret_cast<std::uintptr_t>(block);
            ASSERT_GT(residentPages(address, size), size / 8192);
            std::free(block);
            EXPECT_EQ(residentPages(address, size), 0U) << size << " bytes";
        }
    });
}

TEST(HeapGiveBack, TheGiveBackReturnsWhatStaysFreeInTheArenas)
{
    if (!heap_testing::heapIsTheSystemAllocators())
        GTEST_SKIP() << "the sanitizer's allocator keeps freed blocks its own way";
    onBothKindsOfThread([] {
        const heap_testing::FreedArenaBlocks freed;
        ASSERT_GT(freed.residentPages(), freed.pages() / 2) << "freeing them alone gave them back";
        os::heap::giveBackFreePages();
        // The free range's own header keeps its first page.
        EXPECT_LE(freed.residentPages(), freed.pages() / 64);
    });
}
