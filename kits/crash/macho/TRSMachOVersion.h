#pragma once

#include <cstdint>
#include <string>

// A version packed into 32 bits as Mach-O load commands carry it: major in
// bits 16-31, minor in bits 8-15, bugfix in bits 0-7.
struct TRSApplicationVersionStruct {
    uint32_t major = 0;
    uint32_t minor = 0;
    uint32_t bugfix = 0;
};

inline TRSApplicationVersionStruct TRSMachOVersionFromPacked(uint32_t packed) {
    return {packed >> 16, (packed >> 8) & 0xffu, packed & 0xffu};
}

// "major.minor.bugfix"
inline std::string TRSMachOSliceVersionString(TRSApplicationVersionStruct version) {
    std::string text = std::to_string(version.major);
    text += '.';
    text += std::to_string(version.minor);
    text += '.';
    text += std::to_string(version.bugfix);
    return text;
}
