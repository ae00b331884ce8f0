#pragma once

#include <vector>

#include <QColor>
#include <QFont>
#include <QPainterPath>
#include <QRectF>
#include <QString>

#include "app/editor/VLGeometry.h"

// Text as the canvas lays it out: the system font of the design is DejaVu
// Sans at a pixel size equal to the point size, so text measures the same on
// every machine; blocks are laid out from the top left of their rectangle and
// wrapped at its width (at word boundaries, inside a word only when it is
// wider than the line), as a line-fragment layout does.

QFont VLSystemFont(int pointSize);

// The size the laid-out text takes at `width` (unlimited when 0 or less):
// the widest line and the sum of the line heights.
VLSize VLMeasureText(const QString& text, const QFont& font, double width);

// The glyph outlines of the text laid out in `rect` (upright Qt space), and
// the outline of their stroke `strokeWidth` wide (none for 0).
struct VLTextOutline {
    QPainterPath glyphs;
    QPainterPath stroke;
    // The same, glyph by glyph: filling many small paths is far cheaper for
    // the rasterizer than one path holding a long text's every edge.
    struct Piece {
        QPainterPath glyph;
        QPainterPath stroke;
    };
    std::vector<Piece> pieces;
};
VLTextOutline VLOutlinedTextPath(const QString& text, const QFont& font, const QRectF& rect, double strokeWidth);

// Draws the text laid out in `rect` (upright Qt space) as outlined text: the
// glyphs filled with `under`, their stroke `strokeWidth` wide filled with
// `outline`, then the glyphs again filled with `color`. Under a painter that
// only scales and moves, the result is drawn once into an image for its
// colour, scale and sub-pixel position and reused.
void VLDrawOutlinedText(QPainter& painter, const QString& text, const QFont& font, const QRectF& rect,
                        double strokeWidth, const QColor& under, const QColor& outline, const QColor& color);

// Fills the text laid out in `rect` (upright Qt space) with `color`.
void VLDrawTextBlock(QPainter& painter, const QString& text, const QFont& font, const QRectF& rect,
                     const QColor& color);
