#include "app/editor/VLText.h"

#include <algorithm>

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

QPainterPath VLTextPath(const QString& text, const QFont& font, const QRectF& rect)
{
    QTextLayout layout(forLayout(text), font);
    layOut(layout, rect.width());
    QPainterPath path;
    path.setFillRule(Qt::WindingFill);
    for (const QGlyphRun& run : layout.glyphRuns()) {
        const QRawFont raw = run.rawFont();
        const QList<quint32> indexes = run.glyphIndexes();
        const QList<QPointF> positions = run.positions();
        for (qsizetype i = 0; i < indexes.size(); ++i)
            path.addPath(raw.pathForGlyph(indexes[i]).translated(rect.topLeft() + positions[i]));
    }
    return path;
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
