#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <QByteArray>
#include <QSize>
#include <QSizeF>

#include "os/base/Date.h"
#include "os/base/Error.h"
#include "os/base/Result.h"
#include "os/base/Value.h"

// The steps of preparing one file of VLAPI::uploadFiles: finding it, copying
// it into the private upload folder, its names and S3 keys, its thumbnails'
// sizes and its registration form. Nothing here touches the network; the
// file work and the naming may run off the main thread. Files are streamed,
// never read whole.
struct UploadPreparation {
    // The bucket path of every object.
    static constexpr const char* kBucket = "vrln/uploads";

    // The extension of image data, and of files without one or PSD files.
    static constexpr const char* kPNGExtension = "png";
    static constexpr const char* kPhotoshopExtension = "psd";
    // Removed from Sketch artboard file names.
    static constexpr const char* kRetinaSuffix = "@2x";

    // The private folder of the temporary copies and thumbnails, under the
    // user's cache folder: "$XDG_CACHE_HOME/<bundle id>/Uploads", mode 0700;
    // each file in it has mode 0600.
    static constexpr const char* kTemporaryFolderName = "Uploads";
    static constexpr unsigned kTemporaryFileMode = 0600;
    // Files are hashed in blocks of this size.
    static constexpr std::size_t kCopyBlockBytes = std::size_t{1} << 20;

    // The temporary copy: date, a unique part, file name.
    static constexpr const char* kTemporaryCopyFormat = "%@_%@_%@_image_to_uload.png";
    static constexpr std::string_view kTemporaryCopySuffix = "_image_to_uload.png";
    static constexpr const char* kThumbnailFileFormat = "%@_thumb_to_uload.jpg";
    static constexpr const char* kProjectThumbnailFileFormat = "%@_project_thumb_to_load.jpg";
    static constexpr const char* kBlurThumbnailFileFormat = "%@_blur_to_uload.jpg";

    // Object keys, of the key stem and the extension.
    static constexpr const char* kImageKeyFormat = "%@.%@";
    static constexpr const char* kThumbnailKeyFormat = "thumb_%@.%@_thumb.jpg";
    static constexpr const char* kProjectThumbnailKeyFormat = "project_thumb_%@.%@_project_thumb.jpg";
    static constexpr const char* kBlurThumbnailKeyFormat = "blur_%@.%@";

    // Thumbnail widths (the heights follow the picture's proportions) and the
    // project thumbnail's square side, with their JPEG quality factors.
    static constexpr int kThumbnailWidth = 300;
    static constexpr int kProjectThumbnailSide = 141;
    static constexpr int kBlurThumbnailWidth = 40;
    static constexpr double kThumbnailJPEGFactor = 0.9;
    static constexpr double kProjectThumbnailJPEGFactor = 0.5;
    static constexpr double kBlurThumbnailJPEGFactor = 0.9;
    // A picture far taller than wide would otherwise ask for a thumbnail of
    // absurd height: heights stay within this many widths.
    static constexpr int kMaximumThumbnailHeightFactor = 8;

    // Registration form fields, in the order they are sent.
    static constexpr const char* kAuthIdField = "authid";
    static constexpr const char* kProjectIdField = "projectid";
    static constexpr const char* kTemplateIdField = "templateid";
    static constexpr const char* kAssignedIdField = "assigned_id";
    static constexpr const char* kFolderIdField = "folderid";
    static constexpr const char* kPointsField = "points";
    static constexpr const char* kFileNameField = "fileName";
    static constexpr const char* kWidthField = "width";
    static constexpr const char* kHeightField = "height";
    static constexpr const char* kImgField = "img";

    // The temporary copy's file name keeps at most this many bytes of the
    // file name, so that long names still fit the file system's limit.
    static constexpr std::size_t kMaximumNameBytesInTemporaryCopy = 120;

