#pragma once

#include <filesystem>
#include <string_view>

#include "os/base/Result.h"

// The one folder from which a vrln-d:// URL may hand files over: a private
// folder of this user ("$XDG_DATA_HOME/<bundle id>/Hand-over", mode 0700),
// into which the Sketch plug-in writes its hand-over property lists. Nothing
// else can be read or deleted through such a URL.
class HandOverFolder {
public:
    HandOverFolder() = delete;

    static std::filesystem::path location();
    // Creates the folder (or fixes its mode); an error when it is not a folder
    // of this user.
    static os::Result<std::filesystem::path> prepare();

    // `path` when it names a regular file (not a symbolic link) directly in
    // the folder, else an error that says why not.
    static os::Result<std::filesystem::path> acceptedFile(std::string_view path);
};
