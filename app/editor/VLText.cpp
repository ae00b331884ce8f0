#include "app/editor/VLText.h"

#include <algorithm>
#include <functional>
#include <unordered_map>

#include <QGlyphRun>
#include <QPainter>
#include <QRawFont>
#include <QTextLayout>

namespace {

constexpr double kUnlimited = 1e7;

// Line breaks end a line, as they do in AppKit's layout; Qt's layout wants
// them as line separators.
QString forLayout(const QString& text)
{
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
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.setCacheEnabled(true);
    layout.beginLayout();
    double y = 0;
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(width > 0 ? width : kUnlimited);
        line.setPosition(QPointF(0, y));
        y += line.height();
    }
    layout.endLayout();
}

} // namespace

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
        QString text;
        QString font;
        double width;
        double strokeWidth;
        bool operator==(const Key&) const = default;
    };
    struct KeyHash {
        std::size_t operator()(const Key& k) const
        {
            return qHash(k.text) ^ (qHash(k.font) << 1) ^ (std::hash<double>{}(k.width) << 2) ^
                   std::hash<double>{}(k.strokeWidth);
        }
    };
    constexpr std::size_t kCacheLimit = 512;
    static std::unordered_map<Key, VLTextOutline, KeyHash> cache;

    Key key{text, font.key(), rect.width(), strokeWidth};
    auto found = cache.find(key);
    if (found == cache.end()) {
        if (cache.size() >= kCacheLimit)
            cache.clear();
        QTextLayout layout(forLayout(text), font);
        layOut(layout, rect.width());
        VLTextOutline outline;
        outline.glyphs.setFillRule(Qt::WindingFill);
        for (const QGlyphRun& run : layout.glyphRuns()) {
            const QRawFont raw = run.rawFont();
            const QList<quint32> indexes = run.glyphIndexes();
            const QList<QPointF> positions = run.positions();
            for (qsizetype i = 0; i < indexes.size(); ++i)
                outline.glyphs.addPath(raw.pathForGlyph(indexes[i]).translated(positions[i]));
        }
        if (strokeWidth > 0) {
            QPainterPathStroker stroker;
            stroker.setWidth(strokeWidth);
            stroker.setCapStyle(Qt::FlatCap);
            stroker.setJoinStyle(Qt::SvgMiterJoin);
            stroker.setMiterLimit(10);
            outline.stroke = stroker.createStroke(outline.glyphs);
        }
        found = cache.emplace(std::move(key), std::move(outline)).first;
    }
    return {found->second.glyphs.translated(rect.topLeft()), found->second.stroke.translated(rect.topLeft())};
}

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
