#include "app/shell/HandOverFolder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "os/base/Bundle.h"
#include "os/base/Error.h"
#include "os/base/Files.h"
#include "os/base/UserDefaults.h"
#include "os/desktop/PrivateFolder.h"

namespace {

constexpr const char* kFolderName = "Hand-over";

os::Error refusal(std::string reason)
{
    return os::Error(os::Error::kCocoaDomain, 4, std::move(reason));
}

} // namespace

std::filesystem::path HandOverFolder::location()
{
    std::string identifier = os::Bundle::main().bundleIdentifier();
    if (identifier.empty())
        identifier = os::UserDefaults::kFallbackBundleIdentifier;
    return os::files::dataDirectory() / identifier / kFolderName;
}

os::Result<std::filesystem::path> HandOverFolder::prepare()
{
    const std::filesystem::path folder = location();
    if (os::Result<void> made = os::desktop::makePrivateFolder(folder); !made)
        return made.error();
    return folder;
}

os::Result<std::filesystem::path> HandOverFolder::acceptedFile(std::string_view text)
{
    const std::filesystem::path path = std::filesystem::path(text).lexically_normal();
    if (!path.is_absolute() || !path.has_filename())
        return refusal("not an absolute file path");

    // Compare the folders as the file system resolves them, so neither "..",
    // nor a symbolic link on the way, nor another spelling of the folder
    // leads elsewhere.
    // The folder itself must still be the private folder prepare() made, not
    // a symbolic link put in its place that would lead elsewhere.
    struct stat folderStatus {};
    if (::lstat(location().c_str(), &folderStatus) != 0 || !S_ISDIR(folderStatus.st_mode) ||
        folderStatus.st_uid != ::getuid())
        return refusal("no hand-over folder");
    std::error_code error;
    const std::filesystem::path folder = std::filesystem::canonical(location(), error);
    if (error)
        return refusal("no hand-over folder");
    const std::filesystem::path parent = std::filesystem::canonical(path.parent_path(), error);
    if (error || parent != folder)
        return refusal("outside the hand-over folder");

    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0)
        return os::Error::posix(errno, path.string());
    if (!S_ISREG(status.st_mode))
        return refusal("not a regular file");
    return folder / path.filename();
}
