#pragma once

#include <optional>
#include <string>
#include <vector>

#include "kits/crash/macho/TRSMachO.h"
#include "kits/crash/macho/TRSMachOVersion.h"

// One slice of a Mach-O file with what its load commands say, read once when
// it is made. The slice points into its file's mapping: it lives no longer
// than the BBXMachOBinary that holds it.
class BBXMachOSlice {
public:
    // Walks the load commands: the UUID, each LC_LOAD_DYLIB's name in command
    // order, and the versions (the version-minimum command's, else
    // LC_BUILD_VERSION's). Nothing when the slice's commands are malformed; a
    // slice that is no Mach-O image at all (an ELF file) is kept, with no UUID,
    // libraries or versions.
    static std::optional<BBXMachOSlice> initWithSlice(const BBXMachOSliceStruct& slice);

    const BBXMachOSliceStruct& slice() const { return slice_; }
    const std::string& uuid() const { return uuid_; }  // 32 lower-case hex digits; empty without LC_UUID
    std::string architectureName() const { return TRSMachOArchitectureName(slice_); }
    const std::vector<std::string>& linkedDylibs() const { return linkedDylibs_; }
    TRSApplicationVersionStruct minimumOSVersion() const { return minimumOSVersion_; }
    TRSApplicationVersionStruct linkedSDKVersion() const { return linkedSDKVersion_; }

private:
    explicit BBXMachOSlice(const BBXMachOSliceStruct& slice) : slice_(slice) {}

    BBXMachOSliceStruct slice_;
    std::string uuid_;
    std::vector<std::string> linkedDylibs_;
    TRSApplicationVersionStruct minimumOSVersion_;
    TRSApplicationVersionStruct linkedSDKVersion_;
};
