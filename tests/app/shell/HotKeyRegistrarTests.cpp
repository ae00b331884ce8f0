// The hot keys follow their records in the user defaults: registered at
// start-up, re-registered on every change, described for display and shown
// beside their status-menu items.

#include <gtest/gtest.h>

#include <thread>

#include <QAction>
#include <QApplication>
#include <QLineEdit>
#include <QMenu>
#include <QSignalSpy>
#include <QTest>
#include <QThread>

#include "app/shell/HotKeyRegistrar.h"
#include "app/shell/PrefGeneralController.h"
#include "os/base/UserDefaults.h"
#include "os/desktop/testing/FakeHotKeyCenter.h"
#include "tests/support/QtEventually.h"
#include "tests/support/TestEnvironment.h"

namespace {

using Combo = os::desktop::HotKeyCombo;
using R = HotKeyRegistrar;
using kestrin::testing::spinUntil;

os::Value hotKey(int keyCode, int flags, const char* ignoringModifiers)
{
    return os::Value::dictionary(
        {{"keyCode", keyCode}, {"modifierFlags", flags}, {"characters", ""}, {"charactersIgnoringModifiers", ignoringModifiers}});
}

std::string shortcutText(const QAction& item)
{
    return item.shortcut().toString(QKeySequence::PortableText).toStdString();
}

class HotKeyRegistrarTest : public ::testing::Test {
protected:
    HotKeyRegistrarTest()
        : defaults(kestrin::testing::makeTemporaryDirectory() / "defaults.plist"),
          screenshotItem(menu.addAction(QStringLiteral("Take Screenshot"))),
          createTaskItem(menu.addAction(QStringLiteral("Create Task")))
    {
    }

    std::unique_ptr<HotKeyRegistrar> makeRegistrar()
    {
        R::Actions actions;
        actions.doScreenshot = [this] { pressed.push_back("doScreenshot"); };
        actions.onSelectedAreaOpenShortcut = [this] { pressed.push_back("onSelectedAreaOpenShortcut"); };
        actions.onPhotoshopShortcut = [this] { pressed.push_back("onPhotoshopShortcut"); };
        actions.onCreateTaskShortcut = [this] { pressed.push_back("onCreateTaskShortcut"); };
        actions.onCreateTaskWithScreenShortcut = [this] { pressed.push_back("onCreateTaskWithScreenShortcut"); };
        return std::make_unique<HotKeyRegistrar>(defaults, center, R::MenuItems{screenshotItem, createTaskItem},
                                                 std::move(actions));
    }

    std::optional<Combo> registered(const char* identifier) const
    {
        const auto hotKey = center.hotKeyWithIdentifier(identifier);
        return hotKey ? std::optional<Combo>(hotKey->combo) : std::nullopt;
    }

