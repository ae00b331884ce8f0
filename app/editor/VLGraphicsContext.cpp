#include "app/editor/VLGraphicsContext.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include <QImage>
#include <QPainter>
#include <QRegion>
#include <QTransform>

#include "os/desktop/ImageData.h"
#include "os/desktop/SideBySide.h"

VLGraphicsContext::VLGraphicsContext(QPainter& painter, double viewHeight)
    : painter_(painter), height_(viewHeight), upright_(painter.transform())
{
    painter_.save();
    painter_.setRenderHint(QPainter::Antialiasing, true);
    painter_.setRenderHint(QPainter::TextAntialiasing, true);
    painter_.setRenderHint(QPainter::SmoothPixmapTransform, true);
    painter_.setTransform(QTransform(1, 0, 0, -1, 0, viewHeight) * upright_);
}

VLGraphicsContext::~VLGraphicsContext() { painter_.restore(); }

void VLGraphicsContext::upright(const std::function<void(QPainter&)>& draw)
{
    painter_.save();
    painter_.setTransform(upright_);
    draw(painter_);
    painter_.restore();
}

QPen VLGraphicsContext::pen(const QColor& color, double width)
{
    // Qt's MiterJoin cuts a long miter off at the limit; the PostScript rule
    // of AppKit (bevel beyond the limit) is Qt's SvgMiterJoin.
    QPen pen(color, width, Qt::SolidLine, Qt::FlatCap, Qt::SvgMiterJoin);
    pen.setMiterLimit(10);
    return pen;
}

void VLGraphicsContext::stroke(const QPainterPath& path, const QColor& color, double width)
{
    painter_.strokePath(path, pen(color, width));
}

std::vector<VLRect> VLGraphicsContext::strokeRectBands(const VLRect& rect, double width)
{
    const VLRect outer = rect.insetBy(-width / 2, -width / 2), inner = rect.insetBy(width / 2, width / 2);
    std::vector<VLRect> bands;
    const auto band = [&](double x, double y, double w, double h) {
        if (w > 0 && h > 0)
            bands.emplace_back(x, y, w, h);
    };
    if (inner.isEmpty()) {
        band(outer.x(), outer.y(), outer.width(), outer.height());
    } else {
        band(outer.x(), outer.y(), outer.width(), inner.y() - outer.y());          // bottom
        band(outer.x(), inner.maxY(), outer.width(), outer.maxY() - inner.maxY()); // top
        band(outer.x(), inner.y(), inner.x() - outer.x(), inner.height());         // left
        band(inner.maxX(), inner.y(), outer.maxX() - inner.maxX(), inner.height()); // right
    }
    return bands;
}

namespace {

// The picture `painter` paints on, where its pixels may be written directly
// as the painter would: premultiplied, not shared with another picture (bits()
// would copy it away from the painter), with no clip, no opacity, source-over
// and a transform that only scales and moves. Null otherwise.
QImage* writablePixels(QPainter& painter)
{
    QPaintDevice* device = painter.device();
    if (device == nullptr || device->devType() != QInternal::Image || painter.hasClipping() ||
        painter.compositionMode() != QPainter::CompositionMode_SourceOver || painter.opacity() != 1 ||
        painter.deviceTransform().type() > QTransform::TxScale)
        return nullptr;
    auto* image = static_cast<QImage*>(device);
    if (image->format() != QImage::Format_ARGB32_Premultiplied || !image->isDetached())
        return nullptr;
    return image;
}

// The share of the pixel column (or row) [i, i + 1) that [a, b) covers.
double overlap(double a, double b, int i)
{
    return std::clamp(std::min(b, i + 1.0) - std::max(a, static_cast<double>(i)), 0.0, 1.0);
}

// Each channel of the premultiplied `pixel` times a / 255, rounded.
std::uint32_t byteMul(std::uint32_t pixel, std::uint32_t a)
{
    std::uint32_t rb = (pixel & 0xff00ffu) * a;
    rb = ((rb + ((rb >> 8) & 0xff00ffu) + 0x800080u) >> 8) & 0xff00ffu;
    std::uint32_t ag = ((pixel >> 8) & 0xff00ffu) * a;
    ag = (ag + ((ag >> 8) & 0xff00ffu) + 0x800080u) & 0xff00ff00u;
    return ag | rb;
}

// Each channel of a and b added, at most 255.
std::uint32_t addSaturated(std::uint32_t a, std::uint32_t b)
{
    std::uint32_t sum = 0;
    for (int shift = 0; shift < 32; shift += 8)
        sum |= std::min<std::uint32_t>(((a >> shift) & 0xffu) + ((b >> shift) & 0xffu), 0xffu) << shift;
    return sum;
}

// Adds the ring between `outer` and `inner` (model space; `inner` within
// `outer`, or empty) in `color` onto the pixels of the picture the painter
// paints on, each pixel by the share of it the ring covers. False, having
// painted nothing, unless the painter maps onto the picture's pixels by
// scaling alone with nothing of its state in the way. The rasteriser walks
// every row of a band when it adds (about a millisecond for the side of a 4K
// card), where the ring's share is known outright.
bool addRing(QPainter& painter, const QRectF& outer, const QRectF& inner, const QColor& color)
{
    QImage* image = writablePixels(painter);
    if (image == nullptr)
        return false;
    const QRectF o = painter.deviceTransform().mapRect(outer);
    const QRectF in = inner.isEmpty() ? QRectF() : painter.deviceTransform().mapRect(inner);
    for (const double v : {o.left(), o.right(), o.top(), o.bottom(), in.left(), in.right(), in.top(), in.bottom()})
        if (!(std::fabs(v) < (1 << 30)))
            return false;
    const QRect touched = o.toAlignedRect().intersected(image->rect());
    if (touched.isEmpty())
        return true;
    const std::uint32_t premultiplied = qPremultiply(color.rgba());
    // Columns that the inner rectangle covers whole: on a row it covers
    // whole too, the ring has no share of them.
    const int wholeLeft = in.isEmpty() ? 0 : static_cast<int>(std::ceil(in.left()));
    const int wholeRight = in.isEmpty() ? 0 : static_cast<int>(std::floor(in.right()));
    for (int y = touched.top(); y <= touched.bottom(); ++y) {
        const double oy = overlap(o.top(), o.bottom(), y), iy = in.isEmpty() ? 0 : overlap(in.top(), in.bottom(), y);
        auto* line = reinterpret_cast<std::uint32_t*>(image->scanLine(y));
        const auto add = [&](int first, int end) {
            for (int x = first; x < end; ++x) {
                const double ix = in.isEmpty() ? 0 : overlap(in.left(), in.right(), x);
                const double share = overlap(o.left(), o.right(), x) * oy - ix * iy;
                const auto alpha = static_cast<std::uint32_t>(std::lround(std::clamp(share, 0.0, 1.0) * 255));
                if (alpha != 0)
                    line[x] = addSaturated(line[x], byteMul(premultiplied, alpha));
            }
        };
        const int end = touched.right() + 1;
        if (iy == 1 && wholeLeft < wholeRight) {
            add(touched.left(), std::clamp(wholeLeft, touched.left(), end));
            add(std::clamp(wholeRight, touched.left(), end), end);
        } else {
            add(touched.left(), end);
        }
    }
    return true;
}

} // namespace

