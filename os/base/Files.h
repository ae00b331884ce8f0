#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "os/base/Date.h"
#include "os/base/Result.h"
#include "os/base/Value.h"

// The file system as the rest of the system sees it: the XDG folders in place
// of the user's Library, and file operations that report failures as
// os::Error values (kPOSIXDomain, with the path in the userInfo) instead of
// throwing.
namespace os::files {

using Path = std::filesystem::path;

// $XDG_CACHE_HOME, $XDG_DATA_HOME, $XDG_CONFIG_HOME (each falling back to its
// XDG default under $HOME), $XDG_RUNTIME_DIR (else the temporary folder), and
// $TMPDIR (else /tmp).
Path cachesDirectory();
Path dataDirectory();
Path configDirectory();
Path runtimeDirectory();
Path temporaryDirectory();

bool exists(const Path& path);
bool isDirectory(const Path& path);

// Creates `path` (and, with `intermediates`, its missing parents); an existing
// folder is success. Each folder it creates gets exactly `mode`, whatever the
// umask.
Result<void> createDirectory(const Path& path, bool intermediates = true, unsigned mode = 0700);
// Removes a file or a whole tree; a missing path is success.
Result<void> removeRecursively(const Path& path);
// Renames, or copies and unlinks when `from` and `to` lie on different file
// systems (keeping permissions and modification times). Fails when `to`
// exists. A copy that fails midway is removed again and the source kept; a
// file that cannot be copied (a device, socket or pipe) fails the move.
Result<void> move(const Path& from, const Path& to);
// Copies a file or a tree, keeping permissions; symbolic links are copied as
// links. Fails when `to` exists or lies inside `from`; a failed copy leaves
// nothing behind.
Result<void> copy(const Path& from, const Path& to);
// The names of the entries of a folder, sorted, without "." and "..".
Result<std::vector<std::string>> list(const Path& directory);

struct Attributes {
    std::uint64_t size = 0;
    Date modificationDate;
    Date creationDate; // the birth time where the file system keeps one, else the modification time
    bool isDirectory = false;
    unsigned permissions = 0;
};
// Follows a symbolic link to what it points at.
Result<Attributes> attributes(const Path& path);

// What a whole-file read takes at most unless told otherwise. Every kind of
// file read whole has a cap fitting what it holds; a file above it is
// refused with EFBIG (see isTooLarge) and never read, so a huge or sparse file
// costs nothing but that error.
inline constexpr std::size_t kDefaultReadLimit = std::size_t{64} << 20;

struct ReadOptions {
    std::size_t maxBytes = kDefaultReadLimit;
    // False: the file is opened without following a symbolic link, neither
    // as the file itself nor as the folder it lies in (ELOOP, or ENOTDIR for
    // the folder).
    bool followLinks = true;
};

// Reads a regular file whole (pipes, sockets and devices fail with EINVAL,
// without waiting for a writer). Nothing throws: running out of memory is
// ENOMEM.
Result<Value::Data> readFile(const Path& path, const ReadOptions& options = {});
Result<std::string> readTextFile(const Path& path, const ReadOptions& options = {});
// Whether `error` is a read's refusal of a file above its cap.
bool isTooLarge(const Error& error);

// Opens `path` with `flags` (O_CLOEXEC and O_NOFOLLOW are added) through its
// folder, which is opened without following a link either: a symbolic link as
// the file or as its folder fails. The opened file must be a regular file
// (EINVAL otherwise; a FIFO is opened without waiting). Returns the descriptor,
// which the caller closes.
Result<int> openWithoutLinks(const Path& path, int flags, unsigned mode = 0644);
// Writes a temporary file beside `path`, fsyncs it, renames it over `path` and
// fsyncs the folder: readers see the old or the new contents, never a part.
// The file gets exactly `mode` (a private store's); without one it gets what
// the umask leaves of 0666, as any new file of the user's does. On failure the
// old file is untouched and no temporary file remains. The folder must exist.
Result<void> writeAtomically(const Path& path, std::string_view bytes, std::optional<unsigned> mode = std::nullopt);
Result<void> writeAtomically(const Path& path, const Value::Data& bytes,
                             std::optional<unsigned> mode = std::nullopt);

// Gives file `from` the name `to` in the same folder, failing with EEXIST when
// `to` exists: never a file replaced. Where the file system has no
// no-replace rename (NFS, FUSE file systems such as sshfs, ecryptfs, 9p), a
// hard link takes its place, and where it has no hard links either, the name
// is first claimed with an exclusive create and then renamed over. On failure
// `from` is where it was.
Result<void> renameWithoutReplacing(const Path& from, const Path& to);

// Moves a file that was read whole but could not be understood out of the
// way, to "<path>.corrupt-<unix seconds>" (with "-2", "-3" ... when that name
// is taken), never replacing a file, so that its bytes are kept for a person
// to look at while a fresh file takes its place. Returns the new path, or
// empty when the file could not be moved.
Path setAsideCorrupt(const Path& path);

} // namespace os::files
