/*
 * Keeps the crash kit's folder tree: every path is built from one root (data folder plus
 * namespace), and all creation, listing, moving and removal goes through a few helpers.
 * createDirectoryAtPath first makes or tightens the private data folder and then the target.
 * prepareForNewLaunch builds active first, then processing and prepared, and only then clears
 * unfinished packages. All listing runs through enumerateFilesInDirectory, so the move, remove and
 * report helpers share its skipping of hidden names, links and special files. The launch marker is
 * an empty regular file, checked with lstat and opened with O_NOFOLLOW, so only a file made here
 * counts.
 */
#include "kits/crash/BBXFileManager.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "kits/crash/BBXInternalReport.h"
#include "kits/platform/TRSApplicationInfo.h"
#include "os/base/Files.h"
#include "os/base/Log.h"
#include "os/base/Strings.h"

namespace {

// Modes for folders below the data folder, for the data folder itself and for the marker file.
constexpr unsigned kDirectoryMode = 0755;
constexpr unsigned kPrivateDirectoryMode = 0700;
constexpr mode_t kMarkerMode = 0644;

std::string joined(const std::string& directory, const std::string& name)
{
    return directory + "/" + name;
}

} // namespace

// The namespace is the bundle identifier with each "/" as "_", so "a/b" gives the root
// ".../com.blackbox.data/a_b".
BBXFileManager::BBXFileManager()
    : BBXFileManager(joined(os::files::cachesDirectory().string(), kDataDirectoryName),
                     os::replacingAll(TRSApplicationBundleIdentifier().value_or(""), "/", "_"))
{
}

BBXFileManager::BBXFileManager(const std::string& dataDirectory, const std::string& pathNamespace)
    : dataDirectory_(dataDirectory), pathNamespace_(pathNamespace), rootPath_(joined(dataDirectory, pathNamespace))
{
}

std::string BBXFileManager::structurePath() const { return joined(rootPath_, kStructureDirectoryName); }
std::string BBXFileManager::activePath() const { return joined(structurePath(), kActiveDirectoryName); }
std::string BBXFileManager::pendingPath() const { return joined(structurePath(), kPendingDirectoryName); }
std::string BBXFileManager::processingPath() const { return joined(structurePath(), kProcessingDirectoryName); }
std::string BBXFileManager::preparedPath() const { return joined(structurePath(), kPreparedDirectoryName); }
std::string BBXFileManager::launchMarkerPath() const { return joined(structurePath(), kLaunchMarkerName); }

bool BBXFileManager::createDirectoryAtPath(const std::string& path)
{
    // The data folder above every application's root is the user's alone;
    // what lies below keeps the usual modes.
    // A chmod dirties the inode even when the mode stays: only a folder whose
    // mode differs is changed, so a launch costs no journal write for it.
    struct stat data{};
    // A missing data folder, or one that is no directory, is created with 0700. If that fails, the
    // call fails before the target is tried.
    if (::stat(dataDirectory_.c_str(), &data) != 0 || !S_ISDIR(data.st_mode)) {
        if (auto made = os::files::createDirectory(dataDirectory_, true, kPrivateDirectoryMode); !made) {
            os::log("[FileManager] Unable to create directory " + dataDirectory_ + " " + made.error().description());
            return false;
        }
    } else if ((data.st_mode & 07777) != kPrivateDirectoryMode) {
        ::chmod(dataDirectory_.c_str(), kPrivateDirectoryMode);
    }
    if (auto made = os::files::createDirectory(path, true, kDirectoryMode); !made) {
        os::log("[FileManager] Unable to create directory " + path + " " + made.error().description());
        return false;
    }
    return true;
}

bool BBXFileManager::prepareForNewLaunch()
{
    // && short-circuits: if active cannot be made, processing and prepared are not touched.
    return prepareActivePath() && prepareReportingPaths();
}

bool BBXFileManager::prepareActivePath()
{
    return createDirectoryAtPath(activePath());
}

bool BBXFileManager::prepareReportingPaths()
{
    // Packages are cleared only once both folders exist; if processing fails, prepared is never
    // tried.
    if (!(createDirectoryAtPath(processingPath()) && createDirectoryAtPath(preparedPath())))
        return false;
    removeUnfinishedPackages();
    return true;
}

