/*
 * An item delegate that lets the style draw a cell without its text, then draws the text itself,
 * wrapped, in a rectangle that is vertically centred when there is spare height.
 */
#include "app/widgets/MDVerticallyCenteredTextFieldCell.h"

#include <QApplication>
#include <QPainter>

namespace {
constexpr int kTextFlags = Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap;
}

QRectF MDVerticallyCenteredTextFieldCell::titleRectForBounds(const QRectF& bounds, const QString& text,
                                                             const QFont& font)
{
    const QFontMetricsF metrics(font);
    // The height is measured with the same flags used for drawing, so wrapping matches what is
    // painted.
    const double textHeight = metrics.boundingRect(bounds, kTextFlags, text).height();
    QRectF title = bounds;
    // Example: bounds 40 high and text 16 high give y + 12 and height 16. Text as tall as or
    // taller than the bounds keeps the full rectangle, starting at the top.
    if (bounds.height() > textHeight) {
        title.setY(bounds.y() + (bounds.height() - textHeight) * 0.5);
        title.setHeight(textHeight);
    }
    return title;
}

void MDVerticallyCenteredTextFieldCell::paint(QPainter* painter, const QStyleOptionViewItem& option,
                                              const QModelIndex& index) const
{
    QStyleOptionViewItem item = option;
    initStyleOption(&item, index);
    const QString text = item.text;
    // Clearing the text makes the style draw background, selection and icon only, leaving the text
    // to this method.
    item.text.clear();
    const QStyle* style = item.widget ? item.widget->style() : QApplication::style();
    style->drawControl(QStyle::CE_ItemViewItem, &item, painter, item.widget);

    const QRectF textArea = style->subElementRect(QStyle::SE_ItemViewItemText, &item, item.widget);
    const bool selected = (option.state & QStyle::State_Selected) != 0;
    QColor color = item.palette.color(QPalette::Text);
    // A colour in the model's foreground role overrides the palette, but selection still forces
    // white.
    if (const QVariant foreground = index.data(Qt::ForegroundRole); foreground.canConvert<QColor>())
        color = foreground.value<QColor>();
    painter->save();
    painter->setFont(item.font);
    painter->setPen(selected ? QColor(Qt::white) : color);
    painter->drawText(titleRectForBounds(textArea, text, item.font), kTextFlags, text);
    painter->restore();
}
