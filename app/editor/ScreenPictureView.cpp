#include "app/editor/ScreenPictureView.h"

#include <QPaintEvent>
#include <QPainter>

ScreenPictureView::ScreenPictureView(QWidget* parent) : QWidget(parent)
{
    setAttribute(Qt::WA_TranslucentBackground, true);
}

void ScreenPictureView::setPicture(const QImage& picture, QSize fitting)
{
    const double ratio = picture.devicePixelRatio();
    const QSizeF points = picture.isNull() ? QSizeF() : QSizeF(picture.size()) / ratio;
    if (!picture.isNull() && (points.width() > fitting.width() || points.height() > fitting.height())) {
        shown_ = picture.scaled((QSizeF(fitting) * ratio).toSize(), Qt::KeepAspectRatio, Qt::SmoothTransformation);
        shown_.setDevicePixelRatio(ratio);
    } else {
        shown_ = picture;
    }
    update();
}

void ScreenPictureView::paintEvent(QPaintEvent* event)
{
    if (shown_.isNull())
        return;
    // Only the exposed part, pixel for pixel where the ratios agree.
    const double ratio = shown_.devicePixelRatio();
    const QRectF target = QRectF(event->rect()).intersected(QRectF(QPointF(), QSizeF(shown_.size()) / ratio));
    if (target.isEmpty())
        return;
    QPainter painter(this);
    painter.drawImage(target, shown_,
                      QRectF(target.x() * ratio, target.y() * ratio, target.width() * ratio, target.height() * ratio));
}
