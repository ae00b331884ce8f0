#include "app/editor/VLGraphicsContext.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include <QImage>
#include <QPainter>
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

void VLGraphicsContext::strokeRect(const VLRect& rect, const QColor& color, double width)
{
    const VLRect outer = rect.insetBy(-width / 2, -width / 2), inner = rect.insetBy(width / 2, width / 2);
    painter_.save();
    // The bands meet inside pixels (a 1-point line on a whole point covers
    // half of two pixels): added up, their coverage there is the outline's.
    painter_.setCompositionMode(QPainter::CompositionMode_Plus);
    const auto band = [&](double x, double y, double w, double h) {
        if (w > 0 && h > 0)
            painter_.fillRect(QRectF(x, y, w, h), color);
    };
    if (inner.isEmpty()) {
        band(outer.x(), outer.y(), outer.width(), outer.height());
    } else {
        band(outer.x(), outer.y(), outer.width(), inner.y() - outer.y());          // bottom
        band(outer.x(), inner.maxY(), outer.width(), outer.maxY() - inner.maxY()); // top
        band(outer.x(), inner.y(), inner.x() - outer.x(), inner.height());         // left
        band(inner.maxX(), inner.y(), outer.maxX() - inner.maxX(), inner.height()); // right
    }
    painter_.restore();
}

