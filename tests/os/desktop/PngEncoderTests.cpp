// Our PNG writer: every file decodes, with libpng and with ImageMagick, to
// the pixels it was made of, whatever the picture's format, size, filters and
// number of pieces; opaque pictures come out as RGB. And the pictures around
// it: scaled in memory as their PNG decodes, blank ones of their own memory.

#include <gtest/gtest.h>

#include <png.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <QPainter>
#include <QProcess>

#include "os/base/DispatchQueue.h"
#include "os/desktop/ImageData.h"
#include "os/desktop/PngEncoder.h"
#include "tests/support/TestEnvironment.h"

namespace {

using os::desktop::PngEncoder;

// What libpng reads of a file: straight RGBA rows and the header's facts.
struct Decoded {
    // Stays false unless decodeRows ran through png_read_end without any libpng error.
    bool ok = false;
    int width = 0;
    int height = 0;
    int colorType = -1;
    int bitDepth = 0;
    png_uint_32 dotsPerMeterX = 0;
    png_uint_32 dotsPerMeterY = 0;
    std::vector<std::pair<std::string, std::string>> texts;
    std::vector<std::uint8_t> rgba;
};

// Cursor for libpng's read callback. offset counts the bytes already handed out.
struct Reading {
    const QByteArray* bytes;
    qsizetype offset = 0;
};

// Copies the next length bytes and advances the cursor. Asking past the end calls png_error, which
// jumps back to the setjmp in decodeRows, so a truncated file leaves ok false.
void readFromBytes(png_structp png, png_bytep out, png_size_t length)
{
    auto* reading = static_cast<Reading*>(png_get_io_ptr(png));
    if (reading->offset + static_cast<qsizetype>(length) > reading->bytes->size())
        png_error(png, "truncated");
    std::memcpy(out, reading->bytes->constData() + reading->offset, length);
    reading->offset += static_cast<qsizetype>(length);
}

bool decodeRows(png_structp png, png_infop info, Decoded& decoded)
{
    // The setjmp must be in place before the first libpng call that can fail. Any later png_error
    // lands here with a non-zero value, and the fields read so far stay partly filled.
    if (setjmp(png_jmpbuf(png)) != 0)
        return false;
    png_read_info(png, info);
    decoded.width = static_cast<int>(png_get_image_width(png, info));
    decoded.height = static_cast<int>(png_get_image_height(png, info));
    decoded.colorType = png_get_color_type(png, info);
    decoded.bitDepth = png_get_bit_depth(png, info);
    int unit = 0;
    // If the file has no pHYs chunk, the dots-per-metre fields keep their zero.
    png_get_pHYs(png, info, &decoded.dotsPerMeterX, &decoded.dotsPerMeterY, &unit);
    png_textp texts = nullptr;
    const int count = png_get_text(png, info, &texts, nullptr);
    // tEXt and zTXt entries carry their length in text_length. iTXt entries leave it 0 and use
    // itxt_length, so whichever is set gives the full text.
    for (int i = 0; i < count; ++i)
        decoded.texts.emplace_back(texts[i].key, std::string(texts[i].text, texts[i].text_length ? texts[i].text_length : texts[i].itxt_length));
    // png_set_expand widens palette, low-bit and tRNS data to 8 bits. Without an alpha channel,
    // the filler appends 0xff after each RGB triple, so RGB rows come out 4 bytes per pixel like
    // RGBA.
    png_set_expand(png);
    if (!(decoded.colorType & PNG_COLOR_MASK_ALPHA))
        png_set_filler(png, 0xff, PNG_FILLER_AFTER);
    png_read_update_info(png, info);
    // The size is computed in size_t, four bytes per pixel. For example, the 5000 by 1 case needs
    // 20000 bytes.
    decoded.rgba.resize(static_cast<std::size_t>(decoded.width) * decoded.height * 4);
    for (int y = 0; y < decoded.height; ++y)
        png_read_row(png, decoded.rgba.data() + static_cast<std::size_t>(y) * decoded.width * 4, nullptr);
    png_read_end(png, info); // checks the stream's adler-32 and every CRC up to IEND
    return true;
}

Decoded decodeWithLibpng(const QByteArray& bytes)
{
    Decoded decoded;
    Reading reading{&bytes};
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    png_set_read_fn(png, &reading, readFromBytes);
    decoded.ok = decodeRows(png, info, decoded);
    // Both structs are freed whether decoding succeeded or jumped out early.
    png_destroy_read_struct(&png, &info, nullptr);
    return decoded;
}

// The pixels of `image` as straight RGBA bytes, as a decoder should give them.
std::vector<std::uint8_t> expectedRgba(const QImage& image)
{
    // Converting to RGBA8888 un-premultiplies and puts the bytes in R, G, B, A order whatever the
    // machine's byte order, which is the layout libpng's rows have after the transforms above.
    const QImage straight = image.convertToFormat(QImage::Format_RGBA8888);
    std::vector<std::uint8_t> bytes;
    for (int y = 0; y < straight.height(); ++y)
        bytes.insert(bytes.end(), straight.constScanLine(y), straight.constScanLine(y) + straight.width() * 4);
    return bytes;
}

// A picture with text, edges, gradients and noise, in `format`.
QImage picture(int width, int height, QImage::Format format, bool translucent)
{
    QImage image(width, height, QImage::Format_ARGB32);
    // The fixed seed makes each call with the same arguments draw the same picture. The linear
    // congruential step wraps modulo 2^32, and noise keeps its top four bits, 0 to 15.
    std::uint32_t seed = 12345;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            seed = seed * 1664525u + 1013904223u;
            const int noise = static_cast<int>(seed >> 28);
            // Opaque pictures get alpha 255 everywhere. Translucent ones get alpha that varies
            // across the picture, shifted by the noise.
            const int alpha = translucent ? (x * 7 + y * 3 + noise) % 256 : 255;
            image.setPixel(x, y, qRgba((x * 5 + noise) % 256, (y * 3) % 256, (x ^ y) % 256, alpha));
        }
    QPainter p(&image);
    // On translucent pictures the half-transparent pen mixes further alpha values into the
    // antialiased text edges.
    p.setPen(QColor(20, 20, 200, translucent ? 128 : 255));
    p.drawText(QRect(0, 0, width, height), Qt::AlignCenter | Qt::TextWordWrap, QStringLiteral("Send -> link"));
    p.end();
    // The conversion comes last, so a format such as Grayscale8 or RGB888 drops detail first. The
    // expected bytes are then taken from that converted image.
    return image.convertToFormat(format);
}

