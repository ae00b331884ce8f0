/*
 * Names a CPU type and subtype pair the way the toolchains print it, by a linear scan of a fixed
 * table after the capability bits are masked off the subtype. The slice overload only forwards the
 * slice's own CPU fields.
 */
#include "kits/crash/macho/TRSMachO.h"
#include "kits/crash/macho/TRSMachOFormat.h"

namespace {

// Mach-O CPU type numbers; each 64-bit type is its 32-bit base with the ABI64 bit set, so a table
// entry must use the full combined value to match a header's cputype.
constexpr uint32_t kX86 = 7;
constexpr uint32_t kX86_64 = kX86 | trs::macho::kCPUArchABI64;
constexpr uint32_t kARM = 12;
constexpr uint32_t kARM64 = kARM | trs::macho::kCPUArchABI64;
constexpr uint32_t kARM64_32 = kARM | 0x02000000;
constexpr uint32_t kPowerPC = 18;
constexpr uint32_t kPowerPC64 = kPowerPC | trs::macho::kCPUArchABI64;

// One table row; a lookup matches only when both the type and the masked subtype are equal.
struct ArchitectureName {
    uint32_t cputype;
    uint32_t cpusubtype;  // without the capability bits
    const char* name;
};

// The names the toolchains print for each CPU type and subtype.
constexpr ArchitectureName kArchitectures[] = {
    {kX86, 3, "i386"},
    {kX86, 4, "i486"},
    {kX86, 0x84, "i486SX"},
    {kX86, 5, "pentium"},
    {kX86, 0x16, "pentpro"},
    {kX86, 0x36, "pentIIm3"},
    {kX86, 0x56, "pentIIm5"},
    {kX86, 0x0a, "pentium4"},
    {kX86_64, 3, "x86_64"},
    {kX86_64, 8, "x86_64h"},
    {kARM, 0, "arm"},
    {kARM, 5, "armv4t"},
    {kARM, 6, "armv6"},
    {kARM, 7, "armv5"},
    {kARM, 8, "xscale"},
    {kARM, 9, "armv7"},
    {kARM, 10, "armv7f"},
    {kARM, 11, "armv7s"},
    {kARM, 12, "armv7k"},
    {kARM, 14, "armv6m"},
    {kARM, 15, "armv7m"},
    {kARM, 16, "armv7em"},
    {kARM64_32, 1, "arm64_32"},
    {kPowerPC, 0, "ppc"},
    {kPowerPC, 1, "ppc601"},
    {kPowerPC, 3, "ppc603"},
    {kPowerPC, 4, "ppc603e"},
    {kPowerPC, 5, "ppc603ev"},
    {kPowerPC, 6, "ppc604"},
    {kPowerPC, 7, "ppc604e"},
    {kPowerPC, 9, "ppc750"},
    {kPowerPC, 10, "ppc7400"},
    {kPowerPC, 11, "ppc7450"},
    {kPowerPC, 100, "ppc970"},
    {kPowerPC64, 0, "ppc64"},
    {kPowerPC64, 100, "ppc970-64"},
    {6, 1, "m68k"},
    {6, 2, "m68040"},
    {6, 3, "m68030"},
    {11, 0, "hppa"},
    {13, 0, "m88k"},
    {14, 0, "sparc"},
    {15, 0, "i860"},
};

constexpr const char* kUnknown = "unknown";

} // namespace

const char* TRSMachOArchitectureName(uint32_t cputype, uint32_t cpusubtype) {
    // Every arm64 slice is named "arm64", whatever its subtype (arm64e too).
    if (cputype == kARM64)
        return "arm64";
    // The high byte of a subtype carries capability bits, so they are dropped before comparing: an
    // x86_64 subtype of 0x80000003 masks to 3 and names "x86_64".
    const uint32_t subtype = cpusubtype & trs::macho::kCPUSubtypeMask;
    for (const ArchitectureName& entry : kArchitectures) {
        if (entry.cputype == cputype && entry.cpusubtype == subtype)
            return entry.name;
    }
    // Any pair without an exact row, such as an arm64_32 subtype other than 1, falls through to
    // the shared static "unknown".
    return kUnknown;
}

// The slice's cputype and cpusubtype are those filled from its header or fat entry; an empty slice
// has zeros and names "unknown".
const char* TRSMachOArchitectureName(const BBXMachOSliceStruct& slice) {
    return TRSMachOArchitectureName(slice.cputype, slice.cpusubtype);
}
