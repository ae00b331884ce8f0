/*
 * Moves or resizes a borderless panel while its background is dragged. The first drag event after
 * a release records the press point, the frame and the main screen's size. Later events either
 * move the frame origin, capped below the screen's top, or resize the frame. mouseUp re-arms that
 * recording.
 */
#include "app/editor/MyWindow.h"

#include <algorithm>

#include <QGuiApplication>
#include <QMouseEvent>
#include <QScreen>

MyWindow::MyWindow(QRectF contentRect) : FramelessWindow(contentRect, 0)
{
    setWindowFlag(Qt::Tool);
}

void MyWindow::awakeFromNib()
{
    shouldRedoInitials_ = true;
    setAttribute(Qt::WA_TranslucentBackground);
    setAutoFillBackground(false);
    level_ = kStatusWindowLevel + 1;
    // X11 knows one level above ordinary windows.
    setWindowFlag(Qt::WindowStaysOnTopHint);
}

void MyWindow::mouseDragged(QPointF location)
{
    if (doNotDrag_)
        return;
    if (shouldRedoInitials_) {
        initialLocation_ = location;
        initialFrame_ = frame();
        initialLocationOnScreen_ = initialFrame_.topLeft() + location;
        shouldRedoInitials_ = false;
        // The resize corner is tested in y-up window space, so y < 20 means the bottom. For
        // example, a 600-wide window pressed at (590, 10) gives 590 > 580 and 10 < 20, so it
        // resizes.
        shouldDrag_ = !(initialLocation_.x() > initialFrame_.width() - kResizeCorner && initialLocation_.y() < kResizeCorner);
        const QScreen* screen = QGuiApplication::primaryScreen();
        const QRect main = screen != nullptr ? screen->geometry() : QRect();
        // The main screen in AppKit space: its origin is the bottom left.
        screenFrame_ = QRectF(0, 0, main.width(), main.height());
        windowFrame_ = frame();
        // This is the origin a frame takes when clamped to the minimum height, keeping its upper
        // edge. For example, height 300 at y 100 gives 218, and 218 + 182 = 400.
        minY_ = windowFrame_.height() - kMinimumHeight + windowFrame_.y();
    }
    const QPointF mouse = mouseLocation();
    if (shouldDrag_) {
        QPointF origin = mouse - initialLocation_;
        const double top = screenFrame_.y() + screenFrame_.height();
        if (origin.y() + frame().height() + kTopGap > top)
            origin.setY(top - frame().height() - kTopGap);
        setFrameOrigin(origin);
        return;
    }
    // With y up, a mouse moved down 50 gives dy = -50. The height then grows by 50 while the
    // origin drops by 50.
    const auto dy = static_cast<float>(mouse.y() - initialLocationOnScreen_.y());
    const double height = initialFrame_.height() - dy;
    if (height < kMinimumHeight) {
        windowFrame_.setHeight(kMinimumHeight);
        windowFrame_.moveTop(minY_);
    } else {
        windowFrame_.setHeight(height);
        windowFrame_.moveTop(initialFrame_.y() + dy);
    }
    windowFrame_.setWidth(std::max(kMinimumWidth, location.x() - initialLocation_.x() + initialFrame_.width()));
    setFrame(windowFrame_, true);
}

void MyWindow::mouseUp()
{
    shouldRedoInitials_ = true;
}

QPointF MyWindow::eventLocation(const QMouseEvent& event) const
{
    // Flips Qt's y-down position into the y-up space that mouseDragged expects.
    return QPointF(event.position().x(), height() - event.position().y());
}

void MyWindow::mousePressEvent(QMouseEvent* event)
{
    event->accept();
}

void MyWindow::mouseMoveEvent(QMouseEvent* event)
{
    if ((event->buttons() & Qt::LeftButton) != 0)
        mouseDragged(eventLocation(*event));
}

void MyWindow::mouseReleaseEvent(QMouseEvent* event)
{
    FramelessWindow::mouseReleaseEvent(event);
    // The next drag then records its starting point afresh.
    mouseUp();
}
