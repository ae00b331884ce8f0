#include "os/base/Files.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include "os/base/Clock.h"
#include "os/base/FilesInternal.h"
#include "os/base/UUID.h"

namespace os::files {
namespace {

// An error of kPOSIXDomain for `code`, saying what failed on which path and
// carrying the path under kFilePathKey.
Error fileError(int code, std::string_view operation, const Path& path)
{
    std::string context(operation);
    context.push_back(' ');
    context.append(path.native());
    Error posix = Error::posix(code, context);
    Value::Dictionary info = posix.userInfo();
    if (!info.contains(Error::kLocalizedDescriptionKey))
        info.set(Error::kLocalizedDescriptionKey, posix.localizedDescription());
    info.set(Error::kFilePathKey, path.native());
    return Error(posix.domain(), posix.code(), std::move(info));
}

Error fileError(const std::error_code& ec, std::string_view operation, const Path& path)
{
    return fileError(ec.value() != 0 ? ec.value() : EIO, operation, path);
}

// Closes the descriptor when the scope ends, keeping errno.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd = -1) : fd_(fd) {}
    ~FileDescriptor() { reset(); }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;

    FileDescriptor(FileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    FileDescriptor& operator=(FileDescriptor&& other) noexcept
    {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    // Gives the descriptor up to the caller.
    int release() { return std::exchange(fd_, -1); }
    // Closes now and reports close()'s error, which for a written file may be
    // the first sign of a failed write.
    int close()
    {
        int fd = std::exchange(fd_, -1);
        return fd >= 0 && ::close(fd) != 0 ? errno : 0;
    }
    void reset()
    {
        if (fd_ >= 0) {
            int saved = errno;
            ::close(fd_);
            errno = saved;
            fd_ = -1;
        }
    }

private:
    int fd_;
};

int openNoInterrupt(const char* path, int flags, mode_t mode = 0)
{
    int fd;
    do
        fd = ::open(path, flags, mode);
    while (fd < 0 && errno == EINTR);
    return fd;
}


Path homeDirectory()
{
    const char* home = std::getenv("HOME");
    if (home != nullptr && home[0] == '/')
        return home;
    std::array<char, 4096> buffer{};
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr
        && found->pw_dir != nullptr && found->pw_dir[0] == '/')
        return found->pw_dir;
    return "/";
}

// The variable's value when it is an absolute path; XDG says to ignore a
// relative or empty one.
std::optional<Path> absoluteVariable(const char* name)
{
    const char* value = std::getenv(name);
    if (value == nullptr || value[0] != '/')
        return std::nullopt;
    return Path(value);
}

Path xdgDirectory(const char* variable, const char* fallbackUnderHome)
{
    if (auto path = absoluteVariable(variable))
        return *path;
    return homeDirectory() / fallbackUnderHome;
}

// The descriptor when it is a regular file's, with what fstat said of it in
// `info`; else EISDIR for a folder and EINVAL for the rest (pipes, sockets and
// devices have no whole contents).
Result<int> regularFileOnly(FileDescriptor fd, const Path& path, std::string_view operation, struct stat& info)
{
    if (!fd.valid())
        return fileError(errno, "open", path);
    if (::fstat(fd.get(), &info) != 0)
        return fileError(errno, "stat", path);
    if (S_ISDIR(info.st_mode))
        return fileError(EISDIR, operation, path);
    if (!S_ISREG(info.st_mode))
        return fileError(EINVAL, operation, path);
    return fd.release();
}

Result<int> openWithoutLinks(const Path& path, int flags, unsigned mode, struct stat& info);

// Opens `path` for reading: non-blocking, so that a FIFO without a writer is
// refused at once instead of waited on, and a regular file only.
Result<int> openForReading(const Path& path, bool followLinks, struct stat& info)
{
    if (!followLinks)
        return openWithoutLinks(path, O_RDONLY, 0, info);
    return regularFileOnly(FileDescriptor(openNoInterrupt(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)), path,
                           "read", info);
}

template <class Container>
Result<Container> readWhole(const Path& path, const ReadOptions& options)
{
    struct stat info{};
    Result<int> opened = openForReading(path, options.followLinks, info);
    if (!opened)
        return opened.error();
    FileDescriptor fd(*opened);
    // A size above the cap is refused before anything is allocated; a sparse
    // file claims terabytes for nothing.
    if (info.st_size < 0 || static_cast<std::uint64_t>(info.st_size) > options.maxBytes)
        return fileError(EFBIG, "read", path);

    try {
        Container contents;
        // The size is a hint only: files under /proc report 0, and a file may
        // grow, but never beyond the cap.
        const std::size_t limit = options.maxBytes;
        std::size_t capacity = info.st_size > 0 ? static_cast<std::size_t>(info.st_size) + 1 : 4096;
        contents.resize(std::min(capacity, limit == SIZE_MAX ? limit : limit + 1));
        std::size_t used = 0;
        for (;;) {
            if (used == contents.size()) {
                if (used > limit)
                    return fileError(EFBIG, "read", path);
                contents.resize(std::min(contents.size() * 2, limit == SIZE_MAX ? limit : limit + 1));
            }
            ssize_t n = ::read(fd.get(), contents.data() + used, contents.size() - used);
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                return fileError(errno, "read", path);
            }
            if (n == 0)
                break;
            used += static_cast<std::size_t>(n);
        }
        if (used > limit)
            return fileError(EFBIG, "read", path);
        contents.resize(used);
        return contents;
    } catch (const std::bad_alloc&) {
        return fileError(ENOMEM, "read", path);
    } catch (const std::length_error&) {
        return fileError(ENOMEM, "read", path);
    }
}

Result<int> openWithoutLinks(const Path& path, int flags, unsigned mode, struct stat& info)
{
    if (path.filename().empty() || path.filename() == "." || path.filename() == "..")
        return fileError(EISDIR, "open", path);
    Path folder = path.parent_path();
    if (folder.empty())
        folder = ".";
    FileDescriptor directory(openNoInterrupt(folder.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!directory.valid())
        return fileError(errno, "open", folder);
    int fd;
    do
        fd = ::openat(directory.get(), path.filename().c_str(), flags | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK,
                      static_cast<mode_t>(mode));
    while (fd < 0 && errno == EINTR);
    Result<int> file = regularFileOnly(FileDescriptor(fd), path, "open", info);
    if (file && (flags & O_NONBLOCK) == 0) {
        const int status = ::fcntl(*file, F_GETFL);
        if (status >= 0)
            (void)::fcntl(*file, F_SETFL, status & ~O_NONBLOCK);
    }
    return file;
}

} // namespace

Result<int> openWithoutLinks(const Path& path, int flags, unsigned mode)
{
    struct stat info{};
    return openWithoutLinks(path, flags, mode, info);
}

namespace {

// --- copying ---------------------------------------------------------------

struct CopyOptions {
    bool keepTimes = false;
};

// Set once the top item of a copy exists, so that a failed copy removes only
// what it made itself (never a `to` that another process created meanwhile).
struct CopyProgress {
    bool created = false;
};

int copyContents(int from, int to)
{
    // copy_file_range lets the file system share or clone blocks; across some
    // file systems it refuses, and a plain read/write loop takes over.
    for (;;) {
        ssize_t n = ::copy_file_range(from, nullptr, to, nullptr, 1 << 30, 0);
        if (n == 0)
            return 0;
        if (n > 0)
            continue;
        if (errno == EINTR)
            continue;
        if (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP || errno == EPERM
            || errno == EBADF)
            break;
        return errno;
    }
    std::array<std::uint8_t, 128 * 1024> buffer;
    for (;;) {
        ssize_t n = ::read(from, buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        if (n == 0)
            return 0;
        if (int error = detail::writeAll(to, buffer.data(), static_cast<std::size_t>(n)); error != 0)
            return error;
    }
}

Result<void> copyFile(const Path& from, const Path& to, const struct stat& info, const CopyOptions& options,
                      CopyProgress& progress)
{
    FileDescriptor source(openNoInterrupt(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!source.valid())
        return fileError(errno, "open", from);
    // Private until complete; the source's permissions are applied at the end.
    FileDescriptor target(openNoInterrupt(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!target.valid())
        return fileError(errno, "create", to);
    progress.created = true;
    if (int error = copyContents(source.get(), target.get()); error != 0)
        return fileError(error, "copy to", to);
    if (::fchmod(target.get(), info.st_mode & 07777) != 0)
        return fileError(errno, "chmod", to);
    if (options.keepTimes) {
        const timespec times[2] = {info.st_atim, info.st_mtim};
        ::futimens(target.get(), times);
    }
    if (int error = target.close(); error != 0)
        return fileError(error, "close", to);
    return {};
}

Result<void> copyItem(const Path& from, const Path& to, const CopyOptions& options, CopyProgress& progress);

Result<void> copyDirectory(const Path& from, const Path& to, const struct stat& info, const CopyOptions& options,
                           CopyProgress& progress)
{
    if (::mkdir(to.c_str(), 0700) != 0)
        return fileError(errno, "mkdir", to);
    progress.created = true;
    auto names = list(from);
    if (!names)
        return names.error();
    for (const std::string& name : *names) {
        CopyProgress inner;
        if (auto copied = copyItem(from / name, to / name, options, inner); !copied)
            return copied;
    }
    if (::chmod(to.c_str(), info.st_mode & 07777) != 0)
        return fileError(errno, "chmod", to);
    if (options.keepTimes) {
        const timespec times[2] = {info.st_atim, info.st_mtim};
        ::utimensat(AT_FDCWD, to.c_str(), times, 0);
    }
    return {};
}

Result<void> copySymlink(const Path& from, const Path& to, CopyProgress& progress)
{
    std::error_code ec;
    Path target = std::filesystem::read_symlink(from, ec);
    if (ec)
        return fileError(ec, "readlink", from);
    if (::symlink(target.c_str(), to.c_str()) != 0)
        return fileError(errno, "symlink", to);
    progress.created = true;
    return {};
}

// Copies one item; on failure it may leave a partial `to`, which the caller
// removes.
Result<void> copyItem(const Path& from, const Path& to, const CopyOptions& options, CopyProgress& progress)
{
    struct stat info{};
    if (::lstat(from.c_str(), &info) != 0)
        return fileError(errno, "stat", from);
    if (S_ISREG(info.st_mode))
        return copyFile(from, to, info, options, progress);
    if (S_ISDIR(info.st_mode))
        return copyDirectory(from, to, info, options, progress);
    if (S_ISLNK(info.st_mode))
        return copySymlink(from, to, progress);
    // Devices, sockets and pipes are not copied; failing keeps a move from
    // deleting what it could not carry over.
    return fileError(ENOTSUP, "copy", from);
}

bool isInside(const Path& candidate, const Path& folder)
{
    std::error_code ec;
    Path inner = std::filesystem::weakly_canonical(candidate, ec);
    if (ec)
        return false;
    Path outer = std::filesystem::weakly_canonical(folder, ec);
    if (ec)
        return false;
    auto [outerEnd, innerIt] = std::mismatch(outer.begin(), outer.end(), inner.begin(), inner.end());
    return outerEnd == outer.end();
}

Result<void> copyTree(const Path& from, const Path& to, const CopyOptions& options)
{
    struct stat info{};
    if (::lstat(from.c_str(), &info) != 0)
        return fileError(errno, "stat", from);
    if (::lstat(to.c_str(), &info) == 0)
        return fileError(EEXIST, "copy to", to);
    if (isInside(to, from))
        return fileError(EINVAL, "copy into itself", to);
    CopyProgress progress;
    auto copied = copyItem(from, to, options, progress);
    if (!copied && progress.created)
        (void)removeRecursively(to);
    return copied;
}

} // namespace

namespace detail {

int writeAll(int fd, const std::uint8_t* bytes, std::size_t size)
{
    while (size > 0) {
        const ssize_t n = ::write(fd, bytes, size);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        if (n == 0)
            return EIO; // no progress and no error: reported rather than spun on
        bytes += n;
        size -= static_cast<std::size_t>(n);
    }
    return 0;
}

} // namespace detail

// --- folders -----------------------------------------------------------------

Path cachesDirectory() { return xdgDirectory("XDG_CACHE_HOME", ".cache"); }
Path dataDirectory() { return xdgDirectory("XDG_DATA_HOME", ".local/share"); }
Path configDirectory() { return xdgDirectory("XDG_CONFIG_HOME", ".config"); }

Path runtimeDirectory()
{
    if (auto path = absoluteVariable("XDG_RUNTIME_DIR"))
        return *path;
    return temporaryDirectory();
}

Path temporaryDirectory()
{
    if (auto path = absoluteVariable("TMPDIR"))
        return *path;
    return "/tmp";
}

// --- queries -----------------------------------------------------------------

bool exists(const Path& path)
{
    std::error_code ec;
    return std::filesystem::exists(path, ec);
}

bool isDirectory(const Path& path)
{
    std::error_code ec;
    return std::filesystem::is_directory(path, ec);
}

Result<std::vector<std::string>> list(const Path& directory)
{
    std::vector<std::string> names;
    std::error_code ec;
    std::filesystem::directory_iterator it(directory, ec);
    if (ec)
        return fileError(ec, "list", directory);
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
        names.push_back(it->path().filename().native());
    }
    if (ec)
        return fileError(ec, "list", directory);
    std::sort(names.begin(), names.end());
    return names;
}

Result<Attributes> attributes(const Path& path)
{
    struct statx info{};
    if (::statx(AT_FDCWD, path.c_str(), AT_STATX_SYNC_AS_STAT, STATX_BASIC_STATS | STATX_BTIME, &info) != 0)
        return fileError(errno, "stat", path);
    auto date = [](const statx_timestamp& t) {
        return Date::fromTimeIntervalSince1970(static_cast<double>(t.tv_sec) + t.tv_nsec / 1e9);
    };
    Attributes attributes;
    attributes.size = info.stx_size;
    attributes.modificationDate = date(info.stx_mtime);
    attributes.creationDate = (info.stx_mask & STATX_BTIME) != 0 ? date(info.stx_btime) : attributes.modificationDate;
    attributes.isDirectory = S_ISDIR(info.stx_mode);
    attributes.permissions = info.stx_mode & 07777;
    return attributes;
}

// --- changes -----------------------------------------------------------------

Result<void> createDirectory(const Path& path, bool intermediates, unsigned mode)
{
    if (path.empty())
        return fileError(ENOENT, "mkdir", path);
    if (::mkdir(path.c_str(), mode) == 0) {
        // Exactly `mode`, whatever the umask.
        if (::chmod(path.c_str(), mode) != 0)
            return fileError(errno, "chmod", path);
        return {};
    }
    int error = errno;
    if (error == EEXIST) {
        if (isDirectory(path))
            return {};
        return fileError(EEXIST, "mkdir", path);
    }
    if (error == ENOENT && intermediates) {
        Path parent = path.lexically_normal().parent_path();
        if (parent.empty() || parent == path || parent == path.lexically_normal())
            return fileError(error, "mkdir", path);
        if (auto made = createDirectory(parent, true, mode); !made)
            return made;
        // Another process may have made it meanwhile: EEXIST is success again.
        return createDirectory(path, false, mode);
    }
    return fileError(error, "mkdir", path);
}

Result<void> removeRecursively(const Path& path)
{
    // Most removals are of one file, which one unlink answers; anything else
    // (a folder, an error to report) takes the walk.
    if (::unlink(path.c_str()) == 0 || errno == ENOENT)
        return {};
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
    if (ec && ec != std::errc::no_such_file_or_directory)
        return fileError(ec, "remove", path);
    return {};
}

namespace {

// The rename has no no-replace flag on this file system (EINVAL), or the
// kernel none at all.
bool lacksNoReplace(int error)
{
    return error == EINVAL || error == ENOSYS || error == ENOTSUP || error == EOPNOTSUPP;
}

// The file system makes no hard links.
bool lacksHardLinks(int error)
{
    return error == EPERM || error == ENOTSUP || error == EOPNOTSUPP || error == ENOSYS || error == EMLINK;
}

} // namespace

Result<void> move(const Path& from, const Path& to)
{
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
        return {};
    int error = errno;
    if (lacksNoReplace(error)) {
        // A file system without RENAME_NOREPLACE: check, then rename (a
        // folder has no hard link to fall back on).
        struct stat info{};
        if (::lstat(to.c_str(), &info) == 0)
            return fileError(EEXIST, "move to", to);
        if (::rename(from.c_str(), to.c_str()) == 0)
            return {};
        error = errno;
    }
    if (error != EXDEV)
        return fileError(error, "move", from);

    // Another file system: copy, then remove the source. Any failure of the
    // copy removes the partial copy and leaves the source as it was.
    struct stat info{};
    if (::lstat(from.c_str(), &info) != 0)
        return fileError(errno, "stat", from);
    if (auto copied = copyTree(from, to, CopyOptions{.keepTimes = true}); !copied)
        return copied;
    if (S_ISDIR(info.st_mode)) {
        // The whole tree now exists at `to`; a failure here leaves a complete
        // copy there and part of the source behind, and is reported.
        return removeRecursively(from);
    }
    if (::unlink(from.c_str()) != 0) {
        int unlinkError = errno;
        (void)removeRecursively(to);
        return fileError(unlinkError, "remove", from);
    }
    return {};
}

Result<void> copy(const Path& from, const Path& to)
{
    return copyTree(from, to, CopyOptions{});
}

// --- contents ----------------------------------------------------------------

Result<Value::Data> readFile(const Path& path, const ReadOptions& options)
{
    return readWhole<Value::Data>(path, options);
}

Result<std::string> readTextFile(const Path& path, const ReadOptions& options)
{
    return readWhole<std::string>(path, options);
}

bool isTooLarge(const Error& error)
{
    return error.domain() == Error::kPOSIXDomain && error.code() == EFBIG;
}

namespace {

// A new file of `mode` under the umask beside `path`, under a name of its own
// ("." + the name + a random part), opened for writing.
FileDescriptor createTemporaryBeside(const Path& path, mode_t mode, std::string& temporary)
{
    const Path folder = path.parent_path().empty() ? Path(".") : path.parent_path();
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string suffix = UUID::random().string().substr(0, 8);
        temporary = (folder / ("." + path.filename().native() + "." + suffix)).native();
        FileDescriptor fd(openNoInterrupt(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode));
        if (fd.valid() || errno != EEXIST)
            return fd;
    }
    errno = EEXIST;
    return FileDescriptor();
}

} // namespace

Result<void> writeAtomically(const Path& path, std::string_view bytes, std::optional<unsigned> mode)
{
    if (path.filename().empty())
        return fileError(EISDIR, "write", path);
    Path folder = path.parent_path();
    if (folder.empty())
        folder = ".";

    // Created exclusively, so the name is ours alone; without a mode of its
    // own the file takes the umask's, as a file the user makes does.
    std::string temporary;
    FileDescriptor fd = createTemporaryBeside(path, mode ? 0600 : 0666, temporary);
    if (!fd.valid())
        return fileError(errno, "create temporary file in", folder);

    auto fail = [&](int error, std::string_view operation) -> Result<void> {
        fd.reset();
        ::unlink(temporary.c_str());
        return fileError(error, operation, path);
    };

    if (int error = detail::writeAll(fd.get(), reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
        error != 0)
        return fail(error, "write");
    if (mode && ::fchmod(fd.get(), *mode & 07777) != 0)
        return fail(errno, "chmod");
    if (::fsync(fd.get()) != 0)
        return fail(errno, "fsync");
    if (int error = fd.close(); error != 0)
        return fail(error, "close");
    if (::rename(temporary.c_str(), path.c_str()) != 0)
        return fail(errno, "rename");

    // Makes the rename itself durable. Some file systems cannot sync a folder
    // (EINVAL); the new contents are in place all the same.
    FileDescriptor directory(openNoInterrupt(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (directory.valid() && ::fsync(directory.get()) != 0 && errno != EINVAL && errno != ENOTSUP)
        return fileError(errno, "fsync", folder);
    return {};
}

Result<void> writeAtomically(const Path& path, const Value::Data& bytes, std::optional<unsigned> mode)
{
    return writeAtomically(
        path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), mode);
}

Result<void> renameWithoutReplacing(const Path& from, const Path& to)
{
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
        return {};
    int error = errno;
    if (!lacksNoReplace(error))
        return fileError(error, "rename", from);

    // A link fails on a name that exists, as the rename would have.
    if (::link(from.c_str(), to.c_str()) == 0) {
        if (::unlink(from.c_str()) != 0) {
            error = errno;
            ::unlink(to.c_str());
            return fileError(error, "remove", from);
        }
        return {};
    }
    error = errno;
    if (!lacksHardLinks(error))
        return fileError(error, "link", from);

    // Neither: the name is claimed by an empty file of our own, which only
    // then is renamed over.
    FileDescriptor claim(openNoInterrupt(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!claim.valid())
        return fileError(errno, "create", to);
    claim.reset();
    if (::rename(from.c_str(), to.c_str()) != 0) {
        error = errno;
        ::unlink(to.c_str());
        return fileError(error, "rename", from);
    }
    return {};
}

Path setAsideCorrupt(const Path& path)
{
    const auto seconds = static_cast<long long>(std::floor(wallClockNow().timeIntervalSince1970()));
    const std::string base = path.string() + ".corrupt-" + std::to_string(seconds);
    for (int attempt = 1; attempt < 1000; ++attempt) {
        const std::string target = attempt == 1 ? base : base + "-" + std::to_string(attempt);
        const Result<void> moved = renameWithoutReplacing(path, target);
        if (moved)
            return target;
        if (moved.error().domain() != Error::kPOSIXDomain || moved.error().code() != EEXIST)
            return {};
    }
    return {};
}

} // namespace os::files
