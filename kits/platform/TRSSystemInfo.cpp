/*
 * Answers the kits' questions about the operating system and hardware by reading text files under
 * a TRSSystemSource's root and the kernel's uname answer, then parsing them into versions and
 * strings. Each lookup reads its files again and keeps no state; only current() is a shared
 * static. TRSOSVersion tries os-release's VERSION_ID before the kernel release. The sysctl-named
 * values all go through one name table, which TRSOSBuildVersion and TRSHardwareModel query by
 * name. An unreadable file or a failed uname comes back as nullopt or zeros, never as an error.
 */
#include "kits/platform/TRSSystemInfo.h"

#include <array>
#include <charconv>
#include <cstdlib>

#include <sys/utsname.h>

#include "os/base/Files.h"

namespace {

// os-release(5): the first of these that exists.
constexpr const char* kOSReleasePaths[] = {"etc/os-release", "usr/lib/os-release"};
// These paths have no leading slash so that `source.root / path` stays under a test root;
// std::filesystem would let a leading slash replace the root entirely.
constexpr const char* kProductNamePath = "sys/class/dmi/id/product_name";
constexpr const char* kCPUInfoPath = "proc/cpuinfo";
constexpr std::string_view kVersionIdKey = "VERSION_ID";
constexpr std::string_view kModelNameKey = "model name";

std::optional<TRSSystemSource::Kernel> kernelOf(const TRSSystemSource& source)
{
    // A kernel answer given in the source wins over uname, so tests never see the running
    // machine's values; otherwise uname is asked again at each call.
    if (source.kernel)
        return source.kernel;
    struct utsname names {};
    if (::uname(&names) != 0)
        return std::nullopt;
    return TRSSystemSource::Kernel{names.sysname, names.release, names.version, names.machine};
}

std::optional<std::string> readText(const TRSSystemSource& source, const char* relativePath)
{
    auto text = os::files::readTextFile(source.root / relativePath);
    if (!text)
        return std::nullopt;
    return std::move(text.value());
}

std::string_view trimmed(std::string_view text)
{
    constexpr std::string_view kSpace = " \t\r\n";
    const auto first = text.find_first_not_of(kSpace);
    if (first == std::string_view::npos)
        return {};
    // find_last_not_of cannot fail here because a non-space was already found; for "  ab\n" first
    // is 2 and last is 3, giving "ab".
    return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

// A value of os-release: shell-like, optionally in single or double quotes,
// with backslash escapes inside double quotes.
std::string unquoted(std::string_view value)
{
    value = trimmed(value);
    // Quotes come off only when both ends carry the same one, so "x' keeps all its characters as
    // written.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
        const char quote = value.front();
        value = value.substr(1, value.size() - 2);
        if (quote == '\'')
            return std::string(value);
        std::string text;
        for (std::size_t i = 0; i < value.size(); ++i) {
            // A backslash is dropped and the character after it kept, so "a\"b" gives a"b; a
            // backslash at the very end has no next character and is kept.
            if (value[i] == '\\' && i + 1 < value.size())
                ++i;
            text += value[i];
        }
        return text;
    }
    return std::string(value);
}

std::optional<std::string> osReleaseValue(const TRSSystemSource& source, std::string_view key)
{
    std::optional<std::string> text;
    for (const char* path : kOSReleasePaths) {
        // Only the first file that can be read is searched; a key missing from it is not looked
        // for in the second file.
        if ((text = readText(source, path)))
            break;
    }
    if (!text)
        return std::nullopt;
    std::string_view rest(*text);
    while (!rest.empty()) {
        const auto end = rest.find('\n');
        const std::string_view line = trimmed(rest.substr(0, end));
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        const auto equals = line.find('=');
        // Lines without '=' are skipped, spaces around the key are ignored, and the first line
        // with the key wins.
        if (equals != std::string_view::npos && trimmed(line.substr(0, equals)) == key)
            return unquoted(line.substr(equals + 1));
    }
    return std::nullopt;
}

// Up to three dot-separated numbers at the start of `text` ("22.04" -> 22, 4,
// 0; "6.1.0-18-amd64" -> 6, 1, 0); nullopt unless it starts with a digit.
std::optional<TRSOperatingSystemVersion> leadingVersion(std::string_view text)
{
    std::array<std::int64_t, 3> parts{};
    const char* cursor = text.data();
    const char* const end = text.data() + text.size();
    // For "6.1.0-18-amd64" the loop reads 6, steps past '.', reads 1, steps past '.', reads 0 and
    // stops at '-'; "12" stops at the end of the text, leaving 12.0.0.
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const auto [next, error] = std::from_chars(cursor, end, parts[i]);
        // from_chars accepts a leading '-', so a negative first number is rejected like a
        // non-number; a failure after the first part, as in "6.", only sets that part to 0 and
        // ends the loop.
        if (error != std::errc() || parts[i] < 0) {
            if (i == 0)
                return std::nullopt;
            parts[i] = 0;
            break;
        }
        cursor = next;
        if (cursor == end || *cursor != '.')
            break;
        ++cursor;
    }
    return TRSOperatingSystemVersion{parts[0], parts[1], parts[2]};
}

std::optional<std::string> productName(const TRSSystemSource& source)
{
    const auto text = readText(source, kProductNamePath);
    if (!text)
        return std::nullopt;
    const std::string_view name = trimmed(*text);
    if (name.empty())
        return std::nullopt;
    return std::string(name);
}

