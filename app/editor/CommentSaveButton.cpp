/*
 * Replaces the push button's own painting: the stored picture, if any, is stretched over the whole
 * button, and the text is drawn centred on top in the stored title colour. Each setter repaints.
 */
#include "app/editor/CommentSaveButton.h"

#include <QPainter>

void CommentSaveButton::setImage(const QImage& image)
{
    image_ = image;
    update();
}

void CommentSaveButton::setTitleColor(const QColor& color)
{
    titleColor_ = color;
    update();
}

void CommentSaveButton::paintEvent(QPaintEvent* /*event*/)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::SmoothPixmapTransform, true);
    if (!image_.isNull())
        painter.drawImage(QRectF(rect()), image_);
    painter.setPen(titleColor_);
    painter.setFont(font());
    painter.drawText(rect(), Qt::AlignCenter, text());
}
