#pragma once

#include <optional>

#include <QColor>

class QAbstractButton;
class QLabel;
class QWidget;

// Underline styles of a control's text, with the values the stored
// preferences and the interface descriptions use: the dotted pattern is a
// flag on top of the single line, so a dotted underline is 257, not 1.
enum class UnderlineStyle : int {
    None = 0,
    Single = 1,
    SingleDotted = 0x100 | 1,
};

// The text attributes set over a control's whole title: kept on the control
// (so they survive a change of its text) and applied to its palette and
// font. FlatButton paints them itself, dotted underline included; other
// controls show a dotted underline as a single one.
struct TextAttributes {
    std::optional<QColor> foreground;
    std::optional<QColor> alternateForeground; // a button's title while it is down
    UnderlineStyle underline = UnderlineStyle::None;

    static TextAttributes of(const QWidget& control);
};

void setLabelTextColor(QLabel& label, const QColor& color);
void applyUnderlineText(QLabel& label);
void removeUnderlineText(QLabel& label);

void setButtonTextColor(QAbstractButton& button, const QColor& color);
void setButtonAlternativeTextColor(QAbstractButton& button, const QColor& color);
void applyUnderlineText(QAbstractButton& button);
void applyUnderlineDottedText(QAbstractButton& button);
void removeUnderlineText(QAbstractButton& button);