    static std::filesystem::path temporaryFolder();
    // Creates the folder, or checks that an existing one is a folder of this
    // user and gives it mode 0700.
    static os::Result<std::filesystem::path> prepareTemporaryFolder();
    // What an earlier run that ended mid-upload left in the folder: the
    // copies of pictures that never arrived, each with the name it was sent
    // under (the file name of its copy, without extension), for the caller
    // to keep. Everything else there (thumbnails, files not named as
    // copies) is removed. At start, before any upload.
    struct Leftover {
        std::filesystem::path copy;
        std::string name;
    };
    static std::vector<Leftover> takeLeftovers();
    // Whether `fileName` names the temporary copy of a picture.
    static bool isPictureCopy(std::string_view fileName);
    // Removes the copies in the folder that hold one of `pictures` byte for
    // byte: pictures kept elsewhere meanwhile, which the next start must not
    // keep a second time.
    static void removeCopiesOf(const std::vector<QByteArray>& pictures);

    // The file to send and its size, known before any byte is sent: `path`,
    // or when it cannot be found, the path with every "-" replaced by "_".
    // Only a regular file (or a link to one) is sent. The error is the first
    // attempt's.
    struct SourceFile {
        std::filesystem::path path;
        std::int64_t size = 0;
    };
    static os::Result<SourceFile> locateFile(const std::string& path);

    // What is sent of a file: its length and the SHA-256 of its bytes
    // (lower-case hexadecimal).
    struct Contents {
        std::int64_t length = 0;
        std::string sha256;
    };
    // A file is sent from where it is, so it is read once here, in blocks:
    // memory stays the same whatever its size, and nothing is written. Should
    // it change before it has gone up, S3 refuses the body for its hash.
    static os::Result<Contents> hashFile(const std::filesystem::path& file);
    // Image data is written to the temporary copy `destination` (mode 0600;
    // an existing file is never replaced, nor a link followed), hashed on the
    // way. A failed copy leaves nothing behind.
    static os::Result<Contents> writeCopy(std::string_view bytes, const std::filesystem::path& destination);

    // The path's extension in lower case; none and "psd" (any case) give "png".
    static std::string extensionForPath(const std::string& path);
    // The path's last component, without any "@2x" for a Sketch export.
    static std::string fileNameForPath(const std::string& path, bool fromSketch);
    // Image data is named by the screenshot namer, as a PNG.
    static std::string fileNameForImageData(const std::string& screenshotName);

    // "<temporary directory>/<date>_<unique>_<file name>_image_to_uload.png";
    // slashes in the file name become "_".
    static std::filesystem::path temporaryCopyPath(const std::filesystem::path& directory, const os::Date& date,
                                                   std::string_view unique, std::string_view fileName);
    // The 32 lower-case hexadecimal digits of the MD5 of the path's bytes.
    static std::string keyStem(const std::filesystem::path& temporaryCopy);

    static std::string imageKey(const std::string& stem, const std::string& extension);
    static std::string thumbnailKey(const std::string& stem, const std::string& extension);
    static std::string projectThumbnailKey(const std::string& stem, const std::string& extension);
    static std::string blurThumbnailKey(const std::string& stem, const std::string& extension);

    // The three thumbnails of a picture of `pixels`: 300 wide and 40 wide
    // with heights from the single-precision aspect ratio (at least 1 pixel,
    // at most 8 widths), and 141 x 141. None for an empty picture.
    struct ThumbnailSizes {
        QSize thumbnail;
        QSize projectThumbnail;
        QSize blurThumbnail;
    };
    static std::optional<ThumbnailSizes> thumbnailSizes(QSize pixels);

    // "width" and "height": the picture's size in points, halved for a
    // Sketch export at double resolution.
    static std::pair<double, double> registeredSize(QSizeF points, bool fromSketch, bool forceRetina);

    // What the registration of file `index` sends; null values and arrays
    // too short for `index` leave their field out.
    struct RegistrationArguments {
        std::optional<std::string> apiKey;
        os::Value projectId;
        os::Value folders;
        os::Value templates;
        os::Value assignees;
        os::Value points;
    };
    struct FileFields {
        std::string fileName;
        double width = 0;
        double height = 0;
        std::string img;
    };
    static os::Value::Dictionary registrationForm(const RegistrationArguments& arguments, std::size_t index,
                                                  const FileFields& file);
};
