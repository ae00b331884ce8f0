#pragma once

#include <cstdint>
#include <optional>

namespace os::desktop {

// The X key symbol of the key at a macOS virtual key code's position on a US
// keyboard: the unshifted symbol (1 is "s", 18 is "1", 24 is "="), the named
// keys (return, tab, space, delete, escape, arrows, home, end, page up and
// down, forward delete, help as insert), the function keys F1 to F20 and the
// numeric keypad. Nullopt for a modifier key, a media key or a code no US key
// has.
std::optional<std::uint32_t> keysymForMacKeyCode(int keyCode);

// The other way: the macOS virtual key code of the US key whose unshifted
// symbol is `keysym`; nullopt for a symbol no key of the table has.
std::optional<int> macKeyCodeForKeysym(std::uint32_t keysym);

} // namespace os::desktop
