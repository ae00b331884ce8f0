#pragma once

#include <cstddef>

// Small helpers of the capture core. All but BBXDuplicateString are safe on
// the crash path.

// A kernel-checked copy from this process's memory; false when `source` is
// below 4096 or any byte cannot be read.
bool BBXReadMemory(const void* source, void* destination, std::size_t length);

// Checks through the kernel that `string` is readable up to and including its
// NUL within the first `maximum` bytes, and then stores it in `*out`. False
// for an address below 4096, an unreadable byte, or no NUL within `maximum`
// bytes (the string would run past what was checked). A maximum of 0
// succeeds at once.
bool BBXReadString(const char* string, const char** out, std::size_t maximum);

// A copy in the allocator's readable region (null for null), so that it
// lives as long as the process and turns read-only with the region. Not for
// the crash path: without an allocator, once the region is protected or when
// it is full, the copy comes from malloc (and is then the caller's to keep).
// Initialisation calls it, while the process is healthy.
const char* BBXDuplicateString(const char* string);

// unlink(2); success also when there was no such file.
bool BBXUnlinkIfExists(const char* path);

// The text of an errno value without the locale (strerror is not safe in a
// signal handler).
const char* BBXErrorText(int error);
