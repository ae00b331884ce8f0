/*
 * Fills the widget with its hover colour while hovered (unless hover is disabled) and with its
 * background colour otherwise. Hover state comes from Qt's enter and leave events, or from
 * updateTrackingAreas on demand. mouseEntered and mouseExited set hovered_, schedule a repaint so
 * paintEvent picks the colour through fillColor, and notify the delegate. A left-button release
 * inside the enabled view runs the click callback.
 */
#include "app/service/windows/VLBaseHoverView.h"

#include <QMouseEvent>
#include <QPainter>

#include "app/widgets/ViewColors.h"
#include "os/base/Format.h"
#include "os/base/Log.h"

VLBaseHoverView::VLBaseHoverView(QWidget* parent) : QWidget(parent)
{
    // Asks Qt to send hover events as the mouse enters and leaves.
    setAttribute(Qt::WA_Hover, true);
}

void VLBaseHoverView::setHoverColor(const QColor& color)
{
    hoverColor_ = color;
    update();
}

void VLBaseHoverView::setDisableHover(bool disable)
{
    disableHover_ = disable;
    update();
}

void VLBaseHoverView::setCursorOverView(std::optional<QCursor> cursor)
{
    cursor_ = std::move(cursor);
    if (cursor_)
        setCursor(*cursor_);
    else
        unsetCursor();
}

QColor VLBaseHoverView::fillColor() const
{
    // Disabling hover changes only the colour: hovered_ is still tracked and the delegate is still
    // told.
    return hovered_ && !disableHover_ ? hoverColor_ : backgroundColor(*this);
}

void VLBaseHoverView::updateTrackingAreas()
{
    // A hidden view counts as exited even with the mouse over it. Each call notifies the delegate,
    // whether or not the state changed.
    if (isVisible() && rect().contains(mapFromGlobal(QCursor::pos())))
        mouseEntered();
    else
        mouseExited();
}

void VLBaseHoverView::mouseEntered()
{
    hovered_ = true;
    os::log(os::format("mouseEntered - %@", objectName().toStdString()));
    update();
    if (delegate_ != nullptr)
        delegate_->mouseEnter(*this);
}

void VLBaseHoverView::mouseExited()
{
    hovered_ = false;
    os::log(os::format("mouseExited - %@", objectName().toStdString()));
    update();
    if (delegate_ != nullptr)
        delegate_->mouseExit(*this);
}

void VLBaseHoverView::paintEvent(QPaintEvent* event)
{
    QPainter painter(this);
    painter.fillRect(event->rect(), fillColor());
}

void VLBaseHoverView::enterEvent(QEnterEvent* event)
{
    QWidget::enterEvent(event);
    mouseEntered();
}

void VLBaseHoverView::leaveEvent(QEvent* event)
{
    QWidget::leaveEvent(event);
    mouseExited();
}

void VLBaseHoverView::mouseReleaseEvent(QMouseEvent* event)
{
    // Only a left release inside the rect counts, so pressing and dragging out cancels the click.
    // A release that runs the callback is not passed on to QWidget.
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()) && clicked_ &&
        isEnabled()) {
        clicked_();
        return;
    }
    QWidget::mouseReleaseEvent(event);
}