std::optional<std::string> cpuBrand(const TRSSystemSource& source)
{
    const auto text = readText(source, kCPUInfoPath);
    if (!text)
        return std::nullopt;
    std::string_view rest(*text);
    while (!rest.empty()) {
        const auto end = rest.find('\n');
        const std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        const auto colon = line.find(':');
        // An empty model name is passed over and the search goes on to the next processor's line.
        if (colon != std::string_view::npos && trimmed(line.substr(0, colon)) == kModelNameKey) {
            const std::string_view brand = trimmed(line.substr(colon + 1));
            if (!brand.empty())
                return std::string(brand);
        }
    }
    return std::nullopt;
}

enum class KernelField { Sysname, Release, Version, Machine };

std::optional<std::string> kernelField(const TRSSystemSource& source, KernelField field)
{
    auto kernel = kernelOf(source);
    if (!kernel)
        return std::nullopt;
    switch (field) {
    case KernelField::Sysname:
        return std::move(kernel->sysname);
    case KernelField::Release:
        return std::move(kernel->release);
    case KernelField::Version:
        return std::move(kernel->version);
    case KernelField::Machine:
        return std::move(kernel->machine);
    }
    return std::nullopt;
}

struct SysctlEntry {
    std::string_view name;
    std::optional<std::string> (*read)(const TRSSystemSource&);
};

// Two names share the kernel's version text; the table is searched in order and the first matching
// name wins.
const SysctlEntry kSysctlTable[] = {
    {"kern.ostype", [](const TRSSystemSource& s) { return kernelField(s, KernelField::Sysname); }},
    {"kern.osrelease", [](const TRSSystemSource& s) { return kernelField(s, KernelField::Release); }},
    {"kern.osversion", [](const TRSSystemSource& s) { return kernelField(s, KernelField::Version); }},
    {"kern.version", [](const TRSSystemSource& s) { return kernelField(s, KernelField::Version); }},
    {"hw.machine", [](const TRSSystemSource& s) { return kernelField(s, KernelField::Machine); }},
    {"hw.model",
     [](const TRSSystemSource& s) {
         auto name = productName(s);
         // An empty or missing DMI product name falls back to uname's machine, so this is nullopt
         // only when uname fails too.
         return name ? name : kernelField(s, KernelField::Machine);
     }},
    {"machdep.cpu.brand_string", cpuBrand},
};

} // namespace

const TRSSystemSource& TRSSystemSource::current()
{
    // Default-constructed with root "/" and no kernel, so the running system's files and uname are
    // used; made once, at the first call.
    static const TRSSystemSource source;
    return source;
}

TRSOperatingSystemVersion TRSOSVersion(const TRSSystemSource& source)
{
    // A VERSION_ID that does not start with a digit falls through to the kernel release as if it
    // were absent.
    if (const auto id = osReleaseValue(source, kVersionIdKey)) {
        if (const auto version = leadingVersion(*id))
            return *version;
    }
    if (const auto release = kernelField(source, KernelField::Release)) {
        if (const auto version = leadingVersion(*release))
            return *version;
    }
    return {};
}

std::int32_t TRSOSVersionTableValue(const TRSOperatingSystemVersion& version)
{
    static constexpr std::int32_t kTable[] = {1060, 1070, 1080, 1090, 101000, 101100, 101200};
    constexpr std::int64_t kFirstMinor = 6;
    // Minor version 6 is the first slot: minor 8 gives index 2 and 1080, while minor 13 gives
    // index 7, past the end, and so 0.
    const std::int64_t index = version.minorVersion - kFirstMinor;
    if (index < 0 || index >= static_cast<std::int64_t>(std::size(kTable)))
        return 0;
    return kTable[index];
}

std::int32_t TRSOSVersionTableValue()
{
    return 0;
}

std::string TRSOSDisplayVersion(const TRSSystemSource& source)
{
    const TRSOperatingSystemVersion version = TRSOSVersion(source);
    return std::to_string(version.majorVersion) + '.' + std::to_string(version.minorVersion) + '.'
        + std::to_string(version.patchVersion);
}

std::optional<std::string> TRSOSBuildVersion(const TRSSystemSource& source)
{
    return TRSSysctlString("kern.osversion", source);
}

std::optional<std::string> TRSHardwareModel(const TRSSystemSource& source)
{
    return TRSSysctlString("hw.model", source);
}

std::optional<std::string> TRSSysctlString(std::string_view name, const TRSSystemSource& source)
{
    for (const SysctlEntry& entry : kSysctlTable) {
        if (entry.name == name)
            return entry.read(source);
    }
    return std::nullopt;
}

std::string TRSCurrentLocaleIdentifier()
{
    // The first variable set to a non-empty value decides; later ones are not consulted even when
    // it yields the default.
    const char* names[] = {"LC_ALL", "LC_MESSAGES", "LANG"};
    for (const char* name : names) {
        const char* value = std::getenv(name);
        if (!value || *value == '\0')
            continue;
        std::string identifier(value);
        // Cut at the first '.' or '@'; when neither is present, find_first_of gives npos and the
        // whole value is kept.
        identifier = identifier.substr(0, identifier.find_first_of(".@"));
        // LC_ALL=C therefore gives en_US_POSIX without LANG being looked at.
        if (identifier.empty() || identifier == "C" || identifier == "POSIX")
            return "en_US_POSIX";
        return identifier;
    }
    return "en_US_POSIX";
}
