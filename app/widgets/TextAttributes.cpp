/*
 * Stores a control's text colour, pressed-state colour and underline style as dynamic properties
 * on the widget, so that TextAttributes::of can read them back. Colour and underline are also
 * applied to the palette and the font. Labels colour their WindowText role and buttons their
 * ButtonText role. Both kinds of control go through the same two helpers, which store the property
 * first and then restyle and repaint.
 */
#include "app/widgets/TextAttributes.h"

#include <QAbstractButton>
#include <QLabel>

namespace {

constexpr const char* kForegroundProperty = "kz_foregroundColor";
constexpr const char* kAlternateProperty = "kz_alternateForegroundColor";
constexpr const char* kUnderlineProperty = "kz_underlineStyle";

void setForeground(QWidget& control, const QColor& color, QPalette::ColorRole role)
{
    control.setProperty(kForegroundProperty, color);
    QPalette palette = control.palette();
    // Setting all three groups keeps the colour when the control is disabled or its window is
    // inactive, not only while it is active.
    for (QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled})
        palette.setColor(group, role, color);
    control.setPalette(palette);
    control.update();
}

void setUnderline(QWidget& control, UnderlineStyle style)
{
    control.setProperty(kUnderlineProperty, static_cast<int>(style));
    QFont font = control.font();
    // A font has only an on/off underline, so SingleDotted (257) shows as a single line here,
    // while the stored property keeps the full value.
    font.setUnderline(style != UnderlineStyle::None);
    control.setFont(font);
    control.update();
}

} // namespace

TextAttributes TextAttributes::of(const QWidget& control)
{
    TextAttributes attributes;
    if (const QVariant color = control.property(kForegroundProperty); color.isValid())
        attributes.foreground = color.value<QColor>();
    if (const QVariant color = control.property(kAlternateProperty); color.isValid())
        attributes.alternateForeground = color.value<QColor>();
    // An unset property converts to 0, which is UnderlineStyle::None.
    attributes.underline = static_cast<UnderlineStyle>(control.property(kUnderlineProperty).toInt());
    return attributes;
}

void setLabelTextColor(QLabel& label, const QColor& color) { setForeground(label, color, QPalette::WindowText); }
void applyUnderlineText(QLabel& label) { setUnderline(label, UnderlineStyle::Single); }
void removeUnderlineText(QLabel& label) { setUnderline(label, UnderlineStyle::None); }

void setButtonTextColor(QAbstractButton& button, const QColor& color)
{
    setForeground(button, color, QPalette::ButtonText);
}

void setButtonAlternativeTextColor(QAbstractButton& button, const QColor& color)
{
    // Only stored on the button and repainted; the palette is left unchanged.
    button.setProperty(kAlternateProperty, color);
    button.update();
}

void applyUnderlineText(QAbstractButton& button) { setUnderline(button, UnderlineStyle::Single); }
void applyUnderlineDottedText(QAbstractButton& button) { setUnderline(button, UnderlineStyle::SingleDotted); }
void removeUnderlineText(QAbstractButton& button) { setUnderline(button, UnderlineStyle::None); }
