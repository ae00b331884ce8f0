// Where the application's windows open on a real X server with a window
// manager and a panel: Preferences, Task Settings and Upload Settings come
// up whole on the screen, clear of the panel, wherever their frame put them.
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QPointer>
#include <QScreen>
#include <QWindow>

#include "app/service/windows/AssignWindowController.h"
#include "app/shell/PreferencesController.h"
#include "app/widgets/FramelessWindow.h"
#include "os/desktop/testing/FakeHotKeyCenter.h"
#include "tests/app/service/windows/RecordingSharingHost.h"
#include "tests/support/QtEventually.h"

namespace {

using kestrin::testing::spinUntil;

// Shows the window and waits until the server has it on the screen.
void showAndWait(FramelessWindow& window)
{
    window.show();
    ASSERT_TRUE(spinUntil([&] { return window.windowHandle() != nullptr && window.windowHandle()->isExposed(); }));
    spinUntil([] { return false; }, 200); // the window manager has placed it
}

void expectWholeOnTheScreen(const FramelessWindow& window)
{
    const QRect available = QGuiApplication::primaryScreen()->availableGeometry();
    EXPECT_TRUE(available.contains(window.geometry()))
        << "window (" << window.geometry().x() << ", " << window.geometry().y() << ") "
        << window.geometry().width() << " x " << window.geometry().height() << " outside (" << available.x()
        << ", " << available.y() << ") " << available.width() << " x " << available.height();
    // Its frame, as the window gives it, is the same place.
    EXPECT_EQ(FramelessWindow::toScreen(window.frame()).toRect(), window.geometry());
}

TEST(WindowPlacementX11, PreferencesAndBothProjectWindowsOpenWholeOnTheScreen)
{
    os::desktop::testing::FakeHotKeyCenter center;
    PreferencesController preferences(&center, [] {});
    {
        SCOPED_TRACE("Preferences");
        showAndWait(preferences.chromeWindow());
        expectWholeOnTheScreen(preferences.chromeWindow());
    }

    RecordingSharingHost host;
    for (const bool assign : {true, false}) {
        SCOPED_TRACE(assign ? "Task Settings" : "Upload Settings");
        QPointer<AssignWindowController> controller =
            assign ? AssignWindowController::initForAssign(host) : AssignWindowController::init(host);
        controller->setAssignOnlyMode(assign);
        FramelessWindow& window = controller->chromeWindow();
        showAndWait(window);
        expectWholeOnTheScreen(window);
        window.close();
        spinUntil([&] { return controller.isNull(); });
    }
}

TEST(WindowPlacementX11, AFrameOffTheScreenIsBroughtWholeOntoItWhenShown)
{
    const QRect available = QGuiApplication::primaryScreen()->availableGeometry();
    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    const struct {
        const char* what;
        QRectF frame; // AppKit space
    } cases[] = {
        {"below the bottom edge", {100, -40, 300, 200}},
        {"past the right edge", {static_cast<double>(screen.width()) - 100, 200, 300, 200}},
        {"above the top, under the panel", {200, static_cast<double>(screen.height()) - 150, 300, 200}},
        {"past the left edge", {-120, 300, 300, 200}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FramelessWindow window(QRectF(0, 0, 300, 178));
        window.setFrame(c.frame, false);
        showAndWait(window);
        EXPECT_TRUE(available.contains(window.geometry()));
        EXPECT_EQ(window.geometry().size(), QSize(300, 200));
    }
    // One that is already whole stays where it was put.
    FramelessWindow placed(QRectF(0, 0, 300, 178));
    placed.setFrame(QRectF(400, 300, 300, 200), false);
    showAndWait(placed);
    EXPECT_EQ(placed.frame(), QRectF(400, 300, 300, 200));
}

} // namespace
