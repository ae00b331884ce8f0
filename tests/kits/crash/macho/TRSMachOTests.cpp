/*
 * Tests the C-level Mach-O reader in the order a caller uses it: map a file (TRSMachOOpenFile),
 * split it into slices, walk a slice's load commands with TRSMachOInitSlice, then query commands,
 * sections and versions, and finally TRSMachOCloseFile. The committed fixtures are compared field
 * by field with the facts the LLVM tools printed. Edge cases no linker writes are built in memory:
 * ImageBuilder assembles a thin little-endian 64-bit image, and a local lambda wraps one in fat
 * headers of either byte order. Malformed input is expected to fail at a stated stage, with
 * outputs left empty. Slices made from an in-memory header get their CPU type only once the walk
 * has run.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "kits/crash/macho/TRSMachO.h"
#include "kits/crash/macho/TRSMachOFormat.h"
#include "tests/kits/crash/macho/MachOFixtures.h"
#include "tests/support/FifoRescue.h"

using namespace kestrin::testing::macho;

namespace {

// Owns one mapping for a test. The destructor calls TRSMachOCloseFile whether or not the open
// succeeded, so a failed open must still leave the file in a closable state.
struct OpenFile {
    BBXMachOFile file;
    bool opened = false;
    explicit OpenFile(const std::filesystem::path& path) : opened(TRSMachOOpenFile(&file, path.c_str())) {}
    ~OpenFile() { TRSMachOCloseFile(&file); }
};

// Collects slices in callback order. Slices reported before a failed enumeration are still
// returned, and *ok carries the enumerator's result only when the caller asks for it.
std::vector<BBXMachOSliceStruct> slicesOf(const BBXMachOFile& file, bool* ok = nullptr) {
    std::vector<BBXMachOSliceStruct> slices;
    const bool enumerated = TRSMachOEnumerateSlices(&file, [&](BBXMachOSliceStruct slice) { slices.push_back(slice); });
    if (ok != nullptr)
        *ok = enumerated;
    return slices;
}

// Takes the slice by non-const reference because TRSMachOInitSlice fills in slice fields during
// the walk, such as cputype for header-derived slices.
std::vector<TRSMachOLoadCommand> commandsOf(BBXMachOSliceStruct& slice, bool* ok = nullptr) {
    std::vector<TRSMachOLoadCommand> commands;
    const bool walked = TRSMachOInitSlice(&slice, [&](const TRSMachOLoadCommand& command) { commands.push_back(command); });
    if (ok != nullptr)
        *ok = walked;
    return commands;
}

std::string versionString(TRSApplicationVersionStruct version) {
    return TRSMachOSliceVersionString(version);
}

// A little-endian 64-bit image assembled in memory, for the load-command
// readers' edge cases that no linker writes.
class ImageBuilder {
public:
    // cmdsize counts the 8-byte cmd/cmdsize prefix plus the body, with no padding added: a 16-byte
    // UUID body gives cmdsize 24. That is what lets a body be deliberately too short for its
    // command kind.
    ImageBuilder& command(uint32_t cmd, std::vector<uint8_t> body) {
        const auto size = static_cast<uint32_t>(8 + body.size());
        put(commands_, cmd);
        put(commands_, size);
        commands_.insert(commands_.end(), body.begin(), body.end());
        ++count_;
        return *this;
    }
    // The 32-byte mach_header_64 layout: magic, cputype, cpusubtype, filetype, ncmds, sizeofcmds,
    // flags and reserved. 0x01000007/3 is the pair that ArchitectureNames maps to x86_64.
    std::vector<uint8_t> build() const {
        std::vector<uint8_t> bytes;
        put(bytes, trs::macho::kMagic64);
        put(bytes, 0x01000007);
        put(bytes, 3);
        put(bytes, 2);
        put(bytes, count_);
        // sizeofcmds matches the appended commands exactly, so the walk's bounds checks pass and
        // only the per-command readers see the bad fields.
        put(bytes, static_cast<uint32_t>(commands_.size()));
        put(bytes, 0);
        put(bytes, 0);
        bytes.insert(bytes.end(), commands_.begin(), commands_.end());
        return bytes;
    }
    // Little-endian: 0x01000007 becomes the bytes 07 00 00 01.
    static void put(std::vector<uint8_t>& bytes, uint32_t value) {
        for (int i = 0; i < 4; ++i)
            bytes.push_back(static_cast<uint8_t>(value >> (8 * i)));
    }
    static std::vector<uint8_t> words(std::initializer_list<uint32_t> values) {
        std::vector<uint8_t> bytes;
        for (uint32_t value : values)
            put(bytes, value);
        return bytes;
    }

private:
    std::vector<uint8_t> commands_;
    uint32_t count_ = 0;
};

// A fixed-width, zero-padded name field as in segment and section records. A name of exactly
// `size` bytes has no NUL, and a longer one is cut off.
std::vector<uint8_t> named(const char* name, std::size_t size) {
    std::vector<uint8_t> field(size, 0);
    std::memcpy(field.data(), name, std::min(size, std::strlen(name)));
    return field;
}

} // namespace

// Every fixture against what llvm-lipo and llvm-otool printed about it.
TEST(TRSMachO, FixturesReadAsTheToolsPrintedThem) {
    for (const std::string& name : kFixtures) {
        SCOPED_TRACE(name);
        const os::Value expected = facts(name);
        OpenFile open(fixture(name));
        ASSERT_TRUE(open.opened);
        bool enumerated = false;
        std::vector<BBXMachOSliceStruct> slices = slicesOf(open.file, &enumerated);
        ASSERT_TRUE(enumerated);
        ASSERT_EQ(slices.size(), expected["slices"].count());

        for (std::size_t i = 0; i < slices.size(); ++i) {
            BBXMachOSliceStruct& slice = slices[i];
            const os::Value& facts = expected["slices"][i];
            SCOPED_TRACE(text(facts["architecture"]));
            // A slice starts at the mapping base plus its fat offset, the offset that the facts
            // give.
            EXPECT_EQ(slice.startAddress, open.file.mappedFile + number(facts["offset"]));
            EXPECT_EQ(slice.size, number(facts["size"]));
            EXPECT_EQ(slice.cputype, number(facts["cputype"]));
            // The low bits of cpusubtype are the subtype proper, and the top byte carries the
            // capability bits that the facts list separately.
            EXPECT_EQ(slice.cpusubtype & trs::macho::kCPUSubtypeMask, number(facts["cpusubtype"]));
            EXPECT_EQ(slice.cpusubtype >> 24, number(facts["capabilities"]) & 0xff);
            EXPECT_EQ(TRSMachOArchitectureName(slice), text(facts["architecture"]));
            // Bit 0x01000000 of cputype marks a 64-bit architecture; for example, 0x01000007 is
            // 64-bit and 7 is not.
            EXPECT_EQ(TRSMachOSliceIs64Bit(slice), (number(facts["cputype"]) & 0x01000000) != 0);

            bool walked = false;
            const std::vector<TRSMachOLoadCommand> commands = commandsOf(slice, &walked);
            ASSERT_TRUE(walked);
            EXPECT_EQ(commands.size(), number(facts["ncmds"]));
            std::string uuid;
            bool encrypted = false;
            std::vector<std::string> dylibs;
            std::vector<TRSMachOSegment> segments;
            for (const TRSMachOLoadCommand& command : commands) {
                // If a slice had several UUID commands, the last one would win.
                if (const uint8_t* bytes = TRSMachOUUIDFromLoadCommand(command))
                    uuid = TRSMachOUUIDString(bytes);
                encrypted = encrypted || TRSMachOIsEncrypted(command);
                if (command.cmd == trs::macho::kLCLoadDylib)
                    dylibs.emplace_back(TRSMachODylibNameFromLoadCommand(command));
                if (command.cmd == trs::macho::kLCSegment || command.cmd == trs::macho::kLCSegment64)
                    segments.push_back(TRSMachOSegmentInfo(command));
            }
            EXPECT_EQ(uuid, text(facts["uuid"]));
            EXPECT_EQ(encrypted, facts["encrypted"].boolValue());
            EXPECT_EQ(dylibs, strings(facts["dylibs"]));

            ASSERT_EQ(segments.size(), facts["segments"].count());
            for (std::size_t s = 0; s < segments.size(); ++s) {
                const os::Value& segment = facts["segments"][s];
                EXPECT_STREQ(segments[s].name, text(segment["name"]).c_str());
                EXPECT_EQ(segments[s].vmaddr, number(segment["vmaddr"]));
                EXPECT_EQ(segments[s].vmsize, number(segment["vmsize"]));
                EXPECT_EQ(segments[s].fileoff, number(segment["fileoff"]));
                EXPECT_EQ(segments[s].filesize, number(segment["filesize"]));
            }

            for (std::size_t s = 0; s < facts["sections"].count(); ++s) {
                const os::Value& section = facts["sections"][s];
                const std::string segmentName = text(section["segment"]);
                const std::string sectionName = text(section["section"]);
                SCOPED_TRACE(segmentName + "," + sectionName);
                TRSMachOSection found;
                ASSERT_TRUE(TRSMachOSectionByName(slice, segmentName.c_str(), sectionName.c_str(), &found));
                EXPECT_EQ(found.address, number(section["addr"]));
                EXPECT_EQ(found.size, number(section["size"]));
                EXPECT_EQ(found.offset, number(section["offset"]));
                const uint8_t* data = nullptr;
                // File bytes are expected only for a section with a nonzero offset that lies
                // wholly inside the slice; an offset of 0, as in a dSYM's __TEXT records, means no
                // data in the file.
                if (found.offset != 0 && found.offset + found.size <= slice.size) {
                    ASSERT_TRUE(TRSMachOSectionDataInFile(slice, segmentName.c_str(), sectionName.c_str(), &data));
                    EXPECT_EQ(data, slice.startAddress + found.offset);
                } else {
                    EXPECT_FALSE(TRSMachOSectionDataInFile(slice, segmentName.c_str(), sectionName.c_str(), &data));
                }
            }
            // A null out-parameter is accepted, for a plain existence check.
            EXPECT_FALSE(TRSMachOSectionByName(slice, "__TEXT", "__nothing", nullptr));

            const ExpectedVersions versions = expectedVersions(facts);
            TRSApplicationVersionStruct minimumOS, sdk;
            // TRSMachOSliceVersions returns true exactly when a minimum OS was found; a slice with
            // neither a version-min command nor LC_BUILD_VERSION reports "0.0.0" for both values.
            EXPECT_EQ(TRSMachOSliceVersions(slice, &minimumOS, &sdk), versions.minimumOS != "0.0.0");
            EXPECT_EQ(versionString(minimumOS), versions.minimumOS);
            EXPECT_EQ(versionString(sdk), versions.sdk);
        }
    }
}

// Each malformed file fails at the first stage that can tell: it is not
// mapped, its fat header does not fit, or its load commands do not.
TEST(TRSMachO, MalformedFilesAnswerErrors) {
    // Expected stages: only "too-short" fails to map; fat-* files and Hello.class fail enumeration
    // with no slices reported; every other file enumerates one slice whose walk fails without
    // reporting any command.
    for (const std::string& name : kMalformed) {
        SCOPED_TRACE(name);
        OpenFile open(fixture("malformed") / name);
        if (!open.opened) {
            EXPECT_EQ(name, "too-short");
            continue;
        }
        bool enumerated = false;
        std::vector<BBXMachOSliceStruct> slices = slicesOf(open.file, &enumerated);
        if (!enumerated) {
            EXPECT_TRUE(slices.empty());
            EXPECT_TRUE(name.starts_with("fat-") || name == "Hello.class");
            continue;
        }
        ASSERT_EQ(slices.size(), 1u);
        bool walked = true;
        EXPECT_TRUE(commandsOf(slices[0], &walked).empty());
        EXPECT_FALSE(walked);
        // The header fields are still read even though the load commands are rejected.
        EXPECT_EQ(slices[0].cputype, 0x01000007u) << "the header's CPU type is still read";
        TRSApplicationVersionStruct version;
        // With a failed walk, every later query also answers false, and a null SDK out-parameter
        // is accepted.
        EXPECT_FALSE(TRSMachOSliceVersions(slices[0], &version, nullptr));
        EXPECT_FALSE(TRSMachOSectionByName(slices[0], "__TEXT", "__text", nullptr));
        EXPECT_FALSE(TRSMachOLoadedImageUnwindSections(slices[0], nullptr, nullptr));
    }
}

TEST(TRSMachO, OnlyRegularFilesOfSixteenBytesAreMapped) {
    const std::filesystem::path folder = kestrin::testing::makeTemporaryDirectory();
    const std::filesystem::path sixteen = folder / "sixteen";
    std::ofstream(sixteen) << "0123456789abcdef";
    BBXMachOFile file;
    // A missing path, a directory and a file under sixteen bytes are all refused, and a failed
    // open leaves fd at -1 and mappedFile at null.
    EXPECT_FALSE(TRSMachOOpenFile(&file, (folder / "missing").c_str()));
    EXPECT_FALSE(TRSMachOOpenFile(&file, folder.c_str()));
    EXPECT_FALSE(TRSMachOOpenFile(&file, fixture("malformed/too-short").c_str()));
    EXPECT_EQ(file.fd, -1);
    EXPECT_EQ(file.mappedFile, nullptr);

    // A FIFO without a writer is refused, not waited on.
    const std::filesystem::path fifo = folder / "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // openWaitedForAWriter reports whether the callback blocked on the FIFO; it must not block,
    // and the open must still fail.
    EXPECT_FALSE(kestrin::testing::openWaitedForAWriter(fifo, [&] {
        EXPECT_FALSE(TRSMachOOpenFile(&file, fifo.c_str()));
    })) << "opening the FIFO waited for a writer";
    EXPECT_EQ(file.fd, -1);

    // Sixteen bytes is enough to be mapped, whatever the content.
    ASSERT_TRUE(TRSMachOOpenFile(&file, sixteen.c_str()));
    EXPECT_EQ(file.mappedSize, 16u);
    // Sixteen bytes of text: one slice that is no Mach-O image.
    std::vector<BBXMachOSliceStruct> slices = slicesOf(file);
    ASSERT_EQ(slices.size(), 1u);
    // A slice that is not Mach-O gets cputype 0 and the name "unknown", and walking it fails
    // without a single callback.
    EXPECT_EQ(slices[0].cputype, 0u);
    EXPECT_STREQ(TRSMachOArchitectureName(slices[0]), "unknown");
    EXPECT_FALSE(TRSMachOInitSlice(&slices[0], [](const TRSMachOLoadCommand&) { FAIL(); }));
    TRSMachOCloseFile(&file);
    // Closing resets the descriptor to -1.
    EXPECT_EQ(file.fd, -1);
}

// What the reader walks is its own copy: a file rewritten and then truncated
// after it was opened changes nothing, and reading it raises no SIGBUS.
TEST(TRSMachO, AFileChangedAfterOpeningReadsAsItWas) {
    // A copy, so the rewrite below leaves the committed fixture untouched.
    const std::filesystem::path copy = kestrin::testing::makeTemporaryDirectory() / "universal";
    std::filesystem::copy_file(fixture("universal"), copy);
    std::ifstream in(copy, std::ios::binary);
    const std::string original((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    OpenFile open(copy);
    ASSERT_TRUE(open.opened);
    // The descriptor is already closed after a successful open; only the mapped bytes remain.
    EXPECT_EQ(open.file.fd, -1) << "no descriptor stays open";
    {
        // Opening with in|out overwrites the first 64 bytes in place instead of truncating the
        // file.
        std::ofstream(copy, std::ios::binary | std::ios::in) << std::string(64, 'x');
    }
    std::filesystem::resize_file(copy, 0);

    ASSERT_EQ(open.file.mappedSize, original.size());
    EXPECT_EQ(std::memcmp(open.file.mappedFile, original.data(), original.size()), 0);
    bool ok = false;
    std::vector<BBXMachOSliceStruct> slices = slicesOf(open.file, &ok);
    EXPECT_TRUE(ok);
    // "universal" has two slices, and both still walk after the file on disk is gone.
    ASSERT_EQ(slices.size(), 2u);
    for (BBXMachOSliceStruct& slice : slices) {
        bool walked = false;
        EXPECT_FALSE(commandsOf(slice, &walked).empty());
        EXPECT_TRUE(walked);
    }
}

// The running test is an ELF executable: one slice the reader cannot name.
TEST(TRSMachO, MainExecutableIsReadAsItIs) {
    BBXMachOFile file;
    // The test's own ELF executable maps like any other file, as a single slice at the mapping
    // base.
    ASSERT_TRUE(TRSMachOOpenMainExecutable(&file));
    std::vector<BBXMachOSliceStruct> slices = slicesOf(file);
    ASSERT_EQ(slices.size(), 1u);
    EXPECT_EQ(slices[0].startAddress, file.mappedFile);
    EXPECT_EQ(slices[0].cputype, 0u);
    EXPECT_STREQ(TRSMachOArchitectureName(slices[0]), "unknown");
    TRSMachOCloseFile(&file);

    // The local architecture info has no header, and its CPU type is expected to be x86_64, so
    // this test assumes an x86_64 host.
    const TRSMachOArchInfo local = TRSMachOLocalArchInfo();
    EXPECT_EQ(local.header, nullptr);
    EXPECT_EQ(local.cputype, 0x01000007u);
    EXPECT_EQ(local.cpusubtype, 3u);
    EXPECT_STREQ(TRSMachOArchitectureName(local.cputype, local.cpusubtype), "x86_64");
}

TEST(TRSMachO, SliceForArchitecture) {
    OpenFile open(fixture("universal"));
    ASSERT_TRUE(open.opened);
    const os::Value expected = facts("universal");
    // In "universal", arm64 is the second slice; its start must be the mapping base plus that
    // entry's fat offset.
    const BBXMachOSliceStruct arm = TRSMachOSliceForArchitecture(&open.file, "arm64");
    EXPECT_EQ(arm.startAddress, open.file.mappedFile + number(expected["slices"][1]["offset"]));
    EXPECT_EQ(arm.cputype, 0x0100000cu);
    // A missing architecture gives an empty slice, with a null start and size 0.
    const BBXMachOSliceStruct none = TRSMachOSliceForArchitecture(&open.file, "ppc");
    EXPECT_EQ(none.startAddress, nullptr);
    EXPECT_EQ(none.size, 0u);
}

// A header "loaded" at an address of our choosing: the unwind sections come
// back at their linked addresses moved by the slide.
TEST(TRSMachO, LoadedImageUnwindSectionsApplyTheSlide) {
    std::ifstream in(fixture("libunwind-modes.dylib"), std::ios::binary);
    std::vector<uint8_t> image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_FALSE(image.empty());
    const os::Value expected = facts("libunwind-modes.dylib")["slices"][0];

    // The in-memory form starts at the header, and its CPU type stays 0 until TRSMachOInitSlice
    // has walked it.
    BBXMachOSliceStruct slice = TRSMachOSliceFromHeader(image.data());
    ASSERT_EQ(slice.startAddress, image.data());
    EXPECT_EQ(slice.cputype, 0u) << "filled by the walk";
    ASSERT_TRUE(TRSMachOInitSlice(&slice, [](const TRSMachOLoadCommand&) {}));
    EXPECT_EQ(slice.cputype, 0x01000007u);

    uint64_t textAddress = 0, ehFrame = 0, unwindInfo = 0;
    for (std::size_t i = 0; i < expected["segments"].count(); ++i) {
        if (text(expected["segments"][i]["name"]) == "__TEXT")
            textAddress = number(expected["segments"][i]["vmaddr"]);
    }
    for (std::size_t i = 0; i < expected["sections"].count(); ++i) {
        const os::Value& section = expected["sections"][i];
        if (text(section["section"]) == "__eh_frame")
            ehFrame = number(section["addr"]);
        if (text(section["section"]) == "__unwind_info")
            unwindInfo = number(section["addr"]);
    }
    ASSERT_NE(ehFrame, 0u);
    ASSERT_NE(unwindInfo, 0u);
    // The header's address plays the role of __TEXT's load address, so the slide is base minus
    // __TEXT's vmaddr. With __TEXT at 0 and __eh_frame at 0x3f00, for example, the answer is base
    // + 0x3f00.
    const auto base = reinterpret_cast<uintptr_t>(image.data());
    uintptr_t foundEhFrame = 0, foundUnwindInfo = 0;
    ASSERT_TRUE(TRSMachOLoadedImageUnwindSections(slice, &foundEhFrame, &foundUnwindInfo));
    EXPECT_EQ(foundEhFrame, base + (ehFrame - textAddress));
    EXPECT_EQ(foundUnwindInfo, base + (unwindInfo - textAddress));

    // Only the first four bytes are set: ELF's magic, which must give no slice, and neither may a
    // null header.
    const uint8_t notMachO[32] = {0x7f, 'E', 'L', 'F'};
    EXPECT_EQ(TRSMachOSliceFromHeader(notMachO).startAddress, nullptr);
    EXPECT_EQ(TRSMachOSliceFromHeader(nullptr).startAddress, nullptr);
}

TEST(TRSMachO, ArchitectureNames) {
    struct Case {
        uint32_t cputype, cpusubtype;
        const char* name;
    };
    // Names depend on the CPU type and on the subtype with its top capability byte masked off; an
    // unlisted subtype such as 7/99 gives "unknown".
    const Case cases[] = {
        {7, 3, "i386"},
        {0x01000007, 3, "x86_64"},
        {0x01000007, 0x80000003, "x86_64"},  // capability bits do not count
        {0x01000007, 8, "x86_64h"},
        {12, 9, "armv7"},
        {12, 11, "armv7s"},
        {12, 12, "armv7k"},
        {0x0100000c, 0, "arm64"},
        {0x0100000c, 0x80000002, "arm64"},  // arm64e
        {0x0200000c, 1, "arm64_32"},
        {18, 0, "ppc"},
        {18, 100, "ppc970"},
        {0x01000012, 0, "ppc64"},
        {7, 99, "unknown"},
        {0, 0, "unknown"},
    };
    for (const Case& c : cases)
        EXPECT_STREQ(TRSMachOArchitectureName(c.cputype, c.cpusubtype), c.name) << c.cputype << "/" << c.cpusubtype;
}

TEST(TRSMachO, PackedVersions) {
    // The packed form is major in the top 16 bits, then minor and patch in 8 bits each: 0x000A0B02
    // gives 10.11.2, and all ones gives 65535.255.255.
    EXPECT_EQ(versionString(TRSMachOVersionFromPacked((10u << 16) | (11u << 8) | 2u)), "10.11.2");
    EXPECT_EQ(versionString(TRSMachOVersionFromPacked(0xffffffff)), "65535.255.255");
    EXPECT_EQ(versionString({}), "0.0.0");
}

// Commands no linker writes: each reader stays inside its command.
TEST(TRSMachO, LoadCommandReadersStayInsideTheirCommand) {
    using ImageBuilder = ::ImageBuilder;
    // Each dylib command has cmdsize 24: an 8-byte prefix plus four words. A name offset of 200
    // points past the command. An offset of 24 starts the name right after the fixed part, where
    // "libname!" runs to the command's end with no NUL. An offset of 8 lies inside the fixed part.
    std::vector<uint8_t> image =
        ImageBuilder()
            // A dylib name offset past the command, one without a NUL, one inside the fixed part.
            .command(trs::macho::kLCLoadDylib, ImageBuilder::words({200, 0, 0, 0}))
            .command(trs::macho::kLCLoadDylib, [] {
                std::vector<uint8_t> body = ImageBuilder::words({24, 0, 0, 0});
                for (char c : std::string("libname!"))
                    body.push_back(static_cast<uint8_t>(c));
                return body;
            }())
            .command(trs::macho::kLCLoadDylib, ImageBuilder::words({8, 0, 0, 0}))
            // Commands too short for their fields.
            .command(trs::macho::kLCUUID, ImageBuilder::words({1, 2}))
            .command(trs::macho::kLCEncryptionInfo64, ImageBuilder::words({0, 0}))
            .command(trs::macho::kLCVersionMinMacOSX, {})
            .command(trs::macho::kLCBuildVersion, ImageBuilder::words({1, 0x000b0000}))
            // A segment that claims more sections than it holds.
            .command(trs::macho::kLCSegment64, [] {
                std::vector<uint8_t> body = named("__TEXT", 16);
                // vmaddr, vmsize, fileoff, filesize (64-bit); maxprot, initprot, nsects, flags
                for (uint32_t word : {0u, 0u, 0u, 0u, 0u, 0u, 0u, 0u, 0u, 0u, 1000u, 0u})
                    ImageBuilder::put(body, word);
                std::vector<uint8_t> section = named("__text", 16);
                std::vector<uint8_t> segment = named("__TEXT", 16);
                section.insert(section.end(), segment.begin(), segment.end());
                section.resize(80, 0);
                section[32] = 0x40;  // address
                // Bytes 40 to 47 hold the 64-bit size, so 0x10 at byte 42 makes it 0x10 << 16 =
                // 0x100000.
                section[42] = 0x10;  // size 0x100000: past the image's end
                section[48] = 0x10;  // offset
                body.insert(body.end(), section.begin(), section.end());
                return body;
            }())
            .build();

    // The slice is built directly over the buffer rather than enumerated, so the walk runs on
    // exactly these bytes.
    BBXMachOSliceStruct slice{image.data(), image.size(), 0, 0};
    bool walked = false;
    std::vector<TRSMachOLoadCommand> commands = commandsOf(slice, &walked);
    ASSERT_TRUE(walked);
    // All 8 commands are walked, because every cmdsize is consistent with sizeofcmds; the defects
    // lie only inside the bodies.
    ASSERT_EQ(commands.size(), 8u);
    EXPECT_TRUE(TRSMachODylibNameFromLoadCommand(commands[0]).empty());
    EXPECT_EQ(TRSMachODylibNameFromLoadCommand(commands[1]), "libname!");
    EXPECT_TRUE(TRSMachODylibNameFromLoadCommand(commands[2]).empty());
    EXPECT_EQ(TRSMachOUUIDFromLoadCommand(commands[3]), nullptr);
    EXPECT_FALSE(TRSMachOIsEncrypted(commands[4]));
    EXPECT_FALSE(TRSMachOIsVersionMinCommand(commands[5]));
    EXPECT_EQ(versionString(TRSMachOMinimumOSVersion(commands[5])), "0.0.0");
    EXPECT_EQ(versionString(TRSMachOMinimumOSVersion(commands[6])), "0.0.0");
    // Readers answer nothing for a command of another kind.
    EXPECT_EQ(TRSMachOUUIDFromLoadCommand(commands[7]), nullptr);
    EXPECT_TRUE(TRSMachODylibNameFromLoadCommand(commands[7]).empty());
    // A non-segment command gives an empty segment name, and the oversized segment is still named
    // from its own field.
    EXPECT_STREQ(TRSMachOSegmentInfo(commands[0]).name, "");
    EXPECT_STREQ(TRSMachOSegmentInfo(commands[7]).name, "__TEXT");

    TRSMachOSection section;
    ASSERT_TRUE(TRSMachOSectionByName(slice, "__TEXT", "__text", &section));
    EXPECT_EQ(section.address, 0x40u);
    EXPECT_EQ(section.size, 0x100000u);
    // The section is found, but its 0x100000 bytes run past the image's end, so it has no data in
    // the file.
    EXPECT_FALSE(TRSMachOSectionDataInFile(slice, "__TEXT", "__text", nullptr));
    // A name longer than the 16-byte field can never match.
    EXPECT_FALSE(TRSMachOSectionByName(slice, "__TEXT", "__text_but_longer_than_16", nullptr));
}

// Fat headers built in memory around one thin image: the fat magic read in
// either byte order, and the 64-bit fat form, which is no fat file here.
TEST(TRSMachO, FatHeadersInEitherByteOrder) {
    // A thin image with a single UUID of 16 0xab bytes, so each slice found can be identified by
    // its UUID string.
    const std::vector<uint8_t> thin = ImageBuilder().command(trs::macho::kLCUUID, std::vector<uint8_t>(16, 0xab)).build();
    constexpr uint32_t kSliceOffset = 64;
    // Fat header: magic and nfat_arch, then one fat_arch entry (cputype, cpusubtype, offset, size
    // and align 12), padded to 64 bytes, with the thin image placed at offset 64. With bigEndian,
    // each word is swapped before put, which writes it in big-endian byte order.
    const auto fat = [&](uint32_t magic, bool bigEndian, uint32_t count, uint32_t offset, uint32_t size) {
        std::vector<uint8_t> bytes;
        const auto word = [&](uint32_t value) {
            ImageBuilder::put(bytes, bigEndian ? __builtin_bswap32(value) : value);
        };
        word(magic);
        word(count);
        for (uint32_t value : {0x01000007u, 3u, offset, size, 12u})
            word(value);
        bytes.resize(kSliceOffset, 0);
        bytes.insert(bytes.end(), thin.begin(), thin.end());
        return bytes;
    };
    const auto size = static_cast<uint32_t>(thin.size());
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        bool enumerated;
        uint64_t sliceOffset;  // of the one slice reported
        uint32_t cputype;
    };
    // The 64-bit fat magic is not taken as fat here, so the whole buffer is one "unknown" slice at
    // offset 0. A count of 0, a size of 0, an offset of 8 that lands inside the 28-byte fat header
    // and table, or a size that runs one byte past the end all fail enumeration.
    const Case cases[] = {
        {"big-endian", fat(0xcafebabe, true, 1, kSliceOffset, size), true, kSliceOffset, 0x01000007},
        {"little-endian", fat(0xcafebabe, false, 1, kSliceOffset, size), true, kSliceOffset, 0x01000007},
        {"64-bit fat form", fat(0xcafebabf, true, 1, kSliceOffset, size), true, 0, 0},
        {"no entries", fat(0xcafebabe, true, 0, kSliceOffset, size), false, 0, 0},
        {"empty slice", fat(0xcafebabe, true, 1, kSliceOffset, 0), false, 0, 0},
        {"slice inside the fat table", fat(0xcafebabe, true, 1, 8, size), false, 0, 0},
        {"slice past the end", fat(0xcafebabe, true, 1, kSliceOffset, size + 1), false, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<BBXMachOSliceStruct> slices;
        const bool enumerated = TRSMachOEnumerateSlicesInBuffer(c.bytes.data(), c.bytes.size(),
                                                                [&](BBXMachOSliceStruct slice) { slices.push_back(slice); });
        ASSERT_EQ(enumerated, c.enumerated);
        if (!c.enumerated) {
            EXPECT_TRUE(slices.empty());
            continue;
        }
        ASSERT_EQ(slices.size(), 1u);
        EXPECT_EQ(slices[0].startAddress, c.bytes.data() + c.sliceOffset);
        EXPECT_EQ(slices[0].cputype, c.cputype);
        if (c.cputype != 0) {
            EXPECT_EQ(slices[0].size, size);
            std::string uuid;
            ASSERT_TRUE(TRSMachOInitSlice(&slices[0], [&](const TRSMachOLoadCommand& command) {
                if (const uint8_t* bytes = TRSMachOUUIDFromLoadCommand(command))
                    uuid = TRSMachOUUIDString(bytes);
            }));
            // The UUID string is the 16 bytes in lowercase hex, with no dashes.
            EXPECT_EQ(uuid, "abababababababababababababababab");
        } else {
            EXPECT_STREQ(TRSMachOArchitectureName(slices[0]), "unknown");
        }
    }
}

// A dSYM's DWARF file keeps the section records of the code with file offset 0
// in a __TEXT segment that holds none of their bytes: their data is not in the
// file (the header at offset 0 is no section's data), while the DWARF sections
// are.
TEST(TRSMachO, SectionDataLiesInsideItsSegment) {
    OpenFile open(fixture("hello.dSYM/Contents/Resources/DWARF/hello"));
    ASSERT_TRUE(open.opened);
    std::vector<BBXMachOSliceStruct> slices = slicesOf(open.file);
    ASSERT_EQ(slices.size(), 1u);
    const BBXMachOSliceStruct& slice = slices[0];
    const uint8_t* data = nullptr;
    for (const char* name : {"__text", "__unwind_info"}) {
        SCOPED_TRACE(name);
        TRSMachOSection section;
        ASSERT_TRUE(TRSMachOSectionByName(slice, "__TEXT", name, &section));
        // Each of these records is expected to keep a file offset of 0 and a nonzero size.
        EXPECT_EQ(section.offset, 0u);
        EXPECT_GT(section.size, 0u);
        EXPECT_FALSE(TRSMachOSectionDataInFile(slice, "__TEXT", name, &data));
    }
    TRSMachOSection info;
    ASSERT_TRUE(TRSMachOSectionByName(slice, "__DWARF", "__debug_info", &info));
    ASSERT_TRUE(TRSMachOSectionDataInFile(slice, "__DWARF", "__debug_info", &data));
    // A DWARF section's data is the slice start plus its own offset.
    EXPECT_EQ(data, slice.startAddress + info.offset);
}
