/*
 * Implements the file-side steps of preparing an upload: locating a source file with its size,
 * hashing it in blocks, writing image data to an exclusively created 0600 copy in a private
 * per-bundle cache folder, and deriving names, object keys, thumbnail sizes and the registration
 * form. The temporary folder path is recomputed from the bundle identifier on each call.
 * prepareTemporaryFolder creates that folder. takeLeftovers and removeCopiesOf scan it, and both
 * return early unless lstat shows a real directory owned by the current user. Picture copies are
 * recognised only by their "_image_to_uload.png" suffix, so temporaryCopyPath, isPictureCopy and
 * leftoverName must agree on the "<date>_<unique>_<name>" layout.
 */
#include "app/service/UploadPreparation.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <memory>
#include <optional>
#include <system_error>
#include <vector>

#include <QString>

#include "os/base/Bundle.h"
#include "os/base/Files.h"
#include "os/base/Format.h"
#include "os/base/Hash.h"
#include "os/base/Log.h"
#include "os/base/Strings.h"
#include "os/base/UserDefaults.h"
#include "os/desktop/PrivateFolder.h"

namespace {

// The first `limit` bytes of UTF-8 `text`, not cutting a character in two.
std::string_view utf8Prefix(std::string_view text, std::size_t limit)
{
    // Short text is returned whole; otherwise text[limit] exists and is the first byte that would
    // be dropped.
    if (text.size() <= limit)
        return text;
    std::size_t end = limit;
    // Backs up while the byte at `end` is a UTF-8 continuation byte (10xxxxxx), so the cut falls
    // at the start of a character; e.g. "aé" (61 C3 A9) with limit 2: text[2] is A9, end becomes
    // 1, giving "a".
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
        --end;
    return text.substr(0, end);
}

// The field value at `index` of an array argument, or null.
const os::Value* entryAt(const os::Value& values, std::size_t index)
{
    // A value that is not an array gives null just like a too-short array, so registrationForm
    // leaves the field out in both cases.
    const os::Value::Array* array = values.asArray();
    if (array == nullptr || index >= array->size())
        return nullptr;
    return &(*array)[index];
}

// Height for `width` at aspect ratio width/height, rounded and clamped to 1..8 widths; e.g. width
// 300 at 1920x1080 (ratio 1.7778) gives 168.75, so 169; at 100x10000 (ratio 0.01) 30000 is capped
// to 2400.
int proportionalHeight(int width, float aspectRatio)
{
    const float height = static_cast<float>(width) / aspectRatio;
    const float capped = std::clamp(height, 1.0f, static_cast<float>(width * UploadPreparation::kMaximumThumbnailHeightFactor));
    return static_cast<int>(std::lround(capped));
}


// Closes a descriptor when it goes.
struct FileDescriptor {
    // -1 means nothing to close; finishCopy closes the descriptor itself and sets fd to -1 so the
    // destructor does not close it again.
    int fd = -1;
    explicit FileDescriptor(int descriptor) : fd(descriptor) {}
    ~FileDescriptor()
    {
        if (fd >= 0)
            ::close(fd);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
};

// stat follows links, so a link to a regular file is accepted with the target's size; a missing
// file yields ENOENT, which locateFile relies on for its retry.
os::Result<UploadPreparation::SourceFile> regularFile(const std::string& path)
{
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0)
        return os::Error::posix(errno, path);
    if (S_ISDIR(status.st_mode))
        return os::Error::posix(EISDIR, path);
    if (!S_ISREG(status.st_mode))
        return os::Error::posix(EINVAL, path + " is not a regular file");
    return UploadPreparation::SourceFile{path, static_cast<std::int64_t>(status.st_size)};
}

bool writeAll(int fd, const char* bytes, std::size_t length)
{
    // write may take fewer bytes than asked, so this loops; EINTR is retried, and a return of 0
    // counts as failure so the loop cannot spin.
    while (length > 0) {
        const ssize_t written = ::write(fd, bytes, length);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        bytes += written;
        length -= static_cast<std::size_t>(written);
    }
    return true;
}

// A new file of mode 0600 that never replaces one, or an error.
os::Result<int> createExclusively(const std::filesystem::path& destination)
{
    // O_CREAT with O_EXCL fails with EEXIST when the name already exists, and O_NOFOLLOW refuses a
    // link; O_CLOEXEC keeps the descriptor out of child processes.
    const int fd = ::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                          UploadPreparation::kTemporaryFileMode);
    if (fd < 0)
        return os::Error::posix(errno, destination.string());
    // The umask may have taken bits away, never added any; make it exact.
    ::fchmod(fd, UploadPreparation::kTemporaryFileMode);
    return fd;
}

