#include "app/widgets/BackgroundArrowView.h"

#include <QPainter>

namespace {
constexpr double kCornerRadius = 4.0;
}

BackgroundArrowView::BackgroundArrowView(QWidget* parent) : QWidget(parent)
{
    setAttribute(Qt::WA_TranslucentBackground);
}

void BackgroundArrowView::setArrowX(int x)
{
    arrowX_ = x;
    update();
}

void BackgroundArrowView::setBackgroundFillColor(const QColor& color)
{
    fillColor_ = color;
    update();
}

void BackgroundArrowView::setArrowDirection(ArrowDirection direction)
{
    direction_ = direction;
    update();
}

QPainterPath BackgroundArrowView::outline() const
{
    // Drawn as on a y-up surface, the bounds inset by one point: `top` is the
    // edge the arrow stands on. `at` turns such a point into the view's own
    // coordinates, flipping for the upward arrow and not for the downward one.
    const double h = height();
    const double minX = 1, maxX = width() - 1.0, minY = 1, maxY = h - 1;
    const double a = arrowX_;
    const bool up = direction_ == ArrowDirection::Up;
    const auto at = [&](double x, double y) { return QPointF(x, up ? h - y : y); };

    QPainterPath path;
    path.moveTo(at(a, maxY - 7));
    path.lineTo(at(a + 4, maxY - 12));
    path.lineTo(at(maxX - 6, maxY - 12));
    path.cubicTo(at(maxX, maxY - 12), at(maxX, maxY - 12), at(maxX, maxY - 18));
    path.lineTo(at(maxX, minY + 6));
    path.cubicTo(at(maxX, minY), at(maxX, minY), at(maxX - 6, minY));
    path.lineTo(at(minX + 6, minY));
    path.cubicTo(at(minX, minY), at(minX, minY), at(minX, minY + 6));
    path.lineTo(at(minX, maxY - 18));
    path.cubicTo(at(minX, maxY - 12), at(minX, maxY - 12), at(minX + 6, maxY - 12));
    path.lineTo(at(a - 4, maxY - 12));
    path.closeSubpath();
    return path;
}

void BackgroundArrowView::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath clip;
    clip.addRoundedRect(QRectF(rect()), kCornerRadius, kCornerRadius);
    painter.setClipPath(clip);
    painter.fillPath(outline(), fillColor_);
}
