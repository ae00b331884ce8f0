#pragma once

#include <memory>
#include <optional>

#include <QDBusConnection>
#include <QObject>

class QDBusMessage;
class QDBusPendingCallWatcher;

namespace os::desktop {

// Follows the power profile that power-profiles-daemon offers on the system
// bus (as "org.freedesktop.UPower.PowerProfiles", or "net.hadess.PowerProfiles"
// before it took that name) and hands it to os::power as the host's low-power
// state: its "ActiveProfile" "power-saver" saves power, any other profile does
// not. Where no daemon answers, the state stays unknown. Every read is
// asynchronous, so start-up never waits on the bus. Main thread only.
class PowerProfileMonitor final : public QObject {
    Q_OBJECT
public:
    // Reads and follows the profile on `bus` (the system bus in the application).
    explicit PowerProfileMonitor(QDBusConnection bus = QDBusConnection::systemBus());
    // Leaves the state unknown.
    ~PowerProfileMonitor() override;

    static constexpr const char* kPowerSaverProfile = "power-saver";

private slots:
    void propertiesChanged(const QDBusMessage& message);
    void ownerChanged(const QString& service, const QString& oldOwner, const QString& newOwner);

private:
    // One name the daemon answers by: the profile it last gave (true for
    // "power-saver"), nullopt while it gives none.
    struct Source {
        const char* service;
        const char* path;
        const char* interface;
        std::optional<bool> saving;
    };

    void read(Source& source);
    void publish();

    QDBusConnection bus_;
    Source sources_[2];
};

} // namespace os::desktop
