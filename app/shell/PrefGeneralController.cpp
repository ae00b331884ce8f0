#include "app/shell/PrefGeneralController.h"

#include <array>
#include <cstdint>

#include "app/shell/PTKeyCombo.h"
#include "app/shell/Preferences.h"
#include "os/base/UserDefaults.h"

namespace {

struct DefaultHotKey {
    const char* key;
    int keyCode;
    std::int64_t modifierFlags;
    const char* characters;
    const char* charactersIgnoringModifiers;
};

// Key codes 1, 2 and 14 are the keys S, D and E. The "characters" are the
// recorder's texts character for character: a backslash, "U00ce", not "Î".
constexpr std::array<DefaultHotKey, 6> kDefaultHotKeys{{
    {PrefGeneralController::kCreateTaskHotkeyKey, 2, 0xA0000, R"(\U00ce)", "D"},       // option + shift
    {PrefGeneralController::kPhotoshopHotkeyKey, 1, 0x40000, "", "s"},                 // control
    {PrefGeneralController::kSelectedAreaHotkeyKey, 1, 0xA0000, R"(\U00cd)", "S"},     // option + shift
    {PrefGeneralController::kSelectedAreaOpenHotkeyKey, 1, 0x60000, "", "S"},          // control + shift
    {PrefGeneralController::kCreateScreenshotKey, 2, 0x60000, "", "D"},                // control + shift
    {PrefGeneralController::kSketchKey, 14, 0x180128, "\u00b4", "e"}, // command + option, device bits 0x128
}};

} // namespace

void PrefGeneralController::saveShortcutDefaults()
{
    saveShortcutDefaults(Preferences::store());
}

void PrefGeneralController::saveShortcutDefaults(os::UserDefaults& defaults)
{
    for (const DefaultHotKey& hotKey : kDefaultHotKeys) {
        if (!defaults.objectForKey(hotKey.key).isNull())
            continue;
        defaults.setObject(hotKey.key, os::Value::dictionary({
                                           {PTKeyCombo::kKeyCodeKey, hotKey.keyCode},
                                           {PTKeyCombo::kModifierFlagsKey, hotKey.modifierFlags},
                                           {PTKeyCombo::kCharactersKey, hotKey.characters},
                                           {PTKeyCombo::kCharactersIgnoringModifiersKey,
                                            hotKey.charactersIgnoringModifiers},
                                       }));
    }
    defaults.synchronize();
}
