/*
 * Builds the crash path's guarded mapping and hands out its memory. BBXAllocatorCreate maps every
 * page read-write, turns the three guard pages to PROT_NONE and writes the allocator header at the
 * start of the readable region, so the returned pointer lies inside the mapping itself.
 * BBXAllocatorSafeAllocate bumps one region's cursor with compare-and-swap, and falls back to
 * malloc when the allocator is unusable or protected, or the region lacks room.
 * BBXAllocatorProtect ends that phase, after which every request goes to the heap.
 */
#include "kits/crash/core/BBXAllocator.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <sys/mman.h>

#include "kits/crash/core/BBXHost.h"
#include "kits/crash/core/BBXMemory.h"
#include "kits/crash/core/BBXPointer.h"
#include "kits/crash/core/BBXSDKLog.h"

// While BBXIsValidPointer rejects this pointer, BBXDuplicateString and any other allocation made
// through it come from malloc.
BBXAllocator* gBBXAllocator = nullptr;

// The header struct must fit in the 64 bytes reserved at the readable region's start, because the
// readable cursor begins right after them.
static_assert(sizeof(BBXAllocator) <= kBBXAllocatorHeaderSize);

std::uint64_t BBXAllocatorWritableRegionSize(std::uint64_t writable, std::uint64_t pageSize)
{
    // With 4096-byte pages, 100 gives 4096, 4096 gives 8192, and 0 gives 0, which leaves the first
    // two guard pages next to each other.
    return writable == 0 ? 0 : (writable / pageSize + 1) * pageSize;
}

std::uint64_t BBXAllocatorReadableRegionSize(std::uint64_t readable, std::uint64_t pageSize)
{
    // The header's 64 bytes are added before rounding: with 4096-byte pages, 4000 needs 4064 and
    // gets 4096, while 4050 needs 4114 and gets 8192.
    return ((readable + kBBXAllocatorHeaderSize) / pageSize + 1) * pageSize;
}

namespace {

std::size_t aligned(std::size_t size)
{
    // Adds 15 and clears the low four bits: 1 gives 16, 17 gives 32, and 0 gives 0, so a zero-byte
    // request gets the current cursor without moving it.
    return (size + kBBXAllocatorAlignment - 1) & ~(kBBXAllocatorAlignment - 1);
}

void* allocateFromRegion(BBXAllocatorRegion* region, std::size_t size)
{
    const std::size_t rounded = aligned(size);
    std::uintptr_t cursor = __atomic_load_n(&region->cursor, __ATOMIC_SEQ_CST);
    for (;;) {
        // Compared with what is left rather than by adding to the cursor, so
        // a request near 2^64 cannot wrap round to a small sum and move the
        // cursor back over live blocks; a request whose rounding wrapped is
        // caught too.
        const std::uint64_t used = cursor - region->start;
        if (rounded < size || used > region->size || rounded > region->size - used) {
            BBX_LOG(BBXSDKLogLevelWarn, "WARN  [%s:%d] Unable to allocate sufficient memory, falling back to malloc\n");
            return std::malloc(size);
        }
        // A failed exchange loads the cursor that another thread just set into `cursor`, and the
        // loop checks the room again from there before retrying.
        if (__atomic_compare_exchange_n(&region->cursor, &cursor, cursor + rounded, false, __ATOMIC_SEQ_CST,
                                        __ATOMIC_SEQ_CST))
            return reinterpret_cast<void*>(cursor);
    }
}

} // namespace

