// Hot-key descriptions: the readable and glyph modifier texts, the key names
// of the bundle's table and the fall-backs.

#include <gtest/gtest.h>

#include "app/shell/PTKeyCombo.h"
#include "os/desktop/HotKeyCenter.h"
#include "os/desktop/MacKeyCodes.h"

namespace {

using Combo = os::desktop::HotKeyCombo;

os::Value record(os::Value keyCode, os::Value modifierFlags)
{
    return os::Value::dictionary({{"keyCode", std::move(keyCode)}, {"modifierFlags", std::move(modifierFlags)}});
}

TEST(PTKeyCombo, DescribesRecordsReadably)
{
    struct Case {
        os::Value record;
        const char* description;
    };
    const Case cases[] = {
        // Command + shift with the key whose name is "5".
        {record(23, Combo::kCommandFlag | Combo::kShiftFlag), "Cmd+Shift+5"},
        // The defaults: option + shift + S, control + shift + D, and the
        // Sketch key with its device-dependent bits.
        {record(1, 0xA0000), "Alt+Shift+S"},
        {record(2, 0x60000), "Ctrl+Shift+D"},
        {record(14, 0x180128), "Cmd+Alt+E"},
        // All four, in the table's order whatever the bits' order.
        {record(49, 0x1E0000), "Cmd+Alt+Ctrl+Shift+Space"},
        // Stored as strings or reals, the numbers still count.
        {record("36", 1179648.0), "Cmd+Shift+Return"},
        // A function key is a hot key alone.
        {record(122, 0), "F1"},
        // A code the table does not name, in hexadecimal.
        {record(0x6E, Combo::kControlFlag), "Ctrl+6E"},
        // No hot key: a bare letter, no key code at all, no record.
        {record(1, 0), "(None)"},
        {record(1, 0x128), "(None)"},
        {os::Value::dictionary({{"modifierFlags", 0xA0000}}), "(None)"},
        {os::Value(), "(None)"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(PTKeyCombo(c.record).keyDescription(), c.description) << c.record.description();
}

TEST(PTKeyCombo, WritesModifiersAsNamesOrGlyphs)
{
    const unsigned all = PTKeyCombo::kCommandKey | PTKeyCombo::kOptionKey | PTKeyCombo::kControlKey |
                         PTKeyCombo::kShiftKey;
    EXPECT_EQ(PTKeyCombo::_stringForModifiers(all, true), "Cmd+Alt+Ctrl+Shift+");
    EXPECT_EQ(PTKeyCombo::_stringForModifiers(all, false), "⌘⌥^⇧");
    EXPECT_EQ(PTKeyCombo::_stringForModifiers(PTKeyCombo::kShiftKey | PTKeyCombo::kOptionKey, false), "⌥⇧");
    EXPECT_EQ(PTKeyCombo::_stringForModifiers(0, true), "");
    EXPECT_EQ(PTKeyCombo::_stringForModifiers(0, false), "");
}

TEST(PTKeyCombo, NamesKeysFromTheBundlesTable)
{
    EXPECT_EQ(PTKeyCombo::_stringForKeyCode(0), "A");
    EXPECT_EQ(PTKeyCombo::_stringForKeyCode(42), "\\");
    EXPECT_EQ(PTKeyCombo::_stringForKeyCode(126), "Up");
    EXPECT_EQ(PTKeyCombo::_stringForKeyCode(255), "FF");
    EXPECT_EQ(PTKeyCombo::_stringForKeyCode(-1), "FFFFFFFF");
    // The table comes from the bundle once and stays the same object.
    EXPECT_EQ(&PTKeyCombo::_keyCodesDictionary(), &PTKeyCombo::_keyCodesDictionary());
}

// Every key the table names, other than the ISO key and the media keys, can
// be registered: the hot-key centre knows its position on a US keyboard.
TEST(PTKeyCombo, EveryNamedKeyHasAKeySymbol)
{
    const os::Value::Dictionary& names = PTKeyCombo::_keyCodesDictionary();
    ASSERT_GE(names.size(), 100U);
    for (const auto& [code, name] : names) {
        const int keyCode = std::stoi(code);
        if (keyCode == 10 || (keyCode >= 72 && keyCode <= 74))
            continue;
        EXPECT_TRUE(os::desktop::keysymForMacKeyCode(keyCode).has_value()) << code << " " << name.stringValue();
    }
}

} // namespace
