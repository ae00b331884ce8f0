/*
 * Measures image files for upload and picks a smaller decode size for thumbnails. size() asks
 * QImageReader for the pixel dimensions, judged by content. For a PNG it converts pixels to points
 * from the pHYs chunk, read directly from the file, while other readable formats count one point
 * per pixel. A file the reader cannot size is tried as a Photoshop header. thumbnailSourceSize
 * scales the pixels toward the thumbnail sides and under kMaximumDecodedPixels, and
 * thumbnailSource decodes the file at that size.
 */
#include "app/service/UploadImage.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>

#include <QImageReader>
#include <QString>

#include "app/service/UploadPreparation.h"
#include "os/desktop/ImageData.h"

namespace {

constexpr double kMetersPerInch = 0.0254;
// A PNG's chunks before its image data are few; a file that claims more is
// not read further.
constexpr int kMaximumChunksBeforeImageData = 4096;

std::uint32_t bigEndian32(const unsigned char* bytes)
{
    return std::uint32_t{bytes[0]} << 24 | std::uint32_t{bytes[1]} << 16 | std::uint32_t{bytes[2]} << 8 | bytes[3];
}

QString qtPath(const std::filesystem::path& file)
{
    return QString::fromStdString(file.string());
}

// The points along one side: pixels over the pixels a point, or the pixels
// where no resolution is stated.
double pointsAlong(int pixels, int pixelsPerMeter)
{
    // The resolution is rounded to whole dots per inch. For example, 5669 px/m is 143.99, giving
    // 144 dpi, so 200 pixels become 200 × kPointsPerInch / 144 points.
    const double dotsPerInch = std::round(pixelsPerMeter * kMetersPerInch);
    // A positive resolution that still rounds to 0 dpi is caught here too, so the division below
    // never uses zero.
    if (pixelsPerMeter <= 0 || dotsPerInch <= 0)
        return pixels;
    return pixels * UploadImage::kPointsPerInch / dotsPerInch;
}

} // namespace

UploadImage::Size UploadImage::size(const std::filesystem::path& file)
{
    Size size;
    QImageReader reader(qtPath(file));
    // By the bytes, not the name: a ".psd" may hold a PNG, a ".png" a JPEG.
    reader.setDecideFormatFromContent(true);
    size.pixels = reader.size();
    if (size.pixels.isValid() && !size.pixels.isEmpty()) {
        // PNGs alone are measured in points, and pngPixelsPerMeter opens the file a second time to
        // do it.
        size.points = reader.format() == "png" ? pointsOfPNG(size.pixels, pngPixelsPerMeter(file))
                                               : QSizeF(size.pixels);
        return size;
    }
    // Cleared so that a file that is not a Photoshop file either returns an invalid size, not
    // whatever empty size the reader gave.
    size.pixels = QSize();
    if (const auto photoshop = photoshopPixels(file)) {
        size.pixels = *photoshop;
        size.points = QSizeF(*photoshop);
    }
    return size;
}

QSizeF UploadImage::pointsOfPNG(QSize pixels, std::optional<QSize> pixelsPerMeter)
{
    if (!pixelsPerMeter)
        return QSizeF(pixels);
    return {pointsAlong(pixels.width(), pixelsPerMeter->width()), pointsAlong(pixels.height(), pixelsPerMeter->height())};
}

