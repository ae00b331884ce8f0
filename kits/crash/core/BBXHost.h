#pragma once

#include <cstdint>

#include "kits/crash/core/BBXFile.h"

// The host as the capture core reports it. On Linux the page size comes from
// the auxiliary vector, the caches directory is XDG's ($XDG_CACHE_HOME, else
// ~/.cache) and the host facts from uname, /proc and /sys through the kit
// platform's system functions.

// The page size (crash-safe); 4096, logged, when the system gives none.
std::uint64_t BBXHostGetPageSize();

// Stores the page size and the caches directory (copied into the readable
// region) in the read-only context.
void BBXHostInitialize();

// The "host" section: hardware model, machine, CPU, system build and display
// versions, platform and locale. False when the file is not open.
bool BBXHostRecordInfo(BBXFile* file);
