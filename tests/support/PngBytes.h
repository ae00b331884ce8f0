#pragma once

#include <QBuffer>
#include <QByteArray>
#include <QColor>
#include <QImage>

#include "os/desktop/ImageData.h"

namespace kestrin::testing {

// The PNG encoding of `image`, as a file or a pasteboard would carry it (a
// pixel a point, unless the image's pixel ratio says otherwise).
inline QByteArray pngBytes(const QImage& image)
{
    return os::desktop::pngData(image);
}

// `image` in another format Qt writes ("JPEG", "TIFF", "WEBP"...); empty
// when no writer for it is installed.
inline QByteArray imageBytes(const QImage& image, const char* format)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, format);
    return bytes;
}

// A picture of `width` x `height` pixels filled with `color`, as PNG.
inline QByteArray pngBytes(int width, int height, const QColor& color)
{
    QImage image(width, height, QImage::Format_ARGB32);
    image.fill(color);
    return pngBytes(image);
}

} // namespace kestrin::testing
