/*
 * A flat push button that swaps a resting picture for a hover picture and sets a hover background
 * while the mouse is over it. mouseEntered and mouseExited are guarded by hovered_, so each runs
 * once per hover. Entering saves image_ into tempImage_ and shows hoverImage_; exiting restores
 * tempImage_ into image_ and shows it. Qt's enter and leave events, a show, and right presses feed
 * these paths, and the delegate is told of each.
 */
#include "app/service/windows/VLHoverButton.h"

#include <QMouseEvent>
#include <QPixmap>

#include "app/widgets/ViewColors.h"

VLHoverButton::VLHoverButton(QWidget* parent) : QPushButton(parent)
{
    setFlat(true);
    setAttribute(Qt::WA_Hover, true);
}

void VLHoverButton::showPicture(const QImage& image)
{
    shown_ = image;
    // A null image clears the icon; shown_ still records the null image.
    if (image.isNull()) {
        setIcon(QIcon());
        return;
    }
    setIcon(QIcon(QPixmap::fromImage(image)));
    // The icon is sized in device-independent pixels: a 64×64 image at ratio 2 gives 32×32.
    setIconSize((QSizeF(image.size()) / image.devicePixelRatio()).toSize());
}

void VLHoverButton::setImage(const QImage& image)
{
    image_ = image;
    // While hovered, the hover picture stays on screen and the new one waits in tempImage_.
    if (hovered_ && !disableHover_) {
        // Shown when the mouse leaves, in place of the picture it replaced.
        tempImage_ = image;
        return;
    }
    showPicture(image);
}

void VLHoverButton::setDisableHover(bool disable)
{
    disableHover_ = disable;
    // Turning hover off also stops Qt sending hover events.
    setAttribute(Qt::WA_Hover, !disable);
}

void VLHoverButton::setCursorOverButton(std::optional<QCursor> cursor)
{
    cursor_ = std::move(cursor);
    if (cursor_)
        setCursor(*cursor_);
    else
        unsetCursor();
}

void VLHoverButton::updateTrackingAreas()
{
    if (disableHover_)
        return;
    // This only enters, never exits; leaving relies on leaveEvent.
    if (!hovered_ && isVisible() && rect().contains(mapFromGlobal(QCursor::pos())))
        mouseEntered();
}

void VLHoverButton::mouseEntered()
{
    if (disableHover_ || hovered_)
        return;
    hovered_ = true;
    // Snapshot of the resting picture, restored on exit.
    tempImage_ = image_;
    showPicture(hoverImage_);
    setBackgroundColor(*this, hoverColor_);
    if (delegate_ != nullptr)
        delegate_->mouseEnter(*this);
}

void VLHoverButton::mouseExited()
{
    if (disableHover_ || !hovered_)
        return;
    hovered_ = false;
    setBackgroundColor(*this, Qt::transparent);
    // image_ takes any picture set during the hover.
    image_ = tempImage_;
    showPicture(tempImage_);
    if (delegate_ != nullptr)
        delegate_->mouseExit(*this);
}

void VLHoverButton::enterEvent(QEnterEvent* event)
{
    QPushButton::enterEvent(event);
    mouseEntered();
}

void VLHoverButton::leaveEvent(QEvent* event)
{
    QPushButton::leaveEvent(event);
    mouseExited();
}

void VLHoverButton::mousePressEvent(QMouseEvent* event)
{
    // An accepted right press never reaches QPushButton, so the button does not go down and emits
    // no click.
    if (event->button() == Qt::RightButton) {
        if (delegate_ != nullptr)
            delegate_->rightMouseClick(*this);
        event->accept(); // the click goes no further
        return;
    }
    QPushButton::mousePressEvent(event);
}

void VLHoverButton::showEvent(QShowEvent* event)
{
    QPushButton::showEvent(event);
    // A button shown under a still mouse takes its hover state at once.
    updateTrackingAreas();
}
