#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>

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
    const ssize_t length = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0)
        return {};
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
    std::istringstream rest(output.substr(at + 10));
    std::string id;
    rest >> id;
    return id;
}

TEST(TRSApplicationIdentiferModel, IdentifiesThisExecutable)
{
    const std::string buildId = readelfBuildIdOfThisProgram();
    ASSERT_GE(buildId.size(), 32u);
    const std::string uuid = buildId.substr(0, 32);

    const os::Bundle bundle(kestrin::testing::makeBundle({{"CFBundleIdentifier", "com.example/kestrin"}}));
    const auto model = TRSApplicationIdentiferModel::initWithInstallID("8C1F6A2E-0B9D-4C51-9E3A-7F2D5B6C8A10", bundle);
    ASSERT_TRUE(model);
    EXPECT_EQ(model->architectureUUIDMap(), (std::map<std::string, std::string>{{"x86_64", uuid}}));
    EXPECT_EQ(model->instanceIdentifier(), TRSSHA1HexFromBytes(uuid.data(), uuid.size()));
    EXPECT_EQ(model->installID(), "8C1F6A2E-0B9D-4C51-9E3A-7F2D5B6C8A10");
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
    model->setArchitectureUUIDMap({{"x86_64", x86_64}, {"i386", i386}});
    ASSERT_TRUE(model->computeInstanceIdentifier());
    const std::string joined = i386 + x86_64;
    EXPECT_EQ(model->instanceIdentifier(), TRSSHA1HexFromBytes(joined.data(), joined.size()));
}

TEST(TRSApplicationIdentiferModel, AnExecutableWithoutBuildIdHasNoIdentity)
{
    Elf64_Ehdr header{};
    std::memcpy(header.e_ident, ELFMAG, SELFMAG);
    header.e_ident[EI_CLASS] = ELFCLASS64;
    header.e_ident[EI_DATA] = ELFDATA2LSB;
    header.e_ident[EI_VERSION] = EV_CURRENT;
    header.e_machine = EM_X86_64;
    const auto image = os::process::ElfImage::fromFile({reinterpret_cast<const std::uint8_t*>(&header), sizeof header});
    ASSERT_TRUE(image);
    auto model = TRSApplicationIdentiferModel::initWithInstallID("install");
    ASSERT_TRUE(model);
    const auto before = model->architectureUUIDMap();
    EXPECT_FALSE(model->computeExecutableInfo(*image));
    EXPECT_EQ(model->architectureUUIDMap(), before);
}

} // namespace
