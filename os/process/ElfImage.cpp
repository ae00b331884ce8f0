/*
 * Reads 64-bit little-endian ELF images without allocating, either from a file's bytes or as
 * mapped in this process. The factories record where the program header table lies, and the
 * lookups walk it through programHeader(). bytesAt() and segmentBytes() turn an address or segment
 * into a bounded span: by file offset for a file, by load bias plus address for a loaded image.
 * NoteCursor walks notes for buildId(), and EncodedReader decodes the .eh_frame_hdr for
 * ehFrameHeader(), whose result findFde() binary-searches. Bounds checks compare a length with the
 * bytes remaining, rather than adding, so large header values cannot wrap.
 */
#include "os/process/ElfImage.h"

#include <cstring>
#include <type_traits>

#include <sys/auxv.h>

namespace os::process {
namespace {

// Pointers below this are never valid, here as in the rest of the crash core.
constexpr std::uintptr_t kLowestValidAddress = 4096;
// Cap on a loaded table's entry count, which fromLoaded() has no byte range to check against.
constexpr std::size_t kMaximumProgramHeaders = 4096;

// A build ID is the NT_GNU_BUILD_ID note whose name, after NoteCursor drops its trailing NUL, is
// exactly "GNU".
constexpr std::uint32_t kBuildIdNoteType = NT_GNU_BUILD_ID;
constexpr std::string_view kGnuNoteName = "GNU";

// DW_EH_PE_* pointer encodings, as .eh_frame_hdr uses them.
constexpr std::uint8_t kEncodingOmit = 0xff;
// The low nibble of an encoding byte picks the value's format, bits 4-6 what it is relative to,
// and the top bit marks an indirect value, which the reader refuses.
constexpr std::uint8_t kEncodingFormatMask = 0x0f;
constexpr std::uint8_t kEncodingApplicationMask = 0x70;
constexpr std::uint8_t kEncodingIndirect = 0x80;
enum : std::uint8_t {
    kAbsolutePointer = 0x00,
    kUleb128 = 0x01,
    kUdata2 = 0x02,
    kUdata4 = 0x03,
    kUdata8 = 0x04,
    kSleb128 = 0x09,
    kSdata2 = 0x0a,
    kSdata4 = 0x0b,
    kSdata8 = 0x0c,
};
// Only these three application codes are accepted; any other makes read() fail.
enum : std::uint8_t {
    kApplicationAbsolute = 0x00,
    kApplicationPcRelative = 0x10,
    kApplicationDataRelative = 0x30,
};
constexpr std::uint8_t kEhFrameHeaderVersion = 1;

// Copies instead of dereferencing, so unaligned bytes are fine; the caller must already have
// checked that sizeof(T) bytes are there.
template <class T>
T load(const std::uint8_t* bytes) noexcept
{
    T value;
    std::memcpy(&value, bytes, sizeof value);
    return value;
}

// Rounds up to a multiple of a power-of-two alignment, e.g. alignUp(13, 4) = (13 + 3) & ~3 = 16;
// NoteCursor only passes 4 or 8.
std::uint64_t alignUp(std::uint64_t value, std::uint64_t alignment) noexcept
{
    return (value + alignment - 1) & ~(alignment - 1);
}

// The size of a fixed-size encoded value; 0 for the variable-length ones and
// for formats that do not exist.
std::size_t encodedSize(std::uint8_t encoding) noexcept
{
    switch (encoding & kEncodingFormatMask) {
    case kAbsolutePointer:
    case kUdata8:
    case kSdata8:
        return 8;
    case kUdata4:
    case kSdata4:
        return 4;
    case kUdata2:
    case kSdata2:
        return 2;
    // LEB128 and undefined formats land here, and a 0 makes ehFrameHeader() and findFde() treat
    // the table as unsearchable.
    default:
        return 0;
    }
}

// Reads encoded pointers from bytes whose first byte lies at virtual address
// `address`; data-relative values are relative to `dataBase` (for
// .eh_frame_hdr and its table: the header's first byte).
class EncodedReader {
public:
    EncodedReader(std::span<const std::uint8_t> bytes, std::uint64_t address, std::uint64_t dataBase) noexcept
        : bytes_(bytes), address_(address), dataBase_(dataBase)
    {
    }

