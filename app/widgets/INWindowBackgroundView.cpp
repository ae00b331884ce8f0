#include "app/widgets/INWindowBackgroundView.h"

#include <cstdint>
#include <mutex>

#include <QGuiApplication>
#include <QLinearGradient>
#include <QPainter>

#include "app/widgets/INAppStoreWindow.h"
#include "os/base/Log.h"

namespace {

// The noise behind the title: grey specks of low alpha from a fixed seed, so
// every run draws the same pattern.
QImage makeNoise(int side, std::uint32_t seed)
{
    QImage image(side, side, QImage::Format_ARGB32);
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
    // There is no system renderer of window frames here.
    static std::once_flag coreUI;
    std::call_once(coreUI, [] { os::log(kCoreUIMissingLog); });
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
    if (!clippingPath.isEmpty())
        painter.setClipPath(clippingPath, Qt::IntersectClip);
    drawBackgroundGradientInRect(painter, rect, edge);
    if (showsSeparator)
        drawSeparatorInRect(painter, rect, edge);
    const double version = INAppStoreWindow::appKitVersion();
    if (version >= INAppStoreWindow::kFlatLooksVersion && version < INAppStoreWindow::kNoPatternVersion
        && window_.drawsTitlePatternOverlay())
        drawWindowPatternOverlayColorInRect(painter, rect, edge);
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
    const bool doubleScale = painter.device() != nullptr && painter.device()->devicePixelRatioF() >= 2.0;
    QBrush pattern(windowPatternOverlayImage(doubleScale));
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
