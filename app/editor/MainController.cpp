/*
 * Routes the pop-up window's own events to this controller: the constructor installs an event
 * filter on the window and applies the load-time set-up. Deactivation, closing and Escape each
 * reach a method that turns the host's status icon off.
 */
#include "app/editor/MainController.h"

#include <QKeyEvent>

#include "app/editor/EditorHost.h"

MainController::MainController(EditorHost& host, QWidget& window) : host_(host), window_(&window)
{
    window.installEventFilter(this);
    windowDidLoad();
}

MainController::~MainController()
{
    // The QPointer is null once the window is destroyed, so the filter is only removed from a
    // window that still exists.
    if (window_ != nullptr)
        window_->removeEventFilter(this);
}

void MainController::windowDidLoad()
{
    window_->setMouseTracking(true);
    level_ = kPopUpMenuWindowLevel;
    window_->setWindowFlag(Qt::WindowStaysOnTopHint);
}

void MainController::windowDidResignKey()
{
    // A window that deactivates while hidden leaves the icon's look as it is.
    if (window_ != nullptr && window_->isVisible())
        host_.setActive(false);
}

void MainController::cancelOperation()
{
    host_.setActive(false);
}

void MainController::windowWillClose()
{
    host_.setActive(false);
}

bool MainController::eventFilter(QObject* watched, QEvent* event)
{
    if (watched != window_)
        return false;
    switch (event->type()) {
    case QEvent::WindowDeactivate: windowDidResignKey(); break;
    case QEvent::Close: windowWillClose(); break;
    case QEvent::KeyPress:
        if (static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape) {
            cancelOperation();
            // Escape is consumed here, so the window never receives it.
            return true;
        }
        break;
    default: break;
    }
    return false;
}
