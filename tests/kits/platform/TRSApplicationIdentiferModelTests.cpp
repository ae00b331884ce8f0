/*
 * Tests how the application identifier model derives executable UUIDs and the instance identifier.
 * One test compares the model's UUID for the running program against the build ID that readelf
 * prints for the same file, another checks that the instance identifier is the SHA-1 hex of all
 * UUIDs joined in architecture-name order, and the last feeds hand-built ELF images from
 * imageWithBuildId to check which build-id bytes become the UUID.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include <elf.h>
#include <unistd.h>

#include "kits/platform/TRSApplicationIdentiferModel.h"
#include "kits/platform/TRSEncoding.h"
#include "tests/kits/platform/TestBundle.h"

namespace {

// `readelf -n`'s build id of this test program.
std::string readelfBuildIdOfThisProgram()
{
    char path[4096];
    // readlink does not add a terminator, so one byte is held back and the returned length is used
    // to build the path.
    const ssize_t length = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0)
        return {};
    // Runs readelf through the shell and gathers its whole output; any failure on the way returns
    // an empty string, which makes the size assertion below fail.
    FILE* pipe = ::popen(("readelf -n '" + std::string(path, static_cast<std::size_t>(length)) + "'").c_str(), "r");
    if (pipe == nullptr)
        return {};
    std::string output;
    char buffer[4096];
    std::size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
        output.append(buffer, got);
    ::pclose(pipe);
    const auto at = output.find("Build ID: ");
    if (at == std::string::npos)
        return {};
    // 10 is the length of "Build ID: "; streaming into a string stops at the first whitespace,
    // leaving just the hex id.
    std::istringstream rest(output.substr(at + 10));
    std::string id;
    rest >> id;
    return id;
}

TEST(TRSApplicationIdentiferModel, IdentifiesThisExecutable)
{
    const std::string buildId = readelfBuildIdOfThisProgram();
    ASSERT_GE(buildId.size(), 32u);
    // The first 32 hex digits are the first 16 bytes of the build id, the part the model keeps as
    // the UUID.
    const std::string uuid = buildId.substr(0, 32);

    const os::Bundle bundle(kestrin::testing::makeBundle({{"CFBundleIdentifier", "com.example/kestrin"}}));
    const auto model = TRSApplicationIdentiferModel::initWithInstallID("8C1F6A2E-0B9D-4C51-9E3A-7F2D5B6C8A10", bundle);
    ASSERT_TRUE(model);
    EXPECT_EQ(model->architectureUUIDMap(), (std::map<std::string, std::string>{{"x86_64", uuid}}));
    EXPECT_EQ(model->instanceIdentifier(), TRSSHA1HexFromBytes(uuid.data(), uuid.size()));
    EXPECT_EQ(model->installID(), "8C1F6A2E-0B9D-4C51-9E3A-7F2D5B6C8A10");
    // The slash in the bundle's identifier comes back as an underscore.
    EXPECT_EQ(model->bundleIdentifier(), "com.example_kestrin");
    EXPECT_FALSE(model->icon());
    EXPECT_EQ(model->builtSDKString(), "0.0.0");
    EXPECT_EQ(model->minimumSDKString(), "0.0.0");
}

TEST(TRSApplicationIdentiferModel, InstanceIdentifierHashesTheUUIDsInArchitectureOrder)
{
    auto model = TRSApplicationIdentiferModel::initWithInstallID("install");
    ASSERT_TRUE(model);
    const std::string i386 = "0123456789abcdef0123456789abcdef";
    const std::string x86_64 = "fedcba9876543210fedcba9876543210";
    // The map orders the names, so i386 comes before x86_64 whatever order they are given in, and
    // the hash covers the UUIDs in that order.
    model->setArchitectureUUIDMap({{"x86_64", x86_64}, {"i386", i386}});
    ASSERT_TRUE(model->computeInstanceIdentifier());
    const std::string joined = i386 + x86_64;
    EXPECT_EQ(model->instanceIdentifier(), TRSSHA1HexFromBytes(joined.data(), joined.size()));
}

// An ELF file whose one PT_NOTE holds a build id of `length` bytes 0x01,
// 0x02, ... (no PT_NOTE at all for 0).
std::vector<std::uint8_t> imageWithBuildId(std::size_t length)
{
    // The note sits straight after the ELF header and the single program header.
    constexpr std::size_t noteOffset = sizeof(Elf64_Ehdr) + sizeof(Elf64_Phdr);
    // Note header, 4-byte name, then the descriptor rounded up to 4 bytes: a 20-byte id gives 12 +
    // 4 + 20 = 36 bytes, a 5-byte id would give 12 + 4 + 8.
    const std::size_t noteSize = sizeof(Elf64_Nhdr) + 4 + (length + 3) / 4 * 4;
    std::vector<std::uint8_t> bytes(noteOffset + noteSize);
    Elf64_Ehdr header{};
    std::memcpy(header.e_ident, ELFMAG, SELFMAG);
    header.e_ident[EI_CLASS] = ELFCLASS64;
    header.e_ident[EI_DATA] = ELFDATA2LSB;
    header.e_ident[EI_VERSION] = EV_CURRENT;
    header.e_machine = EM_X86_64;
    header.e_phoff = sizeof(Elf64_Ehdr);
    header.e_phentsize = sizeof(Elf64_Phdr);
    // With length 0 there are no program headers, so the image has no note to find.
    header.e_phnum = length > 0 ? 1 : 0;
    std::memcpy(bytes.data(), &header, sizeof header);
    Elf64_Phdr note{};
    note.p_type = PT_NOTE;
    note.p_offset = noteOffset;
    note.p_filesz = noteSize;
    note.p_align = 4;
    std::memcpy(bytes.data() + sizeof header, &note, sizeof note);
    // A name size of 4 covers the three letters and their terminating zero.
    const Elf64_Nhdr noteHeader{4, static_cast<Elf64_Word>(length), NT_GNU_BUILD_ID};
    std::memcpy(bytes.data() + noteOffset, &noteHeader, sizeof noteHeader);
    std::memcpy(bytes.data() + noteOffset + sizeof noteHeader, "GNU", 4);
    for (std::size_t i = 0; i < length; ++i)
        bytes[noteOffset + sizeof noteHeader + 4 + i] = static_cast<std::uint8_t>(i + 1);
    return bytes;
}

TEST(TRSApplicationIdentiferModel, TheUUIDIsTheFirstSixteenBytesOfTheBuildId)
{
    struct Case {
        std::size_t length;
        std::optional<std::string> uuid;
    };
    // An id of 16 bytes or more yields its first 16; 8 bytes are zero-padded to 16; none at all
    // yields no UUID.
    const Case cases[] = {
        {20, "0102030405060708090a0b0c0d0e0f10"},
        {16, "0102030405060708090a0b0c0d0e0f10"},
        {8, "01020304050607080000000000000000"}, // a short id is padded, never read past
        {0, std::nullopt},
    };
    for (const Case& c : cases) {
        const std::vector<std::uint8_t> bytes = imageWithBuildId(c.length);
        const auto image = os::process::ElfImage::fromFile(bytes);
        ASSERT_TRUE(image) << c.length;
        auto model = TRSApplicationIdentiferModel::initWithInstallID("install");
        ASSERT_TRUE(model);
        const auto before = model->architectureUUIDMap();
        ASSERT_EQ(model->computeExecutableInfo(*image), c.uuid.has_value()) << c.length;
        if (c.uuid) {
            EXPECT_EQ(model->architectureUUIDMap(), (std::map<std::string, std::string>{{"x86_64", *c.uuid}}));
        } else {
            // A failed computation leaves the previous map untouched.
            EXPECT_EQ(model->architectureUUIDMap(), before);
        }
    }
}

} // namespace
