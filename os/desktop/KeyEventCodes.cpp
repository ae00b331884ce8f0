/*
 * Finds a pressed key's unshifted X key symbol and, through the US table of MacKeyCodes, its macOS
 * virtual key code. levelZeroKeysym tries three sources in turn: the live X keyboard map at the
 * event's native scan code, then the event's native virtual key, then a mapping of Qt's key codes.
 * Letters from the last two sources are folded to lower case. macKeyCodeForKeyEvent only chains
 * that symbol into macKeyCodeForKeysym, so a key whose symbol the table lacks gives nullopt.
 */
#include "os/desktop/KeyEventCodes.h"

#include <QGuiApplication>
#include <QKeyEvent>
#include <xcb/xcb_keysyms.h>

#define XK_MISCELLANY
#define XK_LATIN1
#include <X11/keysymdef.h>

#include "os/desktop/MacKeyCodes.h"

namespace os::desktop {
namespace {

// Qt's own keys for the named keys, the function keys and the keypad's enter.
std::optional<std::uint32_t> keysymForQtKey(int key)
{
    struct Named {
        int key;
        std::uint32_t keysym;
    };
    // Backtab maps to the plain Tab symbol, so Shift+Tab gives the same level-0 symbol as Tab;
    // Enter is the keypad's enter, Return the main one.
    static constexpr Named kNamed[] = {
        {Qt::Key_Return, XK_Return},   {Qt::Key_Enter, XK_KP_Enter}, {Qt::Key_Tab, XK_Tab},
        {Qt::Key_Backtab, XK_Tab},     {Qt::Key_Space, XK_space},    {Qt::Key_Backspace, XK_BackSpace},
        {Qt::Key_Escape, XK_Escape},   {Qt::Key_Insert, XK_Insert},  {Qt::Key_Home, XK_Home},
        {Qt::Key_PageUp, XK_Prior},    {Qt::Key_Delete, XK_Delete},  {Qt::Key_End, XK_End},
        {Qt::Key_PageDown, XK_Next},   {Qt::Key_Left, XK_Left},      {Qt::Key_Right, XK_Right},
        {Qt::Key_Down, XK_Down},       {Qt::Key_Up, XK_Up},          {Qt::Key_Clear, XK_Clear},
    };
    for (const Named& named : kNamed)
        if (named.key == key)
            return named.keysym;
    // F1 to F20 run consecutively in both Qt and X, so Key_F5 gives XK_F1 + 4.
    if (key >= Qt::Key_F1 && key <= Qt::Key_F20)
        return XK_F1 + static_cast<std::uint32_t>(key - Qt::Key_F1);
    // Printable ASCII Qt keys equal their Latin-1 key symbols, but Qt reports letters in upper
    // case (Key_A is 0x41), hence the lowerCased that callers apply.
    if (key >= 0x20 && key < 0x7f)
        return static_cast<std::uint32_t>(key);
    return std::nullopt;
}

std::uint32_t lowerCased(std::uint32_t keysym)
{
    // Only A to Z are folded: 'A' (0x41) becomes 'a' (0x61); every other symbol passes through
    // unchanged.
    return keysym >= XK_A && keysym <= XK_Z ? keysym + (XK_a - XK_A) : keysym;
}

} // namespace

std::optional<std::uint32_t> levelZeroKeysym(const QKeyEvent& event)
{
    const auto* x11 = qGuiApp != nullptr ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    // A scan code of 0 means there is no X keycode, as for a synthesized event; column 0 of a
    // keycode's symbols is the unshifted one.
    if (x11 != nullptr && event.nativeScanCode() != 0) {
        // Allocated per press: the keyboard map may have changed since.
        xcb_key_symbols_t* symbols = xcb_key_symbols_alloc(x11->connection());
        const xcb_keysym_t keysym =
            xcb_key_symbols_get_keysym(symbols, static_cast<xcb_keycode_t>(event.nativeScanCode()), 0);
        xcb_key_symbols_free(symbols);
        if (keysym != XCB_NO_SYMBOL)
            return keysym;
    }
    if (event.nativeVirtualKey() != 0)
        return lowerCased(event.nativeVirtualKey());
    if (const std::optional<std::uint32_t> keysym = keysymForQtKey(event.key()))
        return lowerCased(*keysym);
    return std::nullopt;
}

std::optional<int> macKeyCodeForKeyEvent(const QKeyEvent& event)
{
    const std::optional<std::uint32_t> keysym = levelZeroKeysym(event);
    return keysym ? macKeyCodeForKeysym(*keysym) : std::nullopt;
}

} // namespace os::desktop
