/*
 * Hides every visible top-level widget except the status item's tray window; widgets already
 * hidden are left alone.
 */
#include "os/desktop/ApplicationWindows.h"

#include <QApplication>
#include <QWidget>

#include "os/desktop/StatusBarItem.h"

namespace os::desktop {

void hideApplication()
{
    for (QWidget* window : QApplication::topLevelWidgets())
        if (window->isVisible() && !isStatusBarItemWindow(*window))
            window->hide();
}

} // namespace os::desktop
