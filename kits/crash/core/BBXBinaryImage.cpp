/*
 * Keeps the crash path's image table in the writable context in step with the loader and writes
 * each change to the binary-image record file. BBXBinaryImageStoreNode claims an entry with a
 * compare-and-swap of its base and publishes the size last, or clears an entry on unload. Lookups
 * treat an entry as live only while its size is nonzero. BBXBinaryImageSyncWithLinkMap walks the
 * link map with syncImage and knownImage, which share a Sync holding a search hint and a seen flag
 * per entry. It adds the images the table lacks, then unloads and records each live entry that the
 * walk did not see.
 */
#include "kits/crash/core/BBXBinaryImage.h"

#include <cstring>

#include "kits/crash/core/BBXHex.h"
#include "kits/crash/core/BBXPointer.h"
#include "kits/crash/core/BBXSDKLog.h"

namespace {

// The link map walk stops after this many objects, whatever a damaged list
// says.
constexpr std::size_t kMaximumLinkMapNodes = 1024;

BBXWritableContext* writableContext()
{
    BBXWritableContext* context = __atomic_load_n(&gBBXWritableContext, __ATOMIC_SEQ_CST);
    if (!BBXIsValidPointer(context)) {
        BBX_LOG(BBXSDKLogLevelWarn, "WARN  [%s:%d] Error: Writable context is NULL\n");
        return nullptr;
    }
    return context;
}

// The live entry of the image at `base`, or -1; entry `hint` is tried first.
int findLive(BBXWritableContext* context, std::uint64_t base, std::size_t hint = 0)
{
    // An entry counts only with a nonzero size: one still being filled, or one whose image was
    // unloaded, keeps its base yet matches nothing.
    const auto live = [&](std::size_t i) {
        BBXBinaryImageTableEntry& entry = context->binaryImages[i];
        return entry.base.load() == base && entry.size.load() != 0;
    };
    // A hint of 512 or more, as after the table's last entry, goes straight to the full scan.
    if (hint < kBBXBinaryImageTableSize && live(hint))
        return static_cast<int>(hint);
    for (std::size_t i = 0; i < kBBXBinaryImageTableSize; ++i) {
        if (live(i))
            return static_cast<int>(i);
    }
    return -1;
}

// The table was filled in the loader's order, the order the link map is
// walked in: each image is looked for first in the entry after the last one
// found, which makes the walk over an unchanged list one look per image.
struct Sync {
    BBXWritableContext* context;
    BBXFile* file;
    std::size_t next;
    bool seen[kBBXBinaryImageTableSize];
};

int findLiveInOrder(Sync* sync, std::uint64_t base)
{
    // Example: images found at entries 0, 1 and 2 leave next at 3; if the image at 3 was unloaded,
    // the following image misses its hint, is found by the full scan at 4, and next becomes 5.
    const int index = findLive(sync->context, base, sync->next);
    if (index >= 0)
        sync->next = static_cast<std::size_t>(index) + 1;
    return index;
}

bool syncImage(const os::process::LinkMapImage& image, void* data)
{
    auto* sync = static_cast<Sync*>(data);
    const int index = findLiveInOrder(sync, image.facts.header);
    if (index >= 0) {
        sync->seen[index] = true;
        return true;
    }
    // Not in the table, so it was loaded since the table was last brought up to date: it gets an
    // entry and a load line; when the table is full it gets neither and stays unmarked.
    const int claimed = BBXBinaryImageStoreNode(image.facts, true);
    if (claimed >= 0) {
        sync->seen[claimed] = true;
        BBXBinaryImageRecordSlice(sync->file, image.path, image.facts, true);
    }
    return true;
}

// An image whose header lies at its load bias (a shared object's, a
// position-independent executable's) and that the table holds already needs
// no reading of its headers.
bool knownImage(std::uintptr_t loadBias, void* data)
{
    auto* sync = static_cast<Sync*>(data);
    // With a zero bias the image's header is not at the bias, so the table cannot be searched by
    // it.
    if (loadBias == 0)
        return false;
    const int index = findLiveInOrder(sync, loadBias);
    if (index < 0)
        return false;
    sync->seen[index] = true;
    return true;
}

} // namespace

