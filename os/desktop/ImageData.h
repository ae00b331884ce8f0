#pragma once

#include <filesystem>

#include <QByteArray>
#include <QImage>
#include <QSize>

#include "os/base/Value.h"

namespace os::desktop {

// 72 dots per inch, in the dots per metre a PNG states.
inline constexpr double kPointsPerMeter = 72 / 0.0254;

// The image encoded as PNG with no properties (a bitmap representation's
// PNG data); empty for a null image or when encoding fails. Its resolution
// says how many pixels make a point: 72 dots per inch times the image's
// device pixel ratio (144 for a picture of a scale-2 screen), so readers size
// it in points as it was shown.
QByteArray pngData(const QImage& image);
// The same for a picture handed over a row at a time, of `devicePixelRatio`.
struct PngRows;
QByteArray pngData(const PngRows& rows, double devicePixelRatio);

// The picture of a file or of bytes in any format an installed reader knows,
// decoded at `size` (an invalid size: as it is). A PNG is decoded a row at a
// time straight into the smaller picture (each pixel the mean of the pixels
// it covers), so memory never holds the whole picture; JPEG decodes at the
// smaller size by its scaled transform; other formats are read whole within
// Qt's allocation limit and scaled. A null image when nothing decodes it.
QImage imageFromFile(const std::filesystem::path& file, QSize size);
QImage imageFromData(const QByteArray& bytes, QSize size);
// The picture in memory at `size`, pixel for pixel what imageFromData makes
// of its PNG (pngData) at that size, without encoding or decoding anything.
QImage imageScaled(const QImage& picture, QSize size);
// `size` made to fit `bounds` keeping its proportions; never enlarged.
QSize sizeWithin(QSize size, QSize bounds);

// A new picture of `size` in a 32-bit `format`, every byte zero (transparent
// when premultiplied). One of a few megabytes or more gets memory mapped for
// it alone, in huge pages where the system offers them: faulting in the
// 33 MB of a 4K picture a small page at a time costs more than drawing it.
// Other formats and small pictures are plain QImages, filled with zeros.
QImage blankImage(QSize size, QImage::Format format);

// The same bytes as Qt holds them (pictures and files read through os/base
// arrive as os::Value::Data).
QByteArray byteArray(const os::Value::Data& data);

} // namespace os::desktop
