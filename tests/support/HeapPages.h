#pragma once

// Whether memory given back is gone: the system's view (mincore) of which
// pages of an address range are resident (freed heap blocks, shared memory
// whose pages were given back), and a fixture of blocks that the allocator
// keeps in its arena once freed. Only glibc's own allocator is looked at for
// the heap: the sanitizers bring allocators of their own
// (heapIsTheSystemAllocators() is false there).

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace heap_testing {

constexpr bool heapIsTheSystemAllocators()
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return false;
#else
    return true;
#endif
}

// How many of the pages wholly inside [begin, begin + size) are resident; a
// range no longer mapped has none. An address, not a pointer: the memory
// looked at may have been freed.
inline std::size_t residentPages(std::uintptr_t begin, std::size_t size)
{
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    const std::uintptr_t from = (begin + page - 1) & ~(page - 1);
    const std::uintptr_t to = (begin + size) & ~(page - 1);
    if (to <= from)
        return 0;
    std::vector<unsigned char> pages((to - from) / page);
    std::size_t resident = 0;
    // Page by page: part of the range may be unmapped (ENOMEM) and the rest not.
    for (std::size_t i = 0; i < pages.size(); ++i) {
        if (::mincore(reinterpret_cast<void*>(from + i * page), page, &pages[i]) != 0) {
            if (errno != ENOMEM)
                std::abort();
            pages[i] = 0;
        }
        resident += pages[i] & 1U;
    }
    return resident;
}

// 16 MB of blocks of 64 KB (small enough for any arena), written and then
// freed below one more block made after them, which keeps the arena's top in
// use: freeing them gives nothing back by itself. They stay free in the arena
// of the thread that made the fixture.
class FreedArenaBlocks {
public:
    static constexpr std::size_t kBlock = std::size_t{64} << 10;
    static constexpr int kCount = 256;

    FreedArenaBlocks()
    {
        for (int i = 0; i < kCount; ++i) {
            void* block = std::malloc(kBlock);
            std::memset(block, 0x5a, kBlock);
            blocks_.push_back(reinterpret_cast<std::uintptr_t>(block));
        }
        // Made as they were, so it lies after the last of them.
        cap_ = std::malloc(kBlock);
        for (const std::uintptr_t block : blocks_)
            std::free(reinterpret_cast<void*>(block));
    }
    ~FreedArenaBlocks() { std::free(cap_); }
    FreedArenaBlocks(const FreedArenaBlocks&) = delete;
    FreedArenaBlocks& operator=(const FreedArenaBlocks&) = delete;

    // The pages wholly inside the freed blocks, and how many are resident.
    std::size_t pages() const { return count([](std::uintptr_t) { return (kBlock >> 12) - 1; }); }
    std::size_t residentPages() const
    {
        return count([](std::uintptr_t block) { return heap_testing::residentPages(block, kBlock); });
    }

private:
    template <typename PerBlock>
    std::size_t count(const PerBlock& perBlock) const
    {
        std::size_t total = 0;
        for (const std::uintptr_t block : blocks_)
            total += perBlock(block);
        return total;
    }

    std::vector<std::uintptr_t> blocks_;
    void* cap_ = nullptr;
};

} // namespace heap_testing
