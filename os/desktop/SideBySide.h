#pragma once

#include <sys/mman.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "os/base/DispatchGroup.h"
#include "os/base/DispatchQueue.h"

namespace os::desktop {

// Runs work(i) for i in [0, count): i > 0 on the global pool, 0 on the
// calling thread, and waits for all.
template <typename Work>
void runSideBySide(int count, const Work& work)
{
    os::DispatchGroup group;
    for (int i = 1; i < count; ++i)
        group.async(os::DispatchQueue::global(), [&work, i] { work(i); });
    work(0);
    group.wait();
}

// Gives the pages of [memory, memory + size) their memory now, in a few bands
// side by side, ahead of writing all of them: one call per band instead of a
// page fault per page, where those are dear. Where the kernel cannot
// (before Linux 5.14) the pages come with the first write as ever.
inline void populateSideBySide(void* memory, std::size_t size)
{
    constexpr std::size_t kPage = 4096;
    constexpr std::size_t kBandBytes = std::size_t{4} << 20;
    const auto begin = reinterpret_cast<std::uintptr_t>(memory) & ~(kPage - 1);
    const auto end = reinterpret_cast<std::uintptr_t>(memory) + size;
    const std::size_t total = end - begin;
    // Where the host of a virtual machine took the pages back while the
    // application was idle, each comes back slowly: 8 bands give the 33 MB of
    // a 4K picture their memory in a third of the time one does.
    const int bands = static_cast<int>(std::clamp<std::size_t>(total / kBandBytes, 1, 8));
    runSideBySide(bands, [=](int band) {
        const std::uintptr_t from = begin + (total * static_cast<std::size_t>(band) / bands & ~(kPage - 1));
        const std::uintptr_t to =
            band + 1 == bands ? end : begin + (total * static_cast<std::size_t>(band + 1) / bands & ~(kPage - 1));
        ::madvise(reinterpret_cast<void*>(from), to - from, MADV_POPULATE_WRITE);
    });
}

// Gives the pages of shared memory [memory, memory + size) back to the
// system, for every process that maps it, keeping the mapping: it reads as
// zeros until written. False where the memory is not shared (nothing is
// given back then).
inline bool givePagesBack(void* memory, std::size_t size)
{
    return ::madvise(memory, size, MADV_REMOVE) == 0;
}

} // namespace os::desktop
