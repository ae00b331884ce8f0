/*
 * Lays text out with QTextLayout so that it breaks and wraps as the canvas expects, then measures
 * it, turns it into glyph and stroke outlines, or paints it. The measuring, outlining and drawing
 * functions all go through forLayout and layOut, so line breaks and line stacking are the same
 * everywhere. Outlines are cached by text, font key, width and stroke width. VLDrawOutlinedText
 * builds on them, rendering each outlined text once into a sprite per colours, scale and
 * sixteenth-pixel phase and drawing that sprite afterwards. Both caches are function-local
 * statics, emptied wholesale when full.
 */
#include "app/editor/VLText.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <unordered_map>

#include <QGlyphRun>
#include <QPainter>
#include <QRawFont>
#include <QTextLayout>

namespace {

// A line width far beyond any text, so that lines break only at line separators.
constexpr double kUnlimited = 1e7;

// Line breaks end a line, as they do in AppKit's layout; Qt's layout wants
// them as line separators.
QString forLayout(const QString& text)
{
    // The \r\n pair is replaced first so that it yields one separator, not two; the loop then maps
    // each remaining \n, \r and paragraph separator one for one.
    QString result = text;
    result.replace(QStringLiteral("\r\n"), QString(QChar::LineSeparator));
    for (QChar& c : result)
        if (c == u'\n' || c == u'\r' || c == QChar::ParagraphSeparator)
            c = QChar::LineSeparator;
    return result;
}

void layOut(QTextLayout& layout, double width)
{
    QTextOption option(Qt::AlignLeft);
    // Breaks at word boundaries, and inside a word only when the word alone is wider than the
    // line.
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    // Keeps the layout data after endLayout, which the draw call in VLDrawTextBlock relies on.
    layout.setCacheEnabled(true);
    layout.beginLayout();
    double y = 0;
    // createLine returns an invalid line once all the text is placed, which ends the loop; each
    // line sits at the running y, so lines touch with no extra leading.
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(width > 0 ? width : kUnlimited);
        line.setPosition(QPointF(0, y));
        y += line.height();
    }
    layout.endLayout();
}

} // namespace

// Pixel size rather than point size, so that a size of 24 gives text 24 pixels high whatever the
// screen's resolution; hinting is off so advances are not snapped to the pixel grid.
QFont VLSystemFont(int pointSize)
{
    QFont font(QStringLiteral("DejaVu Sans"));
    font.setPixelSize(pointSize);
    font.setHintingPreference(QFont::PreferNoHinting);
    return font;
}

VLSize VLMeasureText(const QString& text, const QFont& font, double width)
{
    QTextLayout layout(forLayout(text), font);
    layOut(layout, width);
    VLSize size;
    for (int i = 0; i < layout.lineCount(); ++i) {
        const QTextLine line = layout.lineAt(i);
        size.width = std::max(size.width, line.naturalTextWidth());
        size.height += line.height();
    }
    return size;
}

