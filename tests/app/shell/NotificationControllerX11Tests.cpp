#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QPixmap>
#include <QScreen>

#include "app/shell/AppDelegate.h"
#include "app/shell/NotificationController.h"
#include "app/status/StatusItem.h"
#include "app/widgets/KZColors.h"
#include "os/desktop/StatusBarItem.h"
#include "os/base/ManualClock.h"
#include "tests/app/widgets/WidgetTestSupport.h"
#include "tests/support/QtEventually.h"

namespace {

using kestrin::testing::advanceRunningQt;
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

    // What a person sees: the icon and, below it, the pop-up's panel, once a
    // loaded machine has painted both.
    const QPoint panel(popUp->geometry().center().x(), popUp->geometry().bottom() - 4);
    QImage shot;
    spinUntil([&] {
        shot = QGuiApplication::primaryScreen()->grabWindow(0).toImage();
        return shot.pixelColor(icon.center()) != QColor(Qt::black)
            && shot.pixelColor(panel) == KZColors::kz_whiteTwoColor();
    }, 3000);
    EXPECT_NE(shot.pixelColor(icon.center()), QColor(Qt::black)) << "the icon is drawn";
    EXPECT_EQ(shot.pixelColor(panel), KZColors::kz_whiteTwoColor());
    NotificationController::dismiss();
}

// Its time on the screen runs from when it is shown, not from when it was
// asked for: a notice that waited for the tray still stays its full time.
TEST(NotificationControllerX11, AWaitingNoticeStaysItsWholeTimeOnceShown)
{
    os::ManualClock clock;
    int polls = 0;
    const auto anchor = [&polls] { return ++polls < 20 ? QRect() : QRect(400, 0, 24, 24); };
    NotificationController* popUp = NotificationController::showFor(anchor, QString("Hi there!"), {}, 5, 0);
    ASSERT_NE(popUp, nullptr);
    EXPECT_FALSE(popUp->isVisible());

    advanceRunningQt(clock, 0.5, 0.02); // the icon is placed after about 0.4 s
    ASSERT_TRUE(popUp->isVisible());
    advanceRunningQt(clock, 2.8, 0.05);
    EXPECT_EQ(NotificationController::shared(), popUp) << "3 s from when it appeared";
    advanceRunningQt(clock, 0.5, 0.05);
    EXPECT_EQ(NotificationController::shared(), nullptr);
}

} // namespace
