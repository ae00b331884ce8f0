#pragma once

#include <QBrush>
#include <QPainterPath>
#include <QWidget>

class INAppStoreWindow;
class QPainter;

// Draws the background of one of the window's bars: the gradient, the
// separator and the pattern overlay. It paints in the bar's AppKit space
// (y up) under one flipping transform. Edges are AppKit's: 1 the bottom, 3
// the top. Main thread only.
class INWindowBackgroundView : public QWidget {
public:
    static constexpr int kMinYEdge = 1;
    static constexpr int kMaxYEdge = 3;
    static constexpr const char* kCoreUIMissingLog = "Failed to load CoreUI, falling back to custom drawing";

    INWindowBackgroundView(INAppStoreWindow& window, QWidget* parent);

    INAppStoreWindow& appStoreWindow() const { return window_; }
    // The window is main and the application active.
    bool drawsAsMainWindow() const;

    // The layers, in order: gradient, separator when asked, pattern overlay.
    void drawWindowBackgroundLayersInRect(QPainter& painter, const QRectF& rect, int edge, bool showsSeparator,
                                          const QPainterPath& clippingPath);
    virtual void drawBackgroundGradientInRect(QPainter& painter, const QRectF& rect, int edge);
    void drawSeparatorInRect(QPainter& painter, const QRectF& rect, int edge);
    static QRectF baselineSeparatorFrameForRect(const QRectF& rect, int edge);
    void drawWindowPatternOverlayColorInRect(QPainter& painter, const QRectF& rect, int edge);
    // The noise pattern, 128 points square, with a 256-pixel picture for
    // scale 2; made once.
    static const QImage& windowPatternOverlayImage(bool doubleScale);

protected:
    // Puts the painter into this view's AppKit space.
    void flipIntoAppKitSpace(QPainter& painter) const;

private:
    INAppStoreWindow& window_;
};
