#pragma once

#include <cstdint>

// The numbers and byte offsets of the Mach-O structures the reader looks at,
// written down from the files this project builds (docs/MACHO.md). Every
// structure is read field by field at these offsets, never through a struct
// overlaid on the bytes, so neither alignment nor padding matters.
namespace trs::macho {

// First word of a file or slice, as read in the host's byte order.
inline constexpr uint32_t kMagic32 = 0xfeedface;
inline constexpr uint32_t kCigam32 = 0xcefaedfe;  // a 32-bit header of the other byte order
inline constexpr uint32_t kMagic64 = 0xfeedfacf;
inline constexpr uint32_t kCigam64 = 0xcffaedfe;
inline constexpr uint32_t kFatMagic = 0xcafebabe;
inline constexpr uint32_t kFatCigam = 0xbebafeca;

// Header: magic, cputype, cpusubtype, filetype, ncmds, sizeofcmds, flags
// (28 bytes), plus a reserved word in the 64-bit form (32 bytes).
inline constexpr uint32_t kHeaderSize32 = 28;
inline constexpr uint32_t kHeaderSize64 = 32;
inline constexpr uint32_t kHeaderCPUType = 4;
inline constexpr uint32_t kHeaderCPUSubtype = 8;
inline constexpr uint32_t kHeaderNumberOfCommands = 16;
inline constexpr uint32_t kHeaderSizeOfCommands = 20;

// Fat header: magic, count; then count entries of five words (cputype,
// cpusubtype, offset, size, alignment), big-endian in every file.
inline constexpr uint32_t kFatHeaderSize = 8;
inline constexpr uint32_t kFatArchSize = 20;
// Java class files share the fat magic; their minor and major version then
// read as the count, and every major version is 45 or more. No universal file
// carries that many architectures.
inline constexpr uint32_t kFatMaximumArchitectures = 32;

inline constexpr uint32_t kCPUArchABI64 = 0x01000000;
inline constexpr uint32_t kCPUSubtypeMask = 0x00ffffff;  // the high byte holds capability bits

// Every load command starts with cmd and cmdsize.
inline constexpr uint32_t kLoadCommandHeaderSize = 8;

enum LoadCommand : uint32_t {
    kLCSegment = 0x1,
    kLCLoadDylib = 0xc,
    kLCIDDylib = 0xd,
    kLCSegment64 = 0x19,
    kLCUUID = 0x1b,
    kLCEncryptionInfo = 0x21,
    kLCVersionMinMacOSX = 0x24,
    kLCVersionMinIPhoneOS = 0x25,
    kLCEncryptionInfo64 = 0x2c,
    kLCVersionMinTVOS = 0x2f,
    kLCVersionMinWatchOS = 0x30,
    kLCBuildVersion = 0x32,
    kLCLazyLoadDylib = 0x20,
    kLCLoadWeakDylib = 0x80000018,
    kLCReexportDylib = 0x8000001f,
    kLCLoadUpwardDylib = 0x80000023,
};

// LC_UUID: 16 bytes at 8.
inline constexpr uint32_t kUUIDOffset = 8;
inline constexpr uint32_t kUUIDSize = 16;
// Dylib commands: name offset (from the command's start) at 8.
inline constexpr uint32_t kDylibNameOffset = 8;
inline constexpr uint32_t kDylibCommandSize = 24;
// Encryption info: cryptoff 8, cryptsize 12, cryptid 16.
inline constexpr uint32_t kEncryptionCryptID = 16;
// Version minimum: version 8, sdk 12. Build version: platform 8, minos 12, sdk 16.
inline constexpr uint32_t kVersionMinVersion = 8;
inline constexpr uint32_t kVersionMinSDK = 12;
inline constexpr uint32_t kBuildVersionMinOS = 12;
inline constexpr uint32_t kBuildVersionSDK = 16;

// Segments: segname[16] at 8, then the addresses, then nsects; sections follow
// the segment command.
struct SegmentLayout {
    uint32_t commandSize;  // without its sections
    uint32_t vmaddr, vmsize, fileoff, filesize, nsects;
    uint32_t wordSize;     // 4 or 8: the width of the address fields
    uint32_t sectionSize;
    uint32_t sectionAddr, sectionSizeField, sectionOffset, sectionFlags;
};
inline constexpr SegmentLayout kSegment32 = {56, 24, 28, 32, 36, 48, 4, 68, 32, 36, 40, 56};
inline constexpr SegmentLayout kSegment64 = {72, 24, 32, 40, 48, 64, 8, 80, 32, 40, 48, 64};
inline constexpr uint32_t kSegmentName = 8;
inline constexpr uint32_t kSectionName = 0;
inline constexpr uint32_t kSectionSegmentName = 16;
inline constexpr uint32_t kNameSize = 16;

// Section types without bytes in the file (low byte of the flags).
inline constexpr uint32_t kSectionTypeMask = 0xff;
inline constexpr uint32_t kSectionZeroFill = 0x1;
inline constexpr uint32_t kSectionGBZeroFill = 0xc;
inline constexpr uint32_t kSectionThreadLocalZeroFill = 0x12;

} // namespace trs::macho
