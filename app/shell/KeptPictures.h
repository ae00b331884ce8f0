#pragma once

#include <filesystem>
#include <string>

#include <QByteArray>

#include "os/base/Result.h"

// Pictures that did not reach the service, kept in the user's pictures
// folder: a failed Send's, one whose upload a Quit came in the middle of, and
// one a run that ended mid-upload left in the private upload folder. They are
// the user's files: each takes the mode the umask gives a new file.
struct KeptPictures {
    static constexpr const char* kExtension = ".png";
    // Names tried for one picture before giving up on the folder.
    static constexpr int kNameTries = 100;

    // The user's pictures folder (XDG_PICTURES_DIR, else ~/Pictures); empty
    // when there is none.
    static std::filesystem::path picturesFolder();

    // Writes `png` into `folder` (made when missing) as "<name>.png", or
    // "<name> 2.png" and so on when that is taken: written whole under a
    // hidden name first, then given the first free name without ever
    // replacing a file, also on file systems without a no-replace rename.
    // Any thread.
    static os::Result<std::filesystem::path> keep(const QByteArray& png, const std::filesystem::path& folder,
                                                  const std::string& name);
};