int BBXBinaryImageStoreNode(const os::process::ImageFacts& facts, bool loaded)
{
    BBXWritableContext* context = writableContext();
    if (!context)
        return -1;
    if (loaded) {
        for (std::size_t i = 0; i < kBBXBinaryImageTableSize; ++i) {
            BBXBinaryImageTableEntry& entry = context->binaryImages[i];
            std::uintptr_t free = 0;
            if (!entry.base.compare_exchange_strong(free, facts.header))
                continue; // taken, or lost to another claimer
            std::memcpy(context->binaryImageUUIDs[i], facts.uuid, sizeof facts.uuid);
            entry.ehFrame.store(facts.ehFrame);
            entry.unwindInfo.store(facts.ehFrameHeader);
            entry.crashInfo.store(0);
            // The size last: until it is set the entry matches no address.
            entry.size.store(facts.size);
            return static_cast<int>(i);
        }
    } else {
        const int index = findLive(context, facts.header);
        if (index >= 0) {
            BBXBinaryImageTableEntry& entry = context->binaryImages[index];
            std::uintptr_t base = facts.header;
            if (!entry.base.compare_exchange_strong(base, base)) {
                BBX_LOG(BBXSDKLogLevelWarn, "WARN  [%s:%d] Error: Failed to swap during image unload\n");
                return -1;
            }
            // The size is cleared first, so lookups stop matching before the other fields go; the
            // base stays, and since the loaded branch claims only entries whose base is 0, the
            // slot is never reused.
            entry.size.store(0);
            entry.ehFrame.store(0);
            entry.unwindInfo.store(0);
            entry.crashInfo.store(0);
            return index;
        }
    }
    // Reached when every entry is taken (load) or when no live entry has this base (unload).
    BBX_LOG(BBXSDKLogLevelWarn, "WARN  [%s:%d] Error: Unable to track a %s node %p\n", loaded ? "loaded" : "unloaded",
            reinterpret_cast<void*>(facts.header));
    return -1;
}

bool BBXBinaryImageSafeFindImageForAddress(std::uintptr_t address, BBXBinaryImageTableEntry* out)
{
    if (!BBXContextIsInitialized() || !BBXIsValidPointer(out))
        return false;
    BBXWritableContext* context = gBBXWritableContext;
    for (std::size_t i = 0; i < kBBXBinaryImageTableSize; ++i) {
        const BBXBinaryImageTableEntry& entry = context->binaryImages[i];
        const std::uintptr_t base = entry.base.load();
        const std::uintptr_t size = entry.size.load();
        // Comparing address - base with size avoids computing base + size, which could wrap: with
        // base 0x1000 and size 0x200, 0x11ff matches and 0x1200 does not.
        if (base != 0 && size != 0 && base <= address && address - base < size) {
            out->base.store(base);
            out->size.store(size);
            out->ehFrame.store(entry.ehFrame.load());
            out->unwindInfo.store(entry.unwindInfo.load());
            out->crashInfo.store(entry.crashInfo.load());
            return true;
        }
    }
    return false;
}

bool BBXBinaryImageIsValidNode(const BBXBinaryImageTableEntry* entry)
{
    return BBXIsValidPointer(entry) && entry->unwindInfo.load() >= kBBXMinimumValidAddress;
}

void BBXBinaryImageRecordSlice(BBXFile* file, const char* path, const os::process::ImageFacts& facts, bool loaded)
{
    char uuid[2 * sizeof facts.uuid + 1];
    BBXHexEncodeBytes(facts.uuid, sizeof facts.uuid, uuid);
    BBXFileWriteSectionStart(file, loaded ? "load" : "unload");
    BBXFileWriteHashStart(file);
    BBXFileWriteHashEntryString(file, "path", path);
    BBXFileWriteHashEntryString(file, "uuid", uuid);
    BBXFileWriteHashEntryUint64(file, "base", facts.header);
    BBXFileWriteHashEntryUint64(file, "size", facts.size);
    BBXFileWriteHashEnd(file);
    BBXFileWriteSectionEnd(file);
}

void BBXBinaryImageSyncWithLinkMap()
{
    BBXWritableContext* context = writableContext();
    const BBXReadOnlyContext* readOnly = gBBXReadOnlyContext;
    if (!context || !BBXIsValidPointer(readOnly))
        return;
    BBXFile file;
    // A file that fails to open is only logged; the table is still brought up to date.
    if (!BBXFileInitWithPath(&file, readOnly->binaryImagePath, false))
        BBX_LOG(BBXSDKLogLevelWarn, "WARN  [%s:%d] Error: unable to open binary image log file\n");
    Sync sync{context, &file, 0, {}};
    if (os::process::forEachLinkMapImage(syncImage, &sync, kMaximumLinkMapNodes, knownImage) < 0) {
        // Without a link map nothing can be said about what is gone.
        BBXFileClose(&file);
        return;
    }
    for (std::size_t i = 0; i < kBBXBinaryImageTableSize; ++i) {
        BBXBinaryImageTableEntry& entry = context->binaryImages[i];
        // Skips the entries the walk saw and those already free or unloaded; what remains are
        // images the loader no longer lists.
        if (sync.seen[i] || entry.base.load() == 0 || entry.size.load() == 0)
            continue;
        os::process::ImageFacts gone;
        gone.header = entry.base.load();
        gone.size = entry.size.load();
        std::memcpy(gone.uuid, context->binaryImageUUIDs[i], sizeof gone.uuid);
        if (BBXBinaryImageStoreNode(gone, false) >= 0)
            BBXBinaryImageRecordSlice(&file, "", gone, false);
    }
    BBXFileClose(&file);
}
