#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <QByteArray>
#include <QImage>

#include "os/base/DispatchGroup.h"
#include "os/base/DispatchQueue.h"

namespace os::desktop {

// A picture handed to the encoder a row at a time, for one that is never
// whole in memory (a card made of its picture and what lies around it). The
// encoder asks for rows from several threads at once, each for rows of its
// own.
struct PngRows {
    int width = 0;
    int height = 0;
    // Whether every pixel is opaque, where that is known; else the encoder
    // looks.
    std::optional<bool> opaque;
    // Premultiplied pixels (0xAARRGGBB in native order), else straight alpha.
    bool premultiplied = true;
    // Row y: in memory of the picture's own, or written into `scratch` (room
    // for `width` pixels).
    std::function<const QRgb*(int y, QRgb* scratch)> row;
};

// Our PNG writer for the pictures the application makes (screenshots, their
// annotated areas, the presentation image). An opaque picture is written as
// 8-bit RGB, one with any transparency as 8-bit RGBA (straight alpha, as PNG
// keeps it; each row converted as Qt converts the picture). The rows are cut
// into pieces that are filtered and deflated on
// the global pool side by side; each piece starts from the last 32 KiB of the
// one before as its dictionary and ends on a byte boundary, so the pieces join
// into one zlib stream (the adler-32 of the whole is combined from theirs),
// carried in one IDAT chunk a piece. Callable from any thread.
class PngEncoder {
public:
    // How each row is filtered before deflate.
    enum class Filter {
        Adaptive, // per row, the filter whose bytes have the smallest sum of magnitudes
        None,
        Sub,
        Up,
        Average,
        Paeth,
    };
    struct Options {
        int level = 2;                // zlib's compression level
        Filter filter = Filter::Sub;
        int pieces = 0;               // 0: as many as the pool has cores, fewer for small pictures
        int dotsPerMeter = 0;         // the "pHYs" resolution; 0 writes none
    };

    // The PNG bytes of `image`; empty for a null image or when zlib fails.
    // The image's text keys go into "tEXt" chunks (Latin-1) or "iTXt" chunks.
    static QByteArray encode(const QImage& image, const Options& options);
    static QByteArray encode(const QImage& image) { return encode(image, Options{}); }
    // The same for a picture read a row at a time (no text keys): the bytes
    // encode() makes of the image that holds those rows.
    static QByteArray encode(const PngRows& rows, const Options& options);
};

// A picture's PNG (as `pngData` makes it) being encoded on the global pool,
// so the main thread goes on while it is written. Callable from any thread.
class PngEncoding : public std::enable_shared_from_this<PngEncoding> {
public:
    // Starts encoding `image` at once.
    static std::shared_ptr<PngEncoding> start(QImage image);

    // The picture being encoded.
    const QImage& picture() const { return picture_; }
    // The bytes, waiting for them if need be; empty when encoding failed.
    // A wait the global pool knows of: a worker waiting here does not hold
    // up the encoding's own pieces.
    const QByteArray& wait();
    // Hands the bytes to `done` on `queue` once they exist (at once, through
    // the queue, when they do already).
    void notify(os::DispatchQueue& queue, std::function<void(const QByteArray&)> done);

private:
    void finish(QByteArray bytes);

    QImage picture_;
    os::DispatchGroup encoding_;
    std::mutex mutex_;
    bool done_ = false;
    QByteArray bytes_;
    std::vector<std::pair<os::DispatchQueue*, std::function<void(const QByteArray&)>>> waiting_;
};

} // namespace os::desktop
