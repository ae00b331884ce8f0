#pragma once

#include <QColor>

class QWidget;

// A background colour for any view: filled behind its content, children
// clipped to it. A view without one answers the clear colour.
void setBackgroundColor(QWidget& view, const QColor& color);
QColor backgroundColor(const QWidget& view);

// Draws every pixel of the indicator (any widget) in the colour's red, green
// and blue, keeping the pixel's own alpha, as a colour filter over it.
void setCustomColor(QWidget& indicator, const QColor& color);
