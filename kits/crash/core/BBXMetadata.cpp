/*
 * Writes the metadata record of a launch: any old "metadata.bbxrecord" in the report directory is
 * removed, a new one is opened, and the identity, host, application and executable sections are
 * written in that order, each a section holding one hash. Identity holds the kit's fixed generator
 * and versions, the launch's optional strings and the time of writing. Application reads the
 * bundle values from the platform, and executable describes the main ELF image. A host or
 * executable section that fails is logged and left out, while the rest is still written.
 */
#include "kits/crash/core/BBXMetadata.h"

#include <algorithm>
#include <array>
#include <ctime>

#include "kits/crash/core/BBXFile.h"
#include "kits/crash/core/BBXHex.h"
#include "kits/crash/core/BBXHost.h"
#include "kits/crash/core/BBXMemory.h"
#include "kits/crash/core/BBXSDKLog.h"
#include "kits/crash/macho/TRSMachOVersion.h"
#include "kits/platform/TRSApplicationInfo.h"
#include "os/process/ElfImage.h"

namespace {

constexpr const char* kMetadataFileName = "metadata.bbxrecord";
constexpr const char* kGenerator = "Blackbox Mac SDK/3.8.4";
constexpr const char* kKitBuildVersion = "121";
constexpr const char* kKitDisplayVersion = "3.8.4";

// The kit's constants, then the copied identity strings; an absent one is written as null.
void writeIdentity(BBXFile* file, const BBXMetadataIdentity& identity)
{
    BBXFileWriteSectionStart(file, "identity");
    BBXFileWriteHashStart(file);
    BBXFileWriteHashEntryString(file, "generator", kGenerator);
    BBXFileWriteHashEntryString(file, "build_version", kKitBuildVersion);
    BBXFileWriteHashEntryString(file, "display_version", kKitDisplayVersion);
    BBXFileWriteHashEntryNSString(file, "api_key", identity.apiKey);
    // Seconds since the epoch at the time the record is written, not at the time the identity was
    // built.
    BBXFileWriteHashEntryUint64(file, "started_at", static_cast<std::uint64_t>(std::time(nullptr)));
    BBXFileWriteHashEntryNSString(file, "session_id", identity.sessionIdentifier);
    BBXFileWriteHashEntryNSString(file, "install_id", identity.installationIdentifier);
    BBXFileWriteHashEntryNSString(file, "beta_token", identity.betaToken);
    BBXFileWriteHashEntryBoolean(file, "absolute_log_timestamps", true);
    BBXFileWriteHashEnd(file);
    BBXFileWriteSectionEnd(file);
}

void writeApplication(BBXFile* file, const BBXMetadataIdentity& identity)
{
    BBXFileWriteSectionStart(file, "application");
    BBXFileWriteHashStart(file);
    BBXFileWriteHashEntryNSString(file, "bundle_id", TRSApplicationBundleIdentifier());
    BBXFileWriteHashEntryNSString(file, "custom_bundle_id", identity.customBundleIdentifier);
    BBXFileWriteHashEntryNSString(file, "build_version", TRSApplicationBuildVersion());
    BBXFileWriteHashEntryNSString(file, "display_version", TRSApplicationDisplayVersion());
    // A Linux program is never an application extension.
    BBXFileWriteHashEntryString(file, "extension_id", nullptr);
    BBXFileWriteHashEnd(file);
    BBXFileWriteSectionEnd(file);
}

} // namespace

bool BBXBinaryImageRecordMainExecutable(BBXFile* file)
{
    const std::optional<os::process::ElfImage> executable = os::process::ElfImage::mainExecutable();
    if (!BBXFileIsOpen(file) || !executable)
        return false;
    // The first 16 bytes of the build id, zero-padded when it is shorter.
    std::array<std::uint8_t, 16> uuid{};
    const std::span<const std::uint8_t> buildId = executable->buildId();
    // Copies at most 16 bytes. A 20-byte GNU build id gives its first 16 bytes; an 8-byte one
    // fills 8 and leaves 8 zero bytes; an empty one leaves all zeros.
    std::copy_n(buildId.begin(), std::min(buildId.size(), uuid.size()), uuid.begin());
    // Two hex digits for each of the 16 bytes, plus the NUL.
    char uuidText[2 * 16 + 1];
    BBXHexEncodeBytes(uuid.data(), uuid.size(), uuidText);
    const os::process::ElfImage::AddressRange range = executable->loadedRange();
    const std::string noVersion = TRSMachOSliceVersionString({});

    BBXFileWriteSectionStart(file, "executable");
    BBXFileWriteHashStart(file);
    BBXFileWriteHashEntryString(file, "architecture", executable->architectureName());
    BBXFileWriteHashEntryString(file, "uuid", uuidText);
    // The loaded range is shifted by the load bias. A range starting at 0x1000 with a bias of
    // 0x555555554000 gives a base of 0x555555555000. The size below is a difference, so the bias
    // cancels out of it.
    BBXFileWriteHashEntryUint64(file, "base", range.start + executable->loadBias());
    BBXFileWriteHashEntryUint64(file, "size", range.end - range.start);
    BBXFileWriteHashEntryBoolean(file, "encrypted", false);
    BBXFileWriteHashEntryNSString(file, "minimum_sdk_version", noVersion);
    BBXFileWriteHashEntryNSString(file, "built_sdk_version", noVersion);
    BBXFileWriteHashEnd(file);
    BBXFileWriteSectionEnd(file);
    return true;
}

bool BBXContextRecordMetadata(const std::string& reportDirectory, const BBXMetadataIdentity& identity)
{
    const std::string path = reportDirectory + "/" + kMetadataFileName;
    // A failed unlink is only logged. Opening the file then decides whether the record can be
    // written.
    if (!BBXUnlinkIfExists(path.c_str()))
        BBX_LOG(BBXSDKLogLevelWarn, "WARN  [%s:%d] Unable to unlink existing metadata file %s\n", path.c_str());
    BBXFile file;
    if (!BBXFileInitWithPath(&file, path.c_str(), false)) {
        BBX_LOG(BBXSDKLogLevelWarn, "WARN  [%s:%d] Unable to open metadata file %s\n", path.c_str());
        BBX_LOG(BBXSDKLogLevelWarn, "WARN  [%s:%d] Unable to record context metadata\n");
        return false;
    }
    writeIdentity(&file, identity);
    if (!BBXHostRecordInfo(&file))
        BBX_LOG(BBXSDKLogLevelWarn, "WARN  [%s:%d] Unable to write out host metadata\n");
    writeApplication(&file, identity);
    if (!BBXBinaryImageRecordMainExecutable(&file))
        BBX_LOG(BBXSDKLogLevelWarn, "WARN  [%s:%d] Unable to write out executable metadata\n");
    // Closing decides the result, so a skipped host or executable section does not make it false.
    return BBXFileClose(&file);
}
