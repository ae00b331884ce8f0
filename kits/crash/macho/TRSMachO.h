#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "kits/crash/macho/TRSBlockRef.h"
#include "kits/crash/macho/TRSMachOVersion.h"

// The crash kit's Mach-O reader: files read into memory (thin or fat, 32- or 64-bit,
// either byte order) and headers already in memory. Every read is bounded by
// the bytes the caller hands over and by the header's sizeofcmds, so a
// truncated or hostile file yields false, null, zero or "unknown", never a read
// past its end. Nothing here allocates, logs or takes a lock except opening and
// closing files; the walks may run in loader callbacks.

// A file's bytes as TRSMachOOpenFile read them into read-only memory of this
// process; released by TRSMachOCloseFile. No descriptor stays open (fd is -1).
struct BBXMachOFile {
    int32_t fd = -1;
    uint64_t mappedSize = 0;
    const uint8_t* mappedFile = nullptr;
};

// One architecture's image. `size` is how many bytes from `startAddress` may
// be read: the slice's extent within its file, or header plus load commands
// for a header in memory. The CPU fields are the header's (or the fat entry's).
struct BBXMachOSliceStruct {
    const uint8_t* startAddress = nullptr;
    uint64_t size = 0;
    uint32_t cputype = 0;
    uint32_t cpusubtype = 0;
};

// A load command handed to TRSMachOInitSlice's block: its number, its size
// (at least 8, and all of it inside the slice's commands) and its bytes.
// `swapped` says its words are in the other byte order than the host's.
struct TRSMachOLoadCommand {
    uint32_t cmd = 0;
    uint32_t cmdsize = 0;
    const uint8_t* bytes = nullptr;
    bool swapped = false;
};

// A segment command's name and extent (the 32-bit form widened).
struct TRSMachOSegment {
    char name[17] = {};
    uint64_t vmaddr = 0;
    uint64_t vmsize = 0;
    uint64_t fileoff = 0;
    uint64_t filesize = 0;
};

struct TRSMachOSection {
    uint64_t address = 0;
    uint64_t size = 0;
    uint32_t offset = 0;  // in the file, from the slice's header
    uint32_t flags = 0;
};

struct TRSMachOArchInfo {
    const void* header = nullptr;  // the main executable's Mach-O header when it has one
    uint32_t cputype = 0;
    uint32_t cpusubtype = 0;
};

// Files. Only a regular file of at least 16 bytes is opened: read whole into
// an anonymous mapping that is then made read-only, so a file truncated or
// rewritten afterwards cannot fault the reader. False when the file cannot be
// read whole (also when it shrinks while it is read); on failure nothing stays
// open or mapped.
bool TRSMachOOpenFile(BBXMachOFile* file, const char* path);
// The running executable's file (on Linux, /proc/self/exe: an ELF file, which
// reads as one slice of CPU type 0).
bool TRSMachOOpenMainExecutable(BBXMachOFile* file);
void TRSMachOCloseFile(BBXMachOFile* file);
// The main executable's header (null: it is no Mach-O image here) and this
// machine's CPU type and subtype.
TRSMachOArchInfo TRSMachOLocalArchInfo();

// Calls the block once per slice: each fat entry, or the whole buffer. A fat
// header whose entries do not fit the buffer (or overlap the fat table) is
// malformed: false, and the block is not called at all. A buffer that is no
// Mach-O file is one slice of CPU type 0. False for a null or empty buffer.
bool TRSMachOEnumerateSlices(const BBXMachOFile* file, TRSBlockRef<void(BBXMachOSliceStruct)> block);
bool TRSMachOEnumerateSlicesInBuffer(const void* buffer, uint64_t size, TRSBlockRef<void(BBXMachOSliceStruct)> block);
// The first slice with that architecture name; an empty slice when none.
BBXMachOSliceStruct TRSMachOSliceForArchitecture(const BBXMachOFile* file, const char* name);
// "x86_64", "arm64", "i386", "ppc", ...; "unknown" for types this reader
// does not name. A static string.
const char* TRSMachOArchitectureName(const BBXMachOSliceStruct& slice);
const char* TRSMachOArchitectureName(uint32_t cputype, uint32_t cpusubtype);