TEST(PngEncoder, DecodesToTheSamePixelsWithLibpngForEveryFormatFilterAndPieceCount)
{
    struct Case {
        const char* name;
        int width;
        int height;
        QImage::Format format;
        bool translucent;
        int colorType;
    };
    // The expected colour type follows opacity alone: opaque inputs in any format, premultiplied
    // and grayscale included, must come out RGB, and translucent ones RGBA. The sizes include 1 by
    // 1, a single column and a 5000-pixel single row.
    const Case cases[] = {
        {"opaque premultiplied (the canvas)", 301, 203, QImage::Format_ARGB32_Premultiplied, false, PNG_COLOR_TYPE_RGB},
        {"RGB32 (a screen grab)", 300, 200, QImage::Format_RGB32, false, PNG_COLOR_TYPE_RGB},
        {"translucent ARGB32", 257, 199, QImage::Format_ARGB32, true, PNG_COLOR_TYPE_RGB_ALPHA},
        {"translucent premultiplied", 255, 190, QImage::Format_ARGB32_Premultiplied, true, PNG_COLOR_TYPE_RGB_ALPHA},
        {"RGB888, converted", 120, 90, QImage::Format_RGB888, false, PNG_COLOR_TYPE_RGB},
        {"grayscale, converted", 64, 48, QImage::Format_Grayscale8, false, PNG_COLOR_TYPE_RGB},
        {"one pixel", 1, 1, QImage::Format_ARGB32, true, PNG_COLOR_TYPE_RGB_ALPHA},
        {"one column", 1, 700, QImage::Format_RGB32, false, PNG_COLOR_TYPE_RGB},
        {"one row", 5000, 1, QImage::Format_RGB32, false, PNG_COLOR_TYPE_RGB},
    };
    const PngEncoder::Filter filters[] = {PngEncoder::Filter::Adaptive, PngEncoder::Filter::None,
                                          PngEncoder::Filter::Sub,      PngEncoder::Filter::Up,
                                          PngEncoder::Filter::Average,  PngEncoder::Filter::Paeth};
    for (const Case& c : cases) {
        const QImage image = picture(c.width, c.height, c.format, c.translucent);
        const std::vector<std::uint8_t> expected = expectedRgba(image);
        // 0 and 1000 are edge counts. 1000 is more than the rows of any case here; the tallest has
        // 700.
        for (const int pieces : {1, 2, 7, 0, 1000}) {
            for (const PngEncoder::Filter filter : filters) {
                PngEncoder::Options options;
                options.pieces = pieces;
                options.filter = filter;
                // Level 9 is used only with 7 pieces and level 2 everywhere else, so both levels
                // are covered without doubling the loops.
                options.level = pieces == 7 ? 9 : 2;
                const Decoded decoded = decodeWithLibpng(PngEncoder::encode(image, options));
                const std::string what = std::string(c.name) + ", pieces " + std::to_string(pieces) + ", filter " +
                                         std::to_string(static_cast<int>(filter));
                ASSERT_TRUE(decoded.ok) << what;
                EXPECT_EQ(decoded.width, c.width) << what;
                EXPECT_EQ(decoded.height, c.height) << what;
                EXPECT_EQ(decoded.colorType, c.colorType) << what;
                EXPECT_EQ(decoded.bitDepth, 8) << what;
                // Compared with == inside EXPECT_TRUE, so a mismatch reports only the case label
                // and not vectors of up to 301 by 203 by 4 bytes.
                EXPECT_TRUE(decoded.rgba == expected) << what;
            }
        }
    }
}

