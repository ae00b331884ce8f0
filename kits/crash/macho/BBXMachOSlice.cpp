/*
 * Builds a BBXMachOSlice by walking its load commands once to collect the UUID and each
 * LC_LOAD_DYLIB name, then reads its versions. Non-Mach-O slices return early with these fields
 * empty, and malformed commands yield nothing.
 */
#include "kits/crash/macho/BBXMachOSlice.h"

#include "kits/crash/macho/TRSMachOFormat.h"

std::optional<BBXMachOSlice> BBXMachOSlice::initWithSlice(const BBXMachOSliceStruct& slice) {
    BBXMachOSlice result(slice);
    if (!TRSMachOSliceIsMachO(slice))
        return result;
    const bool ok = TRSMachOInitSlice(&result.slice_, [&](const TRSMachOLoadCommand& command) {
        if (command.cmd == trs::macho::kLCLoadDylib) {
            if (std::string_view name = TRSMachODylibNameFromLoadCommand(command); !name.empty())
                result.linkedDylibs_.emplace_back(name);
        } else if (const uint8_t* uuid = TRSMachOUUIDFromLoadCommand(command)) {
            // When a slice has several LC_UUID commands, the last one seen wins.
            result.uuid_ = TRSMachOUUIDString(uuid);
        }
    });
    if (!ok)
        return std::nullopt;
    TRSMachOSliceVersions(result.slice_, &result.minimumOSVersion_, &result.linkedSDKVersion_);
    return result;
}
