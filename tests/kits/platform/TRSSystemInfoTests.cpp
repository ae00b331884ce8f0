/*
 * Tests the system information functions, first against a fake root folder and a given kernel
 * identity, then against the running machine. fakeSystem writes files under a temporary folder
 * that the functions read instead of "/", and its kernel field takes the place of what uname would
 * report. Passing that source to TRSOSVersion, TRSHardwareModel or TRSSysctlString makes the
 * results independent of the host. The version tests show os-release winning over the kernel
 * release, and the sysctl tests show which names map to kernel fields, DMI data or cpuinfo.
 */
#include <gtest/gtest.h>

#include <optional>
#include <regex>
#include <string>

#include <sys/utsname.h>

#include "kits/platform/TRSSystemInfo.h"
#include "os/base/Files.h"
#include "tests/support/TestEnvironment.h"

namespace {

// Name, release, version and machine, in the order the tests read them back.
const TRSSystemSource::Kernel kKernel{"Linux", "6.1.0-18-amd64", "#1 SMP PREEMPT_DYNAMIC Debian 6.1.76-1 (2024-02-01)",
                                      "x86_64"};

// A folder standing for "/" with the given files (relative path, contents).
TRSSystemSource fakeSystem(std::initializer_list<std::pair<const char*, const char*>> files,
                           std::optional<TRSSystemSource::Kernel> kernel = kKernel)
{
    TRSSystemSource source;
    source.root = kestrin::testing::makeTemporaryDirectory("root");
    // Passing nullopt models a system that gives no kernel answer.
    source.kernel = std::move(kernel);
    for (const auto& [path, contents] : files) {
        const auto file = source.root / path;
        // Parent folders are created for each file, so nested paths such as
        // sys/class/dmi/id/product_name can be written.
        EXPECT_TRUE(os::files::createDirectory(file.parent_path()));
        EXPECT_TRUE(os::files::writeAtomically(file, std::string_view(contents)));
    }
    return source;
}

TEST(TRSSystemInfo, VersionComesFromOSReleaseElseTheKernel)
{
    struct Case {
        const char* osRelease; // null: no file
        const char* kernelRelease;
        TRSOperatingSystemVersion expected;
    };
    // A numeric VERSION_ID wins once quotes and surrounding spaces are stripped; "04" reads as 4
    // and missing parts are 0. Without one, as with a rolling BUILD_ID or a codename, the kernel
    // release's leading numbers are used, so 6.7.4-arch1-1 gives 6.7.4, and a release with no
    // numbers gives 0.0.0.
    const Case cases[] = {
        {"NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\nID=debian\n", "6.1.0-18-amd64", {12, 0, 0}},
        {"VERSION_ID=22.04\n", "6.1.0", {22, 4, 0}},
        {"  VERSION_ID = '3.19.1'  \n", "6.1.0", {3, 19, 1}},
        {"ID=arch\nBUILD_ID=rolling\n", "6.7.4-arch1-1", {6, 7, 4}},
        {"VERSION_ID=\"bookworm\"\n", "5.10", {5, 10, 0}},
        {nullptr, "6.1.0-18-amd64", {6, 1, 0}},
        {nullptr, "unknown", {0, 0, 0}},
    };
    for (const Case& c : cases) {
        TRSSystemSource::Kernel kernel = kKernel;
        kernel.release = c.kernelRelease;
        const TRSSystemSource source = c.osRelease != nullptr ? fakeSystem({{"etc/os-release", c.osRelease}}, kernel)
                                                               : fakeSystem({}, kernel);
        EXPECT_EQ(TRSOSVersion(source), c.expected) << (c.osRelease ? c.osRelease : "(none)") << c.kernelRelease;
    }
    // os-release(5): /usr/lib/os-release when /etc has none.
    const auto ubuntu = fakeSystem({{"usr/lib/os-release", "VERSION_ID=\"22.04\"\n"}});
    // The display form always has three parts, so "22.04" shows as 22.4.0.
    EXPECT_EQ(TRSOSDisplayVersion(ubuntu), "22.4.0");
}

TEST(TRSSystemInfo, VersionTable)
{
    struct Case {
        TRSOperatingSystemVersion version;
        std::int32_t value;
    };
    // In these cases, minors 6 to 9 give 1000 + minor × 10 and minors 10 to 12 give 100000 + minor
    // × 100, with the patch ignored (10.11.6 gives 101100); 10.5 and 10.13 give 0.
    const Case cases[] = {
        {{10, 5, 8}, 0},        {{10, 6, 0}, 1060},     {{10, 7, 5}, 1070},     {{10, 9, 5}, 1090},
        {{10, 10, 0}, 101000},  {{10, 11, 6}, 101100},  {{10, 12, 3}, 101200},  {{10, 13, 0}, 0},
        {{11, 6, 0}, 1060}, // the major version is not looked at
    };
    for (const Case& c : cases)
        EXPECT_EQ(TRSOSVersionTableValue(c.version), c.value) << c.version.majorVersion << '.' << c.version.minorVersion;
    EXPECT_EQ(TRSOSVersionTableValue(), 0);
}

TEST(TRSSystemInfo, SysctlNames)
{
    // The product name is trimmed of surrounding spaces and the newline; only the first
    // processor's model name becomes the brand string.
    const auto machine = fakeSystem({{"sys/class/dmi/id/product_name", "  ThinkPad X1 Carbon Gen 9 \n"},
                                     {"proc/cpuinfo", "processor\t: 0\nvendor_id\t: GenuineIntel\n"
                                                      "model name\t: Intel(R) Core(TM) i7-1165G7 @ 2.80GHz\n\n"
                                                      "processor\t: 1\nmodel name\t: other\n"}});
    EXPECT_EQ(TRSHardwareModel(machine), "ThinkPad X1 Carbon Gen 9");
    EXPECT_EQ(TRSOSBuildVersion(machine), kKernel.version);
    // The kern.* names map to the kernel's version, release and name, and hw.machine maps to the
    // machine.
    EXPECT_EQ(TRSSysctlString("kern.osversion", machine), kKernel.version);
    EXPECT_EQ(TRSSysctlString("kern.osrelease", machine), kKernel.release);
    EXPECT_EQ(TRSSysctlString("kern.ostype", machine), "Linux");
    EXPECT_EQ(TRSSysctlString("hw.machine", machine), "x86_64");
    EXPECT_EQ(TRSSysctlString("machdep.cpu.brand_string", machine), "Intel(R) Core(TM) i7-1165G7 @ 2.80GHz");
    // Unknown or empty names give nothing rather than an empty string.
    EXPECT_EQ(TRSSysctlString("hw.pagesize", machine), std::nullopt);
    EXPECT_EQ(TRSSysctlString("", machine), std::nullopt);

    // Without a DMI product name (a virtual machine, a container) the model is
    // the machine; without a kernel answer there is nothing.
    EXPECT_EQ(TRSHardwareModel(fakeSystem({})), "x86_64");
    // A product name that is only whitespace counts as absent.
    EXPECT_EQ(TRSHardwareModel(fakeSystem({{"sys/class/dmi/id/product_name", " \n"}})), "x86_64");
    EXPECT_EQ(TRSSysctlString("machdep.cpu.brand_string", fakeSystem({})), std::nullopt);
}

TEST(TRSSystemInfo, ThisMachineAnswers)
{
    struct utsname names {};
    ASSERT_EQ(::uname(&names), 0);
    // Without a source, the functions read the real system, so they must agree with uname.
    EXPECT_EQ(TRSOSBuildVersion(), std::string(names.version));
    EXPECT_EQ(TRSSysctlString("hw.machine"), std::string(names.machine));
    const auto model = TRSHardwareModel();
    ASSERT_TRUE(model);
    EXPECT_FALSE(model->empty());
    // The display version is three dot-separated numbers on any host.
    EXPECT_TRUE(std::regex_match(TRSOSDisplayVersion(), std::regex("[0-9]+\\.[0-9]+\\.[0-9]+")));
    EXPECT_NE(TRSOSVersion().majorVersion, 0);
}

} // namespace
