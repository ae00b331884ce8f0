/*
 * Decides whether the desktop is dark. The XDG desktop portal's colour scheme wins when it states
 * a preference; otherwise the lightness of the application palette's window colour decides. The
 * constructor reads the setting once and subscribes to SettingChanged only when the portal
 * answered. It also installs itself as an application event filter to see palette changes. Both
 * sources lead into update(), which stores the new flag and calls the handler only when the flag
 * actually flips.
 */
#include <optional>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusReply>
#include <QDBusVariant>
#include <QEvent>
#include <QGuiApplication>
#include <QObject>
#include <QPalette>

#include "os/desktop/AppearanceMonitor.h"

namespace os::desktop {
namespace {

constexpr const char* kPortalService = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kSettingsInterface = "org.freedesktop.portal.Settings";
constexpr const char* kAppearanceNamespace = "org.freedesktop.appearance";
constexpr const char* kColorSchemeKey = "color-scheme";
constexpr int kPortalTimeoutMs = 500;

// The portal's values: 0 no preference, 1 prefer dark, 2 prefer light.
std::optional<bool> darkFromColorScheme(const QVariant& value)
{
    QVariant plain = value;
    // The reply can wrap the value in one or more QDBusVariant layers, so layers are peeled until
    // a plain value remains.
    while (plain.canConvert<QDBusVariant>() && plain.userType() == qMetaTypeId<QDBusVariant>())
        plain = qvariant_cast<QDBusVariant>(plain).variant();
    bool ok = false;
    const uint scheme = plain.toUInt(&ok);
    // A value that is not a number, or 0 (no preference), leaves the decision to the palette.
    if (!ok || scheme == 0)
        return std::nullopt;
    return scheme == 1;
}

bool paletteIsDark()
{
    const QColor window = QGuiApplication::palette().color(QPalette::Window);
    // Example: a window colour of lightness 0.2 counts as dark, one of 0.8 as light.
    return window.lightnessF() < 0.5;
}

class DesktopAppearanceMonitor final : public QObject, public AppearanceMonitor {
    Q_OBJECT
public:
    DesktopAppearanceMonitor()
    {
        QDBusConnection bus = QDBusConnection::sessionBus();
        if (bus.isConnected()) {
            QDBusMessage read = QDBusMessage::createMethodCall(kPortalService, kPortalPath, kSettingsInterface,
                                                               QStringLiteral("Read"));
            read << QString::fromLatin1(kAppearanceNamespace) << QString::fromLatin1(kColorSchemeKey);
            // The call blocks, and the timeout bounds how long construction can stall when no
            // portal is on the bus.
            QDBusMessage answer = bus.call(read, QDBus::Block, kPortalTimeoutMs);
            if (answer.type() == QDBusMessage::ReplyMessage && !answer.arguments().isEmpty()) {
                portalAnswers_ = true;
                portalDark_ = darkFromColorScheme(answer.arguments().first());
            }
            if (portalAnswers_)
                bus.connect(kPortalService, kPortalPath, kSettingsInterface, QStringLiteral("SettingChanged"), this,
                            SLOT(settingChanged(QString, QString, QDBusVariant)));
        }
        // Set before any handler exists, so isDark() answers at once and the first update()
        // compares against a real value.
        dark_ = currentlyDark();
        QCoreApplication::instance()->installEventFilter(this);
    }

    // Only stores the handler; it is not called now, only on later flips.
    void start(Handler handler) override { handler_ = std::move(handler); }
    bool isDark() const override { return dark_; }

private slots:
    // The portal's SettingChanged signal.
    void settingChanged(const QString& nameSpace, const QString& key, const QDBusVariant& value)
    {
        if (nameSpace != QLatin1String(kAppearanceNamespace) || key != QLatin1String(kColorSchemeKey))
            return;
        portalDark_ = darkFromColorScheme(value.variant());
        update();
    }

protected:
    // Watches the application for palette changes.
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (watched == QCoreApplication::instance() && event->type() == QEvent::ApplicationPaletteChange)
            update();
        // Returning false lets every event, including palette changes, go on to the application as
        // usual.
        return false;
    }

private:
    // A stated portal choice overrides the palette; the palette is consulted only while
    // portalDark_ is empty.
    bool currentlyDark() const { return portalDark_.value_or(paletteIsDark()); }

    void update()
    {
        const bool dark = currentlyDark();
        if (dark == dark_)
            return;
        dark_ = dark;
        if (handler_)
            handler_();
    }

    Handler handler_;
    bool portalAnswers_ = false;
    std::optional<bool> portalDark_; // the portal's choice, when it states one
    bool dark_ = false;
};

} // namespace

std::unique_ptr<AppearanceMonitor> makeDesktopAppearanceMonitor()
{
    return std::make_unique<DesktopAppearanceMonitor>();
}

} // namespace os::desktop

#include "DesktopAppearanceMonitor.moc"
