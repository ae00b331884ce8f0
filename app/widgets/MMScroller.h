#pragma once

#include <QScrollBar>

#include "os/base/Timer.h"

// An overlay scroll bar that draws only its knob, 6 points thick: fully shown
// (black at alpha 0.5) on any scroll or mouse activity, and 0.5 s after the
// last one fading out in ten steps of 0.03 s. While the mouse is over it the
// knob stays. The fade runs on timers of the main queue.
class MMScroller : public QScrollBar {
public:
    explicit MMScroller(Qt::Orientation orientation, QWidget* parent = nullptr);

    bool shouldClearBackground() const { return shouldClearBackground_; }
    void setShouldClearBackground(bool clear);

    // The scroll position; showing the knob when it changes.
    void setFloatValue(int value);
    void showScroller();

    // Where the knob is drawn, in the scroller's coordinates.
    QRectF knobRect() const;

protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    void drawKnob(QPainter& painter) const;
    void showKnob();
    void showKnobAfterDelay();
    void updateKnob();
    void updateKnobAfterDelay();

    int animationStep_ = 0; // 0 to 10
    double oldValue_ = -1.0;
    bool scheduled_ = false;
    bool disableFade_ = false;
    bool shouldClearBackground_ = false;
    os::Timer showTimer_;
    os::Timer stepTimer_;
};
