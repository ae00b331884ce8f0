#pragma once

#include <cstdint>
#include <optional>

class QKeyEvent;

namespace os::desktop {

// The key symbol at level 0 of a pressed key (the symbol it gives without
// Shift or any other level modifier: "s" for Shift+S, "1" for "!"), read from
// the X keyboard map by the event's keycode. Where the event has no keycode
// (another platform, a synthesized event) it comes from the event's symbol
// or its Qt key, letters in lower case.
std::optional<std::uint32_t> levelZeroKeysym(const QKeyEvent& event);

// The macOS virtual key code of the pressed key: its level-0 symbol looked up
// in the US table of keysymForMacKeyCode. So a recorded key is the key that
// the hot-key centre grabs again, on any layout that has its symbol.
std::optional<int> macKeyCodeForKeyEvent(const QKeyEvent& event);

} // namespace os::desktop
