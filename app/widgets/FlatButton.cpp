/*
 * Paints a frameless button whose face is only its title text, with the colour and underline taken
 * from the TextAttributes set on the widget. Without word wrap the title is cut to one centred
 * line with an ellipsis. With word wrap on, heightForWidth lays the text out at the given width
 * using the same wrapping option that paintEvent draws with, so the height a layout reserves
 * matches the lines that are drawn.
 */
#include "app/widgets/FlatButton.h"

#include <algorithm>

#include <QPainter>
#include <QTextLayout>
#include <QTextOption>

#include "app/widgets/TextAttributes.h"

FlatButton::FlatButton(QWidget* parent) : QAbstractButton(parent)
{
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::NoFocus);
}

FlatButton::FlatButton(const QString& title, QWidget* parent) : FlatButton(parent) { setText(title); }

QSize FlatButton::sizeHint() const
{
    const QFontMetrics metrics(font());
    // Adds four pixels of slack to each measure: a title 60 wide in a font 15 high asks for 64×19.
    return {metrics.horizontalAdvance(text()) + 4, metrics.height() + 4};
}

namespace {

QTextOption wrappingOption()
{
    QTextOption option(Qt::AlignHCenter);
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    return option;
}

} // namespace

void FlatButton::setWordWrap(bool wrap)
{
    if (wordWrap_ == wrap)
        return;
    wordWrap_ = wrap;
    // hasHeightForWidth follows wordWrap_, so layouts must be told to ask for the size again.
    updateGeometry();
    update();
}

int FlatButton::heightForWidth(int width) const
{
    const QFontMetrics metrics(font());
    if (!wordWrap_ || width <= 0)
        return metrics.lineSpacing();
    QTextLayout layout(text(), font());
    layout.setTextOption(wrappingOption());
    int lines = 0;
    layout.beginLayout();
    // Each pass takes one more line at the full width until the text runs out; three lines at a
    // line spacing of 16 give 48.
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(width);
        ++lines;
    }
    layout.endLayout();
    // Empty text makes no line but still reserves the height of one.
    return std::max(1, lines) * metrics.lineSpacing();
}

void FlatButton::paintEvent(QPaintEvent*)
{
    const TextAttributes attributes = TextAttributes::of(*this);
    QColor color = attributes.foreground.value_or(palette().color(QPalette::ButtonText));
    if (isDown() && attributes.alternateForeground)
        color = *attributes.alternateForeground;

    QPainter painter(this);
    QFont plain = font();
    plain.setUnderline(attributes.underline == UnderlineStyle::Single);
    painter.setFont(plain);
    painter.setPen(color);
    const QFontMetrics metrics(plain);
    if (wordWrap_) {
        // The lines as one block, centred in the button.
        const int block = std::min(height(), heightForWidth(width()));
        // A block taller than the button is clamped to it and starts at its top: height 40 and
        // block 48 give y 0.
        painter.drawText(QRectF(0, (height() - block) / 2.0, width(), block), text(), wrappingOption());
        return;
    }
    const QString title = metrics.elidedText(text(), Qt::ElideRight, width());
    const QRect textRect = metrics.boundingRect(rect(), Qt::AlignCenter, title);
    painter.drawText(rect(), Qt::AlignCenter, title);

    if (attributes.underline == UnderlineStyle::SingleDotted) {
        // Qt's fonts know no underline pattern: the dots go where the single
        // line would be.
        const int y = textRect.top() + metrics.ascent() + metrics.underlinePos();
        QPen pen(color, std::max(1, metrics.lineWidth()), Qt::DotLine, Qt::FlatCap);
        painter.setPen(pen);
        // The half pixel centres the pen on the underline row; right() is one pixel short of the
        // text's right edge, hence the +1.
        painter.drawLine(QPointF(textRect.left(), y + 0.5), QPointF(textRect.right() + 1, y + 0.5));
    }
}
