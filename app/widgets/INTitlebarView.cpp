/*
 * Paints the custom title bar in y-up space. It draws the background layers clipped to rounded top
 * corners, then the window's title drawing block, and last the title text. The text is rendered
 * from a cached image, redrawn only when its text, font, colours, shadow offset, size or scale
 * change.
 */
#include "app/widgets/INTitlebarView.h"

#include <algorithm>
#include <cmath>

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
    // Starts at the bottom-left (rect.top() is the lowest y here), runs along the bottom and up
    // the right side to one radius below the top. With rect 800x38 and radius 4, the arcs lie in
    // the squares at (792,30) and (0,30), each 8 wide.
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
    // The highlight is drawn after the base gradient so it lies over it.
    INWindowBackgroundView::drawBackgroundGradientInRect(painter, rect, edge);
    painter.save();
    painter.setCompositionMode(QPainter::CompositionMode_Screen);
    // A 1-point line on the top row (rect.bottom() is the highest y), lightened by screen blending
    // with 40% white. The save and restore keep that blend mode from reaching later layers.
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

    // No title when titles are hidden, when in full screen without the full-screen title setting,
    // or when the title is empty.
    if (!window.showsTitle() || (fullScreen && !window.showsTitleInFullscreen()) || window.title().isEmpty())
        return;
    const INAppStoreWindow::TitleLayout title = window.titleLayout();
    // Text stands upright: back to Qt's space for it.
    const QRectF upright = FramelessWindow::flipped(title.frame, height());
    // The device scale, never below 1, sets the cached image's pixel density. The transform is
    // then reset so that image is placed in widget pixels.
    const double scale = std::max(1.0, std::abs(painter.deviceTransform().m11()));
    painter.resetTransform();
    const TitleKey key{window.title(), title.font.key(), title.color.rgba(), title.shadow.color.rgba(),
                       title.shadow.offset, upright.size(), scale};
    if (!(key == titleKey_)) {
        // The title is drawn once into a picture, shadow first, with room
        // around it for the shadow's offset.
        titleKey_ = key;
        const QRectF box(QPointF(0, 0), upright.size());
        // The image is the title box plus the margin on every side, in device pixels. For example,
        // a 200x20 box at scale 2 gives (200+4)x(20+4)x2 = 408x48 pixels.
        titleImage_ = QImage((box.adjusted(0, 0, 2 * kTitleMargin, 2 * kTitleMargin).size() * scale).toSize(),
                             QImage::Format_ARGB32_Premultiplied);
        titleImage_.setDevicePixelRatio(scale);
        titleImage_.fill(Qt::transparent);
        QPainter text(&titleImage_);
        text.setRenderHint(QPainter::Antialiasing);
        text.setFont(title.font);
        const QRectF inImage = box.translated(kTitleMargin, kTitleMargin);
        // The title is cut with an ellipsis to the box width; the extra half point keeps a title
        // that just fits from being cut.
        const QString shown = QFontMetricsF(title.font).elidedText(window.title(), Qt::ElideRight, box.width() + 0.5);
        if (title.shadow.color.isValid() && title.shadow.color.alpha() > 0) {
            text.setPen(title.shadow.color);
            // The shadow offset is in y-up terms, so its y is negated for this upright image.
            text.drawText(inImage.translated(title.shadow.offset.x(), -title.shadow.offset.y()),
                          Qt::AlignLeft | Qt::AlignVCenter, shown);
        }
        text.setPen(title.color);
        text.drawText(inImage, Qt::AlignLeft | Qt::AlignVCenter, shown);
    }
    // Moving back by the margin places the text box exactly on the title frame.
    painter.drawImage(upright.topLeft() - QPointF(kTitleMargin, kTitleMargin), titleImage_);
}
