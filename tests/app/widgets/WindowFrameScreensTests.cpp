// Window frames on two offscreen screens side by side: "Main" (800 x 600 at
// (0, 0), primary) and "Side" (640 x 480 at (800, 0)).
#include <gtest/gtest.h>

#include <QCursor>
#include <QGuiApplication>
#include <QScreen>

#include "app/widgets/FramelessWindow.h"

namespace {

TEST(FramelessWindowScreens, FramesAreMeasuredFromThePrimaryScreensBottomLeftWhereverItLies)
{
    // A primary screen right of another and lower on the desktop.
    const QRect primary(640, 120, 800, 600);
    EXPECT_EQ(FramelessWindow::toScreen(QRectF(10, 20, 300, 200), primary), QRectF(650, 500, 300, 200));
    EXPECT_EQ(FramelessWindow::fromScreen(QRectF(650, 500, 300, 200), primary), QRectF(10, 20, 300, 200));
    EXPECT_EQ(FramelessWindow::toScreen(QRectF(-600, 250, 300, 200), primary), QRectF(40, 270, 300, 200));

    // Here: the window's frame and the mouse through the same conversion.
    ASSERT_EQ(QGuiApplication::primaryScreen()->geometry(), QRect(0, 0, 800, 600)) << "two-screens.json was not read";
    FramelessWindow window;
    window.setFrame(QRectF(10, 20, 300, 200), false);
    EXPECT_EQ(window.geometry(), QRect(10, 380, 300, 200));
    EXPECT_EQ(window.frame(), QRectF(10, 20, 300, 200));
    FramelessWindow::setMouseLocationSource(nullptr);
    QCursor::setPos(60, 500);
    EXPECT_EQ(FramelessWindow::mouseLocation(), QPointF(60, 100));
}

TEST(FramelessWindowScreens, AWindowOpensWholeOnTheScreenItsFrameMostlyCovers)
{
    const struct {
        const char* what;
        QRectF frame; // AppKit space
        QRect shown;  // Qt's
    } cases[] = {
        {"the primary's bottom left, a taller bar grown 16 below it", {0, -16, 300, 200}, {0, 400, 300, 200}},
        {"mostly on the primary, past its right edge", {600, 100, 300, 200}, {500, 300, 300, 200}},
        {"on the side screen, past its bottom", {900, 20, 300, 200}, {900, 280, 300, 200}},
        {"across both, mostly on the side screen", {700, 300, 300, 200}, {800, 100, 300, 200}},
        {"whole on the side screen: left as it is", {900, 200, 300, 200}, {900, 200, 300, 200}},
        {"larger than the side screen: its top left on it", {900, 100, 700, 500}, {800, 0, 700, 500}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FramelessWindow window;
        window.setFrame(c.frame, false);
        window.show();
        EXPECT_EQ(window.geometry(), c.shown);
    }
}

} // namespace
