/*
 * Wraps one report directory. The constructors settle its identifier from the first metadata line
 * or, failing that, from the directory name. The accessors read fields from metadata lines that
 * metadataSections parses once under a once_flag and then keeps, taken from whatever path was
 * current at that first call. Each accessor reads a fixed line: identity at 0, host at 1,
 * application at 2. Crash and submission status come from probing the directory for fixed record
 * file names. mutex_ guards path_, so setPath may run while other threads call path().
 */
#include "kits/crash/BBXInternalReport.h"

#include <filesystem>

#include "kits/crash/core/BBXFileReader.h"
#include "os/base/Files.h"
#include "os/base/Log.h"

namespace {

// Top-level keys of the metadata lines; each accessor pairs one of them with a fixed line index.
constexpr const char* kIdentity = "identity";
constexpr const char* kHost = "host";
constexpr const char* kApplication = "application";

// Reads the metadata file directly rather than through a report's cache, because the identifier is
// needed during construction. Returns empty when the file is missing or empty, or when its first
// line has no string session_id; the caller treats empty as having no identifier.
std::string identifierFromMetadata(const std::string& path)
{
    const auto lines = BBXInternalReport::readCLSFileAtPath(path + "/" + BBXInternalReport::kMetadataFileName);
    if (lines && !lines->empty()) {
        if (const os::Value& identifier = (*lines)[0][kIdentity]["session_id"]; identifier.isString())
            return *identifier.asString();
    }
    return {};
}

// Returns the time of the first line in the record that has a numeric section/time, read as whole
// seconds since 1970; lines without it are skipped. For example, a line with signal/time 90 gives
// 90 seconds after the epoch. A missing or empty file yields nullopt.
std::optional<os::Date> timeOfSection(const std::string& path, const char* section)
{
    const auto lines = BBXInternalReport::readCLSFileAtPath(path);
    if (!lines)
        return std::nullopt;
    for (const os::Value& line : *lines) {
        if (const os::Value& time = line[section]["time"]; time.isNumber())
            return os::Date::fromTimeIntervalSince1970(static_cast<double>(time.integerValue()));
    }
    return std::nullopt;
}

} // namespace

BBXInternalReport::BBXInternalReport(std::string path, std::string identifier)
    : path_(std::move(path)), identifier_(std::move(identifier))
{
}

BBXInternalReport::BBXInternalReport(std::string path) : path_(std::move(path))
{
    // Deliberately bypasses metadataSections, so metadataOnce_ stays unset until an accessor first
    // asks for metadata.
    identifier_ = identifierFromMetadata(path_);
    if (identifier_.empty()) {
        os::log("[Blackbox:Crash] Unable to read identifier at path " + path_);
        // The directory is named by the launch's execution identifier: a
        // launch killed before its metadata was written is still a report.
        identifier_ = std::filesystem::path(path_).filename().string();
    }
}

// Only an empty path is rejected; a directory whose metadata is missing still yields a report
// named after the directory.
std::shared_ptr<BBXInternalReport> BBXInternalReport::reportWithPath(const std::string& path)
{
    if (path.empty())
        return nullptr;
    return std::shared_ptr<BBXInternalReport>(new BBXInternalReport(path));
}

std::shared_ptr<BBXInternalReport> BBXInternalReport::reportWithPathAndExecutionIdentifier(
    const std::string& path, const std::string& identifier)
{
    if (path.empty() || identifier.empty())
        return nullptr;
    return std::shared_ptr<BBXInternalReport>(new BBXInternalReport(path, identifier));
}

std::string BBXInternalReport::path() const
{
    // Locked because setPath may run on another thread; a copy is returned so the caller never
    // holds a reference into path_ while it changes.
    std::lock_guard lock(mutex_);
    return path_;
}

void BBXInternalReport::setPath(std::string path)
{
    std::lock_guard lock(mutex_);
    path_ = std::move(path);
}

std::string BBXInternalReport::directoryName() const
{
    // Last component of the current path, for example "/store/active/ABC" gives "ABC"; a path
    // ending in a slash gives an empty name.
    return std::filesystem::path(path()).filename().string();
}

std::string BBXInternalReport::pathForContentFile(const std::string& name) const
{
    return path() + "/" + name;
}

const os::Value::Array& BBXInternalReport::metadataSections() const
{
    // The first caller parses the file while concurrent callers wait. An unreadable or empty file
    // leaves the array empty for good. The returned reference stays valid for the report's life
    // because the array is never written again.
    std::call_once(metadataOnce_, [this] {
        if (auto lines = readCLSFileAtPath(metadataPath()))
            metadataSections_ = std::move(*lines);
    });
    return metadataSections_;
}