VLTextOutline VLOutlinedTextPath(const QString& text, const QFont& font, const QRectF& rect, double strokeWidth)
{
    // Loading glyph outlines runs the font's hinting program and stroking
    // curves is costly; a canvas repaints the same few texts over and over,
    // so their outlines are kept (main thread only, as all painting).
    struct Key {
        // Only the width of the rectangle is in the key: the layout never reads its height, and
        // its position is applied after the lookup.
        QString text;
        QString font;
        double width;
        double strokeWidth;
        bool operator==(const Key&) const = default;
    };
    struct KeyHash {
        std::size_t operator()(const Key& k) const
        {
            // Equal keys compare every field through the defaulted ==, so a weak mix here costs
            // only slower lookups, never wrong hits.
            return qHash(k.text) ^ (qHash(k.font) << 1) ^ (std::hash<double>{}(k.width) << 2) ^
                   std::hash<double>{}(k.strokeWidth);
        }
    };
    // Typing draws every prefix of a text once: the cache is bounded by its
    // size as well as by its count.
    constexpr std::size_t kCacheLimit = 512;
    constexpr std::size_t kCacheBytesLimit = 8 << 20;
    static std::unordered_map<Key, VLTextOutline, KeyHash> cache;
    static std::size_t cacheBytes = 0;

    Key key{text, font.key(), rect.width(), strokeWidth};
    auto found = cache.find(key);
    if (found == cache.end()) {
        // Eviction drops the whole cache, not one entry, and it runs before the insertion, so a
        // single large entry may leave the byte total above the limit until the next miss.
        if (cache.size() >= kCacheLimit || cacheBytes >= kCacheBytesLimit) {
            cache.clear();
            cacheBytes = 0;
        }
        QTextLayout layout(forLayout(text), font);
        layOut(layout, rect.width());
        VLTextOutline outline;
        // Winding fill, so that overlapping glyphs and the contours within one glyph add up
        // instead of cancelling.
        outline.glyphs.setFillRule(Qt::WindingFill);
        QPainterPathStroker stroker;
        stroker.setWidth(strokeWidth);
        // Flat caps, SVG mitres and a mitre limit of 10, matching the butt caps and limit that
        // VLGraphicsContext::pen uses.
        stroker.setCapStyle(Qt::FlatCap);
        stroker.setJoinStyle(Qt::SvgMiterJoin);
        stroker.setMiterLimit(10);
        // The stroke of a path is the stroke of each of its subpaths, so the
        // glyphs are stroked one by one and the whole is their sum.
        for (const QGlyphRun& run : layout.glyphRuns()) {
            const QRawFont raw = run.rawFont();
            const QList<quint32> indexes = run.glyphIndexes();
            const QList<QPointF> positions = run.positions();
            for (qsizetype i = 0; i < indexes.size(); ++i) {
                VLTextOutline::Piece piece;
                // The raw glyph path sits at the glyph's origin; the run's position moves it to
                // its place in the layout.
                piece.glyph = raw.pathForGlyph(indexes[i]).translated(positions[i]);
                // Glyphs without outlines, such as spaces, are skipped, so they produce no piece
                // and no stroke.
                if (piece.glyph.isEmpty())
                    continue;
                piece.glyph.setFillRule(Qt::WindingFill);
                // With a zero width the piece's stroke stays empty, and adding it to
                // outline.stroke adds nothing.
                if (strokeWidth > 0)
                    piece.stroke = stroker.createStroke(piece.glyph);
                outline.glyphs.addPath(piece.glyph);
                outline.stroke.addPath(piece.stroke);
                outline.pieces.push_back(std::move(piece));
            }
        }
        // An estimate of the memory held: the elements of both whole paths, doubled because the
        // pieces hold the same elements again.
        cacheBytes += static_cast<std::size_t>(outline.glyphs.elementCount() + outline.stroke.elementCount()) * 2 *
                      sizeof(QPainterPath::Element);
        found = cache.emplace(std::move(key), std::move(outline)).first;
    }
    // Paths are cached at the layout origin; any other top left gets a translated copy of every
    // path, pieces included.
    if (rect.topLeft().isNull())
        return found->second;
    VLTextOutline moved{found->second.glyphs.translated(rect.topLeft()),
                        found->second.stroke.translated(rect.topLeft()), {}};
    moved.pieces.reserve(found->second.pieces.size());
    for (const VLTextOutline::Piece& piece : found->second.pieces)
        moved.pieces.push_back({piece.glyph.translated(rect.topLeft()), piece.stroke.translated(rect.topLeft())});
    return moved;
}

namespace {

// The stroke is centred on the glyph edges, so its inner half covers the glyphs. Filling the
// glyphs again in `color` last leaves only the outer half visible, and the first `under` pass
// shows beneath a translucent stroke instead of the canvas.
void fillOutlined(QPainter& painter, const VLTextOutline& paths, const QColor& under, const QColor& outline,
                  const QColor& color)
{
    // Every glyph under, then every stroke, then every glyph in colour: the
    // layers of the whole text, filled glyph by glyph.
    for (const VLTextOutline::Piece& piece : paths.pieces)
        painter.fillPath(piece.glyph, under);
    for (const VLTextOutline::Piece& piece : paths.pieces)
        painter.fillPath(piece.stroke, outline);
    for (const VLTextOutline::Piece& piece : paths.pieces)
        painter.fillPath(piece.glyph, color);
}

} // namespace

