#pragma once

#include <cstddef>

// Reads of this process's own memory that the kernel checks, in place of
// vm_read_overwrite on the own task: an address that is not mapped readable
// gives false instead of a fault. Crash-safe: no allocation, no lock.
namespace os::process {

// Copies `length` bytes at `source` to `destination`; false when any of them
// cannot be read. Uses process_vm_readv on the own pid; where that call is
// refused (seccomp, a ptrace policy, an old kernel), every later read goes
// through a pipe instead.
bool readOwnMemory(const void* source, void* destination, std::size_t length) noexcept;

// The pipe road alone: the kernel copies `source` into a fresh pipe (failing
// with EFAULT for unreadable bytes) and the bytes are read back.
bool readOwnMemoryThroughPipe(const void* source, void* destination, std::size_t length) noexcept;

} // namespace os::process
