#pragma once

#include <filesystem>
#include <optional>

#include <QImage>
#include <QSize>
#include <QSizeF>

// What an upload needs of a picture file, read without decoding it whole: its
// size in pixels and in points from the file's header, and a picture just
// large enough for the thumbnails. Any thread.
class UploadImage {
public:
    UploadImage() = delete;

    // A PNG's resolution says how many pixels make a point: 72 dots per inch
    // is one pixel a point, 144 two. Other files, and PNGs that state none,
    // count a pixel a point.
    static constexpr double kPointsPerInch = 72;

    struct Size {
        QSize pixels;  // invalid when no reader knows the file
        QSizeF points;
    };
    // The size from the file's header: any format an installed image reader
    // knows (PNG, JPEG, GIF, TIFF, WebP...), and a Photoshop file's own
    // header where no reader takes its composite image.
    static Size size(const std::filesystem::path& file);

    // The points of a PNG of `pixels` whose "pHYs" chunk states
    // `pixelsPerMeter` (0: none stated). The resolution is taken to the
    // nearest whole dot per inch, as it was meant before it was stored in
    // whole dots per metre.
    static QSizeF pointsOfPNG(QSize pixels, std::optional<QSize> pixelsPerMeter);
    // The "pHYs" resolution of the PNG file, in pixels per metre; nullopt for
    // a file that is no PNG or states none before its image data.
    static std::optional<QSize> pngPixelsPerMeter(const std::filesystem::path& file);
    // Width and height of a Photoshop ("8BPS") file's header.
    static std::optional<QSize> photoshopPixels(const std::filesystem::path& file);

    // The size to decode a picture of `pixels` at so that every thumbnail is
    // made from at least as many pixels as it has: 300 wide and 141 tall at
    // the least (never more than the picture), and never more than
    // kMaximumDecodedPixels (16 MiB of pixels).
    static constexpr double kMaximumDecodedPixels = 4.0 * 1024 * 1024;
    static QSize thumbnailSourceSize(QSize pixels);
    // The picture decoded at thumbnailSourceSize(pixels); a null image when it
    // cannot be decoded.
    static QImage thumbnailSource(const std::filesystem::path& file, QSize pixels);
};