void VLGraphicsContext::strokeRect(const VLRect& rect, const QColor& color, double width)
{
    const VLRect outer = rect.insetBy(-width / 2, -width / 2), inner = rect.insetBy(width / 2, width / 2);
    if (outer.isEmpty())
        return;
    if (addRing(painter_, QRectF(outer.x(), outer.y(), outer.width(), outer.height()),
                inner.isEmpty() ? QRectF() : QRectF(inner.x(), inner.y(), inner.width(), inner.height()), color))
        return;
    painter_.save();
    // The bands meet inside pixels (a 1-point line on a whole point covers
    // half of two pixels): added up, their coverage there is the outline's.
    painter_.setCompositionMode(QPainter::CompositionMode_Plus);
    for (const VLRect& band : strokeRectBands(rect, width))
        painter_.fillRect(QRectF(band.x(), band.y(), band.width(), band.height()), color);
    painter_.restore();
}

namespace {

// Whether `value` is a whole number, within what a double of a pixel
// position holds.
bool whole(double value) { return std::abs(value - std::round(value)) < 1e-6; }

// Fills `rect` (model space) with an opaque colour as the painter would,
// writing the pixels of the picture it paints on in bands side by side (the
// white of a card of a whole 4K screen, its pages first touched on several
// cores), those in `spared` left as they are. False, having painted nothing,
// unless the rectangle covers whole pixels of such a picture, with nothing of
// the painter's state in the way.
bool fillInBands(QPainter& painter, const QRectF& rect, const QColor& color, const QRect& spared)
{
    constexpr qint64 kLarge = 1 << 18; // pixels
    QImage* image = color.alpha() == 255 ? writablePixels(painter) : nullptr;
    if (image == nullptr)
        return false;
    const QRectF mapped = painter.deviceTransform().mapRect(rect);
    if (!whole(mapped.left()) || !whole(mapped.top()) || !whole(mapped.right()) || !whole(mapped.bottom()))
        return false;
    const QRect pixels = QRect(QPoint(static_cast<int>(std::lround(mapped.left())),
                                      static_cast<int>(std::lround(mapped.top()))),
                               QPoint(static_cast<int>(std::lround(mapped.right())) - 1,
                                      static_cast<int>(std::lround(mapped.bottom())) - 1))
                             .intersected(image->rect());
    if (pixels.isEmpty() || static_cast<qint64>(pixels.width()) * pixels.height() < kLarge)
        return false;
    const std::uint32_t value = color.rgba(); // opaque: premultiplied as it is
    uchar* bits = image->bits();
    const qsizetype bytesPerLine = image->bytesPerLine();
    constexpr int kBands = 8;
    const QRect hole = spared.intersected(pixels);
    os::desktop::runSideBySide(kBands, [&](int band) {
        const int first = pixels.top() + pixels.height() * band / kBands;
        const int end = pixels.top() + pixels.height() * (band + 1) / kBands;
        for (int y = first; y < end; ++y) {
            auto* line = reinterpret_cast<std::uint32_t*>(bits + bytesPerLine * y);
            if (hole.isEmpty() || y < hole.top() || y > hole.bottom()) {
                std::fill_n(line + pixels.left(), pixels.width(), value);
            } else {
                std::fill(line + pixels.left(), line + hole.left(), value);
                std::fill(line + hole.right() + 1, line + pixels.right() + 1, value);
            }
        }
    });
    return true;
}

} // namespace