void BBXFileManager::removeUnfinishedPackages()
{
    // A package is written under a dot name and renamed once whole: a dot
    // name left here is one a killed or failed packaging never finished.
    auto names = os::files::list(preparedPath());
    // If prepared is missing or unreadable, there is nothing to clear.
    if (!names)
        return;
    for (const std::string& name : *names) {
        // os::files::list is used directly because enumerateFilesInDirectory skips dot names, the
        // very ones wanted here.
        if (!name.empty() && name.front() == '.')
            removeItemAtPath(joined(preparedPath(), name));
    }
}

std::optional<std::string> BBXFileManager::setupNewPathForExecutionIdentifier(const std::string& identifier)
{
    const std::string path = joined(activePath(), identifier);
    // An empty identifier would name active itself, so it is refused before anything is created.
    if (identifier.empty() || !createDirectoryAtPath(path))
        return std::nullopt;
    return path;
}

bool BBXFileManager::hasLegacyDirectories() const
{
    return os::files::exists(joined(rootPath_, kLegacyMarkerName));
}

void BBXFileManager::removeLegacyDirectories()
{
    if (!hasLegacyDirectories())
        return;
    // Removes the whole root, including the v3 folders of the current layout, not just the marker.
    if (auto removed = os::files::removeRecursively(rootPath_); !removed)
        os::log("[Blackbox:FileManager] Unable to remove legacy directory structure " +
                removed.error().description());
    os::log("[Blackbox:FileManager] Removed legacy structure at " + rootPath_);
}

bool BBXFileManager::removeItemAtPath(const std::string& path)
{
    if (auto removed = os::files::removeRecursively(path); !removed) {
        os::log("[FileManager] Failed to remove file '" + path + "' : " + removed.error().description());
        return false;
    }
    return true;
}

bool BBXFileManager::removeContentsOfDirectoryAtPath(const std::string& path)
{
    bool all = true;
    // removeItemAtPath comes before && so every entry is still tried after a failure. With three
    // entries and the second failing, all three are attempted and false is returned.
    for (const std::string& entry : contentsOfDirectory(path))
        all = removeItemAtPath(entry) && all;
    return all;
}

std::optional<std::string> BBXFileManager::moveItemAtPath(const std::string& path, const std::string& directory)
{
    if (path.empty() || directory.empty()) {
        os::log("[FileManager] Failed to move file, inputs invalid");
        return std::nullopt;
    }
    // The destination keeps the source's last component: moving ".../processing/r1" into
    // ".../prepared" gives ".../prepared/r1".
    const std::string destination = joined(directory, std::filesystem::path(path).filename().string());
    if (auto moved = os::files::move(path, destination); !moved) {
        os::log("[FileManager] Failed to move file: " + moved.error().description());
        return std::nullopt;
    }
    return destination;
}

bool BBXFileManager::moveItemsFromDirectory(const std::string& from, const std::string& to)
{
    for (const std::string& entry : contentsOfDirectory(from)) {
        // Stops at the first failed move, so the entries after it stay in the source folder.
        if (!moveItemAtPath(entry, to))
            return false;
    }
    return true;
}

void BBXFileManager::enumerateFilesInDirectory(
    const std::string& directory,
    const std::function<void(const std::string& path, const std::string& extension)>& block) const
{
    // A folder of the tree that is a symbolic link is not ours: nothing in it
    // is read, moved or deleted. The same holds for a link, FIFO, socket or
    // device among the entries.
    struct stat status {};
    // lstat, not stat, so a folder that is a link is seen as a link and refused just below. A
    // missing folder returns silently.
    if (::lstat(directory.c_str(), &status) != 0)
        return;
    if (!S_ISDIR(status.st_mode)) {
        os::log("[FileManager] Leaving alone " + directory + ", which is no folder");
        return;
    }
    auto names = os::files::list(directory);
    if (!names)
        return;
    for (const std::string& name : *names) {
        // Hidden entries include the dot-named packages still being written in prepared, so they
        // are never handed out.
        if (name.empty() || name.front() == '.')
            continue;
        const std::string path = joined(directory, name);
        // Each entry is classified with lstat again, without following links.
        if (::lstat(path.c_str(), &status) != 0)
            continue; // gone meanwhile
        if (!S_ISDIR(status.st_mode) && !S_ISREG(status.st_mode)) {
            os::log("[FileManager] Leaving alone " + path + ", which is no regular file or folder");
            continue;
        }
        // Only the last suffix counts: "r1.tar.gz" gives ".gz", stored as "gz". A name with no dot
        // gives an empty extension.
        std::string extension = std::filesystem::path(name).extension().string();
        if (!extension.empty())
            extension.erase(0, 1);
        block(path, extension);
    }
}