    std::size_t offset() const noexcept { return offset_; }
    // seek() does not check bounds; each read compares the offset with the size instead.
    void seek(std::size_t offset) noexcept { offset_ = offset; }

    bool readByte(std::uint8_t& value) noexcept
    {
        if (offset_ >= bytes_.size())
            return false;
        value = bytes_[offset_++];
        return true;
    }

    // Decodes one value at the current offset and advances past it; on failure the offset may have
    // moved partway.
    bool read(std::uint8_t encoding, std::uint64_t& value) noexcept
    {
        // Omitted values and indirect ones, which would need a further memory read, fail.
        if (encoding == kEncodingOmit || (encoding & kEncodingIndirect) != 0)
            return false;
        // The address of the value's own first byte, taken before reading advances offset_, is the
        // base for pc-relative values.
        const std::uint64_t position = address_ + offset_;
        std::uint64_t raw = 0;
        switch (encoding & kEncodingFormatMask) {
        case kUleb128:
            if (!readLeb128(raw, false))
                return false;
            break;
        case kSleb128:
            if (!readLeb128(raw, true))
                return false;
            break;
        case kAbsolutePointer:
        case kUdata8:
        case kSdata8:
            // An absolute pointer is read as 8 bytes, matching the 64-bit images this class
            // accepts.
            if (!readFixed<std::uint64_t>(raw))
                return false;
            break;
        case kUdata4:
            if (!readFixed<std::uint32_t>(raw))
                return false;
            break;
        case kSdata4:
            if (!readFixed<std::int32_t>(raw))
                return false;
            break;
        case kUdata2:
            if (!readFixed<std::uint16_t>(raw))
                return false;
            break;
        case kSdata2:
            if (!readFixed<std::int16_t>(raw))
                return false;
            break;
        default:
            return false;
        }
        // Bases are added with unsigned wraparound: e.g. an sdata4 of -16 at address 0x2000
        // becomes 0xFFFFFFFFFFFFFFF0 + 0x2000 = 0x1FF0.
        switch (encoding & kEncodingApplicationMask) {
        case kApplicationAbsolute:
            break;
        case kApplicationPcRelative:
            raw += position;
            break;
        case kApplicationDataRelative:
            raw += dataBase_;
            break;
        default:
            return false;
        }
        value = raw;
        return true;
    }

private:
    template <class T>
    bool readFixed(std::uint64_t& value) noexcept
    {
        // Written as size minus offset so that offset_ + sizeof(T) is never computed; the first
        // test keeps the subtraction from wrapping after an unchecked seek().
        if (offset_ > bytes_.size() || bytes_.size() - offset_ < sizeof(T))
            return false;
        // Signed formats sign-extend into 64 bits, so that adding the base wraps
        // to the right address.
        value = static_cast<std::uint64_t>(static_cast<std::conditional_t<std::is_signed_v<T>, std::int64_t, std::uint64_t>>(
            load<T>(bytes_.data() + offset_)));
        offset_ += sizeof(T);
        return true;
    }

    // Seven bits per byte, low group first, until a byte with the top bit clear; e.g. 0xE5 0x8E
    // 0x26 gives 0x65 | 0x0E<<7 | 0x26<<14 = 624485.
    bool readLeb128(std::uint64_t& value, bool isSigned) noexcept
    {
        std::uint64_t result = 0;
        unsigned shift = 0;
        std::uint8_t byte = 0;
        do {
            // Stops at ten bytes (shift reaching 64) or at the end of the buffer, so a run of
            // continuation bytes can neither overread nor shift out of range.
            if (shift >= 64 || !readByte(byte))
                return false;
            result |= static_cast<std::uint64_t>(byte & 0x7f) << shift;
            shift += 7;
        } while ((byte & 0x80) != 0);
        // Bit 6 of the last byte is the sign of a signed value; the bits above the last group are
        // then filled with ones, e.g. the single byte 0x7F gives -1.
        if (isSigned && shift < 64 && (byte & 0x40) != 0)
            result |= ~std::uint64_t{0} << shift;
        value = result;
        return true;
    }

