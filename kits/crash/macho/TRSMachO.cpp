/*
 * Reads Mach-O files without the platform loader. A file is copied into read-only anonymous memory
 * and split into slices: one for a thin or non-Mach-O file, one per entry for a fat file. A
 * slice's load commands are first validated, then walked through a non-allocating block. Lookups
 * for sections, segments, UUIDs, dylib names, encryption, versions and a loaded image's unwind
 * sections are built on that walk. Each reader takes a swap flag from the header magic, so files
 * of either byte order parse the same way.
 */
#include "kits/crash/macho/TRSMachO.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "kits/crash/macho/TRSMachOFormat.h"

using namespace trs::macho;

namespace {

// The running executable's file. There is no Mach-O main image on Linux, so
// this stands where the loader's record of the main image would.
constexpr const char* kMainExecutablePath = "/proc/self/exe";
// Files shorter than this are refused at open, before any magic or fat count is read from them.
constexpr uint64_t kMinimumMappedSize = 16;

// memcpy is used instead of a pointer cast because slice and command bytes need not be aligned.
// The value is read in host order, so it can be compared against the magic constants.
uint32_t readHost32(const uint8_t* bytes) {
    uint32_t value;
    std::memcpy(&value, bytes, sizeof value);
    return value;
}

// swapped is true when the file's byte order differs from the host's, as headerForm detects from
// the magic.
uint32_t read32(const uint8_t* bytes, bool swapped) {
    uint32_t value = readHost32(bytes);
    return swapped ? __builtin_bswap32(value) : value;
}

uint64_t read64(const uint8_t* bytes, bool swapped) {
    uint64_t value;
    std::memcpy(&value, bytes, sizeof value);
    return swapped ? __builtin_bswap64(value) : value;
}

// Segment and section address and size fields are 8 bytes in the 64-bit layouts and 4 in the
// 32-bit ones.
uint64_t readWord(const uint8_t* bytes, uint32_t width, bool swapped) {
    return width == 8 ? read64(bytes, swapped) : read32(bytes, swapped);
}

// The form of a header: its size and whether its words need swapping.
struct HeaderForm {
    bool valid = false;
    bool is64 = false;
    bool swapped = false;
    uint32_t size = 0;
};

// The magic is read in host order, so a file of the other byte order matches the Cigam constant
// and sets swapped. Anything else, including a fat magic or ELF bytes, is invalid.
HeaderForm headerForm(const uint8_t* bytes, uint64_t size) {
    if (bytes == nullptr || size < 4)
        return {};
    switch (readHost32(bytes)) {
    case kMagic32: return {true, false, false, kHeaderSize32};
    case kCigam32: return {true, false, true, kHeaderSize32};
    case kMagic64: return {true, true, false, kHeaderSize64};
    case kCigam64: return {true, true, true, kHeaderSize64};
    default: return {};
    }
}

// The 16-byte name fields of segments and sections need not end in a NUL.
bool nameEquals(const uint8_t* field, const char* name) {
    // The bound of kNameSize + 1 reveals names too long to fit. A name exactly kNameSize long
    // matches without a terminator; a shorter name also needs a NUL right after it in the field,
    // so that a prefix does not match. For example, "__TEXT" against a field holding "__TEXT_EXEC"
    // fails at field[6].
    const size_t length = strnlen(name, kNameSize + 1);
    if (length > kNameSize || std::memcmp(field, name, length) != 0)
        return false;
    return length == kNameSize || field[length] == 0;
}

bool isSegment(const TRSMachOLoadCommand& command) {
    return command.cmd == kLCSegment || command.cmd == kLCSegment64;
}

// Every command other than LC_SEGMENT_64 gets the 32-bit layout, so callers check isSegment first.
const SegmentLayout& segmentLayout(const TRSMachOLoadCommand& command) {
    return command.cmd == kLCSegment64 ? kSegment64 : kSegment32;
}

// Calls the block for each section record of a segment command that lies
// inside the command; a count that claims more than the command holds is cut
// to what it holds.
template <class Block>
void forEachSection(const TRSMachOLoadCommand& command, Block&& block) {
    if (!isSegment(command))
        return;
    const SegmentLayout& layout = segmentLayout(command);
    // A command too short for its own segment header has no section records to read.
    if (command.cmdsize < layout.commandSize)
        return;
    const uint64_t count = read32(command.bytes + layout.nsects, command.swapped);
    // If cmdsize leaves room for 2 section records but nsects says 5, only 2 are visited.
    const uint64_t fits = (command.cmdsize - layout.commandSize) / layout.sectionSize;
    const uint8_t* section = command.bytes + layout.commandSize;
    for (uint64_t i = 0; i < count && i < fits; ++i, section += layout.sectionSize) {
        // The block returns true to stop the walk once it has found its match.
        if (block(layout, section))
            return;
    }
}

// A section record and the file extent of the segment command it sits in.
struct FoundSection {
    // The section record as read, with address and size widened to 64 bits.
    TRSMachOSection section;
    // The segment's fileoff and filesize, used to check that the section's bytes lie within what
    // the segment holds in the file.
    uint64_t segmentFileOffset = 0;
    uint64_t segmentFileSize = 0;
};

bool findSection(const BBXMachOSliceStruct& slice, const char* segment, const char* section, FoundSection* out) {
    if (segment == nullptr || section == nullptr)
        return false;
    // TRSMachOInitSlice rewrites cputype and cpusubtype through its pointer; walking a copy leaves
    // the caller's slice untouched.
    BBXMachOSliceStruct walked = slice;
    bool found = false;
    FoundSection result;
    const bool ok = TRSMachOInitSlice(&walked, [&](const TRSMachOLoadCommand& command) {
        // The load-command walk cannot be stopped, so later commands are skipped by hand and the
        // first matching section in command order wins.
        if (found)
            return;
        forEachSection(command, [&](const SegmentLayout& layout, const uint8_t* bytes) {
            if (!nameEquals(bytes + kSectionSegmentName, segment) || !nameEquals(bytes + kSectionName, section))
                return false;
            result.section.address = readWord(bytes + layout.sectionAddr, layout.wordSize, command.swapped);
            result.section.size = readWord(bytes + layout.sectionSizeField, layout.wordSize, command.swapped);
            result.section.offset = read32(bytes + layout.sectionOffset, command.swapped);
            result.section.flags = read32(bytes + layout.sectionFlags, command.swapped);
            // The segment extent is taken from the enclosing command, because a section record
            // holds only its own offset.
            const TRSMachOSegment owner = TRSMachOSegmentInfo(command);
            result.segmentFileOffset = owner.fileoff;
            result.segmentFileSize = owner.filesize;
            found = true;
            return true;
        });
    });
    if (!ok || !found)
        return false;
    if (out != nullptr)
        *out = result;
    return true;
}

} // namespace

