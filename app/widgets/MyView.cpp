/*
 * A translucent widget that fills a light panel whose four corners are rounded or square by the
 * roundCorners_ bit mask.
 */
#include "app/widgets/MyView.h"

#include <QPainter>
#include <QPainterPath>

#include "app/widgets/KZColors.h"

namespace {
constexpr double kRadius = 4.0;
}

MyView::MyView(QWidget* parent) : QWidget(parent) { setAttribute(Qt::WA_TranslucentBackground); }

void MyView::setRoundCorners(unsigned corners)
{
    roundCorners_ = corners;
    update();
}

void MyView::paintEvent(QPaintEvent*)
{
    const QRectF b = rect();
    // Each corner arc sits in a square of twice the radius: with radius 4, an 8 × 8 box touching
    // that corner.
    const double d = 2 * kRadius;
    const auto rounded = [this](Corner corner) { return (roundCorners_ & corner) != 0; };
    // Bottom left, bottom right, top right, top left; angles as Qt counts
    // them on screen (0 at three o'clock, counter-clockwise).
    QPainterPath path;
    // The path starts on the left edge one radius above the bottom, where the bottom-left arc
    // begins.
    path.moveTo(b.left(), b.bottom() - kRadius);
    if (rounded(BottomLeft))
        path.arcTo(QRectF(b.left(), b.bottom() - d, d, d), 180, 90);
    else
        path.lineTo(b.bottomLeft());
    if (rounded(BottomRight))
        path.arcTo(QRectF(b.right() - d, b.bottom() - d, d, d), 270, 90);
    else
        path.lineTo(b.bottomRight());
    if (rounded(TopRight))
        path.arcTo(QRectF(b.right() - d, b.top(), d, d), 0, 90);
    else
        path.lineTo(b.topRight());
    if (rounded(TopLeft))
        path.arcTo(QRectF(b.left(), b.top(), d, d), 90, 90);
    else
        path.lineTo(b.topLeft());
    path.closeSubpath();

    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.fillPath(path, KZColors::kz_whiteTwoColor());
}
