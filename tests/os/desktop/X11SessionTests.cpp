// The private desktop that x11 tests run on: a real X server, a window manager
// that manages and activates windows, and a system-tray host.

#include <gtest/gtest.h>

#include <cstdlib>

#include <QApplication>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QSystemTrayIcon>
#include <QWidget>
#include <xcb/xcb.h>

#include "tests/support/QtEventually.h"

namespace {

using kestrin::testing::spinUntil;

TEST(X11Session, RunsOnXcbWithATrayHost)
{
    EXPECT_EQ(QGuiApplication::platformName(), QStringLiteral("xcb"));
    EXPECT_TRUE(spinUntil([] { return QSystemTrayIcon::isSystemTrayAvailable(); }));
}

// The window the window manager names active on the root window
// (_NET_ACTIVE_WINDOW), which only a window manager sets.
xcb_window_t activeWindow()
{
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    xcb_connection_t* connection = x11->connection();
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection)).data;
    const char name[] = "_NET_ACTIVE_WINDOW";
    xcb_intern_atom_reply_t* atom =
        xcb_intern_atom_reply(connection, xcb_intern_atom(connection, 1, sizeof name - 1, name), nullptr);
    if (atom == nullptr)
        return XCB_NONE;
    xcb_get_property_reply_t* property = xcb_get_property_reply(
        connection, xcb_get_property(connection, 0, screen->root, atom->atom, XCB_ATOM_WINDOW, 0, 1), nullptr);
    xcb_window_t window = XCB_NONE;
    if (property != nullptr && xcb_get_property_value_length(property) == sizeof(xcb_window_t))
        window = *static_cast<xcb_window_t*>(xcb_get_property_value(property));
    std::free(property);
    std::free(atom);
    return window;
}

TEST(X11Session, WindowManagerActivatesAShownWindow)
{
    QWidget window;
    window.resize(320, 200);
    window.show();
    window.activateWindow();
    EXPECT_TRUE(spinUntil([&] { return activeWindow() == static_cast<xcb_window_t>(window.winId()); }));
}

} // namespace