// On success, the struct holds a read-only anonymous copy of the whole file, and the descriptor is
// already closed. Every failure path leaves *file as the zeroed value set just below.
bool TRSMachOOpenFile(BBXMachOFile* file, const char* path) {
    if (file == nullptr || path == nullptr)
        return false;
    *file = BBXMachOFile{};
    // Not blocking: opening a FIFO would otherwise wait for a writer before
    // fstat could refuse it. Reads of a regular file are unaffected.
    const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return false;
    struct stat status;
    // Only regular files of at least kMinimumMappedSize bytes get past this check; directories,
    // devices and FIFOs fail here.
    if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) ||
        static_cast<uint64_t>(status.st_size) < kMinimumMappedSize) {
        close(fd);
        return false;
    }
    // The bytes are copied into memory of our own rather than mapped from
    // the file: pages of a file mapping that someone truncates afterwards
    // fault (SIGBUS) when read, and the reader walks whatever it was handed.
    const auto size = static_cast<size_t>(status.st_size);
    // The mapping is writable at first so read() can fill it; mprotect makes it read-only once it
    // is full.
    void* memory = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) {
        close(fd);
        return false;
    }
    auto* bytes = static_cast<uint8_t*>(memory);
    size_t done = 0;
    while (done < size) {
        const ssize_t got = read(fd, bytes + done, size - done);
        // A read interrupted by a signal is retried. End of file or a real error ends the loop
        // with done short of size, which fails below.
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;  // an error, or the file shrank since fstat
        done += static_cast<size_t>(got);
    }
    close(fd);
    // A short read or a failed mprotect unmaps the copy before returning false.
    if (done != size || mprotect(memory, size, PROT_READ) != 0) {
        munmap(memory, size);
        return false;
    }
    file->mappedSize = size;
    file->mappedFile = bytes;
    return true;
}

