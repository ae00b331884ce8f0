#pragma once

#include <QStyledItemDelegate>

// A list or table cell whose text, wrapped to the cell's width, stands in the
// middle of the cell's height when the cell is taller than the text. A
// selected cell draws its text in white.
class MDVerticallyCenteredTextFieldCell : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    // Where the text goes within `bounds`.
    static QRectF titleRectForBounds(const QRectF& bounds, const QString& text, const QFont& font);

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
};
