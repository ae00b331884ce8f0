#pragma once

#include <cstddef>

// File-descriptor I/O that the crash path may call from a signal handler: no
// allocation, no locks, no stdio; interrupted calls are resumed.
namespace os::process {

// Writes all `length` bytes; false on an error other than EINTR.
bool writeAll(int fd, const void* bytes, std::size_t length);

// Reads up to `capacity` bytes, stopping early only at end of file; returns the
// number read, or -1 on an error other than EINTR.
long readFully(int fd, void* buffer, std::size_t capacity);

// Reads a small file (a /proc file) whole into `buffer`, at most
// `capacity` - 1 bytes, and ends it with a NUL; the length, or -1 when it
// cannot be opened or read.
long readSmallFile(const char* path, char* buffer, std::size_t capacity);

} // namespace os::process
