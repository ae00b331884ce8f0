#pragma once

#include <QBrush>
#include <QImage>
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
    // The pattern's period, in points.
    static constexpr double kPatternTile = 128;

    INWindowBackgroundView(INAppStoreWindow& window, QWidget* parent);

    INAppStoreWindow& appStoreWindow() const { return window_; }
    // The window is main and the application active.
    bool drawsAsMainWindow() const;

    // The layers, in order: gradient, separator when asked, pattern overlay;
    // drawn once into a tile of the pattern's width, then tiled.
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
    // What the cached tile was drawn for.
    struct TileKey {
        double height = -1;
        double scale = 0;
        bool main = false;
        double version = 0;
        unsigned generation = 0;
        int edge = 0;
        bool separator = false;
        bool pattern = false;
        int windowHeight = 0;
        friend bool operator==(const TileKey&, const TileKey&) = default;
    };

    INAppStoreWindow& window_;
    TileKey tileKey_;
    QImage tile_;
};
