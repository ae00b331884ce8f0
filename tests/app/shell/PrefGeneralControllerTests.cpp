// The default hot keys: written once, only where a key holds no value.

#include <gtest/gtest.h>

#include "app/preferences/Preferences.h"
#include "app/shell/PrefGeneralController.h"
#include "os/base/UserDefaults.h"
#include "tests/support/TestEnvironment.h"

namespace {

using P = PrefGeneralController;

// Builds the four-field dictionary each default is compared against. os::Value equality is used,
// so the key code, the flags and both character strings must all match exactly.
os::Value hotKey(int keyCode, int flags, const char* characters, const char* ignoringModifiers)
{
    return os::Value::dictionary({{"keyCode", keyCode},
                                  {"modifierFlags", flags},
                                  {"characters", characters},
                                  {"charactersIgnoringModifiers", ignoringModifiers}});
}

// Preferences::setStore installs the store only around the call and puts back null after it, so
// the call without arguments writes into the temporary file's store. The block ends that store's
// life before a second store reads the same file.
TEST(PrefGeneralController, StoresTheSixDefaultsOnAFreshAccount)
{
    const auto file = kestrin::testing::makeTemporaryDirectory() / "defaults.plist";
    {
        os::UserDefaults defaults(file);
        Preferences::setStore(&defaults);
        P::saveShortcutDefaults();
        Preferences::setStore(nullptr);
    }
    // Synchronized: a store reading the file finds them.
    const os::UserDefaults reopened(file);
    EXPECT_EQ(reopened.objectForKey("createTaskHotkey"), hotKey(2, 655360, "\\U00ce", "D"));
    EXPECT_EQ(reopened.objectForKey("photoshopHotkey"), hotKey(1, 262144, "", "s"));
    EXPECT_EQ(reopened.objectForKey("selectedAreaHotkey"), hotKey(1, 655360, "\\U00cd", "S"));
    EXPECT_EQ(reopened.objectForKey("selectedAreaOpenHotkey"), hotKey(1, 393216, "", "S"));
    EXPECT_EQ(reopened.objectForKey("createScreenshot"), hotKey(2, 393216, "", "D"));
    EXPECT_EQ(reopened.objectForKey("sketch"), hotKey(14, 1573160, "\u00b4", "e"));
    // Six characters, the backslash kept.
    EXPECT_EQ(reopened.objectForKey("createTaskHotkey")["characters"].stringValue().size(), 6U);
}

// Three kinds of existing value must survive unchanged: a recorded combination, an empty
// dictionary and an empty string. Only the photoshop key, which holds nothing, gets its default.
TEST(PrefGeneralController, KeepsWhatTheUserRecordedOrCleared)
{
    os::UserDefaults defaults(kestrin::testing::makeTemporaryDirectory() / "defaults.plist");
    const os::Value recorded = hotKey(23, 0x120000, "%", "5");
    const os::Value cleared = os::Value::dictionary({});
    defaults.setObject(P::kSelectedAreaHotkeyKey, recorded);
    defaults.setObject(P::kCreateTaskHotkeyKey, cleared);
    defaults.setString(P::kSketchKey, "");

    // This overload writes straight into the store it is given, so no Preferences::setStore is
    // needed here.
    P::saveShortcutDefaults(defaults);
    EXPECT_EQ(defaults.objectForKey(P::kSelectedAreaHotkeyKey), recorded);
    EXPECT_EQ(defaults.objectForKey(P::kCreateTaskHotkeyKey), cleared);
    EXPECT_EQ(defaults.objectForKey(P::kSketchKey), os::Value(""));
    EXPECT_EQ(defaults.objectForKey(P::kPhotoshopHotkeyKey), hotKey(1, 262144, "", "s"));

    // A second launch changes nothing.
    defaults.setObject(P::kPhotoshopHotkeyKey, recorded);
    // The photoshop key now holds a value, so the default must not be written over it again.
    P::saveShortcutDefaults(defaults);
    EXPECT_EQ(defaults.objectForKey(P::kPhotoshopHotkeyKey), recorded);
}

} // namespace
