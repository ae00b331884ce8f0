#pragma once

#include <cstdint>

// Memory, CPU and disk figures of the host and this process, in place of the
// host's VM statistics, the task's basic information and statfs of macOS.
// Crash-safe: /proc files read into stack buffers, getrusage and statfs.
namespace os::process {

// Bytes, from /proc/meminfo: Active, Inactive, Unevictable (what cannot be
// paged out, the closest to "wired") and MemFree.
struct HostMemory {
    std::uint64_t active = 0;
    std::uint64_t inactive = 0;
    std::uint64_t wired = 0;
    std::uint64_t free = 0;
};
bool hostMemory(HostMemory* memory) noexcept;

// Bytes from /proc/self/statm; microseconds from getrusage.
struct TaskUsage {
    std::uint64_t virtualSize = 0;
    std::uint64_t residentSize = 0;
    std::uint64_t userMicroseconds = 0;
    std::uint64_t systemMicroseconds = 0;
};
bool taskUsage(TaskUsage* usage, std::uint64_t pageSize) noexcept;

// Free (available to this user) and total bytes of the file system holding
// `path`.
bool fileSystemSpace(const char* path, std::uint64_t* freeBytes, std::uint64_t* totalBytes) noexcept;

} // namespace os::process