std::optional<QSize> UploadImage::pngPixelsPerMeter(const std::filesystem::path& file)
{
    static constexpr unsigned char kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    std::ifstream in(file, std::ios::binary);
    unsigned char signature[8];
    if (!in.read(reinterpret_cast<char*>(signature), sizeof signature) ||
        std::memcmp(signature, kSignature, sizeof signature) != 0)
        return std::nullopt;
    // Each pass reads one chunk header: a 4-byte big-endian length, then a 4-byte type.
    for (int chunk = 0; chunk < kMaximumChunksBeforeImageData; ++chunk) {
        unsigned char header[8];
        if (!in.read(reinterpret_cast<char*>(header), sizeof header))
            return std::nullopt;
        const std::uint32_t length = bigEndian32(header);
        const char* type = reinterpret_cast<const char*>(header + 4);
        // pHYs can only come before the image data, so reaching IDAT or IEND means the file states
        // no resolution.
        if (std::memcmp(type, "IDAT", 4) == 0 || std::memcmp(type, "IEND", 4) == 0)
            return std::nullopt;
        if (std::memcmp(type, "pHYs", 4) == 0) {
            unsigned char physical[9];
            // The pHYs body is exactly nine bytes: pixels per unit on x and y, then the unit byte.
            if (length != sizeof physical || !in.read(reinterpret_cast<char*>(physical), sizeof physical))
                return std::nullopt;
            // Unit 1 is the metre; unit 0 gives only the pixels' proportions.
            const std::uint32_t x = bigEndian32(physical);
            const std::uint32_t y = bigEndian32(physical + 4);
            // Values above INT32_MAX are rejected so that they fit QSize's int.
            if (physical[8] != 1 || x == 0 || y == 0 || x > INT32_MAX || y > INT32_MAX)
                return std::nullopt;
            return QSize(static_cast<int>(x), static_cast<int>(y));
        }
        if (!in.seekg(static_cast<std::streamoff>(length) + 4, std::ios::cur)) // the data and its CRC
            return std::nullopt;
    }
    return std::nullopt;
}

std::optional<QSize> UploadImage::photoshopPixels(const std::filesystem::path& file)
{
    // "8BPS", version 1 (PSD) or 2 (PSB), six reserved bytes, the channels,
    // then height and width, big-endian.
    std::array<unsigned char, 22> header{};
    std::ifstream in(file, std::ios::binary);
    if (!in.read(reinterpret_cast<char*>(header.data()), header.size()))
        return std::nullopt;
    // Bytes 4 and 5 hold the version, big-endian.
    const unsigned version = unsigned{header[4]} << 8 | header[5];
    if (std::memcmp(header.data(), "8BPS", 4) != 0 || (version != 1 && version != 2))
        return std::nullopt;
    // 4 signature bytes, 2 version bytes, 6 reserved bytes and 2 channel bytes put the height at
    // offset 14 and the width at 18.
    const std::uint32_t height = bigEndian32(header.data() + 14);
    const std::uint32_t width = bigEndian32(header.data() + 18);
    if (width == 0 || height == 0 || width > INT32_MAX || height > INT32_MAX)
        return std::nullopt;
    return QSize(static_cast<int>(width), static_cast<int>(height));
}

QSize UploadImage::thumbnailSourceSize(QSize pixels)
{
    if (pixels.isEmpty())
        return {};
    const double width = pixels.width();
    const double height = pixels.height();
    // The larger ratio keeps enough pixels for whichever thumbnail side needs more, and the cap of
    // 1 never enlarges the image.
    double factor = std::min(1.0, std::max(UploadPreparation::kThumbnailWidth / width,
                                           UploadPreparation::kProjectThumbnailSide / height));
    // This keeps the decoded area under the cap. For a cap of 4,000,000, a 4000×3000 image gets a
    // factor of 0.577, giving 2309×1732 = 3,999,188 pixels.
    factor = std::min(factor, std::sqrt(kMaximumDecodedPixels / (width * height)));
    // Rounded down, so the cap holds; a hair added so that exact products stay.
    const auto side = [factor](double length) { return std::max(1, static_cast<int>(std::floor(length * factor + 1e-6))); };
    return {side(width), side(height)};
}

QImage UploadImage::thumbnailSource(const std::filesystem::path& file, QSize pixels)
{
    const QSize decoded = thumbnailSourceSize(pixels);
    // An empty size, as from empty pixels, returns a null image without opening the file.
    if (decoded.isEmpty())
        return {};
    return os::desktop::imageFromFile(file, decoded);
}
