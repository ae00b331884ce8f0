#pragma once

#include <QColor>
#include <QWidget>

// A flat two-colour progress bar: the filled part in the progress colour, the
// rest in the empty colour, nothing else.
class NSKestrinProgressIndicator : public QWidget {
public:
    explicit NSKestrinProgressIndicator(QWidget* parent = nullptr);
    NSKestrinProgressIndicator(const QRect& frame, const QColor& progressColor, const QColor& emptyColor,
                               double minValue, double maxValue, double currentValue, QWidget* parent = nullptr);

    QColor progressColor() const { return progressColor_; }
    void setProgressColor(const QColor& color);
    QColor emptyColor() const { return emptyColor_; }
    void setEmptyColor(const QColor& color);

    double minValue() const { return minValue_; }
    void setMinValue(double value);
    double maxValue() const { return maxValue_; }
    void setMaxValue(double value);
    double doubleValue() const { return value_; }
    void setDoubleValue(double value);

    // The filled width in a bar `width` wide: floor(value / maximum x width),
    // within 0 and the width; 0 for a maximum of zero or less.
    int filledWidth(int width) const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QColor progressColor_;
    QColor emptyColor_ = Qt::transparent;
    double minValue_ = 0;
    double maxValue_ = 100;
    double value_ = 0;
};
