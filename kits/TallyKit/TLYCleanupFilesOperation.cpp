/*
 * Sorts the events directory in one pass: each regular file is filed by extension into logs,
 * compressed logs and packages, keyed by base name, and anything else is deleted. Logs are then
 * cut to whole lines, compressed logs with a surviving log are deleted, packages are pruned to the
 * newest few, and whatever a kept package already carries is deleted. Files that cannot be read,
 * are too big or are not regular are logged and left on disk, and their compressed twins are
 * neither deleted nor handed on. The success block, if set, gets the three surviving sets.
 */
#include "kits/TallyKit/TLYCleanupFilesOperation.h"

#include <algorithm>
#include <fcntl.h>
#include <map>
#include <set>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "kits/TallyKit/TLYFileUtils.h"
#include "kits/TallyKit/TLYLogger.h"
#include "os/base/Files.h"
#include "os/base/Format.h"
#include "os/base/Log.h"

namespace {

using Path = std::filesystem::path;
using FileMap = std::map<std::string, Path>; // base name -> file

// How far into a package its first part's headers lie.
constexpr std::size_t kPackageHeadLength = 4096;

void removeLogged(const Path& file)
{
    // A failure goes to the kit's logger under the operation's label, and the cleanup carries on.
    if (os::Result<void> removed = os::files::removeRecursively(file); !removed)
        TLYLogger::sharedLogger().logWithLabel(
            TLYCleanupFilesOperation::kLabel,
            os::format("Failed to remove %@: %@", file.string(), removed.error().localizedDescription()));
}

// A file left alone is worth a line whether or not the kit's debug log is on.
void logProblem(std::string_view message)
{
    os::log("[Tally:" + std::string(TLYCleanupFilesOperation::kLabel) + "] " + std::string(message));
}

TLYCleanupFilesOperation::URLSet values(const FileMap& map)
{
    TLYCleanupFilesOperation::URLSet set;
    for (const auto& [name, file] : map)
        set.insert(file);
    return set;
}

} // namespace

TLYCleanupFilesOperation::URLSet TLYCleanupFilesOperation::URLsByRemovingOldFiles(const URLSet& files,
                                                                                 std::int64_t maximum)
{
    if (static_cast<std::int64_t>(files.size()) <= maximum)
        return files;
    std::vector<std::pair<os::Date, Path>> dated;
    for (const Path& file : files)
        dated.emplace_back(TLYFileUtils::fileCreatedDateAtURL(file, os::Date::fromTimeIntervalSince1970(-1e300)), file);
    // Newest first; stable, so equal dates keep the set's path order. Example: five packages and a
    // maximum of 3 keep the three newest and delete the other two.
    std::stable_sort(dated.begin(), dated.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    URLSet kept;
    // A maximum of zero or less keeps none and deletes every file.
    const std::size_t keep = maximum > 0 ? static_cast<std::size_t>(maximum) : 0;
    for (std::size_t i = 0; i < dated.size(); ++i) {
        if (i < keep)
            kept.insert(dated[i].second);
        else
            (void)os::files::removeRecursively(dated[i].second);
    }
    return kept;
}

std::optional<std::string> TLYCleanupFilesOperation::carriedFileName(const Path& package)
{
    os::Result<int> opened = os::files::openWithoutLinks(package, O_RDONLY);
    if (!opened)
        return std::nullopt;
    const int fd = *opened;
    // Only this head is searched, so a file name lying further in is not found.
    std::string head(kPackageHeadLength, '\0');
    const ssize_t got = ::read(fd, head.data(), head.size());
    ::close(fd);
    if (got <= 0)
        return std::nullopt;
    head.resize(static_cast<std::size_t>(got));
    static constexpr std::string_view kMarker = "filename=\"";
    const std::size_t start = head.find(kMarker);
    if (start == std::string::npos)
        return std::nullopt;
    const std::size_t end = head.find('"', start + kMarker.size());
    if (end == std::string::npos)
        return std::nullopt;
    // Runs from the first filename=" to the next quote: for filename="abc.gz" this gives abc.gz,
    // whose stem abc is then matched against base names.
    return head.substr(start + kMarker.size(), end - start - kMarker.size());
}

TLYCleanupFilesOperation::LogCut TLYCleanupFilesOperation::cutAfterLastLineFeed(const Path& log)
{
    // Never through a symbolic link (the log's own name or its folder's):
    // what such a link names is not ours to cut.
    os::Result<int> opened = os::files::openWithoutLinks(log, O_RDWR);
    if (!opened)
        return LogCut::Unreadable;
    const int fd = *opened;
    struct stat status {};
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        ::close(fd);
        return LogCut::Unreadable;
    }
    const off_t end = status.st_size;
    // Walk back from the end in blocks to the last line feed.
    char block[4096];
    off_t keep = 0;
    // The loop stops at the first block holding a line feed; keep is then at least 1, so zero
    // means none was found.
    for (off_t position = end; position > 0 && keep == 0;) {
        const off_t length = std::min<off_t>(position, static_cast<off_t>(sizeof block));
        position -= length;
        if (::pread(fd, block, static_cast<std::size_t>(length), position) != length) {
            ::close(fd);
            return LogCut::Unreadable;
        }
        for (off_t i = length; i > 0; --i) {
            if (block[i - 1] == '\n') {
                // This is one past the line feed. Example: for the 3 bytes a, line feed, b, keep
                // is 2 and the file is cut to its first two bytes.
                keep = position + i;
                break;
            }
        }
    }
    // A file ending on a line feed needs no truncation, and one with no line feed at all is
    // truncated to zero bytes and reported Empty.
    const bool cut = keep == end || ::ftruncate(fd, keep) == 0;
    ::close(fd);
    if (!cut)
        return LogCut::Unreadable;
    return keep > 0 ? LogCut::Kept : LogCut::Empty;
}

