// libFuzzer target: every walk of the Mach-O reader over arbitrary bytes, as a
// mapped file would hand them over. Any read outside the input is a finding
// of the address sanitizer; a walk that does not end is one of the timeout.
#include <cstddef>
#include <cstdint>

#include "kits/crash/macho/BBXMachOSlice.h"
#include "kits/crash/macho/TRSMachO.h"

namespace {

volatile uint64_t sink;

void touch(const uint8_t* bytes, uint64_t size) {
    uint64_t sum = 0;
    for (uint64_t i = 0; i < size; ++i)
        sum += bytes[i];
    sink = sink + sum;
}

void walk(const BBXMachOSliceStruct& slice) {
    sink = sink + TRSMachOArchitectureName(slice)[0];
    BBXMachOSliceStruct walked = slice;
    TRSMachOInitSlice(&walked, [](const TRSMachOLoadCommand& command) {
        touch(command.bytes, command.cmdsize);
        if (const uint8_t* uuid = TRSMachOUUIDFromLoadCommand(command)) {
            char text[33];
            TRSMachOUUIDString(uuid, text);
        }
        std::string_view name = TRSMachODylibNameFromLoadCommand(command);
        touch(reinterpret_cast<const uint8_t*>(name.data()), name.size());
        sink = sink + TRSMachOIsEncrypted(command) + TRSMachOMinimumOSVersion(command).major +
               TRSMachOBuiltSDKVersion(command).minor + TRSMachOSegmentInfo(command).vmsize;
    });
    TRSMachOSection section;
    for (const char* name : {"__text", "__eh_frame", "__unwind_info"}) {
        TRSMachOSectionByName(slice, "__TEXT", name, &section);
        const uint8_t* data = nullptr;
        if (TRSMachOSectionDataInFile(slice, "__TEXT", name, &data) && section.size > 0) {
            sink = sink + data[0] + data[section.size - 1];
        }
    }
    uintptr_t ehFrame = 0, unwindInfo = 0;
    TRSMachOLoadedImageUnwindSections(slice, &ehFrame, &unwindInfo);
    TRSApplicationVersionStruct minimumOS, sdk;
    TRSMachOSliceVersions(slice, &minimumOS, &sdk);
    if (std::optional<BBXMachOSlice> object = BBXMachOSlice::initWithSlice(slice))
        sink = sink + object->uuid().size() + object->linkedDylibs().size();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    TRSMachOEnumerateSlicesInBuffer(data, size, [](BBXMachOSliceStruct slice) { walk(slice); });
    // The in-memory form trusts the header's sizeofcmds, as a loaded image's
    // header may be trusted; it is walked only where the input holds it.
    if (size >= 32) {
        const BBXMachOSliceStruct loaded = TRSMachOSliceFromHeader(data);
        if (loaded.startAddress != nullptr && loaded.size <= size)
            walk(loaded);
    }
    return 0;
}