void VLDrawOutlinedText(QPainter& painter, const QString& text, const QFont& font, const QRectF& rect,
                        double strokeWidth, const QColor& under, const QColor& outline, const QColor& color)
{
    const QTransform device = painter.deviceTransform();
    const double dpr = painter.device()->devicePixelRatioF();
    const double scale = device.m11();
    // Where the text's top left falls in device pixels: a whole pixel and a
    // phase in sixteenths, which the picture is drawn for. Far away (beyond
    // whole-pixel arithmetic) the paths are filled directly.
    constexpr double kFarAway = 1e7;
    const QPointF at = device.map(rect.topLeft());
    // Falls back to filling paths when the transform rotates or shears, mirrors or collapses
    // (scale ≤ 0), scales x and y differently, or lands far away; the negated comparison also
    // catches NaN.
    if (device.type() > QTransform::TxScale || scale <= 0 || scale != device.m22() ||
        !(std::fabs(at.x()) < kFarAway && std::fabs(at.y()) < kFarAway)) {
        fillOutlined(painter, VLOutlinedTextPath(text, font, rect, strokeWidth), under, outline, color);
        return;
    }

    // For example, a device x of 10.3 gives pixel 10 and phase lround(4.8) = 5. A fraction of 0.97
    // or more rounds to phase 16, a full pixel of shift that is still drawn correctly.
    const QPoint pixel(static_cast<int>(std::floor(at.x())), static_cast<int>(std::floor(at.y())));
    const QPoint phase(static_cast<int>(std::lround((at.x() - pixel.x()) * 16)),
                       static_cast<int>(std::lround((at.y() - pixel.y()) * 16)));

    struct Key {
        QString text;
        QString font;
        double width, strokeWidth, scale;
        QRgb under, outline, color;
        QPoint phase;
        bool operator==(const Key&) const = default;
    };
    struct KeyHash {
        std::size_t operator()(const Key& k) const
        {
            return qHash(k.text) ^ (qHash(k.font) << 1) ^ (std::hash<double>{}(k.width) << 2) ^
                   (std::hash<double>{}(k.scale) << 3) ^ (static_cast<std::size_t>(k.color) << 4) ^
                   static_cast<std::size_t>(k.phase.x() * 17 + k.phase.y());
        }
    };
    struct Sprite {
        QImage image;
        QPoint offset; // device pixels from the text's top-left pixel
    };
    // Bounded by size as well as count, as the outlines are.
    constexpr std::size_t kCacheLimit = 256;
    constexpr std::size_t kCacheBytesLimit = 16 << 20;
    static std::unordered_map<Key, Sprite, KeyHash> cache;
    static std::size_t cacheBytes = 0;

    Key key{text, font.key(), rect.width(), strokeWidth, scale, under.rgba(), outline.rgba(), color.rgba(), phase};
    auto found = cache.find(key);
    if (found == cache.end()) {
        if (cache.size() >= kCacheLimit || cacheBytes >= kCacheBytesLimit) {
            cache.clear();
            cacheBytes = 0;
        }
        // Built at the origin, so the sprite does not depend on where the text lands; the position
        // enters only through pixel and phase.
        const VLTextOutline paths =
            VLOutlinedTextPath(text, font, QRectF(0, 0, rect.width(), rect.height()), strokeWidth);
        // The stroke reaches past the glyphs by half its width, so the extent is the union of both
        // bounds.
        const QRectF extent = paths.stroke.boundingRect() | paths.glyphs.boundingRect();
        Sprite sprite;
        // A one-pixel margin on each side leaves room for antialiasing and the phase shift of up
        // to a pixel. At scale 2, left −1.5 and right 100.25 give offset floor(−3) − 1 = −4 and
        // width 201 + 4 + 2 = 207.
        sprite.offset = QPoint(static_cast<int>(std::floor(extent.left() * scale)) - 1,
                               static_cast<int>(std::floor(extent.top() * scale)) - 1);
        const QSize size(static_cast<int>(std::ceil(extent.right() * scale)) - sprite.offset.x() + 2,
                         static_cast<int>(std::ceil(extent.bottom() * scale)) - sprite.offset.y() + 2);
        // Text without outlines gives a size of zero or less; the entry is still cached with a
        // null image, so later calls return early below.
        if (size.width() > 0 && size.height() > 0) {
            sprite.image = QImage(size, QImage::Format_ARGB32_Premultiplied);
            sprite.image.fill(Qt::transparent);
            QPainter p(&sprite.image);
            p.setRenderHint(QPainter::Antialiasing, true);
            // Shifts by the sub-pixel phase and moves the sprite's top-left pixel to the image
            // origin; the scale is applied after, so model units land on device pixels.
            p.translate(phase.x() / 16.0 - sprite.offset.x(), phase.y() / 16.0 - sprite.offset.y());
            p.scale(scale, scale);
            fillOutlined(p, paths, under, outline, color);
            p.end();
            // With the image's ratio equal to the device's, one image pixel covers one device
            // pixel when drawn.
            sprite.image.setDevicePixelRatio(dpr);
        }
        cacheBytes += static_cast<std::size_t>(sprite.image.sizeInBytes());
        found = cache.emplace(std::move(key), std::move(sprite)).first;
    }
    const Sprite& sprite = found->second;
    if (sprite.image.isNull())
        return;
    painter.save();
    // With the world transform reset, the position is in logical units: device pixels divided by
    // dpr, so the sprite lands on whole device pixels without resampling.
    painter.resetTransform();
    painter.drawImage(QPointF((pixel.x() + sprite.offset.x()) / dpr, (pixel.y() + sprite.offset.y()) / dpr),
                      sprite.image);
    painter.restore();
}

// Lays the text out from the rectangle's top left at its width, drawing with the pen set to
// `color`; save and restore keep the pen change from outlasting the call.
void VLDrawTextBlock(QPainter& painter, const QString& text, const QFont& font, const QRectF& rect,
                     const QColor& color)
{
    QTextLayout layout(forLayout(text), font);
    layOut(layout, rect.width());
    painter.save();
    painter.setPen(color);
    layout.draw(&painter, rect.topLeft());
    painter.restore();
}
