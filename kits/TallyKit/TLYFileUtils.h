#pragma once

#include <cstdint>
#include <filesystem>
#include <set>
#include <string_view>

#include "os/base/Date.h"

// Listing and inspecting the files of the events directory.
class TLYFileUtils {
public:
    using Path = std::filesystem::path;

    // The directory's entries, one level; empty (logged) when it cannot be read.
    static std::set<Path> allFilesInDirectory(const Path& directory);
    // Those whose extension (without the dot) is `extension`.
    static std::set<Path> filesWithExtension(std::string_view extension, const Path& directory);
    // 0 when the attributes cannot be read.
    static std::uint64_t fileSizeAtURL(const Path& file);
    static os::Date fileCreatedDateAtURL(const Path& file, os::Date fallback);
    // The extension without its dot: "log" of "A.log", "" of "A".
    static std::string extensionOf(const Path& file);
};
