/*
 * Turns the power profile reported under either of two D-Bus names into os::power's low-power
 * state. The constructor subscribes to each name's PropertiesChanged signal and owner changes,
 * then sends an asynchronous Get per name. Each reply, signal or owner change updates that name's
 * Source and calls publish, which merges the sources into one state.
 */
#include "os/desktop/PowerProfileMonitor.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusServiceWatcher>
#include <QDBusVariant>
#include <QVariantMap>

#include "os/base/Log.h"
#include "os/base/PowerState.h"

namespace os::desktop {
namespace {

constexpr const char* kPropertiesInterface = "org.freedesktop.DBus.Properties";
constexpr const char* kActiveProfile = "ActiveProfile";

// Unwraps nested QDBusVariant boxes first, because a Get reply carries the profile boxed; anything
// that does not convert to "power-saver" counts as not saving.
bool isPowerSaver(const QVariant& value)
{
    QVariant plain = value;
    while (plain.userType() == qMetaTypeId<QDBusVariant>())
        plain = qvariant_cast<QDBusVariant>(plain).variant();
    return plain.toString() == QLatin1String(PowerProfileMonitor::kPowerSaverProfile);
}

} // namespace

PowerProfileMonitor::PowerProfileMonitor(QDBusConnection bus)
    : bus_(std::move(bus)),
      sources_{{"org.freedesktop.UPower.PowerProfiles", "/org/freedesktop/UPower/PowerProfiles",
                "org.freedesktop.UPower.PowerProfiles", std::nullopt},
               {"net.hadess.PowerProfiles", "/net/hadess/PowerProfiles", "net.hadess.PowerProfiles", std::nullopt}}
{
    // Without a connection nothing is watched or read, so the state is never published.
    if (!bus_.isConnected())
        return;
    auto* watcher = new QDBusServiceWatcher(this);
    watcher->setConnection(bus_);
    watcher->setWatchMode(QDBusServiceWatcher::WatchForOwnerChange);
    for (Source& source : sources_) {
        watcher->addWatchedService(QString::fromLatin1(source.service));
        bus_.connect(QString::fromLatin1(source.service), QString::fromLatin1(source.path),
                     QString::fromLatin1(kPropertiesInterface), QStringLiteral("PropertiesChanged"), this,
                     SLOT(propertiesChanged(QDBusMessage)));
        read(source);
    }
    connect(watcher, &QDBusServiceWatcher::serviceOwnerChanged, this, &PowerProfileMonitor::ownerChanged);
}

PowerProfileMonitor::~PowerProfileMonitor()
{
    os::power::setLowPowerState(std::nullopt);
}

void PowerProfileMonitor::read(Source& source)
{
    QDBusMessage get = QDBusMessage::createMethodCall(QString::fromLatin1(source.service),
                                                      QString::fromLatin1(source.path),
                                                      QString::fromLatin1(kPropertiesInterface), QStringLiteral("Get"));
    get << QString::fromLatin1(source.interface) << QString::fromLatin1(kActiveProfile);
    auto* call = new QDBusPendingCallWatcher(bus_.asyncCall(get), this);
    // Points into sources_, which does not move; the handler has this as its context, so it is not
    // called after the monitor is destroyed.
    Source* target = &source;
    connect(call, &QDBusPendingCallWatcher::finished, this, [this, target](QDBusPendingCallWatcher* finished) {
        const QDBusPendingReply<QDBusVariant> reply = *finished;
        finished->deleteLater();
        // A daemon that is not there answers with an error: nothing known.
        target->saving = reply.isError() ? std::nullopt : std::optional<bool>(isPowerSaver(reply.value().variant()));
        publish();
    });
}

// The arguments are the interface name and the map of changed properties; without both, or without
// ActiveProfile in the map, nothing changes. Only the Source whose interface matches is updated.
void PowerProfileMonitor::propertiesChanged(const QDBusMessage& message)
{
    const QList<QVariant> arguments = message.arguments();
    if (arguments.size() < 2)
        return;
    const QString interface = arguments[0].toString();
    const QVariantMap changed = qdbus_cast<QVariantMap>(arguments[1]);
    const auto profile = changed.constFind(QString::fromLatin1(kActiveProfile));
    if (profile == changed.constEnd())
        return;
    for (Source& source : sources_)
        if (interface == QLatin1String(source.interface))
            source.saving = isPowerSaver(*profile);
    publish();
}

void PowerProfileMonitor::ownerChanged(const QString& service, const QString&, const QString& newOwner)
{
    for (Source& source : sources_) {
        if (service != QLatin1String(source.service))
            continue;
        // Cleared even when there is a new owner, so the old daemon's profile does not stand while
        // the new read is pending.
        source.saving = std::nullopt;
        if (!newOwner.isEmpty())
            read(source); // a daemon (re)started: its profile anew
    }
    publish();
}

// The first Source in sources_ order with a known profile decides, so the UPower name wins over
// the hadess name when both answer; with none known the state becomes unknown. Only a change is
// logged, but the state is set on every call.
void PowerProfileMonitor::publish()
{
    std::optional<bool> saving;
    for (const Source& source : sources_)
        if (source.saving) {
            saving = source.saving;
            break;
        }
    if (saving != os::power::lowPowerState())
        os::log(saving ? (*saving ? "Power profile: power-saver" : "Power profile: not saving power")
                       : "Power profile: unknown");
    os::power::setLowPowerState(saving);
}

} // namespace os::desktop
