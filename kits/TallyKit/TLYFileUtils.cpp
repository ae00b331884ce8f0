/*
 * Lists and inspects files for the events directory through os::files. Every failure becomes an
 * empty result, 0 or a fallback given by the caller, rather than an error.
 */
#include "kits/TallyKit/TLYFileUtils.h"

#include "kits/TallyKit/TLYLogger.h"
#include "os/base/Files.h"
#include "os/base/Format.h"

std::set<TLYFileUtils::Path> TLYFileUtils::allFilesInDirectory(const Path& directory)
{
    // A relative path is only logged; the listing goes ahead.
    if (!directory.is_absolute())
        TLYLogger::sharedLogger().log(
            os::format("%@ is not a file URL, will attempt to enumerate files.", directory.string()));
    std::set<Path> files;
    os::Result<std::vector<std::string>> names = os::files::list(directory);
    if (!names) {
        TLYLogger::sharedLogger().log(
            os::format("Unable to read contents of %@: %@", directory.string(), names.error().localizedDescription()));
        return files;
    }
    // Entries are joined to the directory and kept in a std::set, so the result is sorted by path
    // and free of duplicates.
    for (const std::string& name : names.value())
        files.insert(directory / name);
    return files;
}

std::set<TLYFileUtils::Path> TLYFileUtils::filesWithExtension(std::string_view extension, const Path& directory)
{
    std::set<Path> files;
    for (const Path& file : allFilesInDirectory(directory)) {
        if (extensionOf(file) == extension)
            files.insert(file);
    }
    return files;
}

std::uint64_t TLYFileUtils::fileSizeAtURL(const Path& file)
{
    os::Result<os::files::Attributes> attributes = os::files::attributes(file);
    return attributes ? attributes->size : 0;
}

os::Date TLYFileUtils::fileCreatedDateAtURL(const Path& file, os::Date fallback)
{
    os::Result<os::files::Attributes> attributes = os::files::attributes(file);
    return attributes ? attributes->creationDate : fallback;
}

std::string TLYFileUtils::extensionOf(const Path& file)
{
    const std::string extension = file.extension().string();
    // path::extension() keeps the leading dot, which is cut here; a name such as ".profile" has no
    // extension and yields "".
    return extension.empty() ? extension : extension.substr(1);
}
