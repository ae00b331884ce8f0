#include "app/service/UploadPreparation.h"

#include <algorithm>
#include <cmath>

#include <QString>

#include "os/base/Files.h"
#include "os/base/Format.h"
#include "os/base/Hash.h"
#include "os/base/Strings.h"
#include "os/desktop/ImageData.h"

namespace {

// The first `limit` bytes of UTF-8 `text`, not cutting a character in two.
std::string_view utf8Prefix(std::string_view text, std::size_t limit)
{
    if (text.size() <= limit)
        return text;
    std::size_t end = limit;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
        --end;
    return text.substr(0, end);
}

// The field value at `index` of an array argument, or null.
const os::Value* entryAt(const os::Value& values, std::size_t index)
{
    const os::Value::Array* array = values.asArray();
    if (array == nullptr || index >= array->size())
        return nullptr;
    return &(*array)[index];
}

int proportionalHeight(int width, float aspectRatio)
{
    const float height = static_cast<float>(width) / aspectRatio;
    const float capped = std::clamp(height, 1.0f, static_cast<float>(width * UploadPreparation::kMaximumThumbnailHeightFactor));
    return static_cast<int>(std::lround(capped));
}

} // namespace

os::Result<QByteArray> UploadPreparation::readFile(const std::string& path)
{
    auto bytes = os::files::readFile(path);
    if (!bytes.ok()) {
        const std::string underscored = os::replacingAll(path, "-", "_");
        if (underscored == path)
            return bytes.error();
        auto retried = os::files::readFile(underscored);
        if (!retried.ok())
            return bytes.error();
        bytes = std::move(retried);
    }
    return os::desktop::byteArray(bytes.value());
}

std::string UploadPreparation::extensionForPath(const std::string& path)
{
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
    const std::string name = os::replacingAll(std::string(utf8Prefix(fileName, kMaximumNameBytesInTemporaryCopy)), "/", "_");
    return directory / os::format(kTemporaryCopyFormat, date.description(), unique, name);
}

std::string UploadPreparation::keyStem(const std::filesystem::path& temporaryCopy)
{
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
    if (pixels.width() <= 0 || pixels.height() <= 0)
        return std::nullopt;
    const float aspectRatio = static_cast<float>(pixels.width()) / static_cast<float>(pixels.height());
    return ThumbnailSizes{
        QSize(kThumbnailWidth, proportionalHeight(kThumbnailWidth, aspectRatio)),
        QSize(kProjectThumbnailSide, kProjectThumbnailSide),
        QSize(kBlurThumbnailWidth, proportionalHeight(kBlurThumbnailWidth, aspectRatio)),
    };
}

std::pair<double, double> UploadPreparation::registeredSize(QSize pixels, bool fromSketch, bool forceRetina)
{
    double width = pixels.isValid() ? pixels.width() : 0;
    double height = pixels.isValid() ? pixels.height() : 0;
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
    if (arguments.apiKey)
        form.set(kAuthIdField, *arguments.apiKey);
    if (!arguments.projectId.isNull())
        form.set(kProjectIdField, arguments.projectId);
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