std::vector<std::string> BBXFileManager::contentsOfDirectory(const std::string& directory) const
{
    std::vector<std::string> paths;
    // Inherits every filter of the enumeration, so the move and removal helpers never touch hidden
    // entries or links.
    enumerateFilesInDirectory(directory, [&](const std::string& path, const std::string&) { paths.push_back(path); });
    return paths;
}

std::optional<std::uint64_t> BBXFileManager::fileSizeAtPath(const std::string& path) const
{
    auto attributes = os::files::attributes(path);
    // A failure yields nullopt rather than zero, so an unreadable file is not taken for an empty
    // one.
    if (!attributes) {
        os::log("[Client] Unable to read file size: " + attributes.error().description());
        return std::nullopt;
    }
    return attributes->size;
}

bool BBXFileManager::fileExistsAtPath(const std::string& path) const
{
    return os::files::exists(path);
}

bool BBXFileManager::removeContentsOfAllPaths()
{
    // Every folder is cleared even if an earlier one fails; the result is false if any did.
    bool all = removeContentsOfDirectoryAtPath(processingPath());
    all = removeContentsOfDirectoryAtPath(pendingPath()) && all;
    all = removeContentsOfDirectoryAtPath(preparedPath()) && all;
    all = removeContentsOfDirectoryAtPath(activePath()) && all;
    return all;
}

void BBXFileManager::enumerateReportsInProcessingDirectoryUsingBlock(
    const std::function<void(const BBXInternalReport& report, const std::string& path)>& block) const
{
    // Each report is a temporary built from its path and lives only for the duration of the
    // block's call.
    for (const std::string& path : processingPathContents())
        block(BBXInternalReport(path), path);
}

bool BBXFileManager::createLaunchMarker()
{
    const std::string path = launchMarkerPath();
    // Something else in the marker's place (a link, a FIFO, a folder) would
    // refuse it for good: it is moved aside as it is, never followed.
    struct stat entry {};
    // If the entry is missing or is a regular file, it goes straight to open; anything else is
    // moved aside first.
    if (::lstat(path.c_str(), &entry) == 0 && !S_ISREG(entry.st_mode)) {
        const os::files::Path aside = os::files::setAsideCorrupt(path);
        os::log("[Blackbox:Crash] The launch marker's place holds no regular file: set aside as " +
                (aside.empty() ? std::string("(failed)") : aside.string()));
    }
    // O_NOFOLLOW refuses a link that appears after the check, O_NONBLOCK keeps a FIFO from
    // blocking the open, and O_TRUNC empties an old marker. Only the file's existence matters, so
    // it is closed at once.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, kMarkerMode);
    if (fd < 0) {
        os::log("[Blackbox:Crash] Unable to create launch marker " + os::Error::posix(errno, path).description());
        return false;
    }
    ::close(fd);
    return true;
}

bool BBXFileManager::launchMarkerExists() const
{
    // Only a marker this kit made counts: a link there, whatever it names,
    // would make earlier reports urgent and send them without asking.
    struct stat entry {};
    // A failed lstat or a non-regular entry both read as no marker.
    return ::lstat(launchMarkerPath().c_str(), &entry) == 0 && S_ISREG(entry.st_mode);
}

bool BBXFileManager::removeLaunchMarker()
{
    // A missing marker counts as removed, so this returns true. An entry that is not a regular
    // file is left where it is.
    if (!launchMarkerExists())
        return true;
    return removeItemAtPath(launchMarkerPath());
}