TEST(PngEncoder, ImageMagickReadsTheSamePixelsOfAPictureInManyPieces)
{
    const QImage image = picture(640, 480, QImage::Format_ARGB32_Premultiplied, false);
    PngEncoder::Options options;
    // An opaque 640 by 480 picture split into eight pieces, read back by a second, independent
    // decoder.
    options.pieces = 8;
    const std::filesystem::path file = kestrin::testing::makeTemporaryDirectory() / "pieces.png";
    const QByteArray png = PngEncoder::encode(image, options);
    std::ofstream(file, std::ios::binary).write(png.constData(), png.size());

    QProcess convert;
    // convert writes raw 8-bit RGBA to standard output. Its length and every byte must match the
    // expected pixels.
    convert.start(QStringLiteral("convert"), {QString::fromStdString(file.string()), QStringLiteral("-depth"),
                                              QStringLiteral("8"), QStringLiteral("rgba:-")});
    ASSERT_TRUE(convert.waitForFinished(30000));
    ASSERT_EQ(convert.exitCode(), 0) << convert.readAllStandardError().toStdString();
    const QByteArray raw = convert.readAllStandardOutput();
    const std::vector<std::uint8_t> expected = expectedRgba(image);
    ASSERT_EQ(static_cast<std::size_t>(raw.size()), expected.size());
    EXPECT_EQ(std::memcmp(raw.constData(), expected.data(), expected.size()), 0);

    QProcess identify;
    identify.start(QStringLiteral("identify"), {QStringLiteral("-format"), QStringLiteral("%[channels]"),
                                                QString::fromStdString(file.string())});
    ASSERT_TRUE(identify.waitForFinished(30000));
    // "srgb" has no alpha channel, so ImageMagick also sees this opaque picture as stored without
    // alpha.
    EXPECT_EQ(identify.readAllStandardOutput().trimmed().toStdString(), "srgb");
}