void VLGraphicsContext::fillRect(const VLRect& rect, const QColor& color, const QRect& spared)
{
    const QRectF area(rect.x(), rect.y(), rect.width(), rect.height());
    if (fillInBands(painter_, area, color, spared))
        return;
    if (spared.isEmpty() || painter_.device() == nullptr) {
        painter_.fillRect(area, color);
        return;
    }
    // The same fill, clipped to the device pixels around `spared`: each
    // pixel painted is as the whole fill paints it.
    painter_.save();
    const QTransform world = painter_.worldTransform();
    const double scale = painter_.device()->devicePixelRatioF();
    painter_.setWorldTransform(QTransform::fromScale(1 / scale, 1 / scale));
    painter_.setClipRegion(QRegion(-(1 << 24), -(1 << 24), 1 << 25, 1 << 25) - spared,
                           painter_.hasClipping() ? Qt::IntersectClip : Qt::ReplaceClip);
    painter_.setWorldTransform(world);
    painter_.fillRect(area, color);
    painter_.restore();
}

void VLGraphicsContext::fill(const QPainterPath& path, const QColor& color) { painter_.fillPath(path, color); }

QPainterPath VLGraphicsContext::rectPath(const VLRect& r)
{
    QPainterPath path;
    path.setFillRule(Qt::WindingFill);
    path.addRect(QRectF(r.x(), r.y(), r.width(), r.height()));
    return path;
}

QPainterPath VLGraphicsContext::ovalPath(const VLRect& r)
{
    QPainterPath path;
    path.setFillRule(Qt::WindingFill);
    path.addEllipse(QRectF(r.x(), r.y(), r.width(), r.height()));
    return path;
}

