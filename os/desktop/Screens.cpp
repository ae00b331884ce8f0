/*
 * Asks Qt for its primary screen and answers that screen's pixels-per-point ratio.
 */
#include "os/desktop/Screens.h"

#include <QGuiApplication>
#include <QScreen>

namespace os::desktop {

double mainScreenBackingScaleFactor()
{
    const QScreen* screen = QGuiApplication::primaryScreen();
    // Null when Qt knows no screen; 1.0 then leaves point sizes unscaled.
    return screen != nullptr ? screen->devicePixelRatio() : 1.0;
}

} // namespace os::desktop
