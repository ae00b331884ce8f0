/*
 * Posts the application's activation changes to the default notification centre. Once called, a
 * handler on the QGuiApplication posts the will/did become-active pair or the will/did
 * resign-active pair, but only when the state crosses into or out of Qt::ApplicationActive.
 */
#include "os/desktop/ApplicationActivation.h"

#include <QGuiApplication>

#include "os/base/NotificationCenter.h"

namespace os::desktop {

void postApplicationActivationNotifications()
{
    // With no QGuiApplication (none yet, or only a QCoreApplication), nothing is connected and no
    // notification is ever posted.
    auto* application = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
    if (!application)
        return;
    // Qt reports the state on every change of the focus window; only the
    // moves in and out of the active state count.
    auto active = std::make_shared<bool>(QGuiApplication::applicationState() == Qt::ApplicationActive);
    QObject::connect(application, &QGuiApplication::applicationStateChanged, application,
                     [active](Qt::ApplicationState state) {
                         const bool nowActive = state == Qt::ApplicationActive;
                         // Example: going from Inactive to Suspended counts as not active both
                         // times, so no pair is posted.
                         if (nowActive == *active)
                             return;
                         *active = nowActive;
                         os::NotificationCenter& center = os::NotificationCenter::defaultCenter();
                         if (nowActive) {
                             center.post(kWillBecomeActiveNotification);
                             center.post(kDidBecomeActiveNotification);
                         } else {
                             center.post(kWillResignActiveNotification);
                             center.post(kDidResignActiveNotification);
                         }
                     });
}

} // namespace os::desktop