namespace {

// sum / window for every sum of `window` channel values: the box blur's
// divisions, looked up.
std::vector<std::uint8_t> meanOfSums(int window)
{
    std::vector<std::uint8_t> mean(static_cast<std::size_t>(255 * window + 1));
    for (std::size_t sum = 0; sum < mean.size(); ++sum)
        mean[sum] = static_cast<std::uint8_t>(sum / static_cast<std::size_t>(window));
    return mean;
}

// One horizontal and one vertical box-blur pass over premultiplied ARGB;
// outside the image counts as clear.
void boxBlur(QImage& image, int radius)
{
    if (radius <= 0)
        return;
    const int w = image.width(), h = image.height();
    const int window = 2 * radius + 1;
    const std::vector<std::uint8_t> mean = meanOfSums(window);
    std::vector<std::uint32_t> line(static_cast<std::size_t>(std::max(w, h)));
    // Blurs `length` pixels that lie `stride` pixels apart from `first`.
    auto blurLine = [&](std::uint32_t* first, int length, int stride) {
        for (int j = 0; j < length; ++j)
            line[static_cast<std::size_t>(j)] = first[j * stride];
        std::uint32_t sum[4] = {0, 0, 0, 0};
        const auto add = [&](std::uint32_t p) {
            sum[0] += p & 0xff;
            sum[1] += (p >> 8) & 0xff;
            sum[2] += (p >> 16) & 0xff;
            sum[3] += p >> 24;
        };
        const auto remove = [&](std::uint32_t p) {
            sum[0] -= p & 0xff;
            sum[1] -= (p >> 8) & 0xff;
            sum[2] -= (p >> 16) & 0xff;
            sum[3] -= p >> 24;
        };
        for (int j = 0; j <= std::min(radius, length - 1); ++j)
            add(line[static_cast<std::size_t>(j)]);
        for (int j = 0; j < length; ++j) {
            first[j * stride] = std::uint32_t{mean[sum[0]]} | std::uint32_t{mean[sum[1]]} << 8 |
                                std::uint32_t{mean[sum[2]]} << 16 | std::uint32_t{mean[sum[3]]} << 24;
            if (j - radius >= 0)
                remove(line[static_cast<std::size_t>(j - radius)]);
            if (j + radius + 1 < length)
                add(line[static_cast<std::size_t>(j + radius + 1)]);
        }
    };
    auto* pixels = reinterpret_cast<std::uint32_t*>(image.bits());
    const int stride = static_cast<int>(image.bytesPerLine() / 4);
    for (int y = 0; y < h; ++y)
        blurLine(pixels + y * stride, w, 1);

    // The vertical pass the same way, a row at a time: the window's sums of
    // every column move down together, reading the rows as they were.
    std::vector<std::uint32_t> sums(static_cast<std::size_t>(w) * 4, 0);
    std::vector<std::uint32_t> before(static_cast<std::size_t>(w) * static_cast<std::size_t>(h));
    for (int y = 0; y < h; ++y)
        std::copy_n(pixels + y * stride, w, before.begin() + static_cast<std::ptrdiff_t>(y) * w);
    const auto row = [&](int y) { return before.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(w); };
    const auto addRow = [&](const std::uint32_t* p) {
        for (int x = 0; x < w; ++x) {
            std::uint32_t* sum = sums.data() + static_cast<std::size_t>(x) * 4;
            sum[0] += p[x] & 0xff;
            sum[1] += (p[x] >> 8) & 0xff;
            sum[2] += (p[x] >> 16) & 0xff;
            sum[3] += p[x] >> 24;
        }
    };
    const auto removeRow = [&](const std::uint32_t* p) {
        for (int x = 0; x < w; ++x) {
            std::uint32_t* sum = sums.data() + static_cast<std::size_t>(x) * 4;
            sum[0] -= p[x] & 0xff;
            sum[1] -= (p[x] >> 8) & 0xff;
            sum[2] -= (p[x] >> 16) & 0xff;
            sum[3] -= p[x] >> 24;
        }
    };
    for (int y = 0; y <= std::min(radius, h - 1); ++y)
        addRow(row(y));
    for (int y = 0; y < h; ++y) {
        std::uint32_t* out = pixels + y * stride;
        for (int x = 0; x < w; ++x) {
            const std::uint32_t* sum = sums.data() + static_cast<std::size_t>(x) * 4;
            out[x] = std::uint32_t{mean[sum[0]]} | std::uint32_t{mean[sum[1]]} << 8 |
                     std::uint32_t{mean[sum[2]]} << 16 | std::uint32_t{mean[sum[3]]} << 24;
        }
        if (y - radius >= 0)
            removeRow(row(y - radius));
        if (y + radius + 1 < h)
            addRow(row(y + radius + 1));
    }
}

// The tint of a black `tint` (source-in) and then boxBlur's passes, three
// times over: the shadow of a black one, whose colour channels are all
// clear, is its alpha alone, the same sums.
void boxBlurAlphaThrice(QImage& image, int radius, const QColor& tint)
{
    // The tint first, as a source-in fill of the opaque black of `tint`'s
    // alpha would leave each pixel.
    std::array<std::uint8_t, 256> tinted{};
    const std::uint32_t premultiplied = qPremultiply(tint.rgba());
    for (std::uint32_t a = 0; a < 256; ++a)
        tinted[a] = static_cast<std::uint8_t>(byteMul(premultiplied, a) >> 24);
    const int w = image.width(), h = image.height();
    const auto width = static_cast<std::size_t>(w);
    if (radius <= 0) {
        for (int y = 0; y < h; ++y) {
            auto* line = reinterpret_cast<std::uint32_t*>(image.scanLine(y));
            for (int x = 0; x < w; ++x)
                line[x] = std::uint32_t{tinted[line[x] >> 24]} << 24;
        }
        return;
    }
    const int window = 2 * radius + 1;
    const std::vector<std::uint8_t> mean = meanOfSums(window);
    std::vector<std::uint8_t> alpha(width * static_cast<std::size_t>(h)), before(alpha.size());
    for (int y = 0; y < h; ++y) {
        const auto* line = reinterpret_cast<const std::uint32_t*>(image.constScanLine(y));
        for (int x = 0; x < w; ++x)
            alpha[static_cast<std::size_t>(y) * width + static_cast<std::size_t>(x)] = tinted[line[x] >> 24];
    }
    std::vector<std::uint32_t> sums(width);
    for (int pass = 0; pass < 3; ++pass) {
        for (int y = 0; y < h; ++y) {
            std::uint8_t* out = alpha.data() + static_cast<std::size_t>(y) * width;
            const std::uint8_t* in = before.data() + static_cast<std::size_t>(y) * width;
            std::copy_n(out, w, before.data() + static_cast<std::size_t>(y) * width);
            std::uint32_t sum = 0;
            for (int j = 0; j <= std::min(radius, w - 1); ++j)
                sum += in[j];
            for (int j = 0; j < w; ++j) {
                out[j] = mean[sum];
                if (j - radius >= 0)
                    sum -= in[j - radius];
                if (j + radius + 1 < w)
                    sum += in[j + radius + 1];
            }
        }
        before = alpha;
        std::fill(sums.begin(), sums.end(), 0);
        const auto row = [&](int y) { return before.data() + static_cast<std::size_t>(y) * width; };
        for (int y = 0; y <= std::min(radius, h - 1); ++y)
            for (int x = 0; x < w; ++x)
                sums[static_cast<std::size_t>(x)] += row(y)[x];
        for (int y = 0; y < h; ++y) {
            std::uint8_t* out = alpha.data() + static_cast<std::size_t>(y) * width;
            for (int x = 0; x < w; ++x)
                out[x] = mean[sums[static_cast<std::size_t>(x)]];
            if (y - radius >= 0)
                for (int x = 0; x < w; ++x)
                    sums[static_cast<std::size_t>(x)] -= row(y - radius)[x];
            if (y + radius + 1 < h)
                for (int x = 0; x < w; ++x)
                    sums[static_cast<std::size_t>(x)] += row(y + radius + 1)[x];
        }
    }
    for (int y = 0; y < h; ++y) {
        auto* line = reinterpret_cast<std::uint32_t*>(image.scanLine(y));
        for (int x = 0; x < w; ++x)
            line[x] = std::uint32_t{alpha[static_cast<std::size_t>(y) * width + static_cast<std::size_t>(x)]} << 24;
    }
}

// The pixels of the picture `painter` paints on; empty for other devices.
QRect paintedPixels(const QPainter& painter)
{
    const QPaintDevice* device = painter.device();
    if (device == nullptr || device->devType() != QInternal::Image)
        return {};
    return static_cast<const QImage*>(device)->rect();
}

// The shadow in tiles of 16 pixels square, for a layer that lies on whole device pixels
// with an offset of whole pixels: only the tiles that can show are blurred,
// each from its own neighbourhood, side by side on the pool. A tile shows
// unless what lands on it is opaque layer (the picture of a card covers its
// own shadow), and is clear unless ink lies within the three passes' reach
// of it; each pass reaches `radius` pixels, so a tile blurred from its
// neighbourhood widened by three radii (cut at the layer's edges, as the whole
// layer is) comes out pixel for pixel as the whole layer's would.
//
// The layer is either there in full, or rendered only where a neighbourhood
// needs it, with the tiles' ink told by the drawing rather than looked for.
class TiledShadow {
public:
    static constexpr int kTile = 16;
    // The layer's pixels in a rectangle of it, each as the whole layer has it.
    using Render = std::function<QImage(const QRect&)>;

