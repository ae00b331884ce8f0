/*
 * Sets up the in-place QLineEdit so that it shows nothing of its own: no frame, no margins, and
 * transparent background, text and selection colours. sizeToFit widens it to the measured text.
 */
#include "app/editor/VLTextField.h"

#include <cmath>

#include <QFontMetricsF>
#include <QPalette>

#include "app/editor/VLText.h"

VLTextField::VLTextField(std::shared_ptr<VLDrawItem> item, QWidget* parent)
    : QLineEdit(parent), item_(std::move(item))
{
    setFrame(false);
    setAutoFillBackground(false);
    setAttribute(Qt::WA_TranslucentBackground);
    setFont(VLSystemFont(24));
    setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    setTextMargins(0, 0, 0, 0);
    QPalette clear = palette();
    clear.setColor(QPalette::Base, Qt::transparent);
    clear.setColor(QPalette::Window, Qt::transparent);
    clear.setColor(QPalette::Text, Qt::transparent);
    clear.setColor(QPalette::Highlight, Qt::transparent);
    clear.setColor(QPalette::HighlightedText, Qt::transparent);
    setPalette(clear);
}

void VLTextField::sizeToFit()
{
    constexpr int kCaretRoom = 6;
    // Width is the ceiling of the text's advance plus caret room, and the height is kept; an
    // advance of 101.2 gives 102 + 6 = 108.
    const int width = static_cast<int>(std::ceil(QFontMetricsF(font()).horizontalAdvance(text()))) + kCaretRoom;
    resize(width, height());
}
