#pragma once

#include <cstddef>

// Small helpers of the capture core, safe on the crash path.

// A kernel-checked copy from this process's memory; false when `source` is
// below 4096 or any byte cannot be read.
bool BBXReadMemory(const void* source, void* destination, std::size_t length);

// Checks through the kernel that `string` is readable up to its NUL or
// `maximum` bytes, whichever comes first, and then stores it in `*out`. False
// for an address below 4096 or an unreadable byte. A maximum of 0 succeeds at
// once.
bool BBXReadString(const char* string, const char** out, std::size_t maximum);

// A copy in the allocator's readable region (null for null), so that it
// lives as long as the process and turns read-only with the region.
const char* BBXDuplicateString(const char* string);

// unlink(2); success also when there was no such file.
bool BBXUnlinkIfExists(const char* path);

// The text of an errno value without the locale (strerror is not safe in a
// signal handler).
const char* BBXErrorText(int error);
