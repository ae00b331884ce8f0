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

std::string hostValue(const std::optional<std::string>& value)
{
    if (!value)
        return kFailedValue;
    return value->substr(0, kMaximumValueLength);
}

// The locale's identifier as the environment names it for messages:
// "de_DE.UTF-8@euro" is "de_DE"; the C and POSIX locales are "en_US_POSIX".
std::string currentLocaleIdentifier()
{
    const char* names[] = {"LC_ALL", "LC_MESSAGES", "LANG"};
    for (const char* name : names) {
        const char* value = std::getenv(name);
        if (!value || *value == '\0')
            continue;
        std::string identifier(value);
        identifier = identifier.substr(0, identifier.find_first_of(".@"));
        if (identifier == "C" || identifier == "POSIX")
            return "en_US_POSIX";
        return identifier;
    }
    return "en_US_POSIX";
}

} // namespace

void BBXHostInitialize()
{
    BBXReadOnlyContext* context = gBBXReadOnlyContext;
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
    BBXFileWriteHashEntryNSString(file, "os_display_version", TRSOSDisplayVersion());
    BBXFileWriteHashEntryString(file, "platform", "mac");
    BBXFileWriteHashEntryNSString(file, "locale", currentLocaleIdentifier());
    BBXFileWriteHashEnd(file);
    BBXFileWriteSectionEnd(file);
    return true;
}
