/*
 * Creates the folder, then uses lstat, which does not follow a symbolic link, to check that it is
 * a directory owned by the real user id.
 */
#include "os/desktop/PrivateFolder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "os/base/Error.h"
#include "os/base/Files.h"

namespace os::desktop {

Result<void> makePrivateFolder(const std::filesystem::path& folder)
{
    if (Result<void> created = files::createDirectory(folder, true, 0700); !created)
        return created.error();
    struct stat status {};
    if (::lstat(folder.c_str(), &status) != 0)
        return Error::posix(errno, folder.string());
    if (!S_ISDIR(status.st_mode) || status.st_uid != ::getuid())
        return Error::posix(EPERM, folder.string() + " is not a folder of this user");
    // Masking with 07777 makes setuid, setgid and sticky bits count as differing, so they are
    // cleared.
    if ((status.st_mode & 07777) != 0700 && ::chmod(folder.c_str(), 0700) != 0)
        return Error::posix(errno, folder.string());
    return {};
}

} // namespace os::desktop
