// The hot-key recorder on a real X display: keys typed with xdotool are
// recorded as the macOS key code of their position and Cocoa flags, our own
// grabbed combination reaches the recorder while it records, and what it
// records is grabbed at once.

#include <gtest/gtest.h>

#include <memory>

#include <QProcess>
#include <QWidget>

#include "app/shell/HotKeyRegistrar.h"
#include "app/shell/PrefGeneralController.h"
#include "app/shell/SRRecorderControl.h"
#include "os/base/UserDefaults.h"
#include "os/desktop/HotKeyCenter.h"
#include "tests/support/QtEventually.h"
#include "tests/support/TestEnvironment.h"

namespace {

using Combo = os::desktop::HotKeyCombo;
using kestrin::testing::spinUntil;

bool xdotool(const QStringList& arguments)
{
    return QProcess::execute("xdotool", arguments) == 0;
}

class RecorderX11Test : public ::testing::Test {
protected:
    void SetUp() override
    {
        PrefGeneralController::saveShortcutDefaults(defaults);
        HotKeyRegistrar::Actions actions;
        actions.doScreenshot = [this] { ++screenshots; };
        registrar = std::make_unique<HotKeyRegistrar>(defaults, *center, HotKeyRegistrar::MenuItems{}, std::move(actions));
        registrar->prepareShortcutRecorder();
        ASSERT_TRUE(center->hotKeyWithIdentifier(HotKeyRegistrar::kSelectedAreaHotkeyPath));
        recorder = new SRRecorderControl(&window);
        recorder->bind(defaults, PrefGeneralController::kSelectedAreaHotkeyKey);
        recorder->setHotKeyCenter(center.get());
        window.resize(300, 60);
        window.show();
        window.activateWindow();
        ASSERT_TRUE(spinUntil([&] { return window.isActiveWindow(); }));
    }
    os::Value record() const { return defaults.objectForKey(PrefGeneralController::kSelectedAreaHotkeyKey); }
    // Records `keys` (xdotool's names); true once the record changed.
    bool recordKeys(const char* keys)
    {
        const os::Value before = record();
        recorder->beginRecording();
        if (!xdotool({"key", keys}))
            return false;
        return spinUntil([&] { return record() != before && !recorder->isRecording(); }, 5000);
    }

    os::UserDefaults defaults{kestrin::testing::makeTemporaryDirectory() / "defaults.plist"};
    std::unique_ptr<os::desktop::HotKeyCenter> center = os::desktop::makeX11HotKeyCenter();
    std::unique_ptr<HotKeyRegistrar> registrar;
    QWidget window;
    SRRecorderControl* recorder = nullptr;
    int screenshots = 0;
};

TEST_F(RecorderX11Test, TypedKeysBecomeRecordsAndTheRecordedKeyWorksAtOnce)
{
    // Our own Alt+Shift+S reaches the recorder: the centre lets go while it records.
    const os::Value original = record();
    recorder->beginRecording();
    ASSERT_TRUE(xdotool({"key", "alt+shift+s"}));
    ASSERT_TRUE(spinUntil([&] { return !recorder->isRecording(); }, 5000));
    EXPECT_EQ(record()["keyCode"].intValue(), 1);
    EXPECT_EQ(record()["modifierFlags"].integerValue(), 0xA0000);
    EXPECT_EQ(record()["characters"].stringValue(), "S");
    EXPECT_EQ(record()["charactersIgnoringModifiers"].stringValue(), "S");
    EXPECT_EQ(screenshots, 0);
    EXPECT_NE(record(), original) << "the texts of this keymap replace the defaults'";

    ASSERT_TRUE(recordKeys("ctrl+shift+d"));
    EXPECT_EQ(record()["keyCode"].intValue(), 2);
    EXPECT_EQ(record()["modifierFlags"].integerValue(), 0x60000);
    EXPECT_EQ(record()["charactersIgnoringModifiers"].stringValue(), "D");
    ASSERT_TRUE(recordKeys("F5"));
    EXPECT_EQ(record()["keyCode"].intValue(), 96);
    EXPECT_EQ(record()["modifierFlags"].integerValue(), 0);

    // A bare letter is refused; Escape then cancels.
    const os::Value before = record();
    recorder->beginRecording();
    ASSERT_TRUE(xdotool({"key", "a"}));
    spinUntil([] { return false; }, 300);
    EXPECT_TRUE(recorder->isRecording());
    ASSERT_TRUE(xdotool({"key", "Escape"}));
    ASSERT_TRUE(spinUntil([&] { return !recorder->isRecording(); }, 5000));
    EXPECT_EQ(record(), before);

    // Control+Alt+K: grabbed at once, and the old key is let go.
    ASSERT_TRUE(recordKeys("ctrl+alt+k"));
    EXPECT_EQ(center->hotKeyWithIdentifier(HotKeyRegistrar::kSelectedAreaHotkeyPath)->combo, (Combo{40, 0xC0000}));
    ASSERT_TRUE(xdotool({"key", "ctrl+alt+k"}));
    EXPECT_TRUE(spinUntil([&] { return screenshots == 1; }, 5000));
    ASSERT_TRUE(xdotool({"key", "F5"}));
    spinUntil([] { return false; }, 300);
    EXPECT_EQ(screenshots, 1) << "F5 is no longer ours";
}

} // namespace
