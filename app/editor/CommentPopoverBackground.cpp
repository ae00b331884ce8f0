/*
 * Paints the stored picture over the whole widget in three horizontal bands. The top band (up to
 * 80 points) and the bottom band (up to 60 points) keep their height and only stretch sideways;
 * the middle band takes whatever height is left. setImage stores the picture and schedules a
 * repaint.
 */
#include "app/editor/CommentPopoverBackground.h"

#include <algorithm>

#include <QPainter>

namespace {

// Points of the picture that never stretch, from its top and its bottom.
constexpr double kTopSlice = 80;
constexpr double kBottomSlice = 60;

} // namespace

void CommentPopoverBackground::setImage(const QImage& image)
{
    image_ = image;
    update();
}

void CommentPopoverBackground::paintEvent(QPaintEvent* /*event*/)
{
    if (image_.isNull())
        return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::SmoothPixmapTransform, true);
    // Sizes are worked out in points by dividing out the picture's device pixel ratio; the source
    // lambda multiplies them back into pixel rows.
    const double scale = image_.devicePixelRatio();
    const double w = image_.width() / scale, h = image_.height() / scale;
    // A short picture gives its rows to the top band first. For example, h = 100 gives top 80,
    // bottom 20 and a middle source of 0 rows.
    const double top = std::min(kTopSlice, h), bottom = std::min(kBottomSlice, h - top);
    const double middle = std::max(0.0, height() - top - bottom);
    auto source = [scale, w](double y, double rows) { return QRectF(0, y * scale, w * scale, rows * scale); };
    painter.drawImage(QRectF(0, 0, width(), top), image_, source(0, top));
    painter.drawImage(QRectF(0, top, width(), middle), image_, source(top, h - top - bottom));
    painter.drawImage(QRectF(0, top + middle, width(), bottom), image_, source(h - bottom, bottom));
}
