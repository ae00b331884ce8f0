#include "app/service/UploadImage.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>

#include <png.h>

#include <csetjmp>
#include <cstdio>
#include <vector>

#include <QImageReader>
#include <QString>

#include "app/service/UploadPreparation.h"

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
    const double dotsPerInch = std::round(pixelsPerMeter * kMetersPerInch);
    if (pixelsPerMeter <= 0 || dotsPerInch <= 0)
        return pixels;
    return pixels * UploadImage::kPointsPerInch / dotsPerInch;
}

// What decoding a PNG into a smaller picture holds: one source row, the sums
// of one target row, and the result. Kept outside the frame that libpng may
// jump back into, so nothing with a destructor is skipped.
struct ScaledDecoding {
    QSize target;
    QImage result;
    std::vector<unsigned char> row;
    std::vector<std::uint64_t> sums; // per target pixel: red, green, blue weighted by alpha, alpha, count
    std::vector<int> column;         // the target column of each source column
};

void flushRow(ScaledDecoding& decoding, int y)
{
    auto* out = decoding.result.scanLine(y);
    for (int x = 0; x < decoding.target.width(); ++x) {
        const std::uint64_t* sum = &decoding.sums[std::size_t(x) * 5];
        const std::uint64_t count = std::max<std::uint64_t>(sum[4], 1);
        // Premultiplied: the sum of colour times alpha over 255 per pixel.
        for (int c = 0; c < 3; ++c)
            out[x * 4 + c] = static_cast<unsigned char>((sum[c] / 255 + count / 2) / count);
        out[x * 4 + 3] = static_cast<unsigned char>((sum[3] + count / 2) / count);
    }
    std::fill(decoding.sums.begin(), decoding.sums.end(), 0);
}

// Reads the rows of `png` into decoding.result; false when libpng fails.
// Only plain values live in this frame.
bool readScaledRows(png_structp png, png_infop info, ScaledDecoding& decoding)
{
    if (setjmp(png_jmpbuf(png)) != 0)
        return false;
    png_read_info(png, info);
    const png_uint_32 width = png_get_image_width(png, info);
    const png_uint_32 height = png_get_image_height(png, info);
    // An interlaced PNG's rows only come whole after its last pass.
    if (png_get_interlace_type(png, info) != PNG_INTERLACE_NONE || width == 0 || height == 0)
        return false;
    // Every colour type as 8-bit RGBA.
    png_set_expand(png);
    png_set_strip_16(png);
    png_set_gray_to_rgb(png);
    png_set_filler(png, 0xFF, PNG_FILLER_AFTER);
    png_read_update_info(png, info);

    const auto targetWidth = static_cast<std::uint64_t>(decoding.target.width());
    const auto targetHeight = static_cast<std::uint64_t>(decoding.target.height());
    decoding.result = QImage(decoding.target, QImage::Format_RGBA8888_Premultiplied);
    if (decoding.result.isNull())
        return false;
    decoding.row.resize(std::size_t{width} * 4);
    decoding.sums.assign(targetWidth * 5, 0);
    decoding.column.resize(width);
    for (png_uint_32 x = 0; x < width; ++x)
        decoding.column[x] = static_cast<int>(x * targetWidth / width);
    int targetRow = 0;
    for (png_uint_32 y = 0; y < height; ++y) {
        png_read_row(png, decoding.row.data(), nullptr);
        const auto ty = static_cast<int>(y * targetHeight / height);
        if (ty != targetRow) {
            flushRow(decoding, targetRow);
            targetRow = ty;
        }
        for (png_uint_32 x = 0; x < width; ++x) {
            const unsigned char* pixel = &decoding.row[std::size_t{x} * 4];
            std::uint64_t* sum = &decoding.sums[std::size_t(decoding.column[x]) * 5];
            const unsigned alpha = pixel[3];
            sum[0] += pixel[0] * alpha;
            sum[1] += pixel[1] * alpha;
            sum[2] += pixel[2] * alpha;
            sum[3] += alpha;
            sum[4] += 1;
        }
    }
    flushRow(decoding, targetRow);
    return true;
}

// A PNG decoded a row at a time into a picture of `target`, each of its
// pixels the mean of the source pixels it covers: memory for one source row
// and one target row besides the result, whatever the file's size. A null
// image for a file libpng refuses, and for an interlaced one.
QImage decodePNGScaled(const std::filesystem::path& file, QSize target)
{
    FILE* in = std::fopen(file.c_str(), "rb");
    if (in == nullptr)
        return {};
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr,
                                             [](png_structp, png_const_charp) {});
    png_infop info = png != nullptr ? png_create_info_struct(png) : nullptr;
    ScaledDecoding decoding;
    decoding.target = target;
    bool decoded = false;
    if (info != nullptr) {
        png_init_io(png, in);
        decoded = readScaledRows(png, info, decoding);
    }
    png_destroy_read_struct(&png, info != nullptr ? &info : nullptr, nullptr);
    std::fclose(in);
    return decoded ? std::move(decoding.result) : QImage();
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
        size.points = reader.format() == "png" ? pointsOfPNG(size.pixels, pngPixelsPerMeter(file))
                                               : QSizeF(size.pixels);
        return size;
    }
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
    for (int chunk = 0; chunk < kMaximumChunksBeforeImageData; ++chunk) {
        unsigned char header[8];
        if (!in.read(reinterpret_cast<char*>(header), sizeof header))
            return std::nullopt;
        const std::uint32_t length = bigEndian32(header);
        const char* type = reinterpret_cast<const char*>(header + 4);
        if (std::memcmp(type, "IDAT", 4) == 0 || std::memcmp(type, "IEND", 4) == 0)
            return std::nullopt;
        if (std::memcmp(type, "pHYs", 4) == 0) {
            unsigned char physical[9];
            if (length != sizeof physical || !in.read(reinterpret_cast<char*>(physical), sizeof physical))
                return std::nullopt;
            // Unit 1 is the metre; unit 0 gives only the pixels' proportions.
            const std::uint32_t x = bigEndian32(physical);
            const std::uint32_t y = bigEndian32(physical + 4);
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
    const unsigned version = unsigned{header[4]} << 8 | header[5];
    if (std::memcmp(header.data(), "8BPS", 4) != 0 || (version != 1 && version != 2))
        return std::nullopt;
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
    double factor = std::min(1.0, std::max(UploadPreparation::kThumbnailWidth / width,
                                           UploadPreparation::kProjectThumbnailSide / height));
    factor = std::min(factor, std::sqrt(kMaximumDecodedPixels / (width * height)));
    // Rounded down, so the cap holds; a hair added so that exact products stay.
    const auto side = [factor](double length) { return std::max(1, static_cast<int>(std::floor(length * factor + 1e-6))); };
    return {side(width), side(height)};
}

QImage UploadImage::thumbnailSource(const std::filesystem::path& file, QSize pixels)
{
    const QSize decoded = thumbnailSourceSize(pixels);
    if (decoded.isEmpty())
        return {};
    QImageReader reader(qtPath(file));
    reader.setDecideFormatFromContent(true);
    // A PNG is decoded a row at a time, straight into the smaller picture.
    if (decoded != pixels && reader.format() == "png") {
        if (QImage scaled = decodePNGScaled(file, decoded); !scaled.isNull())
            return scaled;
    }
    // Others through their reader: JPEG decodes at the smaller size by its
    // scaled transform; the rest whole, within Qt's allocation limit.
    if (decoded != pixels)
        reader.setScaledSize(decoded);
    return reader.read();
}