bool TRSMachOOpenMainExecutable(BBXMachOFile* file) {
    return TRSMachOOpenFile(file, kMainExecutablePath);
}

// Unmaps the copy made by TRSMachOOpenFile and clears the struct, so a second call finds no memory
// to unmap.
void TRSMachOCloseFile(BBXMachOFile* file) {
    if (file == nullptr)
        return;
    if (file->mappedFile != nullptr)
        munmap(const_cast<uint8_t*>(file->mappedFile), static_cast<size_t>(file->mappedSize));
    if (file->fd >= 0)
        close(file->fd);
    *file = BBXMachOFile{};
}

// Describes the host CPU with Mach-O type numbers. On other architectures the struct keeps its
// default values.
TRSMachOArchInfo TRSMachOLocalArchInfo() {
    TRSMachOArchInfo info;
#if defined(__x86_64__)
    info.cputype = 0x01000007;  // x86_64
    info.cpusubtype = 3;        // all x86_64 processors
#elif defined(__aarch64__)
    info.cputype = 0x0100000c;  // arm64
    info.cpusubtype = 0;
#endif
    return info;
}

bool TRSMachOEnumerateSlices(const BBXMachOFile* file, TRSBlockRef<void(BBXMachOSliceStruct)> block) {
    if (file == nullptr)
        return false;
    return TRSMachOEnumerateSlicesInBuffer(file->mappedFile, file->mappedSize, block);
}

// A buffer without a fat magic is reported as one slice spanning the whole buffer, and the call
// returns true. A fat buffer returns false without calling the block if its table fails any check.
bool TRSMachOEnumerateSlicesInBuffer(const void* buffer, uint64_t size, TRSBlockRef<void(BBXMachOSliceStruct)> block) {
    const auto* bytes = static_cast<const uint8_t*>(buffer);
    if (bytes == nullptr || size == 0)
        return false;
    // A buffer of under 4 bytes gets magic 0 and takes the single-slice path.
    const uint32_t magic = size >= 4 ? readHost32(bytes) : 0;
    if (magic != kFatMagic && magic != kFatCigam) {
        BBXMachOSliceStruct slice{bytes, size, 0, 0};
        const HeaderForm form = headerForm(bytes, size);
        // CPU type and subtype are filled only from a recognised header that is long enough, so
        // ELF or other bytes give a slice of type 0.
        if (form.valid && size >= kHeaderCPUSubtype + 4) {
            slice.cputype = read32(bytes + kHeaderCPUType, form.swapped);
            slice.cpusubtype = read32(bytes + kHeaderCPUSubtype, form.swapped);
        }
        block(slice);
        return true;
    }

    // Fat headers are big-endian; a header written the other way round is
    // read the other way round.
    const bool swapped = magic != kFatMagic;
    if (size < kFatHeaderSize)
        return false;
    // The count is widened to 64 bits so that count * kFatArchSize cannot wrap.
    const uint64_t count = read32(bytes + 4, swapped);
    const uint64_t tableEnd = kFatHeaderSize + count * kFatArchSize;
    // Zero entries, more than kFatMaximumArchitectures, or a table running past the buffer each
    // refuse the file.
    if (count == 0 || count > kFatMaximumArchitectures || tableEnd > size)
        return false;
    // Every entry is checked before the first is reported, so a malformed
    // file yields no slices rather than some.
    for (uint64_t i = 0; i < count; ++i) {
        const uint8_t* entry = bytes + kFatHeaderSize + i * kFatArchSize;
        const uint64_t offset = read32(entry + 8, swapped);
        const uint64_t length = read32(entry + 12, swapped);
        // Each slice must start after the table, be non-empty and end inside the buffer. The test
        // is written as length > size - offset so that offset + length cannot wrap. With a size of
        // 1000, an entry at offset 600 may be at most 400 bytes long.
        if (offset < tableEnd || length == 0 || offset > size || length > size - offset)
            return false;
    }
    for (uint64_t i = 0; i < count; ++i) {
        const uint8_t* entry = bytes + kFatHeaderSize + i * kFatArchSize;
        // The entry fields are, in order, cputype, cpusubtype, offset and size; the slice starts
        // offset bytes into the buffer.
        block(BBXMachOSliceStruct{bytes + read32(entry + 8, swapped), read32(entry + 12, swapped),
                                  read32(entry, swapped), read32(entry + 4, swapped)});
    }
    return true;
}

