// Global hot keys on a real X display: keys pressed through the XTEST
// extension (xdotool) reach the grabs whatever the lock keys, and another
// client's grab keeps ours from being made.

#include <gtest/gtest.h>

#include <set>

#include <QProcess>
#include <QStringList>
#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>

#include "os/desktop/HotKeyCenter.h"
#include "os/desktop/MacKeyCodes.h"
#include "tests/support/LogCapture.h"
#include "tests/support/QtEventually.h"

namespace {

using Combo = os::desktop::HotKeyCombo;
using kestrin::testing::spinUntil;

constexpr Combo kOptionShiftS{1, Combo::kOptionFlag | Combo::kShiftFlag};
constexpr Combo kOptionShiftD{2, Combo::kOptionFlag | Combo::kShiftFlag};

void xdotool(const QStringList& arguments)
{
    ASSERT_EQ(QProcess::execute(QStringLiteral("xdotool"), arguments), 0) << arguments.join(' ').toStdString();
}

// Presses `keys` ("alt+shift+s") and waits until the sentinel hot key, pressed
// after them, has run: by then any action of the keys has run as well.
class HotKeyCenterTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(center->registerHotKey("sentinel", {3, Combo::kControlFlag | Combo::kOptionFlag}, [this] {
            ++sentinel;
        }));
    }

    void pressThenSync(const QStringList& keys)
    {
        for (const QString& key : keys)
            xdotool({QStringLiteral("key"), key});
        const int before = sentinel;
        xdotool({QStringLiteral("key"), QStringLiteral("ctrl+alt+f")});
        ASSERT_TRUE(spinUntil([&] { return sentinel > before; }));
    }

    std::unique_ptr<os::desktop::HotKeyCenter> center = os::desktop::makeX11HotKeyCenter();
    int sentinel = 0;
};

TEST_F(HotKeyCenterTest, RunsTheActionOnEachPressWhateverTheLockKeys)
{
    int captures = 0;
    ASSERT_TRUE(center->registerHotKey("values.selectedAreaHotkey", kOptionShiftS, [&] { ++captures; }));
    ASSERT_TRUE(center->hotKeyWithIdentifier("values.selectedAreaHotkey").has_value());
    EXPECT_EQ(center->hotKeyWithIdentifier("values.selectedAreaHotkey")->combo, kOptionShiftS);

    pressThenSync({QStringLiteral("alt+shift+s")});
    EXPECT_EQ(captures, 1);
    // Other modifiers are another combination.
    pressThenSync({QStringLiteral("ctrl+alt+shift+s")});
    EXPECT_EQ(captures, 1);

    // With Caps Lock, Num Lock, or both, on.
    for (const QStringList& locks : {QStringList{QStringLiteral("Caps_Lock")}, QStringList{QStringLiteral("Num_Lock")},
                                     QStringList{QStringLiteral("Caps_Lock"), QStringLiteral("Num_Lock")}}) {
        const int before = captures;
        pressThenSync(locks + QStringList{QStringLiteral("alt+shift+s")} + locks);
        EXPECT_EQ(captures, before + 1) << locks.join(' ').toStdString();
    }

    // A key held down runs the action once, however long the keyboard
    // repeats it.
    const int before = captures;
    xdotool({QStringLiteral("keydown"), QStringLiteral("alt+shift+s")});
    QProcess::execute(QStringLiteral("sleep"), {QStringLiteral("1")});
    xdotool({QStringLiteral("keyup"), QStringLiteral("s")});
    xdotool({QStringLiteral("keyup"), QStringLiteral("alt+shift")});
    pressThenSync({});
    EXPECT_EQ(captures, before + 1);

    center->unregisterHotKey("values.selectedAreaHotkey");
    EXPECT_FALSE(center->hotKeyWithIdentifier("values.selectedAreaHotkey").has_value());
    pressThenSync({QStringLiteral("alt+shift+s")});
    EXPECT_EQ(captures, before + 1);
}

