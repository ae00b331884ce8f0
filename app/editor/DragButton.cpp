/*
 * Makes a push button draggable inside its parent and still clickable when it is not moved.
 * Positions are kept in the parent's space with y up, flipped against the parent's height. A press
 * records the start point, each move shifts the button by the delta and posts its new origin, and
 * a release clicks only if no move happened.
 */
#include "app/editor/DragButton.h"

#include <QMouseEvent>

#include "app/editor/VLDrawView.h"
#include "os/base/NotificationCenter.h"

namespace {

double superviewHeight(const QWidget& button)
{
    return button.parentWidget() != nullptr ? button.parentWidget()->height() : 0.0;
}

} // namespace

QPointF DragButton::frameOrigin() const
{
    return QPointF(x(), superviewHeight(*this) - y() - height());
}

QPointF DragButton::inSuperview(const QMouseEvent& event) const
{
    const QPointF qt = mapToParent(event.position());
    // Maps into the parent, then flips y. For example, Qt y 100 in a 600-point-tall parent becomes
    // 500.
    return QPointF(qt.x(), superviewHeight(*this) - qt.y());
}

void DragButton::mousePressEvent(QMouseEvent* event)
{
    // The inherited press tracking does not run: a drag must not click.
    setDown(true);
    lastDragLocation_ = inSuperview(*event);
    dragging_ = false;
    event->accept();
}

void DragButton::mouseMoveEvent(QMouseEvent* event)
{
    if ((event->buttons() & Qt::LeftButton) == 0)
        return;
    dragging_ = true;
    const QPointF location = inSuperview(*event);
    const QPointF origin = frameOrigin() + (location - lastDragLocation_);
    // Turns the y-up origin back into Qt's top-left y. For example, a parent 600 tall, origin y
    // 100 and a button 30 tall give Qt y 470.
    move(QPointF(origin.x(), superviewHeight(*this) - origin.y() - height()).toPoint());
    lastDragLocation_ = location;
    os::NotificationCenter::defaultCenter().post(VLDrawView::kEditPositionChangedNotification, this,
                                                 {{VLDrawView::kXKey, origin.x()}, {VLDrawView::kYKey, origin.y()}});
    event->accept();
}

void DragButton::mouseReleaseEvent(QMouseEvent* event)
{
    // Read before dragging_ is reset below.
    const bool clicked = !dragging_;
    setDown(false);
    dragging_ = false;
    event->accept();
    if (clicked)
        click();
}