    TiledShadow(const QImage& layer, const QColor& color, int radius, QPoint offset)
        : size_(layer.size()), render_([&layer](const QRect& r) { return layer.copy(r); }), color_(color),
          radius_(radius), offset_(offset), columns_((size_.width() + kTile - 1) / kTile),
          rows_((size_.height() + kTile - 1) / kTile)
    {
        summarise(layer);
    }

    // A layer of `size` that has ink only within `ink` and is opaque over
    // `opaque` (layer pixels), rendered by `render` where needed; without
    // `render`, its ink is `opaque` alone.
    TiledShadow(QSize size, Render render, const std::vector<QRect>& ink, const std::vector<QRect>& opaque,
                const QColor& color, int radius, QPoint offset)
        : size_(size), render_(std::move(render)), opaqueInk_(opaque), color_(color), radius_(radius), offset_(offset),
          columns_((size_.width() + kTile - 1) / kTile), rows_((size_.height() + kTile - 1) / kTile)
    {
        flags_.assign(static_cast<std::size_t>(rows_ * columns_), 0);
        for (const QRect& r : ink)
            mark(r.intersected(bounds()), kInked, false);
        for (const QRect& r : opaque)
            mark(r.intersected(bounds()), kOpaque, true);
    }

    // Paints the shadow, with `painter` mapping points to `scale` pixels
    // each and the layer's pixel (0, 0) to the pixel `origin`.
    void paint(QPainter& painter, QPoint origin, double scale) const
    {
        // Only the tiles whose shadow lands on the picture painted on (a part
        // of a card, say) are looked at.
        int firstRow = 0, lastRow = rows_ - 1, firstColumn = 0, lastColumn = columns_ - 1;
        const QTransform& toDevice = painter.deviceTransform();
        const QRect device = paintedPixels(painter);
        if (!device.isEmpty() && toDevice.type() <= QTransform::TxScale && toDevice.m11() == scale &&
            toDevice.m22() == scale) {
            const QPointF at = toDevice.map(QPointF(origin + offset_) / scale);
            const QRect seen =
                device.translated(-QPoint(static_cast<int>(std::lround(at.x())), static_cast<int>(std::lround(at.y()))))
                    .intersected(bounds());
            if (seen.isEmpty())
                return;
            firstRow = seen.top() / kTile;
            lastRow = seen.bottom() / kTile;
            firstColumn = seen.left() / kTile;
            lastColumn = seen.right() / kTile;
        }
        // Runs of such tiles in a row are blurred as one strip.
        std::vector<QRect> shown;
        for (int row = firstRow; row <= lastRow; ++row)
            for (int column = firstColumn; column <= lastColumn; ++column) {
                const bool needed = shows(row, column) &&
                                    inkWithin(tileRect(row, column).adjusted(-reach(), -reach(), reach(), reach()));
                if (!needed)
                    continue;
                if (!shown.empty() && shown.back().top() == tileRect(row, column).top() &&
                    shown.back().right() + 1 == tileRect(row, column).left())
                    shown.back() |= tileRect(row, column);
                else
                    shown.push_back(tileRect(row, column));
            }
        // And strips of the same columns in rows one under another as one
        // (the sides of a picture): each is blurred from its own
        // neighbourhood all the same, in fewer, larger pieces.
        std::vector<QRect> merged;
        for (const QRect& strip : shown) {
            const auto above = std::find_if(merged.rbegin(), merged.rend(), [&](const QRect& m) {
                return m.left() == strip.left() && m.right() == strip.right() && m.bottom() + 1 == strip.top();
            });
            if (above != merged.rend())
                *above |= strip;
            else
                merged.push_back(strip);
        }
        shown = std::move(merged);
        // Whole pixels over the scale, as the whole layer's place is written,
        // so that the painter maps them back to the same whole pixels.
        const auto target = [&](const QRect& pixels, QPoint by) {
            return QRectF((origin.x() + pixels.x() + by.x()) / scale, (origin.y() + pixels.y() + by.y()) / scale,
                          pixels.width() / scale, pixels.height() / scale);
        };
        // Of each strip, only what lands on the picture painted on is
        // blurred.
        if (!device.isEmpty()) {
            std::vector<QRect> landing;
            for (const QRect& strip : shown) {
                const QRectF onDevice = toDevice.mapRect(target(strip, offset_));
                const QRectF seen = onDevice.intersected(QRectF(device));
                if (seen.isEmpty())
                    continue;
                if (toDevice.type() > QTransform::TxScale || toDevice.m11() != scale || toDevice.m22() != scale) {
                    landing.push_back(strip);
                    continue;
                }
                const QPoint from = (seen.topLeft() - onDevice.topLeft()).toPoint();
                landing.push_back(QRect(strip.topLeft() + from, seen.size().toSize()));
            }
            shown = std::move(landing);
        }
        // Long strips (a side of a whole 4K card) in pieces, blurred side by
        // side, each from its own neighbourhood as ever.
        constexpr int kLongest = 512;
        std::vector<QRect> pieces;
        for (const QRect& strip : shown) {
            const bool wide = strip.width() >= strip.height();
            const int length = wide ? strip.width() : strip.height();
            const int count = (length + kLongest - 1) / kLongest;
            for (int i = 0; i < count; ++i) {
                const int from = length * i / count, to = length * (i + 1) / count;
                pieces.push_back(wide ? QRect(strip.x() + from, strip.y(), to - from, strip.height())
                                      : QRect(strip.x(), strip.y() + from, strip.width(), to - from));
            }
        }
        shown = std::move(pieces);
        std::vector<QImage> tiles(shown.size());
        if (!shown.empty())
            os::desktop::runSideBySide(static_cast<int>(shown.size()), [&](int i) {
                tiles[static_cast<std::size_t>(i)] = blurred(shown[static_cast<std::size_t>(i)]);
            });
        for (std::size_t i = 0; i < shown.size(); ++i)
            painter.drawImage(target(shown[i], offset_), tiles[i]);
    }

private:
    QRect bounds() const { return QRect(QPoint(), size_); }
    int reach() const { return 3 * radius_; }
    QRect tileRect(int row, int column) const
    {
        return QRect(column * kTile, row * kTile, kTile, kTile).intersected(bounds());
    }
    bool inked(int row, int column) const { return (flags_[index(row, column)] & kInked) != 0; }
    bool opaque(int row, int column) const { return (flags_[index(row, column)] & kOpaque) != 0; }
    std::size_t index(int row, int column) const { return static_cast<std::size_t>(row * columns_ + column); }

