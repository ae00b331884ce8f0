#include "os/desktop/ImageData.h"

#include "os/desktop/PngEncoder.h"

#include <png.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <vector>

#include <sys/mman.h>

#include <QBuffer>
#include <QImageReader>

namespace os::desktop {

namespace {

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

// Adds one source row of straight 8-bit RGBA to the sums of its target row.
void addRow(ScaledDecoding& decoding, const unsigned char* row, std::size_t width)
{
    for (std::size_t x = 0; x < width; ++x) {
        const unsigned char* pixel = &row[x * 4];
        std::uint64_t* sum = &decoding.sums[std::size_t(decoding.column[x]) * 5];
        const unsigned alpha = pixel[3];
        sum[0] += pixel[0] * alpha;
        sum[1] += pixel[1] * alpha;
        sum[2] += pixel[2] * alpha;
        sum[3] += alpha;
        sum[4] += 1;
    }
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
        addRow(decoding, decoding.row.data(), width);
    }
    flushRow(decoding, targetRow);
    return true;
}

// A PNG decoded a row at a time into a picture of `target`, each of its
// pixels the mean of the source pixels it covers: memory for one source row
// and one target row besides the result, whatever the file's size. A null
// image for a file libpng refuses, and for an interlaced one.
QImage decodePNGScaled(FILE* in, QSize target)
{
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

// A picture through Qt's reader of its format, at `size`: JPEG decodes at
// the smaller size by its scaled transform, others whole within Qt's
// allocation limit, then scaled.
QImage readScaled(QImageReader& reader, QSize size)
{
    if (size.isValid() && size != reader.size())
        reader.setScaledSize(size);
    return reader.read();
}

} // namespace

QImage imageFromFile(const std::filesystem::path& file, QSize size)
{
    QImageReader reader(QString::fromStdString(file.string()));
    reader.setDecideFormatFromContent(true);
    if (size.isValid() && size != reader.size() && reader.format() == "png") {
        if (QImage scaled = decodePNGScaled(std::fopen(file.c_str(), "rb"), size); !scaled.isNull())
            return scaled;
    }
    return readScaled(reader, size);
}

QImage imageFromData(const QByteArray& bytes, QSize size)
{
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    if (size.isValid() && size != reader.size() && reader.format() == "png") {
        FILE* in = ::fmemopen(const_cast<char*>(bytes.constData()), static_cast<std::size_t>(bytes.size()), "rb");
        if (QImage scaled = decodePNGScaled(in, size); !scaled.isNull())
            return scaled;
        buffer.seek(0);
    }
    return readScaled(reader, size);
}

QImage imageScaled(const QImage& picture, QSize size)
{
    if (picture.isNull() || size.isEmpty())
        return {};
    if (size == picture.size()) {
        // Read whole, as Qt's reader gives an RGB or an RGBA PNG.
        QImage whole = picture.convertToFormat(QImage::Format_ARGB32);
        bool opaque = true;
        for (int y = 0; y < whole.height() && opaque; ++y) {
            const auto* row = reinterpret_cast<const QRgb*>(whole.constScanLine(y));
            for (int x = 0; x < whole.width() && opaque; ++x)
                opaque = qAlpha(row[x]) == 255;
        }
        return opaque ? whole.convertToFormat(QImage::Format_RGB32) : whole;
    }
    ScaledDecoding decoding;
    decoding.target = size;
    decoding.result = QImage(size, QImage::Format_RGBA8888_Premultiplied);
    if (decoding.result.isNull())
        return {};
    const auto width = static_cast<std::size_t>(picture.width());
    const auto height = static_cast<std::size_t>(picture.height());
    const auto targetWidth = static_cast<std::size_t>(size.width());
    const auto targetHeight = static_cast<std::size_t>(size.height());
    decoding.sums.assign(targetWidth * 5, 0);
    decoding.column.resize(width);
    for (std::size_t x = 0; x < width; ++x)
        decoding.column[x] = static_cast<int>(x * targetWidth / width);
    // Rows in bands converted as the PNG writer converts them, so the sums
    // are those of the PNG's own rows.
    constexpr int kBand = 32;
    int targetRow = 0;
    for (int top = 0; top < picture.height(); top += kBand) {
        const int rows = std::min(kBand, picture.height() - top);
        const QImage band = picture.copy(0, top, picture.width(), rows).convertToFormat(QImage::Format_RGBA8888);
        if (band.isNull())
            return {};
        for (int r = 0; r < rows; ++r) {
            const auto y = static_cast<std::size_t>(top + r);
            const auto ty = static_cast<int>(y * targetHeight / height);
            if (ty != targetRow) {
                flushRow(decoding, targetRow);
                targetRow = ty;
            }
            addRow(decoding, band.constScanLine(r), width);
        }
    }
    flushRow(decoding, targetRow);
    return std::move(decoding.result);
}

QSize sizeWithin(QSize size, QSize bounds)
{
    if (size.isEmpty() || (size.width() <= bounds.width() && size.height() <= bounds.height()))
        return size;
    return size.scaled(bounds, Qt::KeepAspectRatio).expandedTo(QSize(1, 1));
}

QByteArray pngData(const QImage& image)
{
    if (image.isNull())
        return {};
    PngEncoder::Options options;
    options.dotsPerMeter = static_cast<int>(std::lround(kPointsPerMeter * image.devicePixelRatio()));
    return PngEncoder::encode(image, options);
}

QByteArray pngData(const PngRows& rows, double devicePixelRatio)
{
    PngEncoder::Options options;
    options.dotsPerMeter = static_cast<int>(std::lround(kPointsPerMeter * devicePixelRatio));
    return PngEncoder::encode(rows, options);
}

namespace {

constexpr std::size_t kHugePage = std::size_t{2} << 20;
constexpr std::size_t kOwnMappingBytes = std::size_t{4} << 20;

struct Mapping {
    void* base;
    std::size_t length;
};

void unmap(void* info)
{
    auto* mapping = static_cast<Mapping*>(info);
    ::munmap(mapping->base, mapping->length);
    delete mapping;
}

} // namespace

QImage blankImage(QSize size, QImage::Format format)
{
    const bool wide = QImage::toPixelFormat(format).bitsPerPixel() == 32;
    const std::size_t bytesPerLine = static_cast<std::size_t>(std::max(0, size.width())) * 4;
    const std::size_t bytes = bytesPerLine * static_cast<std::size_t>(std::max(0, size.height()));
    if (!wide || size.isEmpty() || bytes < kOwnMappingBytes || bytesPerLine > std::size_t{INT_MAX}) {
        QImage image(size, format);
        if (!image.isNull())
            image.fill(0);
        return image;
    }
    // A huge page's worth more, so the pixels can start on a huge page.
    const std::size_t length = bytes + kHugePage;
    void* base = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base == MAP_FAILED)
        return {};
    const auto address = reinterpret_cast<std::uintptr_t>(base);
    auto* pixels = reinterpret_cast<uchar*>((address + kHugePage - 1) & ~(kHugePage - 1));
    ::madvise(pixels, bytes, MADV_HUGEPAGE); // a hint: without it the pages are small
    auto* mapping = new Mapping{base, length};
    QImage image(pixels, size.width(), size.height(), static_cast<qsizetype>(bytesPerLine), format, unmap, mapping);
    if (image.isNull())
        unmap(mapping);
    return image;
}

QByteArray byteArray(const os::Value::Data& data)
{
    return QByteArray(reinterpret_cast<const char*>(data.data()), static_cast<qsizetype>(data.size()));
}

} // namespace os::desktop
