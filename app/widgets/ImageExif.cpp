/*
 * Rewrites image bytes with new metadata via the image helpers, after checking that the type is
 * one they handle.
 */
#include "app/widgets/ImageExif.h"

#include <span>

#include "app/widgets/ExifContainer.h"
#include "os/base/ImageMetadata.h"
#include "os/base/Log.h"

namespace {
constexpr const char* kNoDestinationMessage = "Error: Could not create image destination";
constexpr const char* kNoDataMessage = "Error: Could not create data from image destination";
} // namespace

QByteArray getAppendedDataForImageData(const QByteArray& data, const ExifContainer& exif)
{
    // The QByteArray's bytes are viewed as unsigned without copying, sized from its signed length.
    const std::span bytes(reinterpret_cast<const std::uint8_t*>(data.constData()), std::size_t(data.size()));
    // Unrecognised types stop here with the destination error, before any rewrite is tried.
    if (os::image::imageType(bytes) == os::image::ImageType::Other) {
        os::log(kNoDestinationMessage);
        return {};
    }
    const auto written = os::image::dataByAddingExif(bytes, exif.exifData());
    // An empty result from the helper means the rewrite failed; the caller gets an empty array.
    if (!written) {
        os::log(kNoDataMessage);
        return {};
    }
    return QByteArray(reinterpret_cast<const char*>(written->data()), qsizetype(written->size()));
}