    // Sets `flag` on the tiles that `pixels` touches, or with `whole` on
    // those it covers.
    void mark(const QRect& pixels, std::uint8_t flag, bool whole)
    {
        if (pixels.isEmpty())
            return;
        for (int r = pixels.top() / kTile; r <= pixels.bottom() / kTile; ++r) {
            const int top = r * kTile, bottom = std::min(top + kTile, size_.height()) - 1;
            for (int c = pixels.left() / kTile; c <= pixels.right() / kTile; ++c) {
                const int left = c * kTile, right = std::min(left + kTile, size_.width()) - 1;
                if (!whole || (pixels.left() <= left && right <= pixels.right() && pixels.top() <= top &&
                               bottom <= pixels.bottom()))
                    flags_[index(r, c)] |= flag;
            }
        }
    }

    // Marks each tile of the layer that has ink, and each all opaque.
    void summarise(const QImage& layer)
    {
        flags_.assign(static_cast<std::size_t>(rows_ * columns_), 0);
        if (rows_ > 0)
            os::desktop::runSideBySide(rows_, [&](int row) {
            for (int column = 0; column < columns_; ++column) {
                const QRect tile = tileRect(row, column);
                std::uint32_t any = 0, all = ~std::uint32_t{0};
                for (int y = tile.top(); y <= tile.bottom(); ++y) {
                    const auto* line = reinterpret_cast<const std::uint32_t*>(layer.constScanLine(y));
                    for (int x = tile.left(); x <= tile.right(); ++x) {
                        any |= line[x];
                        all &= line[x];
                    }
                }
                flags_[index(row, column)] =
                    static_cast<std::uint8_t>((any != 0 ? kInked : 0) | ((all >> 24) == 255 ? kOpaque : 0));
            }
        });
    }

    // Whether the shadow tile can be seen: some of what lands on it, `offset_`
    // away, is not opaque layer (or no layer at all).
    bool shows(int row, int column) const
    {
        const QRect landing = tileRect(row, column).translated(offset_);
        if (!bounds().contains(landing))
            return true;
        for (int r = landing.top() / kTile; r <= landing.bottom() / kTile; ++r)
            for (int c = landing.left() / kTile; c <= landing.right() / kTile; ++c)
                if (!opaque(r, c))
                    return true;
        return false;
    }

    bool inkWithin(const QRect& pixels) const
    {
        const QRect inside = pixels.intersected(bounds());
        if (inside.isEmpty())
            return false;
        for (int r = inside.top() / kTile; r <= inside.bottom() / kTile; ++r)
            for (int c = inside.left() / kTile; c <= inside.right() / kTile; ++c)
                if (inked(r, c))
                    return true;
        return false;
    }

    QImage blurred(const QRect& tile) const
    {
        const QRect around = tile.adjusted(-reach(), -reach(), reach(), reach()).intersected(bounds());
        QImage shadow;
        if (render_) {
            shadow = render_(around);
        } else {
            // Opaque ink on whole pixels and nothing else: only its alpha
            // matters to the shadow, and that is known.
            shadow = os::desktop::blankImage(around.size(), QImage::Format_ARGB32_Premultiplied);
            for (const QRect& r : opaqueInk_) {
                const QRect part = r.intersected(around).translated(-around.topLeft());
                for (int y = part.top(); y <= part.bottom(); ++y)
                    std::fill_n(reinterpret_cast<std::uint32_t*>(shadow.scanLine(y)) + part.left(), part.width(),
                                0xff000000u);
            }
        }
        shadow.setDevicePixelRatio(1);
        if ((color_.rgba() & 0x00ffffffu) == 0) {
            boxBlurAlphaThrice(shadow, radius_, color_);
        } else {
            {
                QPainter tint(&shadow);
                tint.setCompositionMode(QPainter::CompositionMode_SourceIn);
                tint.fillRect(shadow.rect(), color_);
            }
            for (int i = 0; i < 3; ++i)
                boxBlur(shadow, radius_);
        }
        return shadow.copy(tile.translated(-around.topLeft()));
    }

    static constexpr std::uint8_t kInked = 1;
    static constexpr std::uint8_t kOpaque = 2;

    QSize size_;
    Render render_;
    std::vector<QRect> opaqueInk_;
    QColor color_;
    int radius_;
    QPoint offset_;
    int columns_, rows_;
    std::vector<std::uint8_t> flags_;
};

} // namespace

