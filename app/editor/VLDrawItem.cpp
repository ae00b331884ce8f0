#include "app/editor/VLDrawItem.h"

#include "app/editor/VLText.h"

namespace {
constexpr int kTextItemFontSize = 24;
}

void VLDrawItem::setText(std::optional<QString> text)
{
    text_ = std::move(text);
    if (type_ == VLDrawModeText)
        bounds_.size = measuredTextSize(text_.value_or(QString()));
}

VLSize VLDrawItem::measuredTextSize(const QString& text)
{
    // Unwrapped, as the canvas then lays it out in these bounds; an empty
    // string keeps the height of one line.
    return VLMeasureText(text, VLSystemFont(kTextItemFontSize), 0);
}