void VLGraphicsContext::fillRect(const VLRect& rect, const QColor& color)
{
    painter_.fillRect(QRectF(rect.x(), rect.y(), rect.width(), rect.height()), color);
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

// One horizontal and one vertical box-blur pass over premultiplied ARGB;
// outside the image counts as clear.
void boxBlur(QImage& image, int radius)
{
    if (radius <= 0)
        return;
    const int w = image.width(), h = image.height();
    const int window = 2 * radius + 1;
    // sum / window for every sum a channel can reach.
    std::vector<std::uint8_t> mean(static_cast<std::size_t>(255 * window + 1));
    for (std::size_t sum = 0; sum < mean.size(); ++sum)
        mean[sum] = static_cast<std::uint8_t>(sum / static_cast<std::size_t>(window));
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
    for (int x = 0; x < w; ++x)
        blurLine(pixels + x, h, stride);
}

// The shadow in tiles of 16 pixels square, for a layer that lies on whole device pixels
// with an offset of whole pixels: only the tiles that can show are blurred,
// each from its own neighbourhood, side by side on the pool. A tile shows
// unless what lands on it is opaque layer (the picture of a card covers its
// own shadow), and is clear unless ink lies within the three passes' reach
// of it; each pass reaches `radius` pixels, so a tile blurred from its
// neighbourhood widened by three radii (cut at the layer's edges, as the whole
// layer is) comes out pixel for pixel as the whole layer's would.
class TiledShadow {
public:
    static constexpr int kTile = 16;

    TiledShadow(const QImage& layer, const QColor& color, int radius, QPoint offset)
        : layer_(layer), color_(color), radius_(radius), offset_(offset), columns_((layer.width() + kTile - 1) / kTile),
          rows_((layer.height() + kTile - 1) / kTile)
    {
        summarise();
    }

    // Paints the shadow, then the layer, with `painter` mapping points to
    // `scale` pixels each and the layer's pixel (0, 0) to the pixel `origin`.
    void paint(QPainter& painter, QPoint origin, double scale) const
    {
        // Runs of such tiles in a row are blurred as one strip.
        std::vector<QRect> shown;
        for (int row = 0; row < rows_; ++row)
            for (int column = 0; column < columns_; ++column) {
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
        std::vector<QImage> tiles(shown.size());
        if (!shown.empty())
            os::desktop::runSideBySide(static_cast<int>(shown.size()), [&](int i) {
                tiles[static_cast<std::size_t>(i)] = blurred(shown[static_cast<std::size_t>(i)]);
            });
        // Whole pixels over the scale, as the whole layer's place is written,
        // so that the painter maps them back to the same whole pixels.
        const auto target = [&](const QRect& pixels, QPoint by) {
            return QRectF((origin.x() + pixels.x() + by.x()) / scale, (origin.y() + pixels.y() + by.y()) / scale,
                          pixels.width() / scale, pixels.height() / scale);
        };
        for (std::size_t i = 0; i < shown.size(); ++i)
            painter.drawImage(target(shown[i], offset_), tiles[i]);
        // The layer in one piece, as without a shadow: drawn in pieces at a
        // scale such as 1.5, its pixels would not all come back as they are.
        painter.drawImage(QRectF(origin.x() / scale, origin.y() / scale, layer_.width() / scale,
                                 layer_.height() / scale),
                          layer_);
    }

private:
    int reach() const { return 3 * radius_; }
    QRect tileRect(int row, int column) const
    {
        return QRect(column * kTile, row * kTile, kTile, kTile).intersected(layer_.rect());
    }
    bool inked(int row, int column) const { return (flags_[index(row, column)] & kInked) != 0; }
    bool opaque(int row, int column) const { return (flags_[index(row, column)] & kOpaque) != 0; }
    std::size_t index(int row, int column) const { return static_cast<std::size_t>(row * columns_ + column); }

    // Marks each tile of the layer that has ink, and each all opaque.
    void summarise()
    {
        flags_.assign(static_cast<std::size_t>(rows_ * columns_), 0);
        if (rows_ > 0)
            os::desktop::runSideBySide(rows_, [&](int row) {
            for (int column = 0; column < columns_; ++column) {
                const QRect tile = tileRect(row, column);
                std::uint32_t any = 0, all = ~std::uint32_t{0};
                for (int y = tile.top(); y <= tile.bottom(); ++y) {
                    const auto* line = reinterpret_cast<const std::uint32_t*>(layer_.constScanLine(y));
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
        if (!layer_.rect().contains(landing))
            return true;
        for (int r = landing.top() / kTile; r <= landing.bottom() / kTile; ++r)
            for (int c = landing.left() / kTile; c <= landing.right() / kTile; ++c)
                if (!opaque(r, c))
                    return true;
        return false;
    }

    bool inkWithin(const QRect& pixels) const
    {
        const QRect inside = pixels.intersected(layer_.rect());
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
        const QRect around = tile.adjusted(-reach(), -reach(), reach(), reach()).intersected(layer_.rect());
        QImage shadow = layer_.copy(around);
        shadow.setDevicePixelRatio(1);
        {
            QPainter tint(&shadow);
            tint.setCompositionMode(QPainter::CompositionMode_SourceIn);
            tint.fillRect(shadow.rect(), color_);
        }
        for (int i = 0; i < 3; ++i)
            boxBlur(shadow, radius_);
        return shadow.copy(tile.translated(-around.topLeft()));
    }

    static constexpr std::uint8_t kInked = 1;
    static constexpr std::uint8_t kOpaque = 2;

    const QImage& layer_;
    QColor color_;
    int radius_;
    QPoint offset_;
    int columns_, rows_;
    std::vector<std::uint8_t> flags_;
};

// Whether `value` is a whole number, within what a double of a pixel
// position holds.
bool whole(double value) { return std::abs(value - std::round(value)) < 1e-6; }

} // namespace

void VLDrawWithShadow(VLGraphicsContext& context, const VLShadow& shadow, const VLRect& bounds,
                      const std::function<void(VLGraphicsContext&)>& draw)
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
    QImage layer = os::desktop::blankImage(pixels.size(), QImage::Format_ARGB32_Premultiplied); // clear
    layer.setDevicePixelRatio(scale);
    {
        QPainter layerPainter(&layer);
        layerPainter.translate(-area.topLeft());
        VLGraphicsContext layerContext(layerPainter, context.viewHeight());
        draw(layerContext);
    }

    // A Gaussian of deviation blur / 2, approximated by three box passes.
    const double sigma = shadow.blurRadius * scale / 2;
    const int radius = static_cast<int>(std::lround((std::sqrt(4 * sigma * sigma + 1) - 1) / 2));
    const QPointF offset(shadow.offset.x * scale, -shadow.offset.y * scale);
    context.upright([&](QPainter& p) {
        // Where the layer and its shadow fall on whole device pixels, one to
        // one, the shadow is made and painted only where it can be seen: a
        // card's picture of a whole 4K screen would otherwise be blurred in
        // full to show a band around it.
        const QRectF device = p.deviceTransform().mapRect(area);
        if (shadow.color.alpha() > 0 && p.deviceTransform().type() <= QTransform::TxScale && whole(offset.x()) &&
            whole(offset.y()) && whole(device.x()) && whole(device.y()) &&
            whole(device.width() - pixels.width()) && whole(device.height() - pixels.height())) {
            TiledShadow(layer, shadow.color, radius, offset.toPoint()).paint(p, pixels.topLeft(), scale);
            return;
        }
        if (shadow.color.alpha() > 0) {
            QImage shadowImage = layer;
            QPainter tint(&shadowImage);
            tint.setCompositionMode(QPainter::CompositionMode_SourceIn);
            tint.fillRect(QRectF(0, 0, area.width(), area.height()), shadow.color);
            tint.end();
            for (int i = 0; i < 3; ++i)
                boxBlur(shadowImage, radius);
            p.drawImage(area.translated(shadow.offset.x, -shadow.offset.y), shadowImage);
        }
        p.drawImage(area, layer);
    });
}
