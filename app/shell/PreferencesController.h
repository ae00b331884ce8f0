#pragma once

#include <functional>
#include <memory>

#include <QWidget>

class PrefGeneralController;
class FramelessWindow;
class WAYAppStoreWindow;

namespace os::desktop {
class HotKeyCenter;
class LocalKeyMonitor;
} // namespace os::desktop

// The preferences window: the general pane, above other windows, in a window
// of the application's own look (the taller custom bar with its title).
// Escape closes it (unless a recorder is recording, which Escape cancels);
// keys of other windows are not its business. Made once at start-up and
// shown by the status menu's Preferences item; closing it hides it.
class PreferencesController final : public QWidget {
public:
    static constexpr const char* kEventMonitorLog = "event monitor: %@";

    // `logout` signs the user out (the delegate's logout); `center` is
    // suspended while a recorder records (may be null).
    PreferencesController(os::desktop::HotKeyCenter* center, std::function<void()> logout);
    ~PreferencesController() override;

    // Sets the pane up once more, watches this window's key presses and puts
    // the window above others.
    void windowDidLoad();
    // Closes the window and signs out.
    void logout();
    // Shows the window in front and key.
    void showWindow();

    PrefGeneralController& contentViewController() const { return *pane_; }
    // The window this controller is the content of.
    FramelessWindow& chromeWindow() const;

protected:
    void showEvent(QShowEvent* event) override;

private:
    std::unique_ptr<WAYAppStoreWindow> chrome_;
    PrefGeneralController* pane_;
    std::function<void()> logout_;
    std::unique_ptr<os::desktop::LocalKeyMonitor> eventMonitor_;
};
