/*
 * Saves PNG bytes as a file in the user's pictures folder under a name not yet taken.
 * `picturesFolder` asks Qt for the pictures location, and `keep` writes into that folder or any
 * other it is given. `keep` checks its inputs and creates the folder. It then writes the bytes to
 * a hidden, uniquely named partial file and renames that file, without replacing anything, to the
 * first free name. It stops at the first rename that succeeds or at any error other than EEXIST,
 * and unlinks the partial file whenever no name was won.
 */
#include "app/shell/KeptPictures.h"

#include <cerrno>

#include <unistd.h>

#include <QStandardPaths>
#include <QString>

#include "os/base/Error.h"
#include "os/base/Files.h"
#include "os/base/UUID.h"

std::filesystem::path KeptPictures::picturesFolder()
{
    const QString folder = QStandardPaths::writableLocation(QStandardPaths::PicturesLocation);
    // An empty location becomes an empty path, which `keep` turns into the "There is no pictures
    // folder" error.
    return folder.isEmpty() ? std::filesystem::path() : std::filesystem::path(folder.toStdString());
}

os::Result<std::filesystem::path> KeptPictures::keep(const QByteArray& png, const std::filesystem::path& folder,
                                                     const std::string& name)
{
    if (png.isEmpty())
        return os::Error(os::Error::kCocoaDomain, 0, "The picture could not be encoded as PNG");
    if (folder.empty())
        return os::Error(os::Error::kCocoaDomain, 0, "There is no pictures folder");
    if (os::Result<void> made = os::files::createDirectory(folder, true, 0755); !made)
        return made.error();
    // Written whole under a name of its own, then given the first free name:
    // a file made meanwhile under that name is kept too.
    const std::filesystem::path partial = folder / ("." + os::UUID::random().string() + kExtension + ".partial");
    if (os::Result<void> written = os::files::writeAtomically(
            partial, std::string_view(png.constData(), static_cast<std::size_t>(png.size())));
        !written)
        return written.error();
    os::Error failure;
    // With name "Shot", the tries are "Shot.png", "Shot 2.png", … "Shot 100.png"; the first try
    // has no suffix, so "Shot 1.png" is never tried.
    for (int attempt = 1; attempt <= kNameTries; ++attempt) {
        const std::filesystem::path path =
            folder / (name + (attempt == 1 ? "" : " " + std::to_string(attempt)) + kExtension);
        os::Result<void> renamed = os::files::renameWithoutReplacing(partial, path);
        if (renamed)
            return path;
        failure = renamed.error();
        if (failure.domain() != os::Error::kPOSIXDomain || failure.code() != EEXIST)
            break;
    }
    ::unlink(partial.c_str());
    // Still EEXIST here means every one of the kNameTries names was taken; any other error is
    // returned as the rename reported it.
    if (failure.domain() == os::Error::kPOSIXDomain && failure.code() == EEXIST)
        return os::Error(os::Error::kCocoaDomain, 0, "Every name for the picture is taken");
    return failure;
}