// Ends a copy: closes `fd`, and on failure removes what was written.
os::Result<UploadPreparation::Contents> finishCopy(FileDescriptor& out, const std::filesystem::path& destination,
                                               std::optional<os::Error> error, std::int64_t length,
                                               os::hash::Sha256Stream& hash)
{
    // Close is attempted only after a successful write; a close error also fails the copy. After
    // an earlier error the descriptor stays open until `out` is destroyed, after the unlink.
    if (!error && ::close(std::exchange(out.fd, -1)) != 0)
        error = os::Error::posix(errno, destination.string());
    if (error) {
        ::unlink(destination.c_str());
        return *error;
    }
    return UploadPreparation::Contents{length, os::hash::hexString(hash.finish())};
}

} // namespace

std::filesystem::path UploadPreparation::temporaryFolder()
{
    // An empty identifier falls back to the default so that the folder never becomes
    // "<caches>/Uploads" directly.
    std::string identifier = os::Bundle::main().bundleIdentifier();
    if (identifier.empty())
        identifier = os::UserDefaults::kFallbackBundleIdentifier;
    return os::files::cachesDirectory() / identifier / kTemporaryFolderName;
}

os::Result<std::filesystem::path> UploadPreparation::prepareTemporaryFolder()
{
    const std::filesystem::path folder = temporaryFolder();
    if (os::Result<void> made = os::desktop::makePrivateFolder(folder); !made)
        return made.error();
    return folder;
}

