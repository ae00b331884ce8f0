/*
 * Turns a hot-key record from the user defaults into a display string such as "Cmd+Shift+5". The
 * record constructor reads the key code and converts the record's Cocoa modifier flags into Carbon
 * bits through carbonModifiersFromCocoa. isValidHotKeyCombo then decides whether keyDescription
 * shows "(None)" or the readable modifiers followed by the key's name. Key names come from a plist
 * table that is loaded once through _keyCodesDictionary, and a code missing from that table is
 * shown in hexadecimal.
 */
#include "app/shell/PTKeyCombo.h"

#include <array>

#include "os/base/Bundle.h"
#include "os/base/Files.h"
#include "os/base/Format.h"
#include "os/base/Log.h"
#include "os/desktop/HotKeyCenter.h"

namespace {

// A Carbon flag with its two spellings; _stringForModifiers picks the glyph or the name by its
// `readable` argument.
struct Modifier {
    unsigned flag;
    const char* glyph;
    const char* name;
};

// In the order in which a description names them.
constexpr std::array<Modifier, 4> kModifiers{{
    {PTKeyCombo::kCommandKey, "⌘", "Cmd"},
    {PTKeyCombo::kOptionKey, "⌥", "Alt"},
    {PTKeyCombo::kControlKey, "^", "Ctrl"},
    {PTKeyCombo::kShiftKey, "⇧", "Shift"},
}};

// The key codes of F1 to F20, which are hot keys without a modifier too.
constexpr std::array<int, 20> kFunctionKeys{122, 120, 99, 118, 96, 97, 98, 100, 101, 109,
                                            103, 111, 105, 107, 113, 106, 64, 79, 80, 90};

// Each failure (no resource, an unreadable file, a table that is no dictionary) is logged and
// gives an empty table, so key names fall back to hexadecimal instead of failing.
os::Value::Dictionary loadKeyCodes()
{
    const std::optional<std::filesystem::path> path =
        os::Bundle::main().pathForResource(PTKeyCombo::kKeyCodesResource, PTKeyCombo::kKeyCodesType);
    if (!path) {
        os::log("No key names: the resource PTKeyCodes.plist is missing");
        return {};
    }
    os::Result<os::Value::Data> bytes = os::files::readFile(*path);
    if (!bytes) {
        os::log("No key names: " + bytes.error().localizedDescription());
        return {};
    }
    os::Result<os::Value> table = os::Value::fromPropertyList(*bytes);
    if (!table || !table->isDictionary()) {
        os::log("No key names: PTKeyCodes.plist is no dictionary");
        return {};
    }
    return *table->asDictionary();
}

} // namespace

PTKeyCombo::PTKeyCombo(const os::Value& record)
{
    const os::Value& keyCode = record[kKeyCodeKey];
    // Without a key code the combo keeps its defaults (code -1, no modifiers), which
    // isValidHotKeyCombo rejects.
    if (keyCode.isNull())
        return;
    keyCode_ = keyCode.intValue();
    modifiers_ = carbonModifiersFromCocoa(record[kModifierFlagsKey].integerValue());
}

// Each of the four Cocoa flags is tested on its own, so Cocoa command plus shift gives kCommandKey
// | kShiftKey, which is 0x300.
unsigned PTKeyCombo::carbonModifiersFromCocoa(std::int64_t cocoaFlags)
{
    using Combo = os::desktop::HotKeyCombo;
    unsigned modifiers = 0;
    if ((cocoaFlags & Combo::kCommandFlag) != 0)
        modifiers |= kCommandKey;
    if ((cocoaFlags & Combo::kOptionFlag) != 0)
        modifiers |= kOptionKey;
    if ((cocoaFlags & Combo::kControlFlag) != 0)
        modifiers |= kControlKey;
    if ((cocoaFlags & Combo::kShiftFlag) != 0)
        modifiers |= kShiftKey;
    return modifiers;
}

bool PTKeyCombo::isValidHotKeyCombo() const
{
    if (keyCode_ < 0)
        return false;
    // Any one of the four modifiers is enough; bits outside them do not count.
    if ((modifiers_ & (kCommandKey | kOptionKey | kControlKey | kShiftKey)) != 0)
        return true;
    for (const int functionKey : kFunctionKeys)
        if (keyCode_ == functionKey)
            return true;
    return false;
}

std::string PTKeyCombo::keyDescription() const
{
    if (!isValidHotKeyCombo())
        return os::Bundle::main().localizedString(kNoneText);
    // The readable form ends each modifier with "+", so the key's name follows directly: command
    // and shift with key name "5" give "Cmd+Shift+5".
    return _stringForModifiers(modifiers_, true) + _stringForKeyCode(keyCode_);
}

const os::Value::Dictionary& PTKeyCombo::_keyCodesDictionary()
{
    // A function-local static is loaded on the first call only, so an empty result after a failure
    // is also kept and never retried.
    static const os::Value::Dictionary keyCodes = loadKeyCodes();
    return keyCodes;
}

std::string PTKeyCombo::_stringForModifiers(unsigned carbonModifiers, bool readable)
{
    std::string text;
    for (const Modifier& modifier : kModifiers) {
        if ((carbonModifiers & modifier.flag) == 0)
            continue;
        if (readable)
            text.append(modifier.name).append("+");
        else
            text.append(modifier.glyph);
    }
    return text;
}

std::string PTKeyCombo::_stringForKeyCode(int keyCode)
{
    // The table is keyed by the decimal code as a string; an entry that is not a string counts as
    // missing.
    if (const os::Value* name = _keyCodesDictionary().find(std::to_string(keyCode)); name != nullptr && name->isString())
        return *name->asString();
    // An unnamed code of 200 is shown as "C8".
    return os::format("%X", keyCode);
}
