#pragma once

// What the tests of the running application look at on their private X
// display: the editors' full-screen windows, the end of start-up, the
// clipboard; and xdotool, which drives the pointer and the keys.

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <vector>

#include <QProcess>
#include <QProcessEnvironment>
#include <QRect>
#include <QString>
#include <xcb/xcb.h>

#include "os/base/Files.h"
#include "os/base/UserDefaults.h"
#include "tests/support/QtEventually.h"

namespace kestrin::testing {

// This process's environment with the application pointed at the stand-in
// service, S3 and Cognito of these addresses.
inline QProcessEnvironment standInEnvironment(const std::string& serviceHost, const std::string& s3Url,
                                              const std::string& cognitoUrl, const char* identityPoolId)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("VORLANE_SERVICE_HOST", QString::fromStdString(serviceHost));
    environment.insert("VORLANE_S3_ENDPOINT", QString::fromStdString(s3Url));
    environment.insert("VORLANE_COGNITO_ENDPOINT", QString::fromStdString(cognitoUrl));
    environment.insert("VORLANE_COGNITO_IDENTITY_POOL_ID", identityPoolId);
    return environment;
}

// Signs the next application of this HOME in as `name`, as a finished
// sign-in leaves it: the token and the name in its defaults.
inline void storeSignIn(const std::string& name, const std::string& token)
{
    os::UserDefaults defaults(os::files::configDirectory() / "com.vorlane.kestrin" / "com.vorlane.kestrin.plist");
    defaults.setString("token", token);
    defaults.setString("name", name);
    defaults.synchronize();
}

// Runs xdotool with these arguments; true when it succeeded.
inline bool xdotool(const QStringList& arguments)
{
    return QProcess::execute("xdotool", arguments) == 0;
}

// The text on the display's clipboard, as xclip reads it.
inline QString clipboardText()
{
    QProcess xclip;
    xclip.start("xclip", {"-selection", "clipboard", "-o"});
    xclip.waitForFinished(5000);
    return QString::fromUtf8(xclip.readAllStandardOutput());
}

// How many viewable top-level windows of the window manager cover the whole
// screen (the editors). A window that bypasses the manager is left out: an
// editor's window is put on the screen that way for one frame shortly after
// start-up, to have it ready for the first capture, with no editor in it.
inline int fullScreenWindows()
{
    xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection)).data;
    int count = 0;
    xcb_query_tree_reply_t* tree = xcb_query_tree_reply(connection, xcb_query_tree(connection, screen->root), nullptr);
    if (tree != nullptr) {
        const xcb_window_t* children = xcb_query_tree_children(tree);
        for (int i = 0; i < xcb_query_tree_children_length(tree); ++i) {
            xcb_get_window_attributes_reply_t* attributes =
                xcb_get_window_attributes_reply(connection, xcb_get_window_attributes(connection, children[i]), nullptr);
            xcb_get_geometry_reply_t* geometry =
                xcb_get_geometry_reply(connection, xcb_get_geometry(connection, children[i]), nullptr);
            if (attributes != nullptr && geometry != nullptr && attributes->map_state == XCB_MAP_STATE_VIEWABLE &&
                attributes->override_redirect == 0 && geometry->width == screen->width_in_pixels &&
                geometry->height == screen->height_in_pixels)
                ++count;
            std::free(attributes);
            std::free(geometry);
        }
        std::free(tree);
    }
    xcb_disconnect(connection);
    return count;
}

// Opens the editor with the default area hot key and drags an area of 400 x
// 300 from (300, 200), as a person would; false when a step failed.
inline bool dragAnAreaWithTheHotKey()
{
    if (!xdotool({"key", "alt+shift+s"}) || !spinUntil([] { return fullScreenWindows() == 1; }))
        return false;
    spinUntil([] { return false; }, 300); // the editor takes the pointer once it is in front
    if (!xdotool({"mousemove", "300", "200", "mousedown", "1"}))
        return false;
    for (int step = 1; step <= 10; ++step)
        if (!xdotool({"mousemove", QString::number(300 + 40 * step), QString::number(200 + 30 * step)}))
            return false;
    return xdotool({"mouseup", "1"});
}