TEST_F(HotKeyCenterTest, FailsForACombinationThatAnotherClientHolds)
{
    // A second client grabs option + shift + S first.
    xcb_connection_t* other = xcb_connect(nullptr, nullptr);
    ASSERT_EQ(xcb_connection_has_error(other), 0);
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(other)).data->root;
    xcb_key_symbols_t* symbols = xcb_key_symbols_alloc(other);
    xcb_keycode_t* keycodes = xcb_key_symbols_get_keycode(symbols, *os::desktop::keysymForMacKeyCode(1));
    ASSERT_NE(keycodes, nullptr);
    const xcb_keycode_t keycode = keycodes[0];
    std::free(keycodes);
    const auto modifiers = static_cast<std::uint16_t>(XCB_MOD_MASK_SHIFT | XCB_MOD_MASK_1);
    ASSERT_EQ(xcb_request_check(other, xcb_grab_key_checked(other, 0, root, modifiers, keycode, XCB_GRAB_MODE_ASYNC,
                                                            XCB_GRAB_MODE_ASYNC)),
              nullptr);

    kestrin::testing::LogCapture log;
    int captures = 0;
    EXPECT_FALSE(center->registerHotKey("values.selectedAreaHotkey", kOptionShiftS, [&] { ++captures; }));
    EXPECT_FALSE(center->hotKeyWithIdentifier("values.selectedAreaHotkey").has_value());
    EXPECT_TRUE(log.contains("another program holds"));

    // Once it lets go, the combination is ours. The release is waited for:
    // the server serves the two connections in an order of its own.
    EXPECT_EQ(xcb_request_check(other, xcb_ungrab_key_checked(other, keycode, root, modifiers)), nullptr);
    xcb_key_symbols_free(symbols);
    xcb_disconnect(other);
    ASSERT_TRUE(center->registerHotKey("values.selectedAreaHotkey", kOptionShiftS, [&] { ++captures; }));
    pressThenSync({QStringLiteral("alt+shift+s")});
    EXPECT_EQ(captures, 1);
}

TEST_F(HotKeyCenterTest, RefusesACombinationItAlreadyHoldsAndReplacesByIdentifier)
{
    int tasks = 0;
    int screenshots = 0;
    ASSERT_TRUE(center->registerHotKey("values.createTaskHotkey", kOptionShiftD, [&] { ++tasks; }));
    EXPECT_FALSE(center->registerHotKey("values.createScreenshot", kOptionShiftD, [&] { ++screenshots; }));

    // Registering an identifier again moves its hot key.
    ASSERT_TRUE(center->registerHotKey("values.createTaskHotkey", kOptionShiftS, [&] { ++tasks; }));
    ASSERT_TRUE(center->registerHotKey("values.createScreenshot", kOptionShiftD, [&] { ++screenshots; }));
    pressThenSync({QStringLiteral("alt+shift+s"), QStringLiteral("alt+shift+d")});
    EXPECT_EQ(tasks, 1);
    EXPECT_EQ(screenshots, 1);
}

// Every key of the US table that a PC keyboard has can be grabbed on the
// display's keymap (a PC keymap has no F13 to F20 and no keypad Clear).
TEST_F(HotKeyCenterTest, GrabsEveryKeyOfTheTable)
{
    const std::set<int> notOnPcKeyboards{64, 71, 79, 80, 90, 105, 106, 107, 113};
    const std::uint32_t all = Combo::kModifierFlags;
    for (int keyCode = 0; keyCode < 128; ++keyCode) {
        if (!os::desktop::keysymForMacKeyCode(keyCode) || notOnPcKeyboards.contains(keyCode))
            continue;
        const std::string identifier = "key " + std::to_string(keyCode);
        EXPECT_TRUE(center->registerHotKey(identifier, {keyCode, all}, [] {})) << keyCode;
        center->unregisterHotKey(identifier);
    }
    EXPECT_FALSE(center->registerHotKey("modifier", {55, all}, [] {}));
}

TEST(HotKeyCenter, FailsWithoutADisplay)
{
    const QByteArray display = qgetenv("DISPLAY");
    qunsetenv("DISPLAY");
    auto center = os::desktop::makeX11HotKeyCenter();
    qputenv("DISPLAY", display);
    kestrin::testing::LogCapture log;
    EXPECT_FALSE(center->registerHotKey("values.selectedAreaHotkey", kOptionShiftS, [] {}));
    EXPECT_FALSE(center->hotKeyWithIdentifier("values.selectedAreaHotkey").has_value());
    EXPECT_TRUE(log.contains("no X display"));
}

} // namespace