// Returns the first slice whose architecture name matches. When name is null, no slice matches or
// enumeration fails, it returns a default struct.
BBXMachOSliceStruct TRSMachOSliceForArchitecture(const BBXMachOFile* file, const char* name) {
    BBXMachOSliceStruct found;
    if (name == nullptr)
        return found;
    bool done = false;
    // Enumeration visits every slice, so done keeps the first match from being overwritten by a
    // later one.
    TRSMachOEnumerateSlices(file, [&](BBXMachOSliceStruct slice) {
        if (!done && std::strcmp(TRSMachOArchitectureName(slice), name) == 0) {
            found = slice;
            done = true;
        }
    });
    return found;
}

// Builds a slice for an image the loader has already mapped, sized as the header plus sizeofcmds.
// Its CPU fields stay 0 until TRSMachOInitSlice fills them.
BBXMachOSliceStruct TRSMachOSliceFromHeader(const void* header) {
    const auto* bytes = static_cast<const uint8_t*>(header);
    // A loaded image's header and commands are mapped whole; the walk reads
    // no further than they reach.
    const HeaderForm form = headerForm(bytes, bytes == nullptr ? 0 : kHeaderSize32);
    if (!form.valid)
        return {};
    // form.size is the 32- or 64-bit header length, so the size covers the header and every load
    // command.
    const uint64_t size = form.size + uint64_t{read32(bytes + kHeaderSizeOfCommands, form.swapped)};
    return {bytes, size, 0, 0};
}

bool TRSMachOSliceIs64Bit(const BBXMachOSliceStruct& slice) {
    // Tests the 64-bit ABI bit, so the result is false for a slice whose cputype is still 0.
    return (slice.cputype & kCPUArchABI64) != 0;
}

bool TRSMachOSliceIsMachO(const BBXMachOSliceStruct& slice) {
    return headerForm(slice.startAddress, slice.size).valid;
}

