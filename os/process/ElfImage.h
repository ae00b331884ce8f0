#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include <elf.h>

namespace os::process {

// One note of a PT_NOTE segment. The views point into the image.
struct ElfNote {
    std::uint32_t type = 0;
    std::string_view name;             // without its terminating NUL
    std::span<const std::uint8_t> descriptor;
};

// The location of the call-frame information that .eh_frame_hdr describes,
// with its binary-search table of (initial location, FDE address) pairs.
// Addresses are the image's own virtual addresses (add the load bias for a
// loaded image).
struct ElfEhFrameHeader {
    std::uint64_t address = 0;         // of .eh_frame_hdr itself
    std::uint64_t ehFrameAddress = 0;  // of .eh_frame
    std::uint64_t fdeCount = 0;        // entries in the table; 0 when there is no table
    std::uint8_t tableEncoding = 0xff; // DW_EH_PE_* of the table entries
    std::span<const std::uint8_t> table;
};

// A table entry: the FDE that covers code starting at `initialLocation`.
struct ElfFdeEntry {
    std::uint64_t initialLocation = 0;
    std::uint64_t fdeAddress = 0;
};

// A read-only view of a 64-bit little-endian ELF image, over a bounded range of
// memory: either a whole file's bytes (`fromFile`, typically a MappedFile) or
// an image as the loader mapped it into this process (`fromLoaded`,
// `mainExecutable`).
//
// Addresses in and out of this interface are the image's own virtual
// addresses, as the file states them; `loadBias()` turns them into addresses of
// this process for a loaded image (it is 0 for a file). Every read is checked
// against the image's bounds: for a file, the file's bytes; for a loaded image,
// its PT_LOAD segments. A malformed image yields nullopt or empty results,
// never a read outside those bounds.
//
// Crash-safe: every member function here, including `mainExecutable`, and the
// factories. They allocate nothing, take no lock, throw nothing and make no
// system call. A loaded image trusts the loader's program headers and its
// mappings of the PT_LOAD segments; everything found through them is bounded
// by the segments.
class ElfImage {
public:
    // An image given as a file's bytes. Nullopt unless they hold an ELF header
    // of class 64, little-endian, version 1, whose program headers lie within
    // the bytes. The bytes must outlive the image.
    static std::optional<ElfImage> fromFile(std::span<const std::uint8_t> bytes) noexcept;

    // An image loaded in this process, as dl_iterate_phdr or the auxiliary
    // vector describes it: the load bias and the program header table.
    // Nullopt for a null (below 4096) table, an empty one or one larger than
    // 4096 entries.
    static std::optional<ElfImage> fromLoaded(std::uintptr_t loadBias, const Elf64_Phdr* programHeaders,
                                              std::size_t count) noexcept;

    // The main executable of this process, from the auxiliary vector.
    static std::optional<ElfImage> mainExecutable() noexcept;

    bool isLoaded() const noexcept { return loaded_; }
    std::uintptr_t loadBias() const noexcept { return loadBias_; }

    // The ELF header, when the image holds one where its PT_LOAD segments (or
    // the file) put it.
    std::optional<Elf64_Ehdr> header() const noexcept;
    // "x86_64", "arm64", else "unknown" (also without a header).
    const char* architectureName() const noexcept;

    std::size_t programHeaderCount() const noexcept { return programHeaderCount_; }
    std::optional<Elf64_Phdr> programHeader(std::size_t index) const noexcept;
    // The first program header of a type (PT_LOAD, PT_NOTE, PT_GNU_EH_FRAME...).
    std::optional<Elf64_Phdr> firstProgramHeader(std::uint32_t type) const noexcept;

    // The lowest and the highest virtual address, plus one, that the PT_LOAD
    // segments cover; {0, 0} when there are none.
    struct AddressRange {
        std::uint64_t start = 0;
        std::uint64_t end = 0;
    };
    AddressRange loadedRange() const noexcept;

    // `length` bytes at a virtual address, when they lie wholly inside one
    // PT_LOAD segment (for a file, inside the part the file holds); else empty.
    std::span<const std::uint8_t> bytesAt(std::uint64_t address, std::size_t length) const noexcept;
    // A segment's contents: for a file its p_offset/p_filesz bytes, for a
    // loaded image the bytes at its address; empty when out of bounds.
    std::span<const std::uint8_t> segmentBytes(const Elf64_Phdr& segment) const noexcept;

    // Calls `visit(const ElfNote&)` for each well-formed note of every PT_NOTE
    // segment, in order, until it returns false. A note that does not fit its
    // segment ends the walk of that segment. Returns false when stopped early.
    template <class Visitor>
    bool forEachNote(Visitor&& visit) const noexcept
    {
        for (std::size_t i = 0; i < programHeaderCount_; ++i) {
            const std::optional<Elf64_Phdr> segment = programHeader(i);
            if (!segment || segment->p_type != PT_NOTE)
                continue;
            NoteCursor cursor(segmentBytes(*segment), segment->p_align);
            ElfNote note;
            while (cursor.next(note)) {
                if (!visit(static_cast<const ElfNote&>(note)))
                    return false;
            }
        }
        return true;
    }

    // The descriptor of the NT_GNU_BUILD_ID note named "GNU"; empty when the
    // image has none.
    std::span<const std::uint8_t> buildId() const noexcept;

    // The PT_GNU_EH_FRAME segment's .eh_frame_hdr; nullopt when there is none,
    // its version is not 1 or its pointers cannot be decoded. A table that is
    // missing, not sorted-searchable (an encoding other than a fixed-size one,
    // absolute or relative to the header) or does not fit the segment gives
    // fdeCount 0.
    std::optional<ElfEhFrameHeader> ehFrameHeader() const noexcept;
    // The table entry with the greatest initial location at or below `address`
    // (a virtual address of this image); nullopt when the table is empty or
    // every entry starts above it. The caller checks that the FDE's range
    // covers the address.
    static std::optional<ElfFdeEntry> findFde(const ElfEhFrameHeader& header, std::uint64_t address) noexcept;

private:
    // Walks the notes of one segment's bytes.
    class NoteCursor {
    public:
        NoteCursor(std::span<const std::uint8_t> bytes, std::uint64_t alignment) noexcept;
        bool next(ElfNote& note) noexcept;

    private:
        std::span<const std::uint8_t> bytes_;
        std::size_t offset_ = 0;
        std::size_t alignment_ = 4;
    };

    ElfImage() = default;

    std::span<const std::uint8_t> file_;        // a file's bytes; empty for a loaded image
    const std::uint8_t* programHeaders_ = nullptr;
    std::size_t programHeaderCount_ = 0;
    std::size_t programHeaderSize_ = sizeof(Elf64_Phdr);
    std::uintptr_t loadBias_ = 0;
    bool loaded_ = false;
};

} // namespace os::process
