// The custom-chrome window under a real X server and window manager: dragged
// by its bar, miniaturised by a double-click on it, closed by its button.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QProcess>
#include <QWindow>

#include "app/widgets/INAppStoreWindow.h"
#include "app/widgets/INMovableByBackgroundContainerView.h"
#include "app/widgets/INWindowButton.h"
#include "app/widgets/WindowDressing.h"
#include "os/base/UserDefaults.h"
#include "tests/support/QtEventually.h"

namespace {

using kestrin::testing::spinUntil;

// Waits up to ten seconds. It reports success only if xdotool finished within that time and exited
// with 0, so callers can assert on a whole pointer script.
bool xdotool(const QStringList& arguments)
{
    QProcess process;
    process.start("xdotool", arguments);
    return process.waitForFinished(10000) && process.exitCode() == 0;
}

// Returns xprop's text for the window's WM_STATE; callers search it for Normal or Iconic. If xprop
// fails, whatever it printed is returned, possibly nothing.
QString wmState(const QWidget& window)
{
    QProcess process;
    process.start("xprop", {"-id", QString::number(window.winId()), "WM_STATE"});
    process.waitForFinished(5000);
    return QString::fromUtf8(process.readAllStandardOutput());
}

QString number(double value)
{
    // Truncates toward zero so that xdotool receives whole-number coordinates.
    return QString::number(static_cast<int>(value));
}

class ChromeWindowX11 : public ::testing::Test {
protected:
    void SetUp() override
    {
        window = new INAppStoreWindow(QRectF(300, 300, 420, 260));
        window->setContentView(new QLabel(QStringLiteral("content")));
        dressAppStoreWindow(*window, QStringLiteral("Chrome"));
        window->show();
        window->activateWindow();
        // Waits until the window is exposed and active before any pointer script runs against it.
        ASSERT_TRUE(spinUntil([&] {
            return window->windowHandle() != nullptr && window->windowHandle()->isExposed() && window->isActiveWindow();
        }));
        // A fixed pause follows, because the window manager may still move the window after it is
        // mapped.
        spinUntil([] { return false; }, 300); // the window manager has placed it
    }
    // window is a QPointer, so data() is null if the window is already gone, and deleting null
    // does nothing.
    void TearDown() override { delete window.data(); }

    // A point of the bar, in global coordinates.
    QPoint onBar(int x) const { return window->titleBarContainer().mapToGlobal(QPoint(x, 10)); }

    QPointer<INAppStoreWindow> window;
};

TEST_F(ChromeWindowX11, DraggingTheBarMovesTheWindowByThePointersMovement)
{
    const QPoint start = window->geometry().topLeft();
    const QPoint from = onBar(200);
    QStringList moves{"mousemove", number(from.x()), number(from.y()), "mousedown", "1", "sleep", "0.2"};
    // Six steps of (10, 5) add up to the (60, 30) by which the window is expected to move.
    for (int step = 1; step <= 6; ++step)
        moves << "mousemove" << number(from.x() + 10 * step) << number(from.y() + 5 * step) << "sleep" << "0.05";
    moves << "sleep" << "0.3" << "mouseup" << "1";
    ASSERT_TRUE(xdotool(moves));
    EXPECT_TRUE(spinUntil([&] { return window->geometry().topLeft() == start + QPoint(60, 30); }))
        << window->geometry().x() - start.x() << ", " << window->geometry().y() - start.y();
}

TEST_F(ChromeWindowX11, ADoubleClickOnTheBarMiniaturisesWhenTheDefaultSaysSo)
{
    const QPoint bar = onBar(200);
    // Absent, the default is NO.
    ASSERT_TRUE(xdotool({"mousemove", number(bar.x()), number(bar.y()), "click", "--repeat", "2", "--delay", "80", "1"}));
    spinUntil([] { return false; }, 500);
    EXPECT_TRUE(wmState(*window).contains("Normal")) << wmState(*window).toStdString();

    // Once the default is true, the same double-click should bring the window to Iconic.
    os::UserDefaults::standard().setBool(INMovableByBackgroundContainerView::kMiniaturizeOnDoubleClickKey, true);
    ASSERT_TRUE(xdotool({"mousemove", number(bar.x()), number(bar.y()), "click", "--repeat", "2", "--delay", "80", "1"}));
    EXPECT_TRUE(spinUntil([&] { return wmState(*window).contains("Iconic"); })) << wmState(*window).toStdString();
}

TEST_F(ChromeWindowX11, TheCloseButtonCloses)
{
    const QWidget& close = *window->closeButton();
    const QPoint centre = close.mapToGlobal(close.rect().center());
    // The short sleep lets the button register the hover before the click.
    ASSERT_TRUE(xdotool({"mousemove", number(centre.x()), number(centre.y()), "sleep", "0.2", "click", "1"}));
    EXPECT_TRUE(spinUntil([&] { return !window->isVisible(); }));
}

} // namespace
