// The application's hot keys on a real desktop: on a fresh account, start-up
// stores the default hot keys and grabs them for the whole display, except the
// Photoshop one, which would take Control+S from every other program.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include <QProcess>
#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>

#define XK_LATIN1
#include <X11/keysymdef.h>

#include "os/base/Files.h"
#include "os/base/UserDefaults.h"
#include "tests/app/SessionSupport.h"
#include "tests/support/QtEventually.h"

namespace {

using kestrin::testing::fullScreenWindows;
using kestrin::testing::spinUntil;
using kestrin::testing::waitForTheDefaultHotKeys;

// Whether another client holds `keysym` with `modifiers`: our own grab of it
// is refused.
bool heldByAnotherClient(std::uint32_t keysym, std::uint16_t modifiers)
{
    xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
    xcb_key_symbols_t* symbols = xcb_key_symbols_alloc(connection);
    xcb_keycode_t* keycodes = xcb_key_symbols_get_keycode(symbols, keysym);
    const xcb_keycode_t keycode = keycodes != nullptr ? keycodes[0] : XCB_NO_SYMBOL;
    std::free(keycodes);
    xcb_generic_error_t* error = xcb_request_check(
        connection, xcb_grab_key_checked(connection, 0, root, modifiers, keycode, XCB_GRAB_MODE_ASYNC,
                                         XCB_GRAB_MODE_ASYNC));
    const bool held = error != nullptr;
    std::free(error);
    xcb_key_symbols_free(symbols);
    xcb_disconnect(connection); // lets go of our own grab
    return held;
}

TEST(HotKeySession, AFreshAccountHasTheDefaultHotKeysAfterStartUp)
{
    constexpr auto kShift = static_cast<std::uint16_t>(XCB_MOD_MASK_SHIFT);
    constexpr auto kControl = static_cast<std::uint16_t>(XCB_MOD_MASK_CONTROL);
    constexpr auto kAlt = static_cast<std::uint16_t>(XCB_MOD_MASK_1);
    ASSERT_FALSE(heldByAnotherClient(XK_s, kAlt | kShift));

    const std::filesystem::path file =
        os::files::configDirectory() / "com.vorlane.kestrin" / "com.vorlane.kestrin.plist";
    QProcess application;
    application.setProcessChannelMode(QProcess::MergedChannels);
    application.start(KESTRIN_APP_EXECUTABLE, QStringList());
    // The defaults are stored after the hot keys are prepared, and each is
    // registered as it is stored. Probing earlier would hold the keys
    // ourselves for a moment.
    QString log;
    ASSERT_TRUE(waitForTheDefaultHotKeys(application, log)) << log.toStdString();

    EXPECT_TRUE(heldByAnotherClient(XK_s, kAlt | kShift)) << "area capture\n" << log.toStdString();
    EXPECT_TRUE(heldByAnotherClient(XK_d, kAlt | kShift)); // task creation
    EXPECT_TRUE(heldByAnotherClient(XK_s, kControl | kShift)); // area capture with project choice
    EXPECT_TRUE(heldByAnotherClient(XK_d, kControl | kShift)); // task with a screenshot
    EXPECT_FALSE(heldByAnotherClient(XK_s, kControl));         // Photoshop: left to the other programs
    // Held whatever the lock keys.
    EXPECT_TRUE(heldByAnotherClient(XK_s, kAlt | kShift | XCB_MOD_MASK_LOCK | XCB_MOD_MASK_2));

    application.terminate();
    ASSERT_TRUE(application.waitForFinished(10000));

    const os::UserDefaults defaults(file);
    for (const char* key : {"createTaskHotkey", "photoshopHotkey", "selectedAreaHotkey", "selectedAreaOpenHotkey",
                            "createScreenshot", "sketch"})
        EXPECT_TRUE(defaults.objectForKey(key).isDictionary()) << key;
    EXPECT_EQ(defaults.objectForKey("selectedAreaHotkey")["modifierFlags"], os::Value(655360));
}

// As a person uses it: Alt+Shift+S opens the editor over the screen, and
// Escape, with nothing drawn yet, closes it without asking.
TEST(HotKeySession, AltShiftSOpensTheEditorAndEscapeClosesIt)
{
    QProcess application;
    application.setProcessChannelMode(QProcess::MergedChannels);
    application.start(KESTRIN_APP_EXECUTABLE, QStringList());
    QString log;
    ASSERT_TRUE(waitForTheDefaultHotKeys(application, log)) << log.toStdString();
    ASSERT_EQ(fullScreenWindows(), 0);

    ASSERT_EQ(QProcess::execute("xdotool", {"key", "alt+shift+s"}), 0);
    EXPECT_TRUE(spinUntil([] { return fullScreenWindows() == 1; })) << log.toStdString();

    ASSERT_EQ(QProcess::execute("xdotool", {"key", "Escape"}), 0);
    EXPECT_TRUE(spinUntil([] { return fullScreenWindows() == 0; }));
    // The window may be gone before its log line has come through the pipe.
    EXPECT_TRUE(spinUntil([&] {
        log += QString::fromUtf8(application.readAll());
        return log.contains("Event monitor removed.");
    })) << log.toStdString();

    application.terminate();
    ASSERT_TRUE(application.waitForFinished(10000));
}

} // namespace
