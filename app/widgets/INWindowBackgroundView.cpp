#include "app/widgets/INWindowBackgroundView.h"

#include <cmath>
#include <cstdint>

#include <QGuiApplication>
#include <QLinearGradient>
#include <QPainter>
#include <QRegion>

#include "app/widgets/INAppStoreWindow.h"

namespace {

// The noise behind the title: grey specks of low alpha from a fixed seed, so
// every run draws the same pattern.
QImage makeNoise(int side, std::uint32_t seed)
{
    QImage image(side, side, QImage::Format_ARGB32_Premultiplied);
    std::uint32_t state = seed;
    for (int y = 0; y < side; ++y) {
        auto* row = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < side; ++x) {
            state ^= state << 13;
            state ^= state >> 17;
            state ^= state << 5;
            const int grey = static_cast<int>(state & 0xff);
            const int alpha = static_cast<int>((state >> 8) % 48);
            row[x] = qPremultiply(qRgba(grey, grey, grey, alpha));
        }
    }
    return image;
}

} // namespace

INWindowBackgroundView::INWindowBackgroundView(INAppStoreWindow& window, QWidget* parent)
    : QWidget(parent), window_(window)
{
    // The bars are always drawn here: there is no system renderer of window
    // frames to look for, so nothing is said of one.
}

bool INWindowBackgroundView::drawsAsMainWindow() const
{
    return window_.isMainWindow() && QGuiApplication::applicationState() == Qt::ApplicationActive;
}

void INWindowBackgroundView::flipIntoAppKitSpace(QPainter& painter) const
{
    painter.translate(0, height());
    painter.scale(1, -1);
}

void INWindowBackgroundView::drawWindowBackgroundLayersInRect(QPainter& painter, const QRectF& rect, int edge,
                                                              bool showsSeparator, const QPainterPath& clippingPath)
{
    painter.save();
    // A region clip: an antialiased path clip costs a mask per repaint, and a
    // window without a compositor shows no soft corners anyway.
    if (!clippingPath.isEmpty())
        painter.setClipRegion(QRegion(clippingPath.toFillPolygon().toPolygon()), Qt::IntersectClip);
    const double version = INAppStoreWindow::appKitVersion();
    const bool pattern = version >= INAppStoreWindow::kFlatLooksVersion && version < INAppStoreWindow::kNoPatternVersion
                         && window_.drawsTitlePatternOverlay();
    // Every layer is the same along x but the pattern, which repeats every
    // tile: the layers are drawn once into a tile, and the bar is tiled.
    const double scale = std::max(1.0, std::abs(painter.deviceTransform().m11()));
    const TileKey key{rect.height(), scale, drawsAsMainWindow(), version, window_.drawingGeneration(), edge,
                      showsSeparator, pattern, window_.height()};
    if (!(key == tileKey_) || tile_.isNull()) {
        tileKey_ = key;
        const QRectF tileRect(0, 0, kPatternTile, rect.height());
        tile_ = QImage((tileRect.size() * scale).toSize(), QImage::Format_ARGB32_Premultiplied);
        tile_.setDevicePixelRatio(scale);
        tile_.fill(Qt::transparent);
        QPainter tilePainter(&tile_);
        tilePainter.translate(0, tileRect.height());
        tilePainter.scale(1, -1);
        drawBackgroundGradientInRect(tilePainter, tileRect, edge);
        if (showsSeparator)
            drawSeparatorInRect(tilePainter, tileRect, edge);
        if (pattern)
            drawWindowPatternOverlayColorInRect(tilePainter, tileRect, edge);
    }
    // Back in Qt's space (one flip), where each tile is a plain copy.
    painter.scale(1, -1);
    painter.translate(0, -height());
    const QRectF upright(rect.x(), height() - rect.y() - rect.height(), rect.width(), rect.height());
    painter.setClipRect(upright, Qt::IntersectClip);
    for (double x = 0; x < upright.right(); x += kPatternTile) {
        if (x + kPatternTile > upright.left())
            painter.drawImage(QPointF(x, upright.y()), tile_);
    }
    painter.restore();
}

void INWindowBackgroundView::drawBackgroundGradientInRect(QPainter& painter, const QRectF& rect, int edge)
{
    const bool main = drawsAsMainWindow();
    INGradient stops;
    if (edge == kMaxYEdge) {
        stops = main ? window_.titleBarGradient() : window_.inactiveTitleBarGradient();
        if (stops.isEmpty())
            stops = INAppStoreWindow::defaultTitleBarGradient(main);
    } else {
        stops = main ? window_.bottomBarGradient() : window_.inactiveBottomBarGradient();
        if (stops.isEmpty())
            stops = INAppStoreWindow::defaultBottomBarGradient(main);
    }
    // At 90 degrees in a y-up space: the first colour at the bottom.
    QLinearGradient gradient(QPointF(0, rect.top()), QPointF(0, rect.bottom()));
    gradient.setStops(stops);
    painter.fillRect(rect, gradient);
}

QRectF INWindowBackgroundView::baselineSeparatorFrameForRect(const QRectF& rect, int edge)
{
    // y-up: rect.top() is the minimum y, rect.bottom() the maximum.
    return edge == kMaxYEdge ? QRectF(0, rect.top(), rect.width(), 1) : QRectF(0, rect.bottom() - 1, rect.width(), 1);
}

void INWindowBackgroundView::drawSeparatorInRect(QPainter& painter, const QRectF& rect, int edge)
{
    const bool main = drawsAsMainWindow();
    QColor color = main ? window_.baselineSeparatorColor() : window_.inactiveBaselineSeparatorColor();
    if (!color.isValid())
        color = INAppStoreWindow::defaultBaselineSeparatorColor(main);
    const QRectF separator = baselineSeparatorFrameForRect(rect, edge);
    painter.fillRect(separator, color);
    if (INAppStoreWindow::appKitVersion() >= INAppStoreWindow::kFlatLooksVersion) {
        // A faint light line on the bar's side of the separator.
        QRectF light = separator;
        light.moveTop(edge == kMaxYEdge ? separator.top() + separator.height() : separator.top() - separator.height());
        painter.fillRect(light, QColor::fromRgbF(1, 1, 1, 0.12F));
    }
}

void INWindowBackgroundView::drawWindowPatternOverlayColorInRect(QPainter& painter, const QRectF& rect, int edge)
{
    // The painter's scale, not its device's: a widget rendered elsewhere
    // paints through itself into another device.
    const bool doubleScale = std::abs(painter.deviceTransform().m11()) >= 2.0;
    QBrush pattern(windowPatternOverlayImage(doubleScale));
    // The phase: x -5 for the top edge, y the window's height.
    QTransform phase;
    phase.translate(edge == kMaxYEdge ? -5.0 : 0.0, window_.height());
    if (doubleScale)
        phase.scale(0.5, 0.5);
    pattern.setTransform(phase);
    painter.save();
    painter.setOpacity(0.3);
    painter.setCompositionMode(QPainter::CompositionMode_Overlay);
    painter.fillRect(rect, pattern);
    painter.restore();
}

const QImage& INWindowBackgroundView::windowPatternOverlayImage(bool doubleScale)
{
    static const QImage small = makeNoise(128, 0x9e3779b9U);
    static const QImage large = makeNoise(256, 0x85ebca6bU);
    return doubleScale ? large : small;
}
