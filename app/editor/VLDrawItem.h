#pragma once

#include <cstdint>
#include <optional>

#include <QColor>
#include <QString>

#include "app/editor/VLDrawMode.h"
#include "app/editor/VLGeometry.h"

// One annotation of the canvas. Coordinates are the canvas's own (AppKit
// space). A new item has zero geometry, no colour (an invalid QColor) and no
// text until the canvas fills them in. Items are shared: the canvas's list,
// the undo actions and the text fields hold them by std::shared_ptr.
class VLDrawItem {
public:
    bool hidden() const { return hidden_; }
    void setHidden(bool hidden) { hidden_ = hidden; }

    std::uint64_t type() const { return type_; }
    void setType(std::uint64_t type) { type_ = type; }

    const QColor& color() const { return color_; }
    void setColor(const QColor& color) { color_ = color; }

    // nil (nullopt), the empty string and a text are three different states.
    const std::optional<QString>& text() const { return text_; }
    // Stores the text; a text item (kind 7) then takes the measured size of
    // the text in the 24-point system font, keeping its origin.
    void setText(std::optional<QString> text);
    // True when the text is neither nil nor empty.
    bool hasText() const { return text_ && !text_->isEmpty(); }

    std::uint64_t emojiMode() const { return emojiMode_; }
    void setEmojiMode(std::uint64_t emojiMode) { emojiMode_ = emojiMode; }

    VLPoint startPoint() const { return startPoint_; }
    void setStartPoint(VLPoint p) { startPoint_ = p; }
    VLPoint endPoint() const { return endPoint_; }
    void setEndPoint(VLPoint p) { endPoint_ = p; }
    const VLRect& bounds() const { return bounds_; }
    void setBounds(const VLRect& r) { bounds_ = r; }
    const VLRect& selectionFrame() const { return selectionFrame_; }
    void setSelectionFrame(const VLRect& r) { selectionFrame_ = r; }

    // The size a string takes in the 24-point system font: its advance width
    // and the font's line height (an empty string keeps the line height).
    static VLSize measuredTextSize(const QString& text);

private:
    bool hidden_ = false;
    std::uint64_t type_ = 0;
    QColor color_;
    std::optional<QString> text_;
    std::uint64_t emojiMode_ = 0;
    VLPoint startPoint_;
    VLPoint endPoint_;
    VLRect bounds_;
    VLRect selectionFrame_;
};
