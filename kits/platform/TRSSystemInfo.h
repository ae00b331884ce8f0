#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

// The operating system and hardware as the kits report them, read on Linux
// from uname(2), /etc/os-release and /sys in place of sysctl and Gestalt.

// Where those answers come from. `current()` is the running system; tests give
// a folder that stands for "/" and a kernel answer of their own.
struct TRSSystemSource {
    struct Kernel {
        std::string sysname;  // "Linux"
        std::string release;  // "6.1.0-18-amd64"
        std::string version;  // "#1 SMP PREEMPT_DYNAMIC Debian 6.1.76-1 (2024-02-01)"
        std::string machine;  // "x86_64"
    };

    // etc/os-release, sys/class/dmi/id/product_name and proc/cpuinfo are read
    // under this folder.
    std::filesystem::path root = "/";
    // uname(2) of the running kernel when absent.
    std::optional<Kernel> kernel;

    static const TRSSystemSource& current();
};

// NSOperatingSystemVersion's three numbers.
struct TRSOperatingSystemVersion {
    std::int64_t majorVersion = 0;
    std::int64_t minorVersion = 0;
    std::int64_t patchVersion = 0;

    bool operator==(const TRSOperatingSystemVersion&) const = default;
};

// The distribution's version: the numbers of VERSION_ID in /etc/os-release
// (else /usr/lib/os-release): "12" is 12.0.0, "22.04" is 22.4.0. Without one
// (a rolling release) the kernel release's: "6.1.0-18-amd64" is 6.1.0. All
// zero when neither can be read. Reports thus carry the distribution's
// version as the display version and the kernel's build text as the build
// version.
TRSOperatingSystemVersion TRSOSVersion(const TRSSystemSource& source = TRSSystemSource::current());

// The macOS 10.x release table: 1060, 1070, 1080, 1090, 101000, 101100,
// 101200 for minor versions 6 to 12, 0 for any other (the major version is not
// looked at).
std::int32_t TRSOSVersionTableValue(const TRSOperatingSystemVersion& version);
// This system's value: always 0, since Linux is no macOS 10.x release (its
// version numbers would land on the table by accident).
std::int32_t TRSOSVersionTableValue();

// TRSOSVersion as "major.minor.patch".
std::string TRSOSDisplayVersion(const TRSSystemSource& source = TRSSystemSource::current());
// TRSSysctlString("kern.osversion"): the kernel's build text.
std::optional<std::string> TRSOSBuildVersion(const TRSSystemSource& source = TRSSystemSource::current());
// TRSSysctlString("hw.model"): the DMI product name, else the machine.
std::optional<std::string> TRSHardwareModel(const TRSSystemSource& source = TRSSystemSource::current());

// The system values the kits ask for by their sysctl names:
//   "kern.ostype"              uname's sysname
//   "kern.osrelease"           uname's release
//   "kern.osversion"           uname's version (the kernel's build text)
//   "kern.version"             uname's version
//   "hw.machine"               uname's machine
//   "hw.model"                 the DMI product name, else uname's machine
//   "machdep.cpu.brand_string" the first "model name" of /proc/cpuinfo
// Nullopt for any other name and when the value cannot be read.
std::optional<std::string> TRSSysctlString(std::string_view name,
                                           const TRSSystemSource& source = TRSSystemSource::current());

// The locale's identifier as the environment names it for messages ($LC_ALL,
// $LC_MESSAGES, $LANG): "de_DE.UTF-8@euro" is "de_DE"; the C and POSIX locales,
// a value with no language (".UTF-8") and an unset environment are "en_US_POSIX".
std::string TRSCurrentLocaleIdentifier();