BBXAllocator* BBXAllocatorCreate(std::uint64_t writableSize, std::uint64_t readableSize)
{
    const std::uint64_t page = BBXHostGetPageSize();
    const std::uint64_t writable = BBXAllocatorWritableRegionSize(writableSize, page);
    const std::uint64_t readable = BBXAllocatorReadableRegionSize(readableSize, page);
    // With 4096-byte pages, a writable region of 4096 and a readable one of 4096, the total is
    // 20480, the readable region starts at base+12288 and the last guard at base+16384.
    const std::uint64_t total = 3 * page + writable + readable;

    void* mapping = ::mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapping == MAP_FAILED) {
        BBX_LOG(BBXSDKLogLevelError, "ERROR [%s:%d] Mapping failed %s\n", BBXErrorText(errno));
        return nullptr;
    }
    auto* base = static_cast<char*>(mapping);
    char* writableStart = base + page;
    char* readableStart = writableStart + writable + page;
    BBX_LOG(BBXSDKLogLevelInfo, "INFO  [%s:%d] Mapping: %p %p %p, total: %zu K\n", base, writableStart, readableStart,
            static_cast<std::size_t>(total / 1024));

    if (::mprotect(base, page, PROT_NONE) != 0) {
        BBX_LOG(BBXSDKLogLevelError, "ERROR [%s:%d] First guard protection failed %s\n", BBXErrorText(errno));
        return nullptr;
    }
    if (::mprotect(writableStart + writable, page, PROT_NONE) != 0) {
        BBX_LOG(BBXSDKLogLevelError, "ERROR [%s:%d] Middle guard protection failed %s\n", BBXErrorText(errno));
        return nullptr;
    }
    if (::mprotect(readableStart + readable, page, PROT_NONE) != 0) {
        BBX_LOG(BBXSDKLogLevelError, "ERROR [%s:%d] Last guard protection failed %s\n", BBXErrorText(errno));
        return nullptr;
    }

    // The header is the readable region's first allocation.
    auto* allocator = reinterpret_cast<BBXAllocator*>(readableStart);
    std::memset(allocator, 0, kBBXAllocatorHeaderSize);
    allocator->base = base;
    allocator->isProtected = 0;
    allocator->writable = {writable, reinterpret_cast<std::uintptr_t>(writableStart),
                           reinterpret_cast<std::uintptr_t>(writableStart)};
    allocator->readable = {readable, reinterpret_cast<std::uintptr_t>(readableStart),
                           reinterpret_cast<std::uintptr_t>(readableStart) + kBBXAllocatorHeaderSize};
    BBX_LOG(BBXSDKLogLevelDebug, "DEBUG [%s:%d] Allocator successfully created %p", allocator);
    return allocator;
}

void* BBXAllocatorSafeAllocate(BBXAllocator* allocator, std::size_t size, int region)
{
    if (!BBXIsValidPointer(allocator)) {
        BBX_LOG(BBXSDKLogLevelWarn, "WARN  [%s:%d] Allocator invalid, falling back to malloc\n");
        return std::malloc(size);
    }
    // Both cursors live in the header, inside the readable region; once that region is read-only,
    // a compare-and-swap on either cursor would fault, so even writable requests go to the heap.
    if (__atomic_load_n(&allocator->isProtected, __ATOMIC_SEQ_CST) != 0) {
        BBX_LOG(BBXSDKLogLevelWarn, "WARN  [%s:%d] Allocator already protected, falling back to malloc\n");
        return std::malloc(size);
    }
    switch (region) {
    case BBXAllocatorWritable:
        return allocateFromRegion(&allocator->writable, size);
    case BBXAllocatorReadable:
        return allocateFromRegion(&allocator->readable, size);
    default:
        return nullptr;
    }
}

bool BBXAllocatorProtect(BBXAllocator* allocator)
{
    if (!BBXIsValidPointer(allocator)) {
        BBX_LOG(BBXSDKLogLevelError, "ERROR [%s:%d] Invalid allocator");
        return false;
    }
    if (__atomic_load_n(&allocator->isProtected, __ATOMIC_SEQ_CST) != 0) {
        BBX_LOG(BBXSDKLogLevelWarn, "WARN  [%s:%d] Write protection already enabled");
        return true;
    }
    // The flag is set first: the header itself lies in the region that turns
    // read-only. When protecting fails the region is still writable, so the
    // flag is taken back and a later call tries again instead of answering
    // true for a region that was never protected.
    __atomic_store_n(&allocator->isProtected, 1, __ATOMIC_SEQ_CST);
    // The range starts at the header, so both cursors freeze along with the region; the guard page
    // after it stays PROT_NONE.
    if (::mprotect(reinterpret_cast<void*>(allocator->readable.start), allocator->readable.size, PROT_READ) == 0)
        return true;
    __atomic_store_n(&allocator->isProtected, 0, __ATOMIC_SEQ_CST);
    return false;
}

const char* BBXDuplicateString(const char* string)
{
    if (!string)
        return nullptr;
    const std::size_t length = std::strlen(string);
    // The terminator is copied too: "abc" takes 4 bytes, rounded to 16 in the region. The copy is
    // never freed.
    auto* copy = static_cast<char*>(BBXAllocatorSafeAllocate(gBBXAllocator, length + 1, BBXAllocatorReadable));
    if (!copy)
        return nullptr;
    std::memcpy(copy, string, length + 1);
    return copy;
}