namespace {

// The layer's pixels of what `ink` tells, rounded out by a pixel for the
// edges' antialiasing, or rounded in where it promises opaque ink.
std::vector<QRect> inkPixels(const VLGraphicsContext& context, const std::vector<VLRect>& rects, QPoint layerOrigin,
                             double scale, bool inside)
{
    constexpr double kSlack = 1e-6;
    std::vector<QRect> pixels;
    for (const VLRect& rect : rects) {
        const QRectF upright = context.toUpright(rect);
        const double left = upright.left() * scale - layerOrigin.x(), right = upright.right() * scale - layerOrigin.x();
        const double top = upright.top() * scale - layerOrigin.y(), bottom = upright.bottom() * scale - layerOrigin.y();
        constexpr double kLargest = 1 << 30;
        if (!(std::fabs(left) < kLargest && std::fabs(right) < kLargest && std::fabs(top) < kLargest &&
              std::fabs(bottom) < kLargest)) {
            if (!inside)
                pixels.emplace_back(-(1 << 29), -(1 << 29), 1 << 30, 1 << 30); // anywhere
            continue;
        }
        if (inside) {
            const int l = static_cast<int>(std::ceil(left - kSlack)), t = static_cast<int>(std::ceil(top - kSlack));
            const int r = static_cast<int>(std::floor(right + kSlack)),
                      b = static_cast<int>(std::floor(bottom + kSlack));
            if (r > l && b > t)
                pixels.emplace_back(l, t, r - l, b - t);
        } else {
            const int l = static_cast<int>(std::floor(left + kSlack)) - 1,
                      t = static_cast<int>(std::floor(top + kSlack)) - 1;
            const int r = static_cast<int>(std::ceil(right - kSlack)) + 1,
                      b = static_cast<int>(std::ceil(bottom - kSlack)) + 1;
            pixels.emplace_back(l, t, r - l, b - t);
        }
    }
    return pixels;
}

void drawWithShadow(VLGraphicsContext& context, const VLShadow& shadow, const VLRect& bounds,
                    const std::function<void(VLGraphicsContext&)>& draw, const VLShadowInk* ink)
{
    const double scale = context.painter().device()->devicePixelRatioF();
    const double margin = 2 * shadow.blurRadius + 2;
    // The layer lies on whole device pixels, so what is drawn into it comes
    // back pixel for pixel (at 1.5 a whole point is not a whole pixel).
    const QRectF upright = context.toUpright(bounds.insetBy(-margin, -margin));
    const QRect pixels =
        QRectF(upright.x() * scale, upright.y() * scale, upright.width() * scale, upright.height() * scale)
            .toAlignedRect();
    if (pixels.isEmpty())
        return;
    const QRectF area(pixels.x() / scale, pixels.y() / scale, pixels.width() / scale, pixels.height() / scale);
    // The layer's pixels in `rect` of it, each as the whole layer has it.
    const auto render = [&](const QRect& rect) {
        QImage piece = os::desktop::blankImage(rect.size(), QImage::Format_ARGB32_Premultiplied); // clear
        piece.setDevicePixelRatio(scale);
        QPainter piecePainter(&piece);
        piecePainter.translate(-area.topLeft() - QPointF(rect.x() / scale, rect.y() / scale));
        VLGraphicsContext pieceContext(piecePainter, context.viewHeight());
        draw(pieceContext);
        return piece;
    };

    // A Gaussian of deviation blur / 2, approximated by three box passes.
    const double sigma = shadow.blurRadius * scale / 2;
    const int radius = static_cast<int>(std::lround((std::sqrt(4 * sigma * sigma + 1) - 1) / 2));
    const QPointF offset(shadow.offset.x * scale, -shadow.offset.y * scale);
    // Where the layer and its shadow fall on whole device pixels, one to
    // one, the shadow is made and painted only where it can be seen: a
    // card's picture of a whole 4K screen would otherwise be blurred in
    // full to show a band around it.
    bool tiled = false;
    context.upright([&](QPainter& p) {
        const QRectF device = p.deviceTransform().mapRect(area);
        tiled = p.deviceTransform().type() <= QTransform::TxScale && whole(offset.x()) && whole(offset.y()) &&
                whole(device.x()) && whole(device.y()) && whole(device.width() - pixels.width()) &&
                whole(device.height() - pixels.height());
    });

    if (tiled && ink) {
        // No layer of the whole bounds: the shadow's neighbourhoods and the
        // drawing's own pieces are rendered as the layer would have them.
        const QRect layerRect(QPoint(), pixels.size());
        const std::vector<QRect> inked = inkPixels(context, ink->rects, pixels.topLeft(), scale, false);
        const std::vector<QRect> opaque =
            ink->opaque ? inkPixels(context, ink->rects, pixels.topLeft(), scale, true) : std::vector<QRect>();
        // Opaque ink that fills whole pixels has no edge to render.
        bool filled = ink->opaque && opaque.size() == ink->rects.size();
        for (std::size_t i = 0; filled && i < opaque.size(); ++i)
            filled = opaque[i].adjusted(-1, -1, 1, 1) == inked[i];
        context.upright([&](QPainter& p) {
            if (shadow.color.alpha() > 0)
                TiledShadow(pixels.size(), filled ? TiledShadow::Render() : TiledShadow::Render(render), inked, opaque,
                            shadow.color, radius, offset.toPoint())
                    .paint(p, pixels.topLeft(), scale);
            if (ink->opaque)
                return;
            // Pieces that do not overlap, each pixel painted once, on the
            // device's own pixels one to one.
            QRegion pieces;
            for (const QRect& r : inked)
                pieces += r.intersected(layerRect);
            const QTransform toDevice = p.worldTransform().inverted() * p.deviceTransform();
            const QPointF origin = p.deviceTransform().map(area.topLeft());
            p.save();
            p.setWorldTransform(toDevice.inverted());
            const QPoint at(static_cast<int>(std::lround(origin.x())), static_cast<int>(std::lround(origin.y())));
            const QRect device = paintedPixels(p);
            for (QRect piece : pieces) {
                // Only what lands on the picture painted on.
                if (!device.isEmpty())
                    piece = piece.intersected(device.translated(-at));
                if (piece.isEmpty())
                    continue;
                QImage image = render(piece);
                image.setDevicePixelRatio(1);
                p.drawImage(at + piece.topLeft(), image);
            }
            p.restore();
        });
        if (ink->opaque) {
            // Opaque ink over a clear layer is itself, so the drawing painted
            // straight onto the context is the layer composited.
            context.painter().save();
            draw(context);
            context.painter().restore();
        }
        return;
    }

    QImage layer = render(QRect(QPoint(), pixels.size()));
    context.upright([&](QPainter& p) {
        if (tiled && shadow.color.alpha() > 0) {
            TiledShadow(layer, shadow.color, radius, offset.toPoint()).paint(p, pixels.topLeft(), scale);
        } else if (shadow.color.alpha() > 0) {
            QImage shadowImage = layer;
            QPainter tint(&shadowImage);
            tint.setCompositionMode(QPainter::CompositionMode_SourceIn);
            tint.fillRect(QRectF(0, 0, area.width(), area.height()), shadow.color);
            tint.end();
            for (int i = 0; i < 3; ++i)
                boxBlur(shadowImage, radius);
            p.drawImage(area.translated(shadow.offset.x, -shadow.offset.y), shadowImage);
        }
        // The layer in one piece, as without a shadow: drawn in pieces at a
        // scale such as 1.5, its pixels would not all come back as they are.
        p.drawImage(area, layer);
    });
}

} // namespace