const os::Value& BBXInternalReport::metadataValue(std::size_t section, const char* name, const char* key) const
{
    const os::Value::Array& sections = metadataSections();
    // An out-of-range line yields the shared null value instead of indexing past the array;
    // callers test the type of whatever comes back, so a missing field reads as absent.
    return section < sections.size() ? sections[section][name][key] : os::nullValue();
}

std::optional<std::string> BBXInternalReport::metadataString(std::size_t section, const char* name,
                                                             const char* key) const
{
    const os::Value& value = metadataValue(section, name, key);
    return value.isString() ? std::optional<std::string>(*value.asString()) : std::nullopt;
}

std::optional<std::string> BBXInternalReport::APIKey() const { return metadataString(0, kIdentity, "api_key"); }

std::optional<os::Date> BBXInternalReport::dateCreated() const
{
    // started_at is read as whole seconds since 1970; an absent or non-numeric value yields
    // nullopt.
    const os::Value& started = metadataValue(0, kIdentity, "started_at");
    if (!started.isNumber())
        return std::nullopt;
    return os::Date::fromTimeIntervalSince1970(static_cast<double>(started.integerValue()));
}

std::optional<std::string> BBXInternalReport::OSVersion() const
{
    return metadataString(1, kHost, "os_display_version");
}

std::optional<std::string> BBXInternalReport::OSBuildVersion() const
{
    return metadataString(1, kHost, "os_build_version");
}

std::optional<std::string> BBXInternalReport::bundleVersion() const
{
    return metadataString(2, kApplication, "build_version");
}

std::optional<std::string> BBXInternalReport::bundleShortVersionString() const
{
    return metadataString(2, kApplication, "display_version");
}

const std::vector<std::string>& BBXInternalReport::crashFilenames()
{
    // Function-local static, built once with thread-safe initialisation; the returned reference is
    // valid for the life of the program.
    static const std::vector<std::string> names{kExceptionFileName, kMachExceptionFileName, kSignalFileName};
    return names;
}

const std::vector<std::string>& BBXInternalReport::submittableFilenames()
{
    // Holds every crash file name plus the custom exception and error records, so any crash also
    // counts as needing submission.
    static const std::vector<std::string> names{kExceptionFileName,
                                                kSignalFileName,
                                                "custom_exception_a.bbxrecord",
                                                "custom_exception_b.bbxrecord",
                                                kMachExceptionFileName,
                                                "errors_a.bbxrecord",
                                                "errors_b.bbxrecord"};
    return names;
}

bool BBXInternalReport::isCrash() const { return checkExistenceOfAtLeastOnceFileInArray(crashFilenames()); }

bool BBXInternalReport::needsToBeSubmitted() const
{
    return checkExistenceOfAtLeastOnceFileInArray(submittableFilenames());
}

std::optional<os::Date> BBXInternalReport::crashedOnDate() const
{
    // A crash shown only by exception.bbxrecord passes this check yet still yields nullopt,
    // because only the mach exception and signal records are read for a time.
    if (!isCrash())
        return std::nullopt;
    if (auto date = timeOfSection(pathForContentFile(kMachExceptionFileName), "mach_exception"))
        return date;
    return timeOfSection(pathForContentFile(kSignalFileName), "signal");
}

void BBXInternalReport::enumerateSymbolicatableFilesInContent(
    const std::function<void(const std::string& path)>& block) const
{
    // Every crash file path is passed to block whether or not the file exists, so the block must
    // cope with absent files.
    for (const std::string& name : crashFilenames())
        block(pathForContentFile(name));
}

bool BBXInternalReport::checkExistenceOfAtLeastOnceFileInArray(const std::vector<std::string>& names) const
{
    for (const std::string& name : names) {
        // Stops at the first name that exists; the order of names only changes how many existence
        // checks are made.
        if (os::files::exists(pathForContentFile(name)))
            return true;
    }
    return false;
}

std::optional<os::Value::Array> BBXInternalReport::readCLSFileAtPath(const std::string& path)
{
    auto lines = BBXFileReadSections(path.c_str(), false);
    // An empty result is folded into nullopt, so callers test a single condition for both missing
    // and empty files.
    if (!lines || lines->empty())
        return std::nullopt;
    return lines;
}