namespace {

// The upload folder, when it is a real folder of this user's (never what a
// link leads to), with its entries.
std::optional<std::vector<std::string>> ownFolderEntries(const std::filesystem::path& folder)
{
    struct stat status {};
    // lstat refuses a link standing at the folder's path instead of following it; ownership is
    // compared with the real user id.
    if (::lstat(folder.c_str(), &status) != 0 || !S_ISDIR(status.st_mode) || status.st_uid != ::getuid())
        return std::nullopt;
    auto names = os::files::list(folder);
    if (!names)
        return std::nullopt;
    return std::move(names.value());
}

bool isRegularFile(const std::filesystem::path& path)
{
    struct stat status {};
    // lstat: a link to a regular file does not count, so takeLeftovers does not keep it as a
    // leftover copy.
    return ::lstat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

// "<date>_<unique>_<file name>_image_to_uload.png": the file name without its
// ".png"; the date and the unique part hold no "_".
std::string leftoverName(std::string_view fileName)
{
    // Precondition: isPictureCopy(fileName) holds. The loop drops the date and unique fields; e.g.
    // "D_U_shot.png_image_to_uload.png" becomes "D_U_shot.png", then "shot.png", then "shot".
    // Fewer than two underscores give an empty name.
    fileName.remove_suffix(UploadPreparation::kTemporaryCopySuffix.size());
    for (int part = 0; part < 2; ++part) {
        const std::size_t underscore = fileName.find('_');
        if (underscore == std::string_view::npos)
            return {};
        fileName.remove_prefix(underscore + 1);
    }
    const std::string_view extension = ".png";
    // The size test keeps a name that is exactly ".png" rather than emptying it.
    if (fileName.size() > extension.size() && fileName.ends_with(extension))
        fileName.remove_suffix(extension.size());
    return std::string(fileName);
}

} // namespace

bool UploadPreparation::isPictureCopy(std::string_view fileName)
{
    // Strictly longer, so a file named only by the suffix is not a copy.
    return fileName.size() > kTemporaryCopySuffix.size() && fileName.ends_with(kTemporaryCopySuffix);
}

std::vector<UploadPreparation::Leftover> UploadPreparation::takeLeftovers()
{
    std::vector<Leftover> leftovers;
    const std::filesystem::path folder = temporaryFolder();
    // A missing, linked or foreign folder gives no leftovers and removes nothing.
    const auto names = ownFolderEntries(folder);
    if (!names)
        return leftovers;
    for (const std::string& name : *names) {
        const std::filesystem::path path = folder / name;
        // A picture that did not arrive is the user's: never removed here.
        if (isPictureCopy(name) && isRegularFile(path)) {
            leftovers.push_back({path, leftoverName(name)});
            continue;
        }
        // A failed removal is only logged; the entry stays for the next start.
        if (auto removed = os::files::removeRecursively(path); !removed)
            os::log("Upload leftover not removed: " + removed.error().localizedDescription());
    }
    return leftovers;
}

void UploadPreparation::removeCopiesOf(const std::vector<QByteArray>& pictures)
{
    // An empty list returns without touching the disk.
    if (pictures.empty())
        return;
    const std::filesystem::path folder = temporaryFolder();
    const auto names = ownFolderEntries(folder);
    if (!names)
        return;
    for (const std::string& name : *names) {
        const std::filesystem::path path = folder / name;
        if (!isPictureCopy(name))
            continue;
        std::error_code error;
        // Sizes are compared first, so only copies of the same length as some picture are read; a
        // stat error (for example, a file removed meanwhile) skips the entry.
        const std::uintmax_t size = std::filesystem::file_size(path, error);
        if (error || std::none_of(pictures.begin(), pictures.end(), [size](const QByteArray& picture) {
                return static_cast<std::uintmax_t>(picture.size()) == size;
            }))
            continue;
        // maxBytes bounds the read to the size just measured, and links are not followed.
        const auto bytes = os::files::readFile(path, {.maxBytes = static_cast<std::size_t>(size), .followLinks = false});
        if (!bytes)
            continue;
        const QByteArray copy(reinterpret_cast<const char*>(bytes->data()), static_cast<qsizetype>(bytes->size()));
        // Exact byte equality with one of the pictures, not just an equal size, removes the copy.
        if (std::find(pictures.begin(), pictures.end(), copy) != pictures.end())
            ::unlink(path.c_str());
    }
}

os::Result<UploadPreparation::SourceFile> UploadPreparation::locateFile(const std::string& path)
{
    auto found = regularFile(path);
    // Only a missing file triggers the retry; other errors, such as a denied permission or a file
    // that is not regular, are returned as they are.
    if (found || found.error().code() != ENOENT)
        return found;
    const std::string underscored = os::replacingAll(path, "-", "_");
    if (underscored == path)
        return found;
    auto retried = regularFile(underscored);
    // A failed retry reports the first attempt's error; e.g. "/tmp/a-b.png" is retried as
    // "/tmp/a_b.png", but the error names "/tmp/a-b.png".
    if (!retried)
        return found.error();
    return retried;
}

os::Result<UploadPreparation::Contents> UploadPreparation::hashFile(const std::filesystem::path& file)
{
    // FileDescriptor closes the descriptor on every return below.
    FileDescriptor in(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.fd < 0)
        return os::Error::posix(errno, file.string());
    struct stat status {};
    // fstat checks the open descriptor, so the type test applies to the very file that is read.
    if (::fstat(in.fd, &status) != 0)
        return os::Error::posix(errno, file.string());
    if (!S_ISREG(status.st_mode))
        return os::Error::posix(EINVAL, file.string() + " is not a regular file");
    ::posix_fadvise(in.fd, 0, 0, POSIX_FADV_SEQUENTIAL);

    // A single block of kCopyBlockBytes is reused for the whole file, so memory use stays fixed.
    const auto block = std::make_unique<char[]>(kCopyBlockBytes);
    os::hash::Sha256Stream hash;
    std::int64_t length = 0;
    for (;;) {
        const ssize_t got = ::read(in.fd, block.get(), kCopyBlockBytes);
        // EINTR is retried; a read of 0 means end of file.
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return os::Error::posix(errno, file.string());
        if (got == 0)
            break;
        hash.update(os::hash::ByteView(reinterpret_cast<const std::uint8_t*>(block.get()), static_cast<std::size_t>(got)));
        length += got;
    }
    // `length` counts the bytes actually read, which can differ from the size locateFile reported
    // if the file changed meanwhile.
    return Contents{length, os::hash::hexString(hash.finish())};
}

os::Result<UploadPreparation::Contents> UploadPreparation::writeCopy(std::string_view bytes,
                                                                 const std::filesystem::path& destination)
{
    auto created = createExclusively(destination);
    if (!created)
        return created.error();
    FileDescriptor out(created.value());
    os::hash::Sha256Stream hash;
    // The hash covers the input bytes before they are written; finishCopy discards it on failure.
    hash.update(bytes);
    std::optional<os::Error> error;
    if (!writeAll(out.fd, bytes.data(), bytes.size()))
        error = os::Error::posix(errno != 0 ? errno : EIO, destination.string());
    return finishCopy(out, destination, std::move(error), static_cast<std::int64_t>(bytes.size()), hash);
}

std::string UploadPreparation::extensionForPath(const std::string& path)
{
    // Only the last extension counts ("a.tar.gz" gives "gz"); "x.PSD" and "README" both end up as
    // "png".
    std::string extension = std::filesystem::path(path).extension().string();
    if (!extension.empty())
        extension.erase(0, 1); // the dot
    extension = QString::fromStdString(extension).toLower().toStdString();
    if (extension.empty() || extension == kPhotoshopExtension)
        return kPNGExtension;
    return extension;
}

std::string UploadPreparation::fileNameForPath(const std::string& path, bool fromSketch)
{
    std::string trimmed = path;
    // filename() of "dir/b.png/" would be empty, so trailing slashes are stripped first; a lone
    // "/" is kept.
    while (trimmed.size() > 1 && trimmed.back() == '/')
        trimmed.pop_back();
    std::string name = std::filesystem::path(trimmed).filename().string();
    if (fromSketch)
        name = os::replacingAll(name, kRetinaSuffix, "");
    return name;
}

std::string UploadPreparation::fileNameForImageData(const std::string& screenshotName)
{
    return screenshotName + "." + kPNGExtension;
}

std::filesystem::path UploadPreparation::temporaryCopyPath(const std::filesystem::path& directory, const os::Date& date,
                                                           std::string_view unique, std::string_view fileName)
{
    // The name is cut to 120 bytes on a character boundary before "/" becomes "_", keeping the
    // copy a single path component; the date and unique part are used as given.
    const std::string name = os::replacingAll(std::string(utf8Prefix(fileName, kMaximumNameBytesInTemporaryCopy)), "/", "_");
    return directory / os::format(kTemporaryCopyFormat, date.description(), unique, name);
}

std::string UploadPreparation::keyStem(const std::filesystem::path& temporaryCopy)
{
    // The stem depends on the whole path string, so copies that differ only in their unique part
    // get different keys.
    return os::hash::hexString(os::hash::md5(temporaryCopy.string()));
}

std::string UploadPreparation::imageKey(const std::string& stem, const std::string& extension)
{
    return os::format(kImageKeyFormat, stem, extension);
}

std::string UploadPreparation::thumbnailKey(const std::string& stem, const std::string& extension)
{
    return os::format(kThumbnailKeyFormat, stem, extension);
}

std::string UploadPreparation::projectThumbnailKey(const std::string& stem, const std::string& extension)
{
    return os::format(kProjectThumbnailKeyFormat, stem, extension);
}

std::string UploadPreparation::blurThumbnailKey(const std::string& stem, const std::string& extension)
{
    return os::format(kBlurThumbnailKeyFormat, stem, extension);
}

std::optional<UploadPreparation::ThumbnailSizes> UploadPreparation::thumbnailSizes(QSize pixels)
{
    // A zero or negative side gives none, avoiding a division by zero in the ratio.
    if (pixels.width() <= 0 || pixels.height() <= 0)
        return std::nullopt;
    const float aspectRatio = static_cast<float>(pixels.width()) / static_cast<float>(pixels.height());
    return ThumbnailSizes{
        QSize(kThumbnailWidth, proportionalHeight(kThumbnailWidth, aspectRatio)),
        QSize(kProjectThumbnailSide, kProjectThumbnailSide),
        QSize(kBlurThumbnailWidth, proportionalHeight(kBlurThumbnailWidth, aspectRatio)),
    };
}

std::pair<double, double> UploadPreparation::registeredSize(QSizeF points, bool fromSketch, bool forceRetina)
{
    // Invalid points, as when no reader knew the file, register as 0 by 0.
    double width = points.isValid() ? points.width() : 0;
    double height = points.isValid() ? points.height() : 0;
    // Halving needs both flags; forceRetina alone changes nothing.
    if (fromSketch && forceRetina) {
        width /= 2;
        height /= 2;
    }
    return {width, height};
}

os::Value::Dictionary UploadPreparation::registrationForm(const RegistrationArguments& arguments, std::size_t index,
                                                          const FileFields& file)
{
    os::Value::Dictionary form;
    // Optional fields are set only when present; the four file fields below are always set.
    if (arguments.apiKey)
        form.set(kAuthIdField, *arguments.apiKey);
    if (!arguments.projectId.isNull())
        form.set(kProjectIdField, arguments.projectId);
    // `index` picks this file's entry from each per-file array.
    if (const os::Value* templateId = entryAt(arguments.templates, index))
        form.set(kTemplateIdField, *templateId);
    if (const os::Value* assigneeId = entryAt(arguments.assignees, index))
        form.set(kAssignedIdField, *assigneeId);
    if (const os::Value* folderId = entryAt(arguments.folders, index))
        form.set(kFolderIdField, *folderId);
    if (!arguments.points.isNull())
        form.set(kPointsField, arguments.points);
    form.set(kFileNameField, file.fileName);
    form.set(kWidthField, file.width);
    form.set(kHeightField, file.height);
    form.set(kImgField, file.img);
    return form;
}
