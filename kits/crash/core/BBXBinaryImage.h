#pragma once

#include <cstdint>

#include "kits/crash/core/BBXContext.h"
#include "kits/crash/core/BBXFile.h"
#include "os/process/LinkMap.h"

// The loaded binary images: a lock-free table in the writable context that
// the crash path searches, and "binary_images.bbxrecord" with one "load" or
// "unload" line for each change. The table is filled at start-up from the
// loader's list; nothing calls back when a library is loaded or unloaded
// later, so the crash handler, with every other thread parked, walks the
// loader's link map once more and records what changed
// (BBXBinaryImageSyncWithLinkMap). Crash-safe unless noted.

// Claims a free entry for a loaded image (compare-and-swap on its base), or,
// for an unloaded one, clears the entry with its base, leaving the base so
// the slot is not reused. The entry's index, or -1 (logged) when the table is
// full or the image is not in it.
int BBXBinaryImageStoreNode(const os::process::ImageFacts& facts, bool loaded);

// The first entry with base <= address < base + size; false unless the
// context is initialised.
bool BBXBinaryImageSafeFindImageForAddress(std::uintptr_t address, BBXBinaryImageTableEntry* out);
// True when its unwind information (.eh_frame_hdr) is at a valid address.
bool BBXBinaryImageIsValidNode(const BBXBinaryImageTableEntry* entry);

// A "load" or "unload" line: "path", "uuid", "base", "size".
void BBXBinaryImageRecordSlice(BBXFile* file, const char* path, const os::process::ImageFacts& facts, bool loaded);

// Brings the table in line with the loader's link map and appends the lines
// for images loaded or unloaded since the table was last brought up to date.
void BBXBinaryImageSyncWithLinkMap();

// Healthy times: clears the table, then, on the binary-images queue, replaces
// the record file with the images loaded now.
void BBXBinaryImageInit();