// A slice over a Mach-O header loaded in this process, bounded by the header
// and its load commands; empty when the magic is no Mach-O magic.
BBXMachOSliceStruct TRSMachOSliceFromHeader(const void* header);
bool TRSMachOSliceIs64Bit(const BBXMachOSliceStruct& slice);
// Whether the slice starts with a Mach-O header magic (of either width and
// byte order).
bool TRSMachOSliceIsMachO(const BBXMachOSliceStruct& slice);

// Checks the header and every load command against the slice's size and the
// header's sizeofcmds (each command at least 8 bytes and wholly inside them),
// fills the slice's CPU fields, then calls the block for each command in file
// order. False, with no command visited, when anything does not fit or the
// slice is no Mach-O image.
bool TRSMachOInitSlice(BBXMachOSliceStruct* slice, TRSBlockRef<void(const TRSMachOLoadCommand&)> block);

// The section of that segment and section name (each at most 16 characters).
bool TRSMachOSectionByName(const BBXMachOSliceStruct& slice, const char* segment, const char* section,
                           TRSMachOSection* out);
// The section's bytes in the file: header plus its file offset. False when the
// section is missing, has no bytes in the file (a zero-fill section, or one
// outside what its segment holds in the file, as a dSYM's code sections are)
// or runs past the slice.
bool TRSMachOSectionDataInFile(const BBXMachOSliceStruct& slice, const char* segment, const char* section,
                               const uint8_t** out);
// For a header loaded in this process: the addresses of __TEXT,__eh_frame and
// __TEXT,__unwind_info with the image's slide applied (0 for one that is
// absent). False when the header has no __TEXT segment.
bool TRSMachOLoadedImageUnwindSections(const BBXMachOSliceStruct& slice, uintptr_t* ehFrame, uintptr_t* unwindInfo);

// The minimum system and SDK versions of a slice: those of its
// version-minimum command (macOS, iOS, tvOS or watchOS; the last wins) or,
// when it has none, of its LC_BUILD_VERSION. False when the slice has neither
// or its commands are malformed.
bool TRSMachOSliceVersions(const BBXMachOSliceStruct& slice, TRSApplicationVersionStruct* minimumOS,
                           TRSApplicationVersionStruct* sdk);

// Load-command readers. Each checks the command's number and size and answers
// null, empty, false or zeros for any other command.
const uint8_t* TRSMachOUUIDFromLoadCommand(const TRSMachOLoadCommand& command);  // 16 bytes
// The library name of LC_LOAD_DYLIB, LC_ID_DYLIB and the other dylib commands;
// empty when its offset lies outside the command. Ends at its NUL or at the
// command's end.
std::string_view TRSMachODylibNameFromLoadCommand(const TRSMachOLoadCommand& command);
bool TRSMachOIsEncrypted(const TRSMachOLoadCommand& command);  // crypt identifier not 0
bool TRSMachOIsVersionMinCommand(const TRSMachOLoadCommand& command);
// The minimum version and SDK words of a version-minimum command or of
// LC_BUILD_VERSION.
TRSApplicationVersionStruct TRSMachOMinimumOSVersion(const TRSMachOLoadCommand& command);
TRSApplicationVersionStruct TRSMachOBuiltSDKVersion(const TRSMachOLoadCommand& command);
// LC_SEGMENT_64 or LC_SEGMENT; zeros otherwise.
TRSMachOSegment TRSMachOSegmentInfo(const TRSMachOLoadCommand& command);
// 16 bytes as 32 lower-case hexadecimal digits and a NUL.
void TRSMachOUUIDString(const uint8_t* uuid, char out[33]);
// The same as a string, for the object layer (the one reader that allocates).
inline std::string TRSMachOUUIDString(const uint8_t* uuid) {
    char text[33];
    TRSMachOUUIDString(uuid, text);
    return text;
}
