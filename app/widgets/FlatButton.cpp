#include "app/widgets/FlatButton.h"

#include <QPainter>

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
    return {metrics.horizontalAdvance(text()) + 4, metrics.height() + 4};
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
    const QString title = metrics.elidedText(text(), Qt::ElideRight, width());
    const QRect textRect = metrics.boundingRect(rect(), Qt::AlignCenter, title);
    painter.drawText(rect(), Qt::AlignCenter, title);

    if (attributes.underline == UnderlineStyle::SingleDotted) {
        // Qt's fonts know no underline pattern: the dots go where the single
        // line would be.
        const int y = textRect.top() + metrics.ascent() + metrics.underlinePos();
        QPen pen(color, std::max(1, metrics.lineWidth()), Qt::DotLine, Qt::FlatCap);
        painter.setPen(pen);
        painter.drawLine(QPointF(textRect.left(), y + 0.5), QPointF(textRect.right() + 1, y + 0.5));
    }
}