// Validates every command in a first pass before calling the block on any, so the block sees
// either all commands or none. On success it also fills the slice's CPU type and subtype from the
// header.
bool TRSMachOInitSlice(BBXMachOSliceStruct* slice, TRSBlockRef<void(const TRSMachOLoadCommand&)> block) {
    if (slice == nullptr)
        return false;
    const uint8_t* bytes = slice->startAddress;
    const HeaderForm form = headerForm(bytes, slice->size);
    if (!form.valid || slice->size < form.size)
        return false;
    const uint32_t count = read32(bytes + kHeaderNumberOfCommands, form.swapped);
    const uint64_t commandsSize = read32(bytes + kHeaderSizeOfCommands, form.swapped);
    // sizeofcmds must fit after the header. The subtraction cannot wrap because size >= form.size
    // was checked just above.
    if (commandsSize > slice->size - form.size)
        return false;
    const uint8_t* commands = bytes + form.size;

    // First pass: every command lies wholly inside sizeofcmds and is at least
    // a command header long, so the walk ends (at most sizeofcmds / 8 steps).
    uint64_t offset = 0;
    for (uint32_t i = 0; i < count; ++i) {
        if (commandsSize - offset < kLoadCommandHeaderSize)
            return false;
        const uint32_t cmdsize = read32(commands + offset + 4, form.swapped);
        // A cmdsize shorter than a command header would keep the walk from advancing, and one
        // longer than the remaining bytes would read outside sizeofcmds. Bytes after the last of
        // count commands are ignored.
        if (cmdsize < kLoadCommandHeaderSize || cmdsize > commandsSize - offset)
            return false;
        offset += cmdsize;
    }

    slice->cputype = read32(bytes + kHeaderCPUType, form.swapped);
    slice->cpusubtype = read32(bytes + kHeaderCPUSubtype, form.swapped);
    offset = 0;
    // The second pass reads without checks, because the first pass proved that each command fits.
    for (uint32_t i = 0; i < count; ++i) {
        TRSMachOLoadCommand command;
        command.bytes = commands + offset;
        command.cmd = read32(command.bytes, form.swapped);
        command.cmdsize = read32(command.bytes + 4, form.swapped);
        command.swapped = form.swapped;
        block(command);
        offset += command.cmdsize;
    }
    return true;
}

bool TRSMachOSectionByName(const BBXMachOSliceStruct& slice, const char* segment, const char* section,
                           TRSMachOSection* out) {
    // Copies only the section record; the segment extent found with it is dropped.
    FoundSection found;
    if (!findSection(slice, segment, section, &found))
        return false;
    if (out != nullptr)
        *out = found.section;
    return true;
}

// Returns a pointer into the slice's own bytes at the section's file contents.
bool TRSMachOSectionDataInFile(const BBXMachOSliceStruct& slice, const char* segment, const char* section,
                               const uint8_t** out) {
    FoundSection found;
    if (!findSection(slice, segment, section, &found))
        return false;
    const uint32_t type = found.section.flags & kSectionTypeMask;
    // Zero-fill sections have no bytes in the file, so they yield no data.
    if (type == kSectionZeroFill || type == kSectionGBZeroFill || type == kSectionThreadLocalZeroFill)
        return false;
    // The bytes must lie in what the section's segment holds in the file. A
    // dSYM's DWARF file keeps the records of the code sections with offset 0
    // and a segment without those bytes: the header is no section's data.
    const uint64_t offset = found.section.offset;
    const uint64_t size = found.section.size;
    // For example, with a segment at fileoff 4096 and filesize 8192, a section at offset 5000 lies
    // 904 bytes in. A size of 3000 fits within the 7288 bytes that remain; a size of 7300 does
    // not.
    if (offset < found.segmentFileOffset || offset - found.segmentFileOffset > found.segmentFileSize ||
        size > found.segmentFileSize - (offset - found.segmentFileOffset))
        return false;
    // The bytes must also lie inside this slice's buffer, which the segment's own figures do not
    // ensure.
    if (offset > slice.size || size > slice.size - offset)
        return false;
    if (out != nullptr)
        *out = slice.startAddress + offset;
    return true;
}

