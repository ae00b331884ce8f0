#include "app/widgets/NSKestrinProgressIndicator.h"

#include <cmath>

#include <QPainter>

NSKestrinProgressIndicator::NSKestrinProgressIndicator(QWidget* parent) : QWidget(parent)
{
    setAttribute(Qt::WA_TranslucentBackground);
}

NSKestrinProgressIndicator::NSKestrinProgressIndicator(const QRect& frame, const QColor& progressColor,
                                                       const QColor& emptyColor, double minValue, double maxValue,
                                                       double currentValue, QWidget* parent)
    : NSKestrinProgressIndicator(parent)
{
    setGeometry(frame);
    progressColor_ = progressColor;
    emptyColor_ = emptyColor;
    minValue_ = minValue;
    maxValue_ = maxValue;
    value_ = currentValue;
}

void NSKestrinProgressIndicator::setProgressColor(const QColor& color)
{
    progressColor_ = color;
    update();
}

void NSKestrinProgressIndicator::setEmptyColor(const QColor& color)
{
    emptyColor_ = color;
    update();
}

void NSKestrinProgressIndicator::setMinValue(double value)
{
    minValue_ = value;
    update();
}

void NSKestrinProgressIndicator::setMaxValue(double value)
{
    maxValue_ = value;
    update();
}

void NSKestrinProgressIndicator::setDoubleValue(double value)
{
    value_ = value;
    update();
}

int NSKestrinProgressIndicator::filledWidth(int width) const
{
    if (!(maxValue_ > 0) || width <= 0)
        return 0;
    const double filled = std::floor(value_ / maxValue_ * width);
    if (!(filled > 0))
        return 0;
    return filled >= width ? width : static_cast<int>(filled);
}

void NSKestrinProgressIndicator::paintEvent(QPaintEvent*)
{
    // The fill is worked out from the bounds, not from the area being
    // repainted, so a partial repaint cannot draw a bar of the wrong length.
    // The bar starts clear: what lies behind it shows through the empty
    // colour (nothing is erased, the parent's pixels are its background).
    QPainter painter(this);
    const QRect bounds = rect();
    if (!(maxValue_ > 0))
        return;
    const int filled = filledWidth(bounds.width());
    painter.fillRect(QRect(bounds.x(), bounds.y(), filled, bounds.height()), progressColor_);
    painter.fillRect(QRect(bounds.x() + filled, bounds.y(), bounds.width() - filled, bounds.height()), emptyColor_);
}
