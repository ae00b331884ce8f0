#include "app/shell/PreferencesController.h"

#include <QKeyEvent>
#include <QVBoxLayout>

#include "app/shell/PrefGeneralController.h"
#include "os/base/Format.h"
#include "os/base/Log.h"
#include "os/desktop/LocalKeyMonitor.h"

PreferencesController::PreferencesController(os::desktop::HotKeyCenter* center, std::function<void()> logout)
    : QWidget(nullptr, Qt::Window), logout_(logout)
{
    pane_ = new PrefGeneralController(center, std::move(logout), this);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(pane_);
    windowDidLoad();
}

PreferencesController::~PreferencesController() = default;

void PreferencesController::windowDidLoad()
{
    pane_->viewDidLoad();
    eventMonitor_ = std::make_unique<os::desktop::LocalKeyMonitor>(*this, [this](const QKeyEvent& event) {
        os::log(os::format(kEventMonitorLog, os::desktop::LocalKeyMonitor::describe(event).toStdString()));
        // A recorder that records takes Escape as its cancel.
        if (event.key() != Qt::Key_Escape || pane_->isRecording())
            return false;
        close();
        return true;
    });
    setWindowFlag(Qt::WindowStaysOnTopHint, true);
}

void PreferencesController::logout()
{
    close();
    if (logout_)
        logout_();
}

void PreferencesController::showWindow()
{
    show();
    raise();
    activateWindow();
}

void PreferencesController::showEvent(QShowEvent* event)
{
    pane_->viewWillAppear();
    QWidget::showEvent(event);
}