void VLDrawWithShadow(VLGraphicsContext& context, const VLShadow& shadow, const VLRect& bounds,
                      const std::function<void(VLGraphicsContext&)>& draw)
{
    drawWithShadow(context, shadow, bounds, draw, nullptr);
}

void VLDrawWithShadow(VLGraphicsContext& context, const VLShadow& shadow, const VLRect& bounds,
                      const std::function<void(VLGraphicsContext&)>& draw, const VLShadowInk& ink)
{
    drawWithShadow(context, shadow, bounds, draw, &ink);
}

bool VLImageIsOpaque(const QImage& image)
{
    if (!image.hasAlphaChannel())
        return true;
    if (image.format() != QImage::Format_ARGB32 && image.format() != QImage::Format_ARGB32_Premultiplied) {
        const QImage converted = image.convertToFormat(QImage::Format_ARGB32);
        return !converted.isNull() && VLImageIsOpaque(converted);
    }
    constexpr int kBands = 8;
    const int rows = image.height(), width = image.width();
    std::vector<char> opaque(kBands, 1);
    os::desktop::runSideBySide(kBands, [&](int band) {
        std::uint32_t all = 0xff000000u;
        for (int y = rows * band / kBands; y < rows * (band + 1) / kBands; ++y) {
            const auto* line = reinterpret_cast<const std::uint32_t*>(image.constScanLine(y));
            for (int x = 0; x < width; ++x)
                all &= line[x];
        }
        opaque[static_cast<std::size_t>(band)] = (all >> 24) == 0xff ? 1 : 0;
    });
    return std::all_of(opaque.begin(), opaque.end(), [](char o) { return o != 0; });
}

bool VLDrawOpaqueImageInBands(QPainter& painter, const QPointF& corner, const QImage& picture)
{
    QImage* image = picture.format() == QImage::Format_ARGB32_Premultiplied ? writablePixels(painter) : nullptr;
    if (image == nullptr)
        return false;
    // Pixel for pixel: the painter only scales by the picture's own ratio.
    const QTransform& transform = painter.deviceTransform();
    const double scale = picture.devicePixelRatio();
    if (transform.m11() != scale || transform.m22() != scale)
        return false;
    const QPointF mapped = transform.map(corner);
    if (!whole(mapped.x()) || !whole(mapped.y()))
        return false;
    const QPoint at(static_cast<int>(std::lround(mapped.x())), static_cast<int>(std::lround(mapped.y())));
    const QRect target = QRect(at, picture.size()).intersected(image->rect());
    if (target.isEmpty())
        return true;
    const QPoint from = target.topLeft() - at;
    const auto rowBytes = static_cast<std::size_t>(target.width()) * 4;
    uchar* bits = image->bits();
    const qsizetype bytesPerLine = image->bytesPerLine();
    constexpr int kBands = 8;
    const int bands = static_cast<qint64>(target.width()) * target.height() < (1 << 18) ? 1 : kBands;
    os::desktop::runSideBySide(bands, [&](int band) {
        const int first = target.height() * band / bands, end = target.height() * (band + 1) / bands;
        for (int y = first; y < end; ++y)
            std::memcpy(bits + bytesPerLine * (target.y() + y) + static_cast<std::size_t>(target.x()) * 4,
                        picture.constScanLine(from.y() + y) + static_cast<std::size_t>(from.x()) * 4, rowBytes);
    });
    return true;
}