// Waits until the application has stored its default hot keys (it registers
// each as it is stored); the log it wrote meanwhile goes into `log`.
inline bool waitForTheDefaultHotKeys(QProcess& application, QString& log)
{
    const std::filesystem::path file =
        os::files::configDirectory() / "com.vorlane.kestrin" / "com.vorlane.kestrin.plist";
    return spinUntil([&] {
        log += QString::fromUtf8(application.readAll());
        return os::UserDefaults(file).objectForKey("sketch").isDictionary();
    });
}

// Runs `command` and answers its standard output, or nothing when it fails.
inline std::optional<QString> commandOutput(const QString& command, const QStringList& arguments)
{
    QProcess process;
    process.start(command, arguments);
    if (!process.waitForFinished(10000) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
        return std::nullopt;
    return QString::fromUtf8(process.readAllStandardOutput());
}

// A window's place on the screen, as xdotool reports it.
inline std::optional<QRect> windowGeometry(const QString& window)
{
    const std::optional<QString> shell = commandOutput("xdotool", {"getwindowgeometry", "--shell", window});
    if (!shell)
        return std::nullopt;
    int values[4] = {0, 0, 0, 0};
    const char* names[4] = {"X=", "Y=", "WIDTH=", "HEIGHT="};
    for (const QString& line : shell->split('\n'))
        for (int i = 0; i < 4; ++i)
            if (line.startsWith(names[i]))
                values[i] = line.mid(static_cast<qsizetype>(std::strlen(names[i]))).toInt();
    return QRect(values[0], values[1], values[2], values[3]);
}

// The visible windows of process `pid`.
inline std::vector<QRect> visibleWindowsOf(qint64 pid)
{
    std::vector<QRect> windows;
    const std::optional<QString> ids = commandOutput("xdotool", {"search", "--onlyvisible", "--pid", QString::number(pid)});
    if (!ids)
        return windows;
    for (const QString& id : ids->split('\n', Qt::SkipEmptyParts))
        if (std::optional<QRect> geometry = windowGeometry(id))
            windows.push_back(*geometry);
    return windows;
}

// The tray (trayer) on the screen.
inline std::optional<QRect> trayGeometry()
{
    const std::optional<QString> ids = commandOutput("xdotool", {"search", "--onlyvisible", "--class", "trayer"});
    if (!ids || ids->isEmpty())
        return std::nullopt;
    return windowGeometry(ids->split('\n', Qt::SkipEmptyParts).first());
}

// The icon of process `pid`: its window inside the tray.
inline std::optional<QRect> trayIconOf(qint64 pid)
{
    const std::optional<QRect> tray = trayGeometry();
    for (const QRect& window : visibleWindowsOf(pid))
        if (tray && tray->contains(window) && window.width() >= 16)
            return window;
    return std::nullopt;
}

// Whether process `pid` shows its status menu (a window of a menu's size).
inline bool statusMenuShown(qint64 pid)
{
    for (const QRect& window : visibleWindowsOf(pid))
        if (window.height() >= 150 && window.width() >= 100)
            return true;
    return false;
}

// Clicks the icon of process `pid` and waits for its status menu. On a
// loaded X server a click can come before the menu is ready, so it clicks
// again, up to three times in all, while no menu shows.
inline bool openStatusMenu(qint64 pid, const QRect& icon)
{
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (!xdotool({"mousemove", QString::number(icon.center().x()), QString::number(icon.center().y()), "click",
                      "1"}))
            return false;
        if (spinUntil([pid] { return statusMenuShown(pid); }, 5000))
            return true;
    }
    return false;
}

// Picks an item of the status menu of process `pid` by keys: opens the menu
// (openStatusMenu), types `keys` (xdotool key names) and waits for `done`;
// up to three times, closing a menu left open.
template <class Done>
bool chooseFromStatusMenu(qint64 pid, const QRect& icon, const QStringList& keys, Done done)
{
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (!openStatusMenu(pid, icon))
            return false;
        spinUntil([] { return false; }, 200); // the menu takes the keyboard once shown
        if (xdotool(QStringList{"key"} + keys) && spinUntil(done, 5000))
            return true;
        xdotool({"key", "Escape"});
    }
    return false;
}

} // namespace kestrin::testing
