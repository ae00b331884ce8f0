#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QPixmap>
#include <QScreen>

#include "app/shell/AppDelegate.h"
#include "app/shell/NotificationController.h"
#include "app/shell/StatusItem.h"
#include "app/widgets/KZColors.h"
#include "os/desktop/StatusBarItem.h"
#include "tests/support/QtEventually.h"

namespace {

using kestrin::testing::spinUntil;

// On a desktop with a tray (the session's trayer, at the top right), a notice
// asked for as the application starts, before the tray has placed the icon,
// appears under the icon once it is placed, and is seen on the screen.
TEST(NotificationControllerX11, TheFirstNoticeWaitsForTheTrayAndShowsUnderTheIcon)
{
    AppDelegate delegate({}, AppComponents{}, DeploymentConfiguration{});
    StatusItem statusItem(delegate, os::desktop::makeSystemTrayStatusBarItem(), {});
    statusItem.prepareStatusItem();
    const auto anchor = [&statusItem] { return statusItem.anchorGeometry(); };

    NotificationController* popUp = NotificationController::showFor(anchor, QString("Hi there!"), {}, 6, 0);
    ASSERT_NE(popUp, nullptr);
    ASSERT_TRUE(spinUntil([&] { return popUp->isVisible(); }));
    const QRect icon = statusItem.anchorGeometry();
    ASSERT_FALSE(icon.isNull()) << "shown only once the icon has its place";
    EXPECT_EQ(popUp->y(), icon.bottom() + 1);
    const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
    EXPECT_EQ(popUp->geometry().right() + 1, screen.right() + 1 - 5) << "an icon at the far right";
    EXPECT_GT(popUp->x() + popUp->width(), icon.left());

    // What a person sees: the icon and, below it, the pop-up's panel.
    spinUntil([] { return false; }, 300);
    const QImage shot = QGuiApplication::primaryScreen()->grabWindow(0).toImage();
    EXPECT_NE(shot.pixelColor(icon.center()), QColor(Qt::black)) << "the icon is drawn";
    const QPoint panel(popUp->geometry().center().x(), popUp->geometry().bottom() - 4);
    EXPECT_EQ(shot.pixelColor(panel), KZColors::kz_whiteTwoColor());
    NotificationController::dismiss();
}

} // namespace
