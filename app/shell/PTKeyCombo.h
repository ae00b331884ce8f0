#pragma once

#include <cstdint>
#include <string>

#include "os/base/Value.h"

// A hot key's combination as the hot-key recorder describes it for display:
// a macOS virtual key code and modifiers in Carbon's flags. Made from a
// hot-key record of the user defaults, whose "modifierFlags" are Cocoa's.
class PTKeyCombo {
public:
    // Carbon modifier flags.
    static constexpr unsigned kCommandKey = 0x100;
    static constexpr unsigned kShiftKey = 0x200;
    static constexpr unsigned kOptionKey = 0x800;
    static constexpr unsigned kControlKey = 0x1000;

    // The hot-key record's keys.
    static constexpr const char* kKeyCodeKey = "keyCode";
    static constexpr const char* kModifierFlagsKey = "modifierFlags";
    static constexpr const char* kCharactersKey = "characters";
    static constexpr const char* kCharactersIgnoringModifiersKey = "charactersIgnoringModifiers";

    // The key names: the bundle resource "PTKeyCodes.plist", keyed by the key
    // code in decimal.
    static constexpr const char* kKeyCodesResource = "PTKeyCodes";
    static constexpr const char* kKeyCodesType = "plist";
    // Shown for a combination that is no hot key.
    static constexpr const char* kNoneText = "(None)";

    // No key: not a valid hot key.
    PTKeyCombo() = default;
    PTKeyCombo(int keyCode, unsigned carbonModifiers) : keyCode_(keyCode), modifiers_(carbonModifiers) {}
    // From a record; a record that is no dictionary, or has no "keyCode",
    // has no key.
    explicit PTKeyCombo(const os::Value& record);

    // Cocoa's modifier flags in Carbon's; other bits are dropped.
    static unsigned carbonModifiersFromCocoa(std::int64_t cocoaFlags);

    int keyCode() const { return keyCode_; }
    unsigned modifiers() const { return modifiers_; }

    // A key with at least one of the four modifiers, or a function key
    // (F1 to F20) alone.
    bool isValidHotKeyCombo() const;
    // "Cmd+Shift+5": the readable modifiers, then the key's name; the
    // localized "(None)" when the combination is no valid hot key.
    std::string keyDescription() const;

    // The key names, read from the main bundle once per process; empty when
    // the resource is missing or unreadable.
    static const os::Value::Dictionary& _keyCodesDictionary();
    // The modifiers present, in the order command, option, control, shift:
    // each readable name followed by "+" ("Cmd+Alt+"), or each glyph alone.
    static std::string _stringForModifiers(unsigned carbonModifiers, bool readable);
    // The key's name, else the code in upper-case hexadecimal.
    static std::string _stringForKeyCode(int keyCode);

private:
    int keyCode_ = -1;
    unsigned modifiers_ = 0;
};
