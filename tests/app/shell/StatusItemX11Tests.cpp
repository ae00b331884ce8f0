#include <gtest/gtest.h>

#include <QApplication>
#include <QMenu>
#include <QProcess>
#include <QWidget>

#include "app/shell/AppDelegate.h"
#include "app/shell/StatusItem.h"
#include "os/desktop/StatusBarItem.h"
#include "tests/support/QtEventually.h"

namespace {

using kestrin::testing::spinUntil;

// On a desktop with an XEmbed tray (the session's trayer) the icon is
// embedded, tells where it is, opens the menu on a left click and takes drops.
TEST(StatusItemX11, TheTrayIconShowsOpensTheMenuAndTakesDrops)
{
    AppDelegate delegate({}, AppComponents{}, DeploymentConfiguration{});
    StatusItem statusItem(delegate, os::desktop::makeSystemTrayStatusBarItem(), {});
    statusItem.prepareStatusItem();

    ASSERT_TRUE(spinUntil([&] { return !statusItem.anchorGeometry().isNull(); }));
    const QRect icon = statusItem.anchorGeometry();
    EXPECT_GE(icon.width(), 16);

    bool takesDrops = false;
    ASSERT_TRUE(spinUntil([&] {
        for (QWidget* widget : QApplication::topLevelWidgets())
            takesDrops = takesDrops || (widget->inherits("QSystemTrayIconSys") && widget->acceptDrops());
        return takesDrops;
    }));

    // The tray places the icon once it has embedded it: wait for it to settle.
    spinUntil([] { return false; }, 500);
    const QRect settled = statusItem.anchorGeometry();
    const QPoint centre = settled.center();
    QProcess::execute("xdotool", {"mousemove", QString::number(centre.x()), QString::number(centre.y()), "click", "1"});
    ASSERT_TRUE(spinUntil([&] { return statusItem.statusMenu().isVisible(); }));
    EXPECT_GE(statusItem.statusMenu().geometry().top(), settled.bottom()) << "the menu opens below a top tray";
    statusItem.statusMenu().hide();
}

} // namespace