    os::UserDefaults defaults;
    os::desktop::testing::FakeHotKeyCenter center;
    QMenu menu;
    QAction* screenshotItem;
    QAction* createTaskItem;
    std::vector<std::string> pressed;
};

// Start-up on a fresh account: the recorder is prepared before the defaults
// are stored, and registers them as they appear.
TEST_F(HotKeyRegistrarTest, RegistersTheDefaultsAsStartUpStoresThem)
{
    auto registrar = makeRegistrar();
    registrar->prepareShortcutRecorder();
    EXPECT_EQ(center.calls(), (std::vector<std::string>{
                                  "unregister values.selectedAreaHotkey", "unregister values.selectedAreaOpenHotkey",
                                  "unregister values.photoshopHotkey", "unregister values.createTaskHotkey",
                                  "unregister values.createScreenshot"}));
    EXPECT_EQ(center.count(), 0U);
    EXPECT_EQ(registrar->shortcutSelectedAreaString(), "no hotkey");
    EXPECT_EQ(registrar->shortcutSelectedAreaOpenString(), "no hotkey");
    EXPECT_EQ(registrar->shortcutPhotoshopString(), "no hotkey");
    EXPECT_EQ(registrar->shortcutCreateTaskString(), "no hotkey");
    EXPECT_TRUE(screenshotItem->shortcut().isEmpty());

    PrefGeneralController::saveShortcutDefaults(defaults);
    EXPECT_EQ(registered(R::kSelectedAreaHotkeyPath), (Combo{1, 0xA0000}));
    EXPECT_EQ(registered(R::kSelectedAreaOpenHotkeyPath), (Combo{1, 0x60000}));
    EXPECT_EQ(registered(R::kCreateTaskHotkeyPath), (Combo{2, 0xA0000}));
    EXPECT_EQ(registered(R::kCreateScreenshotPath), (Combo{2, 0x60000}));
    // Control+S stays with the other programs: described, not grabbed.
    EXPECT_EQ(registered(R::kPhotoshopHotkeyPath), std::nullopt);
    EXPECT_EQ(center.count(), 4U);

    EXPECT_EQ(registrar->shortcutSelectedAreaString(), "Alt+Shift+S");
    EXPECT_EQ(registrar->shortcutSelectedAreaOpenString(), "Ctrl+Shift+S");
    EXPECT_EQ(registrar->shortcutPhotoshopString(), "Ctrl+S");
    EXPECT_EQ(registrar->shortcutCreateTaskString(), "Alt+Shift+D");
    EXPECT_EQ(shortcutText(*screenshotItem), "Alt+Shift+S");
    EXPECT_EQ(shortcutText(*createTaskItem), "Alt+Shift+D");

    // Each hot key runs its own row's action.
    for (const char* identifier : {R::kSelectedAreaHotkeyPath, R::kSelectedAreaOpenHotkeyPath, R::kCreateTaskHotkeyPath,
                                   R::kCreateScreenshotPath})
        EXPECT_TRUE(center.press(identifier));
    EXPECT_EQ(pressed, (std::vector<std::string>{"doScreenshot", "onSelectedAreaOpenShortcut", "onCreateTaskShortcut",
                                                 "onCreateTaskWithScreenShortcut"}));
}

TEST_F(HotKeyRegistrarTest, ReRegistersARecordedKeyAndUnregistersAClearedOne)
{
    PrefGeneralController::saveShortcutDefaults(defaults);
    auto registrar = makeRegistrar();
    registrar->prepareShortcutRecorder();
    center.clearCalls();

    // The user records command + shift + 5 for the area capture.
    defaults.setObject(PrefGeneralController::kSelectedAreaHotkeyKey, hotKey(23, 0x120000, "5"));
    EXPECT_EQ(center.calls(), (std::vector<std::string>{"unregister values.selectedAreaHotkey",
                                                        "register values.selectedAreaHotkey"}));
    EXPECT_EQ(registered(R::kSelectedAreaHotkeyPath), (Combo{23, 0x120000}));
    EXPECT_EQ(registrar->shortcutSelectedAreaString(), "Cmd+Shift+5");
    EXPECT_EQ(shortcutText(*screenshotItem), "Meta+Shift+5");
    EXPECT_EQ(shortcutText(*createTaskItem), "Alt+Shift+D"); // the other row is untouched

    // Cleared: no hot key, "no hotkey", and the menu item keeps its text.
    defaults.removeObjectForKey(PrefGeneralController::kSelectedAreaHotkeyKey);
    EXPECT_EQ(registered(R::kSelectedAreaHotkeyPath), std::nullopt);
    EXPECT_EQ(registrar->shortcutSelectedAreaString(), "no hotkey");
    EXPECT_EQ(shortcutText(*screenshotItem), "Meta+Shift+5");

    // A record that names no hot key (a bare letter) is described, not
    // grabbed.
    defaults.setObject(PrefGeneralController::kCreateTaskHotkeyKey, hotKey(2, 0, "d"));
    EXPECT_EQ(registered(R::kCreateTaskHotkeyPath), std::nullopt);
    EXPECT_EQ(registrar->shortcutCreateTaskString(), "(None)");
}

// The user swaps the keys of two rows, one record at a time: the first row
// is refused the key the second still holds, and gets it as soon as the
// second lets go of it.
TEST_F(HotKeyRegistrarTest, ASwappedKeyIsRegisteredOnceTheOtherRowLetsGoOfIt)
{
    PrefGeneralController::saveShortcutDefaults(defaults);
    auto registrar = makeRegistrar();
    registrar->prepareShortcutRecorder();

    defaults.setObject(PrefGeneralController::kSelectedAreaHotkeyKey, hotKey(2, 0xA0000, "D"));
    EXPECT_EQ(registered(R::kSelectedAreaHotkeyPath), std::nullopt);
    EXPECT_EQ(registrar->shortcutSelectedAreaString(), "Alt+Shift+D");

    defaults.setObject(PrefGeneralController::kCreateTaskHotkeyKey, hotKey(1, 0xA0000, "S"));
    EXPECT_EQ(registered(R::kCreateTaskHotkeyPath), (Combo{1, 0xA0000}));
    EXPECT_EQ(registered(R::kSelectedAreaHotkeyPath), (Combo{2, 0xA0000}));
    EXPECT_TRUE(center.press(R::kSelectedAreaHotkeyPath));
    EXPECT_EQ(pressed, (std::vector<std::string>{"doScreenshot"}));
    EXPECT_EQ(shortcutText(*screenshotItem), "Alt+Shift+D");

    // Clearing a row frees its key for a row that asked for it too.
    defaults.setObject(PrefGeneralController::kCreateScreenshotKey, hotKey(1, 0xA0000, "S"));
    EXPECT_EQ(registered(R::kCreateScreenshotPath), std::nullopt);
    defaults.removeObjectForKey(PrefGeneralController::kCreateTaskHotkeyKey);
    EXPECT_EQ(registered(R::kCreateScreenshotPath), (Combo{1, 0xA0000}));
}

TEST_F(HotKeyRegistrarTest, DescribesAHotKeyThatAnotherProgramHolds)
{
    center.refuse(Combo{1, 0xA0000});
    PrefGeneralController::saveShortcutDefaults(defaults);
    auto registrar = makeRegistrar();
    registrar->prepareShortcutRecorder();
    EXPECT_EQ(registered(R::kSelectedAreaHotkeyPath), std::nullopt);
    EXPECT_EQ(registrar->shortcutSelectedAreaString(), "Alt+Shift+S");
    EXPECT_EQ(registered(R::kCreateTaskHotkeyPath), (Combo{2, 0xA0000}));
}

TEST_F(HotKeyRegistrarTest, HandlesAChangeFromAnotherThreadOnTheMainThread)
{
    auto registrar = makeRegistrar();
    registrar->prepareShortcutRecorder();
    std::thread([this] { PrefGeneralController::saveShortcutDefaults(defaults); }).join();
    ASSERT_TRUE(spinUntil([&] { return center.count() == 4; }));
    EXPECT_EQ(registrar->shortcutCreateTaskString(), "Alt+Shift+D");

    // A change still queued when the registrar goes is dropped.
    std::thread([this] { defaults.removeObjectForKey(PrefGeneralController::kCreateTaskHotkeyKey); }).join();
    registrar.reset();
    QCoreApplication::processEvents();
    EXPECT_TRUE(registered(R::kCreateTaskHotkeyPath).has_value());
}

// The menu shows the key, but the key reaches the other windows of the
// application unchanged: only the global hot key acts on it.
TEST_F(HotKeyRegistrarTest, TheMenuItemsKeyTakesNoKeysFromWindows)
{
    R::setKeyEquivalent(*screenshotItem, "S", 0xA0000);
    QAction* applicationWide = menu.addAction(QStringLiteral("control"));
    applicationWide->setShortcut(QKeySequence(Qt::ALT | Qt::SHIFT | Qt::Key_D));
    applicationWide->setShortcutContext(Qt::ApplicationShortcut);

    QLineEdit field;
    field.addAction(applicationWide);
    field.show();
    field.activateWindow();
    QApplication::setActiveWindow(&field);
    field.setFocus();
    ASSERT_TRUE(spinUntil([&] { return field.hasFocus(); }));

    QSignalSpy screenshot(screenshotItem, &QAction::triggered);
    QSignalSpy control(applicationWide, &QAction::triggered);
    QTest::keyClick(&field, Qt::Key_S, Qt::AltModifier | Qt::ShiftModifier);
    QTest::keyClick(&field, Qt::Key_D, Qt::AltModifier | Qt::ShiftModifier);
    EXPECT_EQ(screenshot.count(), 0);
    EXPECT_EQ(control.count(), 1); // the window does take its own shortcuts

    // Cocoa's characters for named keys.
    struct Case {
        const char* characters;
        std::int64_t flags;
        const char* text;
    };
    const Case cases[] = {
        {"\xEF\x9C\x84", Combo::kControlFlag, "Ctrl+F1"},     // U+F704
        {"\xEF\x9C\x80", Combo::kCommandFlag, "Meta+Up"},     // U+F700
        {"\r", Combo::kOptionFlag, "Alt+Return"},
        {" ", Combo::kShiftFlag, "Shift+Space"},
        {"e", Combo::kCommandFlag | Combo::kOptionFlag | 0x128, "Meta+Alt+E"},
        {"", Combo::kShiftFlag, ""},
    };
    for (const Case& c : cases) {
        R::setKeyEquivalent(*createTaskItem, c.characters, c.flags);
        EXPECT_EQ(shortcutText(*createTaskItem), c.text) << c.text;
    }
}

} // namespace
