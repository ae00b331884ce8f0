/*
 * Fills the read-only context with the page size and a copy of the caches directory, and writes
 * the "host" section of a record from the platform's system queries.
 */
#include "kits/crash/core/BBXHost.h"

#include <cstdlib>
#include <optional>
#include <string>

#include "kits/crash/core/BBXContext.h"
#include "kits/crash/core/BBXMemory.h"
#include "kits/crash/core/BBXPointer.h"
#include "kits/platform/TRSSystemInfo.h"
#include "os/base/Files.h"

namespace {

constexpr const char* kFailedValue = "(failed)";
// Values are cut to what a 128-byte buffer holds.
constexpr std::size_t kMaximumValueLength = 127;

// An absent value becomes "(failed)"; a present one keeps at most its first 127 bytes, so a
// 200-byte model string is written as its first 127.
std::string hostValue(const std::optional<std::string>& value)
{
    if (!value)
        return kFailedValue;
    return value->substr(0, kMaximumValueLength);
}

} // namespace

void BBXHostInitialize()
{
    BBXReadOnlyContext* context = gBBXReadOnlyContext;
    // Without a read-only context nothing is stored and the fields keep what they held.
    if (!BBXIsValidPointer(context))
        return;
    context->pageSize = BBXHostGetPageSize();
    context->cachesDirectory = BBXDuplicateString(os::files::cachesDirectory().c_str());
}

bool BBXHostRecordInfo(BBXFile* file)
{
    if (!BBXFileIsOpen(file))
        return false;
    BBXFileWriteSectionStart(file, "host");
    BBXFileWriteHashStart(file);
    BBXFileWriteHashEntryNSString(file, "model", hostValue(TRSHardwareModel()));
    BBXFileWriteHashEntryNSString(file, "machine", hostValue(TRSSysctlString("hw.machine")));
    BBXFileWriteHashEntryNSString(file, "cpu", hostValue(TRSSysctlString("machdep.cpu.brand_string")));
    BBXFileWriteHashEntryNSString(file, "os_build_version", hostValue(TRSOSBuildVersion()));
    // The display version and the locale go through unchanged: neither is cut nor replaced by
    // "(failed)", so an absent one is written as null.
    BBXFileWriteHashEntryNSString(file, "os_display_version", TRSOSDisplayVersion());
    BBXFileWriteHashEntryString(file, "platform", "mac");
    BBXFileWriteHashEntryNSString(file, "locale", TRSCurrentLocaleIdentifier());
    BBXFileWriteHashEnd(file);
    BBXFileWriteSectionEnd(file);
    return true;
}
