// A window shown on a real X display is painted once for its map, and still
// repainted for what the server exposes later.

#include <gtest/gtest.h>

#include <QColor>
#include <QGuiApplication>
#include <QPainter>
#include <QPixmap>
#include <QRasterWindow>
#include <QScreen>
#include <xcb/xcb.h>

#include "os/desktop/MapExposure.h"
#include "tests/support/QtEventually.h"

namespace {

using kestrin::testing::spinUntil;

// Away from the tray at the top right; around the window manager.
const QRect kArea(100, 100, 240, 160);

// A window of one colour that counts the exposures the window system reports.
class Plain final : public QRasterWindow {
public:
    Plain(QColor colour, const QRect& area) : colour_(colour)
    {
        setFlags(Qt::Window | Qt::FramelessWindowHint | Qt::BypassWindowManagerHint);
        setGeometry(area);
    }
    int exposes() const { return exposes_; }
    // Painted with from the next paint on.
    void setColour(QColor colour) { colour_ = colour; }

protected:
    bool event(QEvent* event) override
    {
        // Qt hands each exposure on as one paint of the window system's (the
        // first also as an expose).
        if (event->type() == QEvent::Paint && event->spontaneous())
            ++exposes_;
        return QRasterWindow::event(event);
    }
    void paintEvent(QPaintEvent* /*event*/) override { QPainter(this).fillRect(QRect(QPoint(), size()), colour_); }

private:
    QColor colour_;
    int exposes_ = 0;
};

QRgb onScreen(QPoint point)
{
    return QGuiApplication::primaryScreen()->grabWindow(0, point.x(), point.y(), 1, 1).toImage().pixel(0, 0);
}

// Lets whatever the server and Qt still have to say arrive.
void settle()
{
    spinUntil([] { return false; }, 300);
}

TEST(MapExposureX11, AMappedWindowIsExposedOnceAndRepaintedWhereTheServerExposesItLater)
{
    Plain window(Qt::red, kArea);
    os::desktop::exposeOnceWhenMapped(window);
    const QPoint middle = kArea.center();

    for (int map = 1; map <= 2; ++map) {
        const int before = window.exposes();
        window.show();
        ASSERT_TRUE(spinUntil([&] { return window.isExposed(); }));
        settle();
        EXPECT_EQ(window.exposes(), before + 1) << "map " << map;
        EXPECT_EQ(onScreen(middle), QColor(Qt::red).rgb()) << "map " << map;

        // What the server exposes later is painted again: here a part of
        // the window exposed on request, painted in a new colour.
        window.setColour(Qt::green);
        xcb_connection_t* connection = qGuiApp->nativeInterface<QNativeInterface::QX11Application>()->connection();
        xcb_clear_area(connection, 1, static_cast<xcb_window_t>(window.winId()), 20, 20, 40, 40);
        xcb_flush(connection);
        EXPECT_TRUE(spinUntil([&] { return onScreen(kArea.topLeft() + QPoint(40, 40)) == QColor(Qt::green).rgb(); }))
            << "map " << map;
        EXPECT_EQ(window.exposes(), before + 2) << "map " << map;
        window.hide();
        window.setColour(Qt::red);
        settle();
    }
}

} // namespace