// Takes the first __TEXT segment and returns the runtime addresses of __eh_frame and
// __unwind_info, or 0 for each that is missing. It returns false only when no __TEXT segment is
// found.
bool TRSMachOLoadedImageUnwindSections(const BBXMachOSliceStruct& slice, uintptr_t* ehFrame, uintptr_t* unwindInfo) {
    BBXMachOSliceStruct walked = slice;
    bool haveText = false;
    uint64_t textAddress = 0;
    TRSMachOInitSlice(&walked, [&](const TRSMachOLoadCommand& command) {
        const TRSMachOSegment segment = TRSMachOSegmentInfo(command);
        if (!haveText && isSegment(command) && std::strcmp(segment.name, "__TEXT") == 0) {
            haveText = true;
            textAddress = segment.vmaddr;
        }
    });
    if (!haveText)
        return false;
    // The slide: how far the loader moved the image from its linked address.
    const uintptr_t slide = reinterpret_cast<uintptr_t>(slice.startAddress) - static_cast<uintptr_t>(textAddress);
    TRSMachOSection section;
    if (ehFrame != nullptr)
        *ehFrame = TRSMachOSectionByName(slice, "__TEXT", "__eh_frame", &section) ? section.address + slide : 0;
    if (unwindInfo != nullptr)
        *unwindInfo = TRSMachOSectionByName(slice, "__TEXT", "__unwind_info", &section) ? section.address + slide : 0;
    return true;
}

// The last valid version-minimum command takes precedence over LC_BUILD_VERSION, of which only the
// first is kept. The result is false, with outputs untouched, when the commands are malformed or
// neither kind is present.
bool TRSMachOSliceVersions(const BBXMachOSliceStruct& slice, TRSApplicationVersionStruct* minimumOS,
                           TRSApplicationVersionStruct* sdk) {
    BBXMachOSliceStruct walked = slice;
    TRSMachOLoadCommand versionMin, buildVersion;
    bool haveVersionMin = false, haveBuildVersion = false;
    const bool ok = TRSMachOInitSlice(&walked, [&](const TRSMachOLoadCommand& command) {
        if (TRSMachOIsVersionMinCommand(command)) {
            versionMin = command;
            haveVersionMin = true;
        } else if (command.cmd == kLCBuildVersion && !haveBuildVersion) {
            buildVersion = command;
            haveBuildVersion = true;
        }
    });
    if (!ok || (!haveVersionMin && !haveBuildVersion))
        return false;
    const TRSMachOLoadCommand& chosen = haveVersionMin ? versionMin : buildVersion;
    if (minimumOS != nullptr)
        *minimumOS = TRSMachOMinimumOSVersion(chosen);
    if (sdk != nullptr)
        *sdk = TRSMachOBuiltSDKVersion(chosen);
    return true;
}

// Returns a pointer to the 16 raw UUID bytes inside the command, or null for any other command or
// one too short to hold them.
const uint8_t* TRSMachOUUIDFromLoadCommand(const TRSMachOLoadCommand& command) {
    if (command.cmd != kLCUUID || command.bytes == nullptr || command.cmdsize < kUUIDOffset + kUUIDSize)
        return nullptr;
    return command.bytes + kUUIDOffset;
}

// Accepts the six dylib-referencing command kinds. The stored name offset must point past the
// fixed dylib fields and stay inside cmdsize; otherwise the result is empty.
std::string_view TRSMachODylibNameFromLoadCommand(const TRSMachOLoadCommand& command) {
    switch (command.cmd) {
    case kLCLoadDylib:
    case kLCIDDylib:
    case kLCLoadWeakDylib:
    case kLCReexportDylib:
    case kLCLazyLoadDylib:
    case kLCLoadUpwardDylib:
        break;
    default:
        return {};
    }
    if (command.bytes == nullptr || command.cmdsize < kDylibCommandSize)
        return {};
    const uint32_t offset = read32(command.bytes + kDylibNameOffset, command.swapped);
    if (offset < kDylibCommandSize || offset >= command.cmdsize)
        return {};
    const auto* name = reinterpret_cast<const char*>(command.bytes + offset);
    // strnlen is bounded by the end of the command, so a name without a NUL stops at the command's
    // last byte.
    return {name, strnlen(name, command.cmdsize - offset)};
}

