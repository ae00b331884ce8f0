/*
 * A title-bar button that picks its picture from four things: whether its top-level window is key,
 * whether it is enabled, its shared group's roll-over state, and whether it is pressed. Mouse
 * enter and leave move the group's capture count once each, guarded by mouseInside_. The group
 * posts a notification that every button of that group observes, so all of them switch to
 * roll-over together. Key, miniaturize, live-resize and full-screen notifications are observed on
 * the current top-level window, and the subscriptions are redone when the parent changes.
 */
#include "app/widgets/INWindowButton.h"

#include <QEvent>
#include <QPainter>

#include "app/widgets/FramelessWindow.h"
#include "app/widgets/INWindowButtonGroup.h"
#include "os/base/NotificationCenter.h"

INWindowButton* INWindowButton::windowButtonWithSize(QSizeF size, const std::string& groupIdentifier, QWidget* parent)
{
    return new INWindowButton(size, groupIdentifier, parent);
}

INWindowButton::INWindowButton(QSizeF size, const std::string& groupIdentifier, QWidget* parent)
    : QAbstractButton(parent), group_(INWindowButtonGroup::groupWithIdentifier(groupIdentifier))
{
    setGeometry(QRectF(QPointF(0, 0), size).toRect());
    setFocusPolicy(Qt::NoFocus);
    setText(QString());
    // The group itself is the notification's object, so posts from other groups, which pass their
    // own address, do not reach this button.
    groupObserver_ = os::NotificationCenter::defaultCenter().addObserver(
        INWindowButtonGroup::kDidUpdateRolloverStateNotification, &group_, nullptr,
        [this](const os::Notification&) { updateRollOverImage(); });
    // A parent given at construction already has a window, so window observing starts here instead
    // of waiting for a ParentChange.
    observeWindow();
}

INWindowButton::~INWindowButton() = default;

void INWindowButton::setActiveImage(QImage image)
{
    activeImage_ = std::move(image);
    updateImage();
}

void INWindowButton::setActiveNotKeyWindowImage(QImage image)
{
    activeNotKeyWindowImage_ = std::move(image);
    updateImage();
}

void INWindowButton::setInactiveImage(QImage image)
{
    inactiveImage_ = std::move(image);
    updateImage();
}

void INWindowButton::setRolloverImage(QImage image)
{
    rolloverImage_ = std::move(image);
}

void INWindowButton::setPressedImage(QImage image)
{
    pressedImage_ = std::move(image);
}

QRectF INWindowButton::mouseTrackingArea() const
{
    return QRectF(rect()).adjusted(-kTrackingAreaOutset, -kTrackingAreaOutset, kTrackingAreaOutset,
                                   kTrackingAreaOutset);
}

void INWindowButton::updateImage()
{
    const QWidget* top = window();
    // A button without a parent is its own window and so counts as not key.
    const bool key = top != nullptr && top != this && top->isActiveWindow();
    // Outside a key window the not-key picture is used even when disabled; inside one, enabled
    // picks the active picture and disabled picks the inactive one.
    if (!key)
        image_ = activeNotKeyWindowImage_;
    else
        image_ = isEnabled() ? activeImage_ : inactiveImage_;
    update();
}

void INWindowButton::updateRollOverImage()
{
    // Roll-over needs the group count above zero and this button enabled. Otherwise the state
    // picture is restored, which also undoes an earlier roll-over.
    if (group_.shouldDisplayRollOver() && isEnabled()) {
        image_ = rolloverImage_;
        update();
    } else {
        updateImage();
    }
}

void INWindowButton::enterEvent(QEnterEvent* event)
{
    QAbstractButton::enterEvent(event);
    // The flag makes enter and leave count once each per button, so a repeated enter cannot raise
    // the group count twice.
    if (!mouseInside_) {
        mouseInside_ = true;
        group_.didCaptureMousePointer();
    }
    updateRollOverImage();
}

void INWindowButton::leaveEvent(QEvent* event)
{
    QAbstractButton::leaveEvent(event);
    if (mouseInside_) {
        mouseInside_ = false;
        group_.didReleaseMousePointer();
    }
    updateRollOverImage();
}

void INWindowButton::changeEvent(QEvent* event)
{
    QAbstractButton::changeEvent(event);
    if (event->type() == QEvent::EnabledChange)
        updateImage();
}

bool INWindowButton::event(QEvent* event)
{
    // Reparenting can move the button into another top-level window, whose notifications must be
    // observed instead.
    if (event->type() == QEvent::ParentChange)
        observeWindow();
    return QAbstractButton::event(event);
}

void INWindowButton::observeWindow()
{
    QWidget* top = window();
    // Same window as before, including none: the existing subscriptions stay.
    if (top == observedWindow_)
        return;
    windowObservers_.clear();
    observedWindow_ = top;
    if (top == nullptr || top == this)
        return;
    os::NotificationCenter& center = os::NotificationCenter::defaultCenter();
    const auto add = [&](const char* name, auto handler) {
        windowObservers_.push_back(center.addObserver(name, top, nullptr, handler));
    };
    add(FramelessWindow::kDidBecomeKeyNotification, [this](const os::Notification&) { updateImage(); });
    add(FramelessWindow::kDidResignKeyNotification, [this](const os::Notification&) { updateImage(); });
    add(FramelessWindow::kDidMiniaturizeNotification,
        [this](const os::Notification&) { group_.resetMouseCaptures(); });
    add(FramelessWindow::kDidEndLiveResizeNotification,
        [this](const os::Notification&) { group_.resetMouseCaptures(); });
    add(FramelessWindow::kWillEnterFullScreenNotification, [this](const os::Notification&) { hide(); });
    // Leaving full-screen clears both this button's flag and the group count, so the next enter
    // starts the count again from one.
    add(FramelessWindow::kWillExitFullScreenNotification, [this](const os::Notification&) {
        show();
        mouseInside_ = false;
        group_.resetMouseCaptures();
    });
}

void INWindowButton::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    // The pressed picture is used only while down and only if one was set; otherwise the current
    // picture is scaled to the bounds.
    const QImage& shown = isDown() && !pressedImage_.isNull() ? pressedImage_ : image_;
    if (!shown.isNull())
        painter.drawImage(QRectF(rect()), shown);
}
