#include "app/editor/VLGraphicsContext.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include <QImage>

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

// One horizontal and one vertical box-blur pass over premultiplied ARGB.
void boxBlur(QImage& image, int radius)
{
    if (radius <= 0)
        return;
    const int w = image.width(), h = image.height();
    const int window = 2 * radius + 1;
    std::vector<std::uint32_t> line(static_cast<std::size_t>(std::max(w, h)));
    // Blurs `length` pixels that lie `stride` pixels apart from `first`.
    auto blurLine = [&](std::uint32_t* first, int length, int stride) {
        for (int j = 0; j < length; ++j)
            line[static_cast<std::size_t>(j)] = first[j * stride];
        int sum[4] = {0, 0, 0, 0};
        auto add = [&](int j, int sign) {
            if (j < 0 || j >= length)
                return;
            const std::uint32_t p = line[static_cast<std::size_t>(j)];
            for (int c = 0; c < 4; ++c)
                sum[c] += sign * static_cast<int>((p >> (8 * c)) & 0xff);
        };
        for (int j = -radius; j <= radius; ++j)
            add(j, 1);
        for (int j = 0; j < length; ++j) {
            std::uint32_t out = 0;
            for (int c = 0; c < 4; ++c)
                out |= static_cast<std::uint32_t>(sum[c] / window) << (8 * c);
            first[j * stride] = out;
            add(j - radius, -1);
            add(j + radius + 1, 1);
        }
    };
    auto* pixels = reinterpret_cast<std::uint32_t*>(image.bits());
    const int stride = static_cast<int>(image.bytesPerLine() / 4);
    for (int y = 0; y < h; ++y)
        blurLine(pixels + y * stride, w, 1);
    for (int x = 0; x < w; ++x)
        blurLine(pixels + x, h, stride);
}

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
    QImage layer(pixels.size(), QImage::Format_ARGB32_Premultiplied);
    layer.setDevicePixelRatio(scale);
    layer.fill(Qt::transparent);
    {
        QPainter layerPainter(&layer);
        layerPainter.translate(-area.topLeft());
        VLGraphicsContext layerContext(layerPainter, context.viewHeight());
        draw(layerContext);
    }

    QImage shadowImage;
    if (shadow.color.alpha() > 0) {
        shadowImage = layer;
        QPainter tint(&shadowImage);
        tint.setCompositionMode(QPainter::CompositionMode_SourceIn);
        tint.fillRect(QRectF(0, 0, area.width(), area.height()), shadow.color);
        tint.end();
        // A Gaussian of deviation blur / 2, approximated by three box passes.
        const double sigma = shadow.blurRadius * scale / 2;
        const int radius = static_cast<int>(std::lround((std::sqrt(4 * sigma * sigma + 1) - 1) / 2));
        for (int i = 0; i < 3; ++i)
            boxBlur(shadowImage, radius);
    }
    context.upright([&](QPainter& p) {
        if (!shadowImage.isNull())
            p.drawImage(area.translated(shadow.offset.x, -shadow.offset.y), shadowImage);
        p.drawImage(area, layer);
    });
}
