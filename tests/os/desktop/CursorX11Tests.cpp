// The crosshair as the X server shows it: the cursor a bundle picture makes
// for a screen of scale 1.5 or 2 is set on a real window, the pointer moved
// over it, and the server's own cursor image (XFixes) is read back. Its hot
// spot, in the server's pixels, must be the cross's centre.

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include <QColor>
#include <QCursor>
#include <QWidget>
#include <QWindow>

#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include "os/desktop/BundleImage.h"
#include "tests/os/desktop/CrosshairScales.h"
#include "tests/support/QtEventually.h"

namespace {

using kestrin::testing::spinUntil;

struct ServerCursor {
    int width = 0, height = 0, xhot = 0, yhot = 0;
    std::uint32_t atHotSpot = 0; // ARGB
};

class CursorX11 : public ::testing::Test {
protected:
    void SetUp() override
    {
        connection = xcb_connect(nullptr, nullptr);
        ASSERT_EQ(xcb_connection_has_error(connection), 0);
        std::unique_ptr<xcb_xfixes_query_version_reply_t, decltype(&std::free)> version(
            xcb_xfixes_query_version_reply(connection, xcb_xfixes_query_version(connection, 4, 0), nullptr),
            &std::free);
        ASSERT_NE(version, nullptr) << "no XFixes";
        window.setWindowFlag(Qt::FramelessWindowHint);
        window.setGeometry(300, 300, 200, 200);
        window.show();
        ASSERT_TRUE(spinUntil([&] { return window.windowHandle()->isExposed(); }));
    }
    void TearDown() override { xcb_disconnect(connection); }

    ServerCursor serverCursor()
    {
        ServerCursor result;
        std::unique_ptr<xcb_xfixes_get_cursor_image_reply_t, decltype(&std::free)> reply(
            xcb_xfixes_get_cursor_image_reply(connection, xcb_xfixes_get_cursor_image(connection), nullptr),
            &std::free);
        if (!reply)
            return result;
        result.width = reply->width;
        result.height = reply->height;
        result.xhot = reply->xhot;
        result.yhot = reply->yhot;
        if (result.xhot < result.width && result.yhot < result.height)
            result.atHotSpot = xcb_xfixes_get_cursor_image_cursor_image(reply.get())[result.yhot * result.width +
                                                                                      result.xhot];
        return result;
    }

    xcb_connection_t* connection = nullptr;
    QWidget window;
};

TEST_F(CursorX11, TheServersHotSpotIsTheCrossCentreAtScalesOneAndAHalfAndTwo)
{
    QCursor::setPos(400, 400);
    for (const CrosshairAtScale& c : kCrosshairScales) {
        SCOPED_TRACE(c.scale);
        window.setCursor(os::desktop::cursorFromImage(os::desktop::imageNamed("aim"), {10.5, 10.5}, c.scale));
        ServerCursor shown;
        ASSERT_TRUE(spinUntil([&] {
            shown = serverCursor();
            return shown.width == c.pixels;
        })) << "the server shows a cursor " << shown.width << " pixels wide";
        EXPECT_EQ(shown.height, c.pixels);
        EXPECT_EQ(shown.xhot, c.hotSpot);
        EXPECT_EQ(shown.yhot, c.hotSpot);
        // Opaque and dark: on the cross.
        EXPECT_EQ(shown.atHotSpot >> 24, 0xffU);
        EXPECT_LT(qGray(static_cast<QRgb>(shown.atHotSpot)), 100);
        // The middle of the picture: the click point is where the user aims.
        EXPECT_LE(std::abs(shown.xhot + 0.5 - c.pixels / 2.0), 0.5);
        EXPECT_LE(std::abs(shown.yhot + 0.5 - c.pixels / 2.0), 0.5);
    }
}

} // namespace