// A picture handed over a row at a time, from its own memory or written into
// the encoder's scratch row, with its opacity told or looked for: the bytes
// of the image that holds those rows.
TEST(PngEncoder, RowsHandedOverOneAtATimeMakeTheBytesOfTheirImage)
{
    struct Case {
        const char* name;
        QImage::Format format;
        bool translucent;
        std::optional<bool> told;
        bool intoScratch;
    };
    const Case cases[] = {
        {"translucent premultiplied, looked for, copied", QImage::Format_ARGB32_Premultiplied, true, std::nullopt, true},
        {"translucent premultiplied, told, its own memory", QImage::Format_ARGB32_Premultiplied, true, false, false},
        {"opaque premultiplied, told", QImage::Format_ARGB32_Premultiplied, false, true, true},
        {"opaque premultiplied, looked for", QImage::Format_ARGB32_Premultiplied, false, std::nullopt, false},
        {"translucent straight", QImage::Format_ARGB32, true, std::nullopt, true},
    };
    for (const Case& c : cases) {
        const QImage image = picture(333, 211, c.format, c.translucent);
        os::desktop::PngRows rows;
        rows.width = image.width();
        rows.height = image.height();
        // nullopt leaves the encoder to find out opacity from the pixels. A value tells it, as
        // with false for the translucent case and true for an opaque one.
        rows.opaque = c.told;
        rows.premultiplied = c.format == QImage::Format_ARGB32_Premultiplied;
        // Returns either the image's own scanline or the scratch row after copying one row, 333 by
        // 4 bytes, into it. Either way the encoded result must be the same.
        rows.row = [&](int y, QRgb* scratch) {
            const auto* line = reinterpret_cast<const QRgb*>(image.constScanLine(y));
            if (!c.intoScratch)
                return line;
            std::memcpy(scratch, line, static_cast<std::size_t>(image.width()) * 4);
            return const_cast<const QRgb*>(scratch);
        };
        for (const int pieces : {1, 5}) {
            PngEncoder::Options options;
            options.pieces = pieces;
            // Row-fed and whole-image encoding must give identical bytes for one piece and for
            // five.
            EXPECT_EQ(PngEncoder::encode(rows, options), PngEncoder::encode(image, options)) << c.name << ", " << pieces;
        }
    }
}

TEST(PngEncoder, StatesTheResolutionOfThePixelRatioAndCarriesTheTextKeys)
{
    QImage image = picture(40, 30, QImage::Format_RGB32, false);
    // A pixel ratio of 2 stands for 144 dots per inch, and 144 / 0.0254 = 5669.29, written as 5669
    // dots per metre.
    image.setDevicePixelRatio(2);
    image.setText(QStringLiteral("Software"), QStringLiteral("Vorlane Kestrin"));
    image.setText(QStringLiteral("Title"), QString::fromUtf8("Über \xe2\x86\x92 Tâche")); // beyond Latin-1: iTXt
    const Decoded decoded = decodeWithLibpng(os::desktop::pngData(image));
    ASSERT_TRUE(decoded.ok);
    EXPECT_EQ(decoded.dotsPerMeterX, 5669u); // 144 dots per inch
    EXPECT_EQ(decoded.dotsPerMeterY, 5669u);
    const std::vector<std::pair<std::string, std::string>> texts = {
        {"Software", "Vorlane Kestrin"}, {"Title", "Über \xe2\x86\x92 Tâche"}};
    // Texts must come back as key and value pairs, in the order they were set.
    EXPECT_EQ(decoded.texts, texts);
}

