#pragma once

#include <cstddef>
#include <cstdint>

// The crash path's memory: one anonymous mapping laid out as
//   guard page | writable region | guard page | readable region | guard page
// reserved at initialisation and bumped lock-free, never freed. The readable
// region (the read-only context and its strings) is made read-only once
// initialisation ends; the writable one stays writable for the crash path.
// Every allocation is aligned to 16 bytes.

struct BBXAllocatorRegion {
    std::uint64_t size;
    std::uintptr_t start;
    std::uintptr_t cursor; // advanced by compare-and-swap
};

struct BBXAllocator {
    void* base;
    std::uint8_t isProtected;
    BBXAllocatorRegion writable;
    BBXAllocatorRegion readable;
};

// The allocator's own header takes this much of the readable region.
constexpr std::size_t kBBXAllocatorHeaderSize = 64;
constexpr std::size_t kBBXAllocatorAlignment = 16;

enum BBXAllocatorRegionKind : int {
    BBXAllocatorReadable = 0,
    BBXAllocatorWritable = 1,
};

// The region sizes for requests of `writable` and `readable` bytes: a whole
// page more than the request rounded down to pages (so an exact multiple also
// gains a page); no writable region for 0; the readable region also holds the
// header.
std::uint64_t BBXAllocatorWritableRegionSize(std::uint64_t writable, std::uint64_t pageSize);
std::uint64_t BBXAllocatorReadableRegionSize(std::uint64_t readable, std::uint64_t pageSize);

// Null (logged) when the mapping or a guard page cannot be made.
BBXAllocator* BBXAllocatorCreate(std::uint64_t writableSize, std::uint64_t readableSize);
// `region`: BBXAllocatorWritable or BBXAllocatorReadable; any other value gives
// null. A null or protected allocator, or a region too full for the request,
// falls back to the heap (logged).
void* BBXAllocatorSafeAllocate(BBXAllocator* allocator, std::size_t size, int region);
// Makes the readable region read-only; true when it is (also when it already
// was). After a failure the allocator stays unprotected, and a later call
// tries again.
bool BBXAllocatorProtect(BBXAllocator* allocator);

// The process's allocator, set by BBXContextInitialize.
extern BBXAllocator* gBBXAllocator;