// True only for an encryption-info command whose cryptid is nonzero; other commands and truncated
// ones count as not encrypted.
bool TRSMachOIsEncrypted(const TRSMachOLoadCommand& command) {
    if ((command.cmd != kLCEncryptionInfo && command.cmd != kLCEncryptionInfo64) || command.bytes == nullptr ||
        command.cmdsize < kEncryptionCryptID + 4)
        return false;
    return read32(command.bytes + kEncryptionCryptID, command.swapped) != 0;
}

// Counts only the four version-minimum kinds, and only when the command is long enough to hold the
// field at kVersionMinSDK; versionWord reads on the strength of this check.
bool TRSMachOIsVersionMinCommand(const TRSMachOLoadCommand& command) {
    switch (command.cmd) {
    case kLCVersionMinMacOSX:
    case kLCVersionMinIPhoneOS:
    case kLCVersionMinTVOS:
    case kLCVersionMinWatchOS:
        return command.bytes != nullptr && command.cmdsize >= kVersionMinSDK + 4;
    default:
        return false;
    }
}

namespace {

// Both version getters use this; they differ only in which field offset they pass for each command
// kind. Any other command gives a default version.
TRSApplicationVersionStruct versionWord(const TRSMachOLoadCommand& command, uint32_t versionMinOffset,
                                        uint32_t buildVersionOffset) {
    if (TRSMachOIsVersionMinCommand(command))
        return TRSMachOVersionFromPacked(read32(command.bytes + versionMinOffset, command.swapped));
    if (command.cmd == kLCBuildVersion && command.bytes != nullptr && command.cmdsize >= kBuildVersionSDK + 4)
        return TRSMachOVersionFromPacked(read32(command.bytes + buildVersionOffset, command.swapped));
    return {};
}

} // namespace

TRSApplicationVersionStruct TRSMachOMinimumOSVersion(const TRSMachOLoadCommand& command) {
    return versionWord(command, kVersionMinVersion, kBuildVersionMinOS);
}

TRSApplicationVersionStruct TRSMachOBuiltSDKVersion(const TRSMachOLoadCommand& command) {
    return versionWord(command, kVersionMinSDK, kBuildVersionSDK);
}

// A non-segment command, or one shorter than its segment header, returns the struct's default
// values.
TRSMachOSegment TRSMachOSegmentInfo(const TRSMachOLoadCommand& command) {
    TRSMachOSegment segment;
    if (!isSegment(command) || command.bytes == nullptr)
        return segment;
    const SegmentLayout& layout = segmentLayout(command);
    if (command.cmdsize < layout.commandSize)
        return segment;
    // The name is copied as raw field bytes, kNameSize of them.
    std::memcpy(segment.name, command.bytes + kSegmentName, kNameSize);
    segment.vmaddr = readWord(command.bytes + layout.vmaddr, layout.wordSize, command.swapped);
    segment.vmsize = readWord(command.bytes + layout.vmsize, layout.wordSize, command.swapped);
    segment.fileoff = readWord(command.bytes + layout.fileoff, layout.wordSize, command.swapped);
    segment.filesize = readWord(command.bytes + layout.filesize, layout.wordSize, command.swapped);
    return segment;
}

// Writes 32 lower-case hex digits and a NUL, each byte giving two digits, high nibble first: 0x3A
// becomes "3a". A null uuid gives an empty string.
void TRSMachOUUIDString(const uint8_t* uuid, char out[33]) {
    if (out == nullptr)
        return;
    static constexpr char kDigits[] = "0123456789abcdef";
    if (uuid == nullptr) {
        out[0] = 0;
        return;
    }
    for (int i = 0; i < 16; ++i) {
        out[2 * i] = kDigits[uuid[i] >> 4];
        out[2 * i + 1] = kDigits[uuid[i] & 0xf];
    }
    out[32] = 0;
}