TEST(PngEncoder, APictureScaledInMemoryIsWhatItsPngDecodesToAtThatSize)
{
    for (const bool translucent : {false, true}) {
        const QImage image = picture(403, 301, QImage::Format_ARGB32_Premultiplied, translucent);
        const QByteArray png = os::desktop::pngData(image);
        for (const QSize size : {QSize(100, 75), QSize(403, 301), QSize(1, 1), QSize(57, 300)}) {
            // imageFromData decodes the PNG at the requested size. imageScaled of the original
            // must equal it exactly, for a downscale, the same size, 1 by 1 and the
            // out-of-proportion 57 by 300.
            const QImage expected = os::desktop::imageFromData(png, size);
            ASSERT_FALSE(expected.isNull());
            EXPECT_EQ(os::desktop::imageScaled(image, size), expected)
                << (translucent ? "translucent " : "opaque ") << size.width() << " x " << size.height();
        }
    }
    // Scaling a null image gives a null image.
    EXPECT_TRUE(os::desktop::imageScaled(QImage(), QSize(10, 10)).isNull());
}

TEST(BlankImage, IsTransparentAndOutlivesItsFirstOwnerLargeOrSmall)
{
    for (const QSize size : {QSize(3840, 2160), QSize(40, 30)}) {
        QImage copy;
        {
            QImage image = os::desktop::blankImage(size, QImage::Format_ARGB32_Premultiplied);
            ASSERT_EQ(image.size(), size);
            ASSERT_EQ(image.format(), QImage::Format_ARGB32_Premultiplied);
            // Only the two far corners are checked. 0 is fully transparent black.
            for (const QPoint p : {QPoint(0, 0), QPoint(size.width() - 1, size.height() - 1)})
                EXPECT_EQ(image.pixel(p), 0u);
            QPainter painter(&image);
            painter.fillRect(QRect(QPoint(1, 1), QSize(5, 5)), Qt::red);
            painter.end();
            // The copy made here must keep the red square and the transparent corner once image
            // has gone out of scope.
            copy = image;
        }
        EXPECT_EQ(copy.pixelColor(3, 3), QColor(Qt::red));
        EXPECT_EQ(qAlpha(copy.pixel(size.width() - 1, 0)), 0);
    }
    // A format without alpha starts black instead.
    EXPECT_EQ(os::desktop::blankImage(QSize(20, 10), QImage::Format_Grayscale8).pixel(3, 3), qRgb(0, 0, 0));
}

TEST(PngEncoding, HandsTheBytesToEveryWaiterAndNotifiedQueue)
{
    const QImage image = picture(300, 200, QImage::Format_RGB32, false);
    // start returns a shared handle at once. The bytes are obtained through wait or notify.
    const auto encoding = os::desktop::PngEncoding::start(image);
    os::SerialQueue queue("png-test");
    std::mutex mutex;
    std::vector<QByteArray> notified;
    // Three handlers are registered, possibly before the bytes exist. Each pushes under the mutex
    // because it runs on the queue's thread, not the test's.
    for (int i = 0; i < 3; ++i)
        encoding->notify(queue, [&](const QByteArray& bytes) {
            std::lock_guard lock(mutex);
            notified.push_back(bytes);
        });
    const QByteArray bytes = encoding->wait();
    EXPECT_EQ(bytes, os::desktop::pngData(image));
    // A handler added after wait has returned must still receive the bytes.
    encoding->notify(queue, [&](const QByteArray& late) { // after the end: still heard
        std::lock_guard lock(mutex);
        notified.push_back(late);
    });
    // The empty sync on the queue is what the test relies on to have every handler run before it
    // counts them.
    queue.sync([] {});
    std::lock_guard lock(mutex);
    // Three handlers registered before wait plus one after make four, and each must hold the bytes
    // that wait returned.
    ASSERT_EQ(notified.size(), 4U);
    for (const QByteArray& n : notified)
        EXPECT_EQ(n, bytes);
    // The handle also keeps the picture it was started with.
    EXPECT_EQ(encoding->picture(), image);
}

TEST(PngEncoder, ANullPictureGivesNoBytes)
{
    // A null picture gives empty bytes, both through the encoder and through pngData.
    EXPECT_TRUE(PngEncoder::encode(QImage()).isEmpty());
    EXPECT_TRUE(os::desktop::pngData(QImage()).isEmpty());
}

} // namespace
