#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace os::desktop {

// A key combination as the preferences store it, independent of the X server:
// a macOS virtual key code (a key's position on the keyboard, 1 is the key
// labelled S on a US keyboard) and Cocoa modifier flags. Bits other than the
// four modifiers below (device-dependent bits, Caps Lock, the numeric-pad and
// function-key flags) do not take part in a hot key.
struct HotKeyCombo {
    static constexpr std::uint32_t kShiftFlag = 0x20000;
    static constexpr std::uint32_t kControlFlag = 0x40000;
    static constexpr std::uint32_t kOptionFlag = 0x80000;
    static constexpr std::uint32_t kCommandFlag = 0x100000;
    static constexpr std::uint32_t kModifierFlags = kShiftFlag | kControlFlag | kOptionFlag | kCommandFlag;

    int keyCode = -1;
    std::uint32_t modifierFlags = 0;

    bool operator==(const HotKeyCombo&) const = default;
};

// Our hot-key centre: global hot keys, pressed while any application is in
// front. Each is known by an identifier. Main thread only; actions run on the
// main thread, once per press (a key held down does not repeat them).
class HotKeyCenter {
public:
    using Action = std::function<void()>;
    struct HotKey {
        std::string identifier;
        HotKeyCombo combo;
    };

    virtual ~HotKeyCenter() = default;

    // Registers `combo` under `identifier`, first unregistering any hot key of
    // that identifier. False, with the reason logged and nothing registered,
    // when the combination cannot be had: no display, a key code with no key
    // on this keyboard, or a combination that this centre or another program
    // already holds.
    virtual bool registerHotKey(const std::string& identifier, HotKeyCombo combo, Action action) = 0;
    // Releases the hot key of `identifier`; nothing when there is none.
    virtual void unregisterHotKey(const std::string& identifier) = 0;
    // The registered hot key of `identifier`.
    virtual std::optional<HotKey> hotKeyWithIdentifier(const std::string& identifier) const = 0;

    // While suspended the centre lets its combinations through to whichever
    // window has the keyboard (a hot-key recorder must receive them); its
    // hot keys stay registered and act again after resume(). Registrations
    // made meanwhile take effect at resume(); one that cannot be had then is
    // logged and dropped. Suspending twice needs two resumes.
    virtual void suspend() = 0;
    virtual void resume() = 0;
    virtual bool isSuspended() const = 0;
};

// The X11 centre: key grabs on the root window over a connection of its own
// to $DISPLAY. Without a display every registration fails (and is logged).
std::unique_ptr<HotKeyCenter> makeX11HotKeyCenter();

} // namespace os::desktop
