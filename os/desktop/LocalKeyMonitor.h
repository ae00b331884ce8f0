#pragma once

#include <functional>

#include <QObject>
#include <QPointer>

class QKeyEvent;
class QWidget;

namespace os::desktop {

// Our local event monitor for key-down events of one window: the handler sees
// each key press once, as the window system hands it to that window, before
// any widget of it does; answering true consumes the press, false passes it on
// unchanged. Presses of other windows never reach it. It watches from
// construction until it is destroyed or the window goes.
class LocalKeyMonitor final : public QObject {
public:
    using Handler = std::function<bool(const QKeyEvent& event)>;

    LocalKeyMonitor(QWidget& window, Handler handler);
    ~LocalKeyMonitor() override;
    LocalKeyMonitor(const LocalKeyMonitor&) = delete;
    LocalKeyMonitor& operator=(const LocalKeyMonitor&) = delete;

    // Whether the press types a printable character (no Control or Meta held).
    static bool typesText(const QKeyEvent& event);
    // "<key> (code 0x..., modifiers 0x...)" for the monitors' log lines; a
    // press that types text is only "a text key", never which.
    static QString describe(const QKeyEvent& event);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QPointer<QWidget> window_;
    Handler handler_;
};

} // namespace os::desktop
