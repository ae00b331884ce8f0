/*
 * Checks ElfImage against three sources: the running executable and the loaded C library, compared
 * with what readelf prints for the same files; a small image built byte by byte in Fixture; and
 * truncated or corrupted copies of that image, which must never be read out of bounds. The readelf
 * helpers run the tool through popen and pick fields out of its text, and hex turns a build id
 * into readelf's spelling so the two can be compared as strings. The malformed-input tests
 * overwrite single fields of a fresh Fixture and check which queries still succeed. MappedFile is
 * tested last, for the paths it refuses and for its move.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "os/process/ElfImage.h"
#include "os/process/LoadedImages.h"
#include "os/process/MappedFile.h"
#include "tests/support/FifoRescue.h"

namespace {

using os::process::ElfImage;

// Two lowercase digits per byte, high nibble first, so {0xa0, 0x0f} becomes "a00f", the form
// readelf prints a build id in.
std::string hex(std::span<const std::uint8_t> bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (std::uint8_t b : bytes) {
        text += digits[b >> 4];
        text += digits[b & 0xf];
    }
    return text;
}

// Gathers the command's whole standard output; a failed popen returns an empty string, which
// callers then see as no build id or as address 0.
std::string run(const std::string& command)
{
    std::string output;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr)
        return output;
    char buffer[4096];
    std::size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
        output.append(buffer, got);
    ::pclose(pipe);
    return output;
}

// What binutils reads from the file: the build id of `readelf -n`, and the
// virtual address of the GNU_EH_FRAME segment of `readelf -lW`.
std::string readelfBuildId(const std::string& path)
{
    // Standard error is discarded, so a missing file or tool yields empty output and so an empty
    // id; the id is the first whitespace-delimited token after the first label.
    const std::string output = run("readelf -n '" + path + "' 2>/dev/null");
    const std::string label = "Build ID: ";
    const auto at = output.find(label);
    if (at == std::string::npos)
        return {};
    std::istringstream rest(output.substr(at + label.size()));
    std::string id;
    rest >> id;
    return id;
}

std::uint64_t readelfEhFrameAddress(const std::string& path)
{
    // In the program header listing each segment line starts with the type, file offset and
    // virtual address columns.
    std::istringstream lines(run("readelf -lW '" + path + "' 2>/dev/null"));
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string type, offset, address;
        fields >> type >> offset >> address;
        // The address is taken from the first GNU_EH_FRAME line; base 16 accepts readelf's 0x
        // prefix.
        if (type == "GNU_EH_FRAME")
            return std::stoull(address, nullptr, 16);
    }
    // Zero when no such segment is listed or readelf produced no output.
    return 0;
}

std::string executablePath()
{
    char path[4096];
    // readlink does not terminate the buffer, so the returned length alone bounds the string; a
    // failure gives an empty path.
    const ssize_t length = ::readlink("/proc/self/exe", path, sizeof path - 1);
    return length > 0 ? std::string(path, static_cast<std::size_t>(length)) : std::string();
}

// The FDE a table entry names must start with its length, a CIE pointer and
// (as GCC writes it on x86-64, pc-relative 32-bit) the same initial location.
void expectFdeMatches(const ElfImage& image, const os::process::ElfFdeEntry& entry)
{
    // Three 32-bit words are read by memcpy, so the FDE need not be aligned in the image.
    const auto fde = image.bytesAt(entry.fdeAddress, 12);
    ASSERT_EQ(fde.size(), 12u);
    std::uint32_t length;
    std::uint32_t ciePointer;
    std::int32_t begin;
    std::memcpy(&length, fde.data(), 4);
    std::memcpy(&ciePointer, fde.data() + 4, 4);
    std::memcpy(&begin, fde.data() + 8, 4);
    EXPECT_GT(length, 0u);
    EXPECT_NE(ciePointer, 0u); // zero would make it a CIE
    // The pc-relative initial location counts from the address of its own field, fdeAddress + 8;
    // for example fdeAddress 0x3000 with begin -0x1000 gives 0x2008.
    EXPECT_EQ(entry.fdeAddress + 8 + static_cast<std::uint64_t>(static_cast<std::int64_t>(begin)), entry.initialLocation);
}

// Gives the test a code address that surely lies in the executable's own text.
int aFunctionOfThisExecutable()
{
    return 42;
}

TEST(ElfImage, ReadsTheRunningExecutableInMemoryAndOnDisk)
{
    const std::string path = executablePath();
    const std::string expected = readelfBuildId(path);
    ASSERT_FALSE(expected.empty()) << "readelf found no build id in " << path;

    const auto loaded = ElfImage::mainExecutable();
    ASSERT_TRUE(loaded);
    EXPECT_TRUE(loaded->isLoaded());
    EXPECT_EQ(hex(loaded->buildId()), expected);
    EXPECT_STREQ(loaded->architectureName(), "x86_64");

    // The bias puts the executable's own code inside its loaded range.
    const auto code = reinterpret_cast<std::uintptr_t>(&aFunctionOfThisExecutable) - loaded->loadBias();
    const auto range = loaded->loadedRange();
    EXPECT_LE(range.start, code);
    EXPECT_LT(code, range.end);

    const auto mapped = os::process::MappedFile::open(path.c_str());
    ASSERT_TRUE(mapped);
    const auto file = ElfImage::fromFile(mapped->bytes());
    ASSERT_TRUE(file);
    EXPECT_FALSE(file->isLoaded());
    // A file image has no bias, so its addresses are the link-time ones that the loaded image
    // yields after its bias is subtracted.
    EXPECT_EQ(file->loadBias(), 0u);
    EXPECT_EQ(hex(file->buildId()), expected);
    EXPECT_EQ(file->programHeaderCount(), loaded->programHeaderCount());

    // .eh_frame_hdr where binutils sees it, with a table whose entry for our
    // function names a real FDE, read alike from memory and from the file.
    const auto memoryHeader = loaded->ehFrameHeader();
    const auto fileHeader = file->ehFrameHeader();
    ASSERT_TRUE(memoryHeader && fileHeader);
    EXPECT_EQ(memoryHeader->address, readelfEhFrameAddress(path));
    EXPECT_GT(memoryHeader->fdeCount, 0u);
    EXPECT_EQ(memoryHeader->fdeCount, fileHeader->fdeCount);
    EXPECT_EQ(memoryHeader->ehFrameAddress, fileHeader->ehFrameAddress);
    // findFde is static and works on the header alone; it takes the unbiased address computed
    // above.
    const auto entry = ElfImage::findFde(*memoryHeader, code);
    ASSERT_TRUE(entry);
    EXPECT_LE(entry->initialLocation, code);
    expectFdeMatches(*loaded, *entry);
    const auto fileEntry = ElfImage::findFde(*fileHeader, code);
    ASSERT_TRUE(fileEntry);
    // Both tables resolve to the same FDE address, so the in-memory table is read in link-time
    // addresses too.
    EXPECT_EQ(fileEntry->fdeAddress, entry->fdeAddress);
}

TEST(ElfImage, ReadsTheLoadedCLibrary)
{
    std::string libcPath;
    std::optional<ElfImage> libc;
    bool sawMainFirst = false;
    int index = 0;
    // Returning false from the callback stops the walk once libc is found; the first image
    // reported has an empty path, which the test takes to be the main executable.
    os::process::forEachLoadedImage([&](const os::process::LoadedImage& image) {
        if (index++ == 0)
            sawMainFirst = image.path[0] == '\0';
        if (std::strstr(image.path, "/libc.so.6") != nullptr) {
            libcPath = image.path;
            libc = image.image;
            return false;
        }
        return true;
    });
    EXPECT_TRUE(sawMainFirst);
    ASSERT_TRUE(libc) << "libc.so.6 is not among the loaded images";

    EXPECT_EQ(hex(libc->buildId()), readelfBuildId(libcPath));
    EXPECT_STREQ(libc->architectureName(), "x86_64");
    // The C library is position independent and is not loaded at its link address, so its bias is
    // expected to be nonzero.
    EXPECT_NE(libc->loadBias(), 0u);

    const auto header = libc->ehFrameHeader();
    ASSERT_TRUE(header);
    EXPECT_EQ(header->address, readelfEhFrameAddress(libcPath));
    // Subtracting the bias turns the run-time address of getpid into the link-time address the
    // table is keyed by.
    const auto getpidAddress = reinterpret_cast<std::uintptr_t>(&::getpid) - libc->loadBias();
    const auto entry = ElfImage::findFde(*header, getpidAddress);
    ASSERT_TRUE(entry);
    EXPECT_LE(entry->initialLocation, getpidAddress);
    expectFdeMatches(*libc, *entry);
}

// A small image: one PT_LOAD over the whole file, a PT_NOTE with a build id
// and a PT_GNU_EH_FRAME whose table has three entries.
struct Fixture {
    // The link address of file offset 0; every segment's virtual address is kBase plus its file
    // offset.
    static constexpr std::uint64_t kBase = 0x1000;
    // The note follows the ELF header and three program headers at once: 64 + 3 * 56 = 232.
    static constexpr std::size_t kNoteOffset = sizeof(Elf64_Ehdr) + 3 * sizeof(Elf64_Phdr);
    // A 12-byte note header, the name "GNU" with its terminating NUL, and a 20-byte id: 36 bytes,
    // ending at offset 268.
    static constexpr std::size_t kNoteSize = sizeof(Elf64_Nhdr) + 4 + 20;
    // The next 8-aligned offset after the note's end at 268.
    static constexpr std::size_t kHeaderOffset = 272;
    // Version and three encoding bytes, eh_frame_ptr, fde_count, then three entries of two 4-byte
    // values each: 36 bytes, making the file 308 bytes (0x134) long.
    static constexpr std::size_t kHeaderSize = 4 + 4 + 4 + 3 * 8;

    // Value-initialized, so every byte not written below is zero.
    std::vector<std::uint8_t> bytes = std::vector<std::uint8_t>(kHeaderOffset + kHeaderSize);

    template <class T>
    void put(std::size_t offset, const T& value)
    {
        // Copies the host representation, which on the little-endian x86-64 these tests expect is
        // the ELFDATA2LSB order the header declares.
        std::memcpy(bytes.data() + offset, &value, sizeof value);
    }

    Fixture()
    {
        Elf64_Ehdr header{};
        std::memcpy(header.e_ident, ELFMAG, SELFMAG);
        header.e_ident[EI_CLASS] = ELFCLASS64;
        header.e_ident[EI_DATA] = ELFDATA2LSB;
        header.e_ident[EI_VERSION] = EV_CURRENT;
        header.e_type = ET_DYN;
        header.e_machine = EM_X86_64;
        header.e_version = EV_CURRENT;
        header.e_phoff = sizeof(Elf64_Ehdr);
        header.e_ehsize = sizeof(Elf64_Ehdr);
        header.e_phentsize = sizeof(Elf64_Phdr);
        header.e_phnum = 3;
        put(0, header);

        const auto segment = [](std::uint32_t type, std::uint64_t offset, std::uint64_t size, std::uint64_t align) {
            Elf64_Phdr phdr{};
            phdr.p_type = type;
            phdr.p_offset = offset;
            phdr.p_vaddr = kBase + offset;
            phdr.p_filesz = size;
            phdr.p_memsz = size;
            phdr.p_align = align;
            return phdr;
        };
        // The single PT_LOAD covers the whole file, so every address from 0x1000 to 0x1134 maps to
        // a file byte.
        put(sizeof(Elf64_Ehdr), segment(PT_LOAD, 0, bytes.size(), 0x1000));
        put(sizeof(Elf64_Ehdr) + sizeof(Elf64_Phdr), segment(PT_NOTE, kNoteOffset, kNoteSize, 4));
        put(sizeof(Elf64_Ehdr) + 2 * sizeof(Elf64_Phdr), segment(PT_GNU_EH_FRAME, kHeaderOffset, kHeaderSize, 4));

        // Name size 4 and descriptor size 20 match the layout counted in kNoteSize.
        put(kNoteOffset, Elf64_Nhdr{4, 20, NT_GNU_BUILD_ID});
        std::memcpy(bytes.data() + kNoteOffset + sizeof(Elf64_Nhdr), "GNU", 4);
        for (std::uint8_t i = 0; i < 20; ++i)
            bytes[kNoteOffset + sizeof(Elf64_Nhdr) + 4 + i] = static_cast<std::uint8_t>(0xa0 + i);

        const std::uint64_t headerAddress = kBase + kHeaderOffset;
        std::size_t at = kHeaderOffset;
        // Version 1, eh_frame_ptr encoded pc-relative signed 4-byte (0x1b), fde_count as unsigned
        // 4-byte (0x03), table entries relative to the header start, signed 4-byte (0x3b).
        for (std::uint8_t b : {std::uint8_t{1}, std::uint8_t{0x1b}, std::uint8_t{0x03}, std::uint8_t{0x3b}})
            bytes[at++] = b;
        // pc-relative to its own field at 0x1114, so the stored 0x1eec decodes to 0x3000.
        put(at, static_cast<std::int32_t>(0x3000 - static_cast<std::int64_t>(headerAddress + 4)));
        put(at + 4, std::uint32_t{3});
        at += 8;
        for (std::int64_t i = 0; i < 3; ++i) {
            // Each entry pairs an initial location 0x2000, 0x2100 or 0x2200 with an FDE at 0x3000,
            // 0x3010 or 0x3020, both stored relative to the header at 0x1110; they are in
            // ascending order for the binary search.
            put(at, static_cast<std::int32_t>(0x2000 + 0x100 * i - static_cast<std::int64_t>(headerAddress)));
            put(at + 4, static_cast<std::int32_t>(0x3000 + 0x10 * i - static_cast<std::int64_t>(headerAddress)));
            at += 8;
        }
    }
};

TEST(ElfImage, ReadsABuiltImage)
{
    Fixture fixture;
    const auto image = ElfImage::fromFile(fixture.bytes);
    ASSERT_TRUE(image);
    EXPECT_EQ(hex(image->buildId()), "a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3");
    EXPECT_STREQ(image->architectureName(), "x86_64");
    EXPECT_EQ(image->loadedRange().start, Fixture::kBase);
    EXPECT_EQ(image->loadedRange().end, Fixture::kBase + fixture.bytes.size());
    // A read ending exactly at the end of the load segment succeeds; one byte further, or one byte
    // before its start, yields nothing.
    EXPECT_TRUE(image->bytesAt(Fixture::kBase + fixture.bytes.size() - 1, 1).size() == 1);
    EXPECT_TRUE(image->bytesAt(Fixture::kBase + fixture.bytes.size() - 1, 2).empty());
    EXPECT_TRUE(image->bytesAt(Fixture::kBase - 1, 1).empty());

    const auto header = image->ehFrameHeader();
    ASSERT_TRUE(header);
    EXPECT_EQ(header->ehFrameAddress, 0x3000u);
    EXPECT_EQ(header->fdeCount, 3u);
    struct Lookup {
        std::uint64_t address;
        std::optional<std::uint64_t> fde;
    };
    // Below the first initial location there is no entry; 0x20ff still falls to the first entry
    // and 0x2150 to the second, and every address from 0x2200 up, even the largest, falls to the
    // last.
    for (const Lookup& lookup : {Lookup{0x1fff, std::nullopt}, Lookup{0x2000, 0x3000}, Lookup{0x20ff, 0x3000},
                                 Lookup{0x2150, 0x3010}, Lookup{0x2200, 0x3020}, Lookup{~0ull, 0x3020}}) {
        const auto entry = ElfImage::findFde(*header, lookup.address);
        ASSERT_EQ(entry.has_value(), lookup.fde.has_value()) << std::hex << lookup.address;
        if (entry) {
            EXPECT_EQ(entry->fdeAddress, *lookup.fde) << std::hex << lookup.address;
        }
    }

    // The same bytes as a loaded image: the bias moves every address.
    const auto& phdr = *reinterpret_cast<const Elf64_Phdr*>(fixture.bytes.data() + sizeof(Elf64_Ehdr));
    // The bias is the buffer's address minus kBase, so kBase plus a file offset plus the bias
    // lands on that offset inside the vector.
    const auto loaded = ElfImage::fromLoaded(reinterpret_cast<std::uintptr_t>(fixture.bytes.data()) - Fixture::kBase,
                                             &phdr, 3);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(hex(loaded->buildId()), hex(image->buildId()));
    EXPECT_STREQ(loaded->architectureName(), "x86_64");
    EXPECT_EQ(loaded->ehFrameHeader()->fdeCount, 3u);
}

// Exercises every query, so that the address sanitizer sees each read.
void readEverything(const ElfImage& image)
{
    (void)image.header();
    (void)image.architectureName();
    (void)image.loadedRange();
    // The loop runs one past the last index, so that out-of-range query is made as well.
    for (std::size_t i = 0; i <= image.programHeaderCount(); ++i)
        (void)image.programHeader(i);
    image.forEachNote([](const os::process::ElfNote& note) {
        volatile std::size_t sum = note.name.size();
        for (std::uint8_t b : note.descriptor)
            sum = sum + b;
        return true;
    });
    (void)image.buildId();
    if (const auto header = image.ehFrameHeader()) {
        for (std::uint64_t address : {0ull, 0x2000ull, 0x2150ull, ~0ull})
            (void)ElfImage::findFde(*header, address);
    }
}

// Each prefix and each corrupted byte in a buffer of exactly its size, so any
// read past the end is an address-sanitizer error.
TEST(ElfImage, TruncatedAndCorruptedImagesStayInBounds)
{
    const Fixture fixture;
    // Every strict prefix, from empty to one byte short of the whole image.
    for (std::size_t length = 0; length < fixture.bytes.size(); ++length) {
        auto copy = std::make_unique<std::uint8_t[]>(length);
        std::memcpy(copy.get(), fixture.bytes.data(), length);
        const auto image = ElfImage::fromFile({copy.get(), length});
        // Prefixes shorter than the ELF header and its three program headers (232 bytes) are
        // refused.
        if (length < sizeof(Elf64_Ehdr) + 3 * sizeof(Elf64_Phdr)) {
            EXPECT_FALSE(image) << length;
            continue;
        }
        ASSERT_TRUE(image);
        readEverything(*image);
        // The one PT_LOAD claims the whole file, so a shortened file holds no
        // table (its bytes lie beyond the end) and, once the note is cut, no id.
        if (length < Fixture::kNoteOffset + Fixture::kNoteSize) {
            EXPECT_TRUE(image->buildId().empty()) << length;
        }
        EXPECT_FALSE(image->ehFrameHeader()) << length;
    }
    for (std::size_t offset = 0; offset < fixture.bytes.size(); ++offset) {
        // Zero, the largest positive signed byte, the smallest negative one and all bits set, at
        // every offset.
        for (std::uint8_t value : {std::uint8_t{0x00}, std::uint8_t{0x7f}, std::uint8_t{0x80}, std::uint8_t{0xff}}) {
            std::vector<std::uint8_t> bytes = fixture.bytes;
            bytes[offset] = value;
            if (const auto image = ElfImage::fromFile(bytes))
                readEverything(*image);
        }
    }
}

TEST(ElfImage, RefusesWhatIsNoUsableImage)
{
    struct Case {
        const char* name;
        std::size_t offset;
        std::vector<std::uint8_t> bytes;
    };
    // Offset 1 overwrites the 'E' of the magic; 0xffff as e_phoff lies past the 308-byte file; 40
    // is less than the 56 bytes of an Elf64_Phdr; 0xffff is PN_XNUM, which defers the real count
    // elsewhere.
    const std::vector<Case> cases = {
        {"bad magic", 1, {'X'}},
        {"32-bit class", EI_CLASS, {ELFCLASS32}},
        {"big-endian", EI_DATA, {ELFDATA2MSB}},
        {"old version", EI_VERSION, {0}},
        {"program headers past the end", offsetof(Elf64_Ehdr, e_phoff), {0xff, 0xff, 0, 0, 0, 0, 0, 0}},
        {"short program header entries", offsetof(Elf64_Ehdr, e_phentsize), {40, 0}},
        {"extended program header count", offsetof(Elf64_Ehdr, e_phnum), {0xff, 0xff}},
    };
    for (const Case& c : cases) {
        Fixture fixture;
        std::memcpy(fixture.bytes.data() + c.offset, c.bytes.data(), c.bytes.size());
        EXPECT_FALSE(ElfImage::fromFile(fixture.bytes)) << c.name;
    }
    // An empty file, a null program header table and a table with zero entries are refused as
    // well.
    EXPECT_FALSE(ElfImage::fromFile({}));
    EXPECT_FALSE(ElfImage::fromLoaded(0, nullptr, 3));
    EXPECT_FALSE(ElfImage::fromLoaded(0, reinterpret_cast<const Elf64_Phdr*>(0x800), 3));
    Fixture fixture;
    EXPECT_FALSE(ElfImage::fromLoaded(0, reinterpret_cast<const Elf64_Phdr*>(fixture.bytes.data()), 0));
}

TEST(ElfImage, MalformedNotesAndTablesAreSkipped)
{
    constexpr std::size_t note = Fixture::kNoteOffset;
    constexpr std::size_t table = Fixture::kHeaderOffset;
    struct Case {
        const char* name;
        std::size_t offset;
        std::uint32_t value;
        bool hasBuildId;
        bool hasHeader;
        std::uint64_t fdeCount;
    };
    // put writes the value little-endian, so 0x3b031b02 at the table puts version 2 first; 0x9b
    // sets the indirect bit of eh_frame_ptr, 0xff omits the table, 0x31 and 0x1b pick encodings
    // other than 0x3b; at table + 8 the count, where 4 entries need 32 bytes but only 24 remain.
    const Case cases[] = {
        {"name longer than the segment", note, 0xffffffff, false, true, 3},
        {"descriptor longer than the segment", note + 4, 0xfffffff0, false, true, 3},
        {"another note type", note + 8, 1, false, true, 3},
        {"header version 2", table, 0x3b03'1b02, true, false, 0},
        {"indirect frame pointer", table, 0x3b03'9b01, true, false, 0},
        {"table omitted", table, 0xff03'1b01, true, true, 0},
        {"uleb128 table is not searchable", table, 0x3103'1b01, true, true, 0},
        {"pc-relative table is not searchable", table, 0x1b03'1b01, true, true, 0},
        {"more entries than fit", table + 8, 4, true, true, 0},
        {"a huge count", table + 8, 0xffffffff, true, true, 0},
    };
    for (const Case& c : cases) {
        Fixture fixture;
        fixture.put(c.offset, c.value);
        const auto image = ElfImage::fromFile(fixture.bytes);
        ASSERT_TRUE(image) << c.name;
        EXPECT_EQ(!image->buildId().empty(), c.hasBuildId) << c.name;
        const auto header = image->ehFrameHeader();
        ASSERT_EQ(header.has_value(), c.hasHeader) << c.name;
        if (header) {
            EXPECT_EQ(header->fdeCount, c.fdeCount) << c.name;
            if (c.fdeCount == 0) {
                // 0x2100 would match the second entry of the intact table, so an empty result
                // shows the table was not searched.
                EXPECT_FALSE(ElfImage::findFde(*header, 0x2100)) << c.name;
            }
        }
    }
}

TEST(MappedFile, MapsOnlyRegularFilesWithContents)
{
    // A missing path, a directory, a null path and an empty file are all refused.
    EXPECT_FALSE(os::process::MappedFile::open("/nonexistent/file"));
    EXPECT_FALSE(os::process::MappedFile::open("/proc/self"));
    EXPECT_FALSE(os::process::MappedFile::open(nullptr));
    const std::string empty = std::string(::testing::TempDir()) + "/empty";
    std::fclose(std::fopen(empty.c_str(), "w"));
    EXPECT_FALSE(os::process::MappedFile::open(empty.c_str()));

    // A FIFO without a writer is refused, not waited on.
    const std::string fifo = std::string(::testing::TempDir()) + "/mapped-fifo";
    ::unlink(fifo.c_str());
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_FALSE(kestrin::testing::openWaitedForAWriter(fifo, [&] {
        EXPECT_FALSE(os::process::MappedFile::open(fifo.c_str()));
    })) << "opening the FIFO waited for a writer";
    ::unlink(fifo.c_str());

    auto mapped = os::process::MappedFile::open(executablePath().c_str());
    ASSERT_TRUE(mapped);
    const auto bytes = mapped->bytes();
    // The moved-from object reports no bytes, and the new one keeps the same mapping, found at the
    // same address.
    os::process::MappedFile moved = std::move(*mapped);
    EXPECT_TRUE(mapped->bytes().empty());
    EXPECT_EQ(moved.bytes().data(), bytes.data());
    EXPECT_EQ(std::memcmp(bytes.data(), ELFMAG, SELFMAG), 0);
}

} // namespace