    std::span<const std::uint8_t> bytes_;
    // Virtual address of bytes_[0].
    std::uint64_t address_;
    std::uint64_t dataBase_;
    std::size_t offset_ = 0;
};

// Checks only magic, class, byte order and version; the callers check the fields they use.
bool hasElfIdentity(const Elf64_Ehdr& header) noexcept
{
    return std::memcmp(header.e_ident, ELFMAG, SELFMAG) == 0 && header.e_ident[EI_CLASS] == ELFCLASS64
        && header.e_ident[EI_DATA] == ELFDATA2LSB && header.e_ident[EI_VERSION] == EV_CURRENT;
}

} // namespace

std::optional<ElfImage> ElfImage::fromFile(std::span<const std::uint8_t> bytes) noexcept
{
    if (bytes.data() == nullptr || bytes.size() < sizeof(Elf64_Ehdr))
        return std::nullopt;
    const auto header = load<Elf64_Ehdr>(bytes.data());
    // PN_XNUM means the real count lives in section header 0, which this class does not read, so
    // such files are rejected.
    if (!hasElfIdentity(header) || header.e_phnum == PN_XNUM)
        return std::nullopt;
    ElfImage image;
    image.file_ = bytes;
    // A file with no program headers is still accepted, with an empty table.
    if (header.e_phnum > 0) {
        // A smaller entry size would make programHeader() copy past each entry; a larger one is
        // allowed and stepped over.
        if (header.e_phentsize < sizeof(Elf64_Phdr) || header.e_phoff > bytes.size())
            return std::nullopt;
        // Both factors are 16-bit, so the 64-bit product cannot overflow before it is compared
        // with the bytes after e_phoff.
        const std::uint64_t tableSize = std::uint64_t{header.e_phnum} * header.e_phentsize;
        if (tableSize > bytes.size() - header.e_phoff)
            return std::nullopt;
        image.programHeaders_ = bytes.data() + header.e_phoff;
        image.programHeaderCount_ = header.e_phnum;
        image.programHeaderSize_ = header.e_phentsize;
    }
    return image;
}

std::optional<ElfImage> ElfImage::fromLoaded(std::uintptr_t loadBias, const Elf64_Phdr* programHeaders,
                                             std::size_t count) noexcept
{
    if (reinterpret_cast<std::uintptr_t>(programHeaders) < kLowestValidAddress || count == 0
        || count > kMaximumProgramHeaders)
        return std::nullopt;
    ElfImage image;
    // programHeaderSize_ keeps its default, so entries are taken as packed Elf64_Phdr structures.
    image.programHeaders_ = reinterpret_cast<const std::uint8_t*>(programHeaders);
    image.programHeaderCount_ = count;
    image.loadBias_ = loadBias;
    image.loaded_ = true;
    return image;
}

std::optional<ElfImage> ElfImage::mainExecutable() noexcept
{
    const auto* programHeaders = reinterpret_cast<const Elf64_Phdr*>(getauxval(AT_PHDR));
    // getauxval() gives 0 for a missing entry, which fromLoaded() rejects.
    const std::size_t count = getauxval(AT_PHNUM);
    auto image = fromLoaded(0, programHeaders, count);
    if (!image)
        return std::nullopt;
    // The table describes itself in PT_PHDR, whose address tells the bias of a
    // position-independent executable; without one the executable is at the
    // addresses it was linked for.
    if (const auto self = image->firstProgramHeader(PT_PHDR))
        image->loadBias_ = reinterpret_cast<std::uintptr_t>(programHeaders) - self->p_vaddr;
    // For a position-independent executable, e.g. a table mapped at 0x555555554040 with PT_PHDR
    // p_vaddr 0x40, the bias becomes 0x555555554000; without PT_PHDR it stays the 0 passed to
    // fromLoaded().
    return image;
}

std::optional<Elf64_Ehdr> ElfImage::header() const noexcept
{
    std::span<const std::uint8_t> bytes;
    // A file's header is its first bytes; fromFile() already checked they exist.
    if (!loaded_) {
        bytes = file_.first(sizeof(Elf64_Ehdr));
    } else {
        // A loaded image has no file, so the header is sought at the start of the PT_LOAD segment
        // that maps file offset 0; the loop stops at the first one yielding bytes.
        for (std::size_t i = 0; i < programHeaderCount_ && bytes.empty(); ++i) {
            const auto segment = programHeader(i);
            if (segment && segment->p_type == PT_LOAD && segment->p_offset == 0)
                bytes = bytesAt(segment->p_vaddr, sizeof(Elf64_Ehdr));
        }
    }
    if (bytes.size() < sizeof(Elf64_Ehdr))
        return std::nullopt;
    const auto header = load<Elf64_Ehdr>(bytes.data());
    // Identity is checked here because fromLoaded() never saw a header.
    if (!hasElfIdentity(header))
        return std::nullopt;
    return header;
}

const char* ElfImage::architectureName() const noexcept
{
    const auto elfHeader = header();
    if (!elfHeader)
        return "unknown";
    switch (elfHeader->e_machine) {
    case EM_X86_64:
        return "x86_64";
    case EM_AARCH64:
        return "arm64";
    default:
        return "unknown";
    }
}

std::optional<Elf64_Phdr> ElfImage::programHeader(std::size_t index) const noexcept
{
    if (index >= programHeaderCount_)
        return std::nullopt;
    // Entries are spaced by programHeaderSize_; the copy takes only the leading Elf64_Phdr of
    // each.
    return load<Elf64_Phdr>(programHeaders_ + index * programHeaderSize_);
}

std::optional<Elf64_Phdr> ElfImage::firstProgramHeader(std::uint32_t type) const noexcept
{
    for (std::size_t i = 0; i < programHeaderCount_; ++i) {
        const auto segment = programHeader(i);
        if (segment && segment->p_type == type)
            return segment;
    }
    return std::nullopt;
}

ElfImage::AddressRange ElfImage::loadedRange() const noexcept
{
    AddressRange range;
    bool any = false;
    for (std::size_t i = 0; i < programHeaderCount_; ++i) {
        const auto segment = programHeader(i);
        // Segments with no memory size occupy no addresses and are skipped.
        if (!segment || segment->p_type != PT_LOAD || segment->p_memsz == 0)
            continue;
        const std::uint64_t end = segment->p_vaddr + segment->p_memsz;
        if (end < segment->p_vaddr)
            continue; // wraps: not a range at all
        // The first accepted segment seeds both ends; e.g. segments [0x0, 0x1200) and [0x3000,
        // 0x3400) give {0x0, 0x3400}, gap included.
        if (!any || segment->p_vaddr < range.start)
            range.start = segment->p_vaddr;
        if (!any || end > range.end)
            range.end = end;
        any = true;
    }
    return range;
}

std::span<const std::uint8_t> ElfImage::bytesAt(std::uint64_t address, std::size_t length) const noexcept
{
    // A zero length gives empty even at a valid address.
    if (length == 0)
        return {};
    for (std::size_t i = 0; i < programHeaderCount_; ++i) {
        const auto segment = programHeader(i);
        // Segments are tried in table order and the first that wholly contains the range wins; a
        // range straddling two segments is not served.
        if (!segment || segment->p_type != PT_LOAD || address < segment->p_vaddr)
            continue;
        const std::uint64_t delta = address - segment->p_vaddr;
        if (loaded_) {
            // A loaded image may read up to p_memsz, including the part past p_filesz that exists
            // only in memory.
            if (delta >= segment->p_memsz || length > segment->p_memsz - delta)
                continue;
            const std::uintptr_t start = loadBias_ + static_cast<std::uintptr_t>(address);
            // A near-null or wrapping result gives empty at once instead of trying other segments.
            if (start < kLowestValidAddress || start + length < start)
                return {};
            return {reinterpret_cast<const std::uint8_t*>(start), length};
        }
        // A file holds only p_filesz bytes of the segment, so that bound applies here.
        if (delta >= segment->p_filesz || length > segment->p_filesz - delta)
            continue;
        // Each step compares with the remaining file size, so p_offset + delta + length is never
        // added unchecked.
        if (segment->p_offset > file_.size() || delta > file_.size() - segment->p_offset)
            continue;
        const std::uint64_t offset = segment->p_offset + delta;
        if (length > file_.size() - offset)
            continue;
        return file_.subspan(static_cast<std::size_t>(offset), length);
    }
    return {};
}

std::span<const std::uint8_t> ElfImage::segmentBytes(const Elf64_Phdr& segment) const noexcept
{
    // A segment with no file bytes gives empty.
    if (segment.p_filesz == 0)
        return {};
    // A loaded segment is found by address and must lie inside one PT_LOAD segment, so a PT_NOTE
    // or PT_GNU_EH_FRAME resolves through the segment that maps it.
    if (loaded_)
        return bytesAt(segment.p_vaddr, static_cast<std::size_t>(segment.p_filesz));
    if (segment.p_offset > file_.size() || segment.p_filesz > file_.size() - segment.p_offset)
        return {};
    return file_.subspan(static_cast<std::size_t>(segment.p_offset), static_cast<std::size_t>(segment.p_filesz));
}

// Alignment 8 is kept; every other p_align, including 0 and 1, walks notes on 4-byte boundaries.
ElfImage::NoteCursor::NoteCursor(std::span<const std::uint8_t> bytes, std::uint64_t alignment) noexcept
    : bytes_(bytes), alignment_(alignment == 8 ? 8 : 4)
{
}

bool ElfImage::NoteCursor::next(ElfNote& note) noexcept
{
    const std::size_t size = bytes_.size();
    // Needs a whole 12-byte note header after the offset.
    if (offset_ > size || size - offset_ < sizeof(Elf64_Nhdr))
        return false;
    const auto noteHeader = load<Elf64_Nhdr>(bytes_.data() + offset_);
    const std::uint64_t nameOffset = offset_ + sizeof(Elf64_Nhdr);
    // nameOffset is at most size here, so size - nameOffset cannot wrap.
    if (noteHeader.n_namesz > size - nameOffset)
        return false;
    // The descriptor follows the name padded to the alignment; e.g. with alignment 4, a note at
    // offset 0 with namesz 4 has its descriptor at 12 + 4 = 16.
    const std::uint64_t descriptorOffset = alignUp(nameOffset + noteHeader.n_namesz, alignment_);
    if (descriptorOffset > size || noteHeader.n_descsz > size - descriptorOffset)
        return false;
    std::size_t nameLength = noteHeader.n_namesz;
    const char* name = reinterpret_cast<const char*>(bytes_.data() + nameOffset);
    // Only one trailing NUL is dropped, and a name without one is taken whole.
    if (nameLength > 0 && name[nameLength - 1] == '\0')
        --nameLength;
    note.type = noteHeader.n_type;
    note.name = std::string_view(name, nameLength);
    note.descriptor = bytes_.subspan(static_cast<std::size_t>(descriptorOffset), noteHeader.n_descsz);
    // The last note may end without its padding.
    const std::uint64_t end = alignUp(descriptorOffset + noteHeader.n_descsz, alignment_);
    // Clamped to the size; the next call then finds no room for a header and returns false.
    offset_ = static_cast<std::size_t>(end < size ? end : size);
    return true;
}

std::span<const std::uint8_t> ElfImage::buildId() const noexcept
{
    std::span<const std::uint8_t> found;
    forEachNote([&found](const ElfNote& note) {
        // The first matching note with a non-empty descriptor wins, and returning false stops
        // forEachNote() there.
        if (note.type == kBuildIdNoteType && note.name == kGnuNoteName && !note.descriptor.empty()) {
            found = note.descriptor;
            return false;
        }
        return true;
    });
    return found;
}

std::optional<ElfEhFrameHeader> ElfImage::ehFrameHeader() const noexcept
{
    const auto segment = firstProgramHeader(PT_GNU_EH_FRAME);
    if (!segment)
        return std::nullopt;
    const std::span<const std::uint8_t> bytes = segmentBytes(*segment);
    // Both bases are the header's first byte, so pc-relative and data-relative pointers in it
    // resolve to virtual addresses of the image.
    EncodedReader reader(bytes, segment->p_vaddr, segment->p_vaddr);
    std::uint8_t version = 0, frameEncoding = 0, countEncoding = 0, tableEncoding = 0;
    // The leading bytes are the version, then the encodings of the .eh_frame pointer, the count
    // and the table.
    if (!reader.readByte(version) || version != kEhFrameHeaderVersion || !reader.readByte(frameEncoding)
        || !reader.readByte(countEncoding) || !reader.readByte(tableEncoding))
        return std::nullopt;
    ElfEhFrameHeader result;
    result.address = segment->p_vaddr;
    // Without a decodable .eh_frame pointer the whole call fails; a missing table below only
    // leaves fdeCount 0.
    if (!reader.read(frameEncoding, result.ehFrameAddress))
        return std::nullopt;
    std::uint64_t count = 0;
    // An omitted count or table, or an undecodable count, still returns the header with fdeCount 0
    // and no table.
    if (countEncoding == kEncodingOmit || tableEncoding == kEncodingOmit || !reader.read(countEncoding, count))
        return result;
    const std::size_t entrySize = encodedSize(tableEncoding);
    const std::uint8_t application = tableEncoding & kEncodingApplicationMask;
    // Binary search needs fixed-size, direct entries whose values do not depend on where each
    // entry sits, so pc-relative tables are not searchable.
    const bool searchable = entrySize != 0 && (tableEncoding & kEncodingIndirect) == 0
        && (application == kApplicationAbsolute || application == kApplicationDataRelative);
    const std::size_t remaining = bytes.size() - reader.offset();
    // Dividing keeps count * 2 * entrySize from overflowing; e.g. 100 bytes left with 4-byte
    // entries admit at most 12 pairs.
    if (!searchable || count > remaining / (2 * entrySize))
        return result;
    result.tableEncoding = tableEncoding;
    result.fdeCount = count;
    result.table = bytes.subspan(reader.offset(), static_cast<std::size_t>(count) * 2 * entrySize);
    return result;
}

std::optional<ElfFdeEntry> ElfImage::findFde(const ElfEhFrameHeader& header, std::uint64_t address) noexcept
{
    const std::size_t entrySize = encodedSize(header.tableEncoding);
    // The table size is checked again against fdeCount, since the caller supplies the header.
    if (header.fdeCount == 0 || entrySize == 0 || header.table.size() / (2 * entrySize) < header.fdeCount)
        return std::nullopt;
    // Searchable tables hold absolute or data-relative values, never
    // pc-relative ones, so the table's own address is not needed.
    EncodedReader reader(header.table, 0, header.address);
    const auto readEntry = [&](std::uint64_t index, ElfFdeEntry& entry) {
        // Each pair is two values of entrySize bytes, so entry i starts at i * 2 * entrySize.
        reader.seek(static_cast<std::size_t>(index) * 2 * entrySize);
        return reader.read(header.tableEncoding, entry.initialLocation)
            && reader.read(header.tableEncoding, entry.fdeAddress);
    };
    // Upper-bound search relying on the table being sorted by initial location; e.g. starts 0x100,
    // 0x200, 0x300 with address 0x250 keep 0x200 as best.
    std::uint64_t low = 0, high = header.fdeCount;
    std::optional<ElfFdeEntry> best;
    while (low < high) {
        const std::uint64_t middle = low + (high - low) / 2;
        ElfFdeEntry entry;
        // A failed decode abandons the search instead of returning a partial best.
        if (!readEntry(middle, entry))
            return std::nullopt;
        if (entry.initialLocation <= address) {
            best = entry;
            low = middle + 1;
        } else {
            high = middle;
        }
    }
    return best;
}

} // namespace os::process