void TLYCleanupFilesOperation::main()
{
    FileMap logs;
    FileMap compressed;
    FileMap packages;
    std::set<std::string> heldBack; // logs not read: their compressed twins wait too
    struct stat status {};
    // Only a path that exists and is not a folder stops the run, and the block then gets three
    // empty sets.
    if (::lstat(directoryUrl_.c_str(), &status) == 0 && !S_ISDIR(status.st_mode)) {
        logProblem(os::format("%@ is no folder; left alone", directoryUrl_.string()));
        if (successBlock_)
            successBlock_({}, {}, {});
        return;
    }
    for (const Path& file : TLYFileUtils::allFilesInDirectory(directoryUrl_)) {
        // A symbolic link, FIFO, socket or device is not ours: never opened,
        // cut, sent or deleted.
        if (::lstat(file.c_str(), &status) != 0)
            continue;
        if (!S_ISREG(status.st_mode)) {
            logProblem(os::format("%@ is no regular file; left alone", file.string()));
            // A non-regular log still holds its base name back, so its compressed twin is not
            // handed on as if the log were gone.
            if (TLYFileUtils::extensionOf(file) == "log")
                heldBack.insert(file.stem().string());
            continue;
        }
        if (TLYFileUtils::extensionOf(file) == "log" && static_cast<std::uint64_t>(status.st_size) > kMaximumLogBytes) {
            // No log of the engine's grows so far (it rotates at some
            // kilobytes): not walked, cut, compressed or sent.
            logProblem(os::format("%@ holds %@ bytes, more than an event log may; left alone", file.string(),
                                  std::to_string(status.st_size)));
            heldBack.insert(file.stem().string());
            continue;
        }
        const std::string extension = TLYFileUtils::extensionOf(file);
        const std::string base = file.stem().string();
        if (extension == "log")
            logs.emplace(base, file);
        else if (extension == "gz")
            compressed.emplace(base, file);
        else if (extension == "multipartmime")
            packages.emplace(base, file);
        else
            (void)os::files::removeRecursively(file);
    }

    // Held-back bases leave the compressed map before any deletion, so their twins stay on disk,
    // neither deleted nor sent.
    for (const std::string& base : heldBack)
        compressed.erase(base);
    for (auto it = logs.begin(); it != logs.end();) {
        switch (cutAfterLastLineFeed(it->second)) {
        case LogCut::Kept:
            ++it;
            break;
        case LogCut::Empty:
            removeLogged(it->second);
            it = logs.erase(it);
            break;
        case LogCut::Unreadable:
            // Its events stay on disk for the next start; so does a compressed
            // twin, which is not sent meanwhile.
            logProblem(os::format("Cannot read %@; left for the next start", it->second.string()));
            // Erasing only the map entry leaves the compressed file on disk but keeps it out of
            // the set handed on.
            compressed.erase(it->first);
            it = logs.erase(it);
            break;
        }
    }
    // This runs after the cut, so only logs still holding whole lines replace their compressed
    // twins; the twin of an Empty log stays and is handed on.
    for (const auto& [base, log] : logs) {
        if (auto twin = compressed.find(base); twin != compressed.end()) {
            removeLogged(twin->second);
            compressed.erase(twin);
        }
    }

    const URLSet kept = URLsByRemovingOldFiles(values(packages), maximumPendingMultipartFiles_);
    for (const Path& package : kept) {
        const std::optional<std::string> carried = carriedFileName(package);
        if (!carried)
            continue;
        // Matched by stem, so a package carrying abc.gz removes abc.gz and abc.log, whichever are
        // still listed.
        const std::string base = Path(*carried).stem().string();
        for (FileMap* map : {&compressed, &logs}) {
            if (auto twin = map->find(base); twin != map->end()) {
                removeLogged(twin->second);
                map->erase(twin);
            }
        }
    }

    if (successBlock_)
        successBlock_(values(logs), values(compressed), kept);
}
