#pragma once

#include <QBuffer>
#include <QByteArray>
#include <QColor>
#include <QImage>
#include <QRandomGenerator>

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

// An opaque picture of random pixels, the same for the same seed: it
// compresses badly and shows every change of scaling or quality.
inline QImage noisePicture(int width, int height, quint32 seed)
{
    QImage image(width, height, QImage::Format_RGB32);
    QRandomGenerator random(seed);
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            image.setPixel(x, y, random.generate() | 0xFF000000U);
    return image;
}

} // namespace kestrin::testing
