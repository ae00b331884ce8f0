#include "app/widgets/INTitlebarView.h"

#include <QPainter>

#include "app/widgets/FramelessWindow.h"
#include "app/widgets/INAppStoreWindow.h"

QRectF INTitlebarView::drawingRect() const
{
    // The toolbar stands below the bar here, never inside it.
    return QRectF(0, 0, width(), height());
}

QPainterPath INTitlebarView::clippingPathWithRect(const QRectF& rect, double radius)
{
    // y-up: the top corners are at rect.bottom(); Qt's angles turn the other
    // way here, so the arcs sweep clockwise.
    QPainterPath path;
    path.moveTo(rect.left(), rect.top());
    path.lineTo(rect.right(), rect.top());
    path.lineTo(rect.right(), rect.bottom() - radius);
    path.arcTo(QRectF(rect.right() - 2 * radius, rect.bottom() - 2 * radius, 2 * radius, 2 * radius), 0, -90);
    path.lineTo(rect.left() + radius, rect.bottom());
    path.arcTo(QRectF(rect.left(), rect.bottom() - 2 * radius, 2 * radius, 2 * radius), -90, -90);
    path.closeSubpath();
    return path;
}

void INTitlebarView::drawBackgroundGradientInRect(QPainter& painter, const QRectF& rect, int edge)
{
    INWindowBackgroundView::drawBackgroundGradientInRect(painter, rect, edge);
    painter.save();
    painter.setCompositionMode(QPainter::CompositionMode_Screen);
    painter.fillRect(QRectF(rect.left(), rect.bottom() - 1, rect.width(), 1), QColor::fromRgbF(1, 1, 1, 0.4F));
    painter.restore();
}

void INTitlebarView::paintEvent(QPaintEvent*)
{
    INAppStoreWindow& window = appStoreWindow();
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const bool main = drawsAsMainWindow();
    const bool fullScreen = window.isFullScreen();
    if (fullScreen)
        painter.fillRect(rect(), Qt::black);
    flipIntoAppKitSpace(painter);
    const QRectF drawing = drawingRect();
    const QPainterPath clip = clippingPathWithRect(drawing, kClippingCornerRadius);
    drawWindowBackgroundLayersInRect(painter, drawing, kMaxYEdge, window.showsBaselineSeparator(), clip);
    if (const INBarDrawingBlock& block = window.titleBarDrawingBlock(); block)
        block(painter, main, drawing, kMaxYEdge, clip);

    if (!window.showsTitle() || (fullScreen && !window.showsTitleInFullscreen()) || window.title().isEmpty())
        return;
    const INAppStoreWindow::TitleLayout title = window.titleLayout();
    const QRectF frame = title.frame;
    // Text stands upright: back to Qt's space for it.
    painter.resetTransform();
    const QRectF upright = FramelessWindow::flipped(frame, height());
    const QString text = QFontMetricsF(title.font).elidedText(window.title(), Qt::ElideRight, upright.width() + 0.5);
    painter.setFont(title.font);
    if (title.shadow.color.isValid() && title.shadow.color.alpha() > 0) {
        painter.setPen(title.shadow.color);
        painter.drawText(upright.translated(title.shadow.offset.x(), -title.shadow.offset.y()),
                         Qt::AlignLeft | Qt::AlignVCenter, text);
    }
    painter.setPen(title.color);
    painter.drawText(upright, Qt::AlignLeft | Qt::AlignVCenter, text);
}
