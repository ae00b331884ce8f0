#pragma once

#include <functional>
#include <vector>

#include <QPainter>
#include <QPainterPath>
#include <QRectF>
#include <QTransform>

#include "app/editor/VLGeometry.h"

// The one flip seam of the canvas. A painter set up in Qt's top-left space of
// a view of height H gets one flipping transform (y' = H - y), so shapes are
// built and painted with the canvas's AppKit-space numbers as they stand.
// Text and pictures must not be mirrored: upright() hands the painter back in
// Qt space for them, with toUpright() converting a model rectangle
// (y' = H - y - h).
class VLGraphicsContext {
public:
    VLGraphicsContext(QPainter& painter, double viewHeight);
    ~VLGraphicsContext();
    VLGraphicsContext(const VLGraphicsContext&) = delete;
    VLGraphicsContext& operator=(const VLGraphicsContext&) = delete;

    // In model space.
    QPainter& painter() { return painter_; }
    double viewHeight() const { return height_; }

    // The model rectangle in the painter's upright (Qt) space.
    QRectF toUpright(const VLRect& r) const { return {r.x(), height_ - r.y() - r.height(), r.width(), r.height()}; }

    // Runs `draw` with the painter in upright Qt space (the transform the
    // painter had when this context was made); the state is restored after.
    void upright(const std::function<void(QPainter&)>& draw);

    // AppKit's stroking defaults, which differ from Qt's: butt caps, mitred
    // joins with a limit of 10, no dashes.
    static QPen pen(const QColor& color, double width);

    void stroke(const QPainterPath& path, const QColor& color, double width);
    // The outline stroke() draws of an axis-aligned rectangle (mitred
    // corners), added onto clear pixels: each pixel gets the share of it the
    // outline covers, worked out directly where the painter maps onto a
    // picture's pixels by scaling alone, else as four bands the painter adds
    // (Qt's stroker takes a quarter of a second over the card of a whole 4K
    // screen).
    void strokeRect(const VLRect& rect, const QColor& color, double width);
    // The bands that strokeRect fills.
    static std::vector<VLRect> strokeRectBands(const VLRect& rect, double width);
    // Fills an axis-aligned rectangle, as fill() fills its rectPath without
    // the path rasteriser (a card of a whole 4K screen), leaving the device
    // pixels `spared` as they are (where an opaque picture will lie).
    void fillRect(const VLRect& rect, const QColor& color, const QRect& spared = {});
    // Fills with the path's own fill rule.
    void fill(const QPainterPath& path, const QColor& color);

    // Model-space paths with AppKit's default non-zero winding rule.
    static QPainterPath rectPath(const VLRect& r);
    static QPainterPath ovalPath(const VLRect& r);

private:
    QPainter& painter_;
    double height_;
    QTransform upright_;
};

// A drop shadow in the AppKit sense: colour, blur radius and offset in model
// space (a negative y offset falls downwards).
struct VLShadow {
    QColor color;
    double blurRadius = 0;
    VLPoint offset;
};

// Paints what `draw` paints (in model space, within `bounds`) under
// `shadow`: the drawing is rendered into a layer, its alpha tinted and
// blurred as the shadow, and both composited into the context.
void VLDrawWithShadow(VLGraphicsContext& context, const VLShadow& shadow, const VLRect& bounds,
                      const std::function<void(VLGraphicsContext&)>& draw);

// What a drawing tells of its ink, so that its shadow is made without a
// layer of its whole bounds (a card of a whole 4K screen): it paints only
// within `rects` (model space); with `opaque`, it covers every one of them
// with opaque ink on whole device pixels, and painting it straight onto the
// context comes out as its layer would (a picture drawn once).
struct VLShadowInk {
    std::vector<VLRect> rects;
    bool opaque = false;
};

// As above, the same pixels: where the layer falls on whole device pixels,
// only the pieces of it that the shadow or the drawing need are rendered.
void VLDrawWithShadow(VLGraphicsContext& context, const VLShadow& shadow, const VLRect& bounds,
                      const std::function<void(VLGraphicsContext&)>& draw, const VLShadowInk& ink);

// Whether every pixel of `image` is opaque (looked at side by side).
bool VLImageIsOpaque(const QImage& image);

// Draws the opaque premultiplied `picture` at its own size with its top left
// corner at `corner` (logical coordinates) by copying its rows in bands side
// by side, the pixels drawImage would give. False, having drawn nothing,
// unless it lands on whole pixels of a premultiplied picture at its own
// device pixel ratio with nothing of the painter's state in the way.
bool VLDrawOpaqueImageInBands(QPainter& painter, const QPointF& corner, const QImage& picture);
