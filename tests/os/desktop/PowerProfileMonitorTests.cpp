// The power profile read from a power-profiles-daemon played on a private
// session bus (a dbus-daemon of the test's own), under each name the daemon
// answers by.
#include <gtest/gtest.h>

#include <atomic>
#include <optional>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QProcess>
#include <QVariantMap>

#include "os/base/NotificationCenter.h"
#include "os/base/PowerState.h"
#include "os/desktop/PowerProfileMonitor.h"
#include "tests/support/QtEventually.h"

namespace {

using kestrin::testing::spinUntil;
using os::desktop::PowerProfileMonitor;

// A message bus of the test's own; it ends with the object.
class PrivateBus {
public:
    // The bus address is the first line dbus-daemon prints. If the process does not start, or
    // prints nothing within 5000 ms, address_ stays empty, and the test checks for that before
    // using it.
    PrivateBus()
    {
        daemon_.start("dbus-daemon", {"--session", "--nofork", "--nopidfile", "--print-address"});
        if (daemon_.waitForStarted(5000) && spinUntil([this] { return daemon_.canReadLine(); }, 5000))
            address_ = QString::fromUtf8(daemon_.readLine()).trimmed();
    }
    ~PrivateBus()
    {
        // Waiting after the kill lets the process be reaped before the QProcess member is
        // destroyed.
        daemon_.kill();
        daemon_.waitForFinished(5000);
    }
    const QString& address() const { return address_; }

private:
    QProcess daemon_;
    QString address_;
};

// The daemon's one object: "ActiveProfile" through the properties interface.
class FakeDaemon final : public QDBusVirtualObject {
public:
    // The object is registered at path_ for the whole lifetime, but the service name is claimed
    // only by start() and released by stop(). The daemon can therefore vanish from the bus and
    // come back while keeping its state.
    FakeDaemon(QDBusConnection bus, QString service, QString path, QString interface, QString profile)
        : bus_(std::move(bus)), service_(std::move(service)), path_(std::move(path)), interface_(std::move(interface)),
          profile_(std::move(profile))
    {
        bus_.registerVirtualObject(path_, this);
    }
    ~FakeDaemon() override { bus_.unregisterObject(path_); }

    bool start() { return bus_.registerService(service_); }
    bool stop() { return bus_.unregisterService(service_); }
    // profile_ is changed even while the service is stopped. The test relies on this: it stops the
    // daemon, sets "power-saver", and restarts, so the next Get answers the new profile. The
    // signal names ActiveProfile as changed and lists no invalidated properties.
    void setProfile(const QString& profile)
    {
        profile_ = profile;
        QDBusMessage changed =
            QDBusMessage::createSignal(path_, "org.freedesktop.DBus.Properties", "PropertiesChanged");
        changed << interface_ << QVariantMap{{"ActiveProfile", profile}} << QStringList();
        bus_.send(changed);
    }

    QString introspect(const QString&) const override { return {}; }
    // Only Properties.Get of interface_'s "ActiveProfile" is answered. Returning false for any
    // other message tells QtDBus it was not handled here.
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override
    {
        const QList<QVariant> arguments = message.arguments();
        if (message.interface() != "org.freedesktop.DBus.Properties" || message.member() != "Get" ||
            arguments.size() != 2 || arguments[0].toString() != interface_ || arguments[1].toString() != "ActiveProfile")
            return false;
        // The profile is wrapped in a QDBusVariant because Properties.Get replies with a variant.
        connection.send(message.createReply(QVariant::fromValue(QDBusVariant(profile_))));
        return true;
    }

private:
    QDBusConnection bus_;
    QString service_;
    QString path_;
    QString interface_;
    QString profile_;
};

TEST(PowerProfileMonitor, FollowsTheDaemonsActiveProfileUnderEitherName)
{
    PrivateBus bus;
    ASSERT_FALSE(bus.address().isEmpty()) << "no dbus-daemon";
    std::atomic<int> changes = 0;
    const os::ObserverToken observer = os::NotificationCenter::defaultCenter().addObserver(
        os::power::kPowerStateDidChangeNotification, nullptr, nullptr, [&](const os::Notification&) { ++changes; });

    const struct {
        const char* service;
        const char* path;
    } names[] = {
        {"org.freedesktop.UPower.PowerProfiles", "/org/freedesktop/UPower/PowerProfiles"},
        {"net.hadess.PowerProfiles", "/net/hadess/PowerProfiles"},
    };
    int round = 0;
    for (const auto& name : names) {
        // Each round uses fresh connection names, since connectToBus with a name already in use
        // hands back that existing connection.
        const QString id = QString::number(++round);
        // The interface name is the same as the service name, for both names the daemon may use.
        FakeDaemon daemon(QDBusConnection::connectToBus(bus.address(), "daemon-" + id), name.service, name.path,
                          name.service, "balanced");
        ASSERT_TRUE(daemon.start()) << name.service;
        changes = 0;
        {
            PowerProfileMonitor monitor(QDBusConnection::connectToBus(bus.address(), "monitor-" + id));
            // "balanced" counts as not low power, so the state goes from unknown to false.
            EXPECT_TRUE(spinUntil([] { return os::power::lowPowerState() == false; })) << name.service;

            daemon.setProfile("power-saver");
            EXPECT_TRUE(spinUntil([] { return os::power::lowPowerState() == true; })) << name.service;
            daemon.setProfile("performance");
            EXPECT_TRUE(spinUntil([] { return os::power::lowPowerState() == false; })) << name.service;

            // The daemon goes: nothing is known; it comes back saving power.
            ASSERT_TRUE(daemon.stop());
            EXPECT_TRUE(spinUntil([] { return !os::power::lowPowerState().has_value(); })) << name.service;
            daemon.setProfile("power-saver");
            ASSERT_TRUE(daemon.start());
            EXPECT_TRUE(spinUntil([] { return os::power::lowPowerState() == true; })) << name.service;
        }
        EXPECT_FALSE(os::power::lowPowerState().has_value()) << "unknown once the monitor ends";
        // The six changes are: unknown→false (balanced), →true (power-saver), →false
        // (performance), →unknown (stop), →true (restart as power-saver), →unknown (monitor
        // destroyed).
        EXPECT_EQ(changes.load(), 6) << name.service << ": one notification for each change";
    }

    // A bus without the daemon leaves the state unknown.
    {
        PowerProfileMonitor monitor(QDBusConnection::connectToBus(bus.address(), "monitor-alone"));
        // The predicate never holds, so this only runs the event loop for 300 ms, giving the
        // monitor time to find that no daemon is on the bus.
        spinUntil([] { return false; }, 300);
        EXPECT_FALSE(os::power::lowPowerState().has_value());
    }
}

} // namespace
