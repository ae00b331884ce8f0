/*
 * An overlay scroll bar that paints just a rounded knob whose alpha is animationStep_ × 0.5 / 10.
 * Any value change or mouse activity sets the step to 10 and restarts the 0.5 s show timer. When
 * that timer fires, the fade is enabled. Each updateKnob then repaints, arms the 0.03 s step timer
 * and decrements the step until it reaches 0. scheduled_ keeps a single step pending.
 */
#include "app/widgets/MMScroller.h"

#include <QPainter>
#include <QPainterPath>
#include <QStyleOptionSlider>

namespace {
constexpr int kSteps = 10;
constexpr double kKnobThickness = 6.0;
constexpr double kKnobInset = 6.0;
constexpr double kKnobRadius = 4.0;
constexpr os::Seconds kFadeDelay{0.5};
constexpr os::Seconds kFadeStep{0.03};
} // namespace

MMScroller::MMScroller(Qt::Orientation orientation, QWidget* parent)
    : QScrollBar(orientation, parent),
      showTimer_(os::Timer::oneShot(os::DispatchQueue::main(), kFadeDelay, [this] { showKnobAfterDelay(); })),
      stepTimer_(os::Timer::oneShot(os::DispatchQueue::main(), kFadeStep, [this] { updateKnobAfterDelay(); }))
{
    setAttribute(Qt::WA_TranslucentBackground);
    setMouseTracking(true);
    // Value changes from a drag or from setValue show the knob; oldValue_ is recorded so
    // setFloatValue can tell whether this handler already ran.
    connect(this, &QScrollBar::valueChanged, this, [this](int value) {
        if (value != oldValue_) {
            showKnob();
            oldValue_ = value;
        }
    });
}

void MMScroller::setShouldClearBackground(bool clear)
{
    shouldClearBackground_ = clear;
    update();
}

void MMScroller::setFloatValue(int value)
{
    setValue(value);
    // valueChanged does not fire for an unchanged value; the first value set
    // still shows the knob, as the old value starts out as none.
    if (value != oldValue_) {
        showKnob();
        oldValue_ = value;
    }
}

void MMScroller::showScroller() { showKnob(); }

QRectF MMScroller::knobRect() const
{
    QStyleOptionSlider option;
    initStyleOption(&option);
    const QRect slider = style()->subControlRect(QStyle::CC_ScrollBar, &option, QStyle::SC_ScrollBarSlider, this);
    // The knob's track spans the scroller's whole thickness; the knob is a
    // 6-point bar 6 points in from its leading edge.
    if (orientation() == Qt::Horizontal)
        return {double(slider.x()), kKnobInset, double(slider.width()), kKnobThickness};
    return {kKnobInset, double(slider.y()), kKnobThickness, double(slider.height())};
}

void MMScroller::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    if (shouldClearBackground_) {
        // Clear mode erases the widget's pixels to transparent; source-over is restored so the
        // knob blends normally.
        painter.setCompositionMode(QPainter::CompositionMode_Clear);
        painter.fillRect(rect(), Qt::transparent);
        painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
    }
    drawKnob(painter);
}

void MMScroller::drawKnob(QPainter& painter) const
{
    QColor color(Qt::black);
    // Step 10 gives alpha 0.5; step 4 gives 0.2; step 0 is invisible.
    color.setAlphaF(float(animationStep_ * 0.5 / kSteps));
    QPainterPath path;
    path.addRoundedRect(knobRect(), kKnobRadius, kKnobRadius);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.fillPath(path, color);
}

void MMScroller::enterEvent(QEnterEvent* event)
{
    QScrollBar::enterEvent(event);
    // The knob is held fully shown, and no show timer is armed, so no fade starts from entering
    // alone.
    animationStep_ = kSteps;
    disableFade_ = true;
    updateKnob();
}

void MMScroller::mouseMoveEvent(QMouseEvent* event)
{
    QScrollBar::mouseMoveEvent(event);
    showKnob();
}

void MMScroller::leaveEvent(QEvent* event)
{
    QScrollBar::leaveEvent(event);
    showKnob();
}

void MMScroller::showKnob()
{
    animationStep_ = kSteps;
    disableFade_ = true;
    updateKnob();
    showTimer_.start(); // cancels the pending one
}

void MMScroller::showKnobAfterDelay()
{
    disableFade_ = false;
    animationStep_ = kSteps;
    // If a step is already pending, only the step is reset to 10 and the pending tick carries on
    // the fade.
    if (!scheduled_)
        updateKnob();
}

void MMScroller::updateKnob()
{
    update();
    // Once the step reaches 0, nothing is rescheduled and the chain ends.
    if (animationStep_ > 0 && !disableFade_ && !scheduled_) {
        scheduled_ = true;
        stepTimer_.start();
        --animationStep_;
    }
}

void MMScroller::updateKnobAfterDelay()
{
    scheduled_ = false;
    updateKnob();
}
