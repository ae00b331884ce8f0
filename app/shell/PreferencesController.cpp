/*
 * Builds the preferences window around the general pane. The constructor nests the pane in this
 * widget and wraps this widget as the content of a custom-chrome window. It then runs
 * windowDidLoad(), which loads the pane and installs a key monitor on that window. An Escape
 * reaching the monitor closes the window unless a recorder is recording. Each show of this widget
 * refreshes the pane first, and logout() closes the window before running the stored sign-out
 * callback.
 */
#include "app/shell/PreferencesController.h"

#include <QKeyEvent>
#include <QVBoxLayout>

#include "app/shell/PrefGeneralController.h"
#include "app/widgets/FramelessWindow.h"
#include "app/widgets/WAYAppStoreWindow.h"
#include "app/widgets/WindowDressing.h"
#include "os/base/Bundle.h"
#include "os/base/Format.h"
#include "os/base/Log.h"
#include "os/desktop/LocalKeyMonitor.h"

PreferencesController::PreferencesController(os::desktop::HotKeyCenter* center, std::function<void()> logout)
    : QWidget(nullptr, Qt::Window), logout_(logout)
{
    // The member `logout_` was copied from `logout` in the initializer list before this move, so
    // both this controller and the pane hold a working callback.
    pane_ = new PrefGeneralController(center, std::move(logout), this);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(pane_);
    // The chrome window takes its size from this widget's size hint, read only after the pane is
    // in the layout so the hint includes it.
    const QSize size = sizeHint();
    chrome_ = WAYAppStoreWindow::create(QRectF(0, 0, size.width(), size.height()),
                                        FramelessWindow::kTitledWindowMask | FramelessWindow::kClosableWindowMask
                                            | FramelessWindow::kMiniaturizableWindowMask);
    // The window title is the localized plain title; the pane's viewWillAppear() may later put the
    // user's name in it.
    dressAppStoreWindow(*chrome_, QString::fromStdString(os::Bundle::main().localizedString(PrefGeneralController::kTitle)));
    chrome_->window().setContentView(this);
    windowDidLoad();
}

PreferencesController::~PreferencesController()
{
    // Out of the window before it goes, which would delete its content.
    setParent(nullptr);
    chrome_.reset();
}

FramelessWindow& PreferencesController::chromeWindow() const { return chrome_->window(); }

void PreferencesController::windowDidLoad()
{
    pane_->viewDidLoad();
    // The monitor watches only the chrome window's key presses; it is created each time
    // windowDidLoad() runs, replacing the previous one.
    eventMonitor_ = std::make_unique<os::desktop::LocalKeyMonitor>(chromeWindow(), [this](const QKeyEvent& event) {
        os::log(os::format(kEventMonitorLog, os::desktop::LocalKeyMonitor::describe(event).toStdString()));
        // A recorder that records takes Escape as its cancel.
        if (event.key() != Qt::Key_Escape || pane_->isRecording())
            return false;
        // Only an Escape that closes the window is reported as handled; every other key, and
        // Escape during recording, returns false and travels on.
        chromeWindow().close();
        return true;
    });
    chromeWindow().setWindowFlag(Qt::WindowStaysOnTopHint, true);
}

void PreferencesController::logout()
{
    chromeWindow().close();
    if (logout_)
        logout_();
}

void PreferencesController::showWindow()
{
    FramelessWindow& window = chromeWindow();
    window.show();
    window.raise();
    window.activateWindow();
}

void PreferencesController::showEvent(QShowEvent* event)
{
    // The pane re-reads the signed-in state on every show, before the base class handles the
    // event.
    pane_->viewWillAppear();
    QWidget::showEvent(event);
}
