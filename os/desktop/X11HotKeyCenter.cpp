/*
 * Registers global hot keys as X key grabs on the root window and runs a hot key's action when its
 * key is pressed. Construction opens a connection, finds which of Mod1 to Mod5 carry Alt, Super,
 * Num Lock and Scroll Lock, asks XKB for detectable auto-repeat, and hooks the connection's socket
 * to a Qt notifier that drains events. grabs_ maps each identifier to its X keycode, modifiers and
 * action, and pressed_ holds the keys now down so that a held key fires once. suspend() and
 * resume() nest by count: while suspended, the grabs are released on the server but kept in the
 * map, then grabbed again at the last resume.
 */
#include <cstdlib>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <QMetaObject>
#include <QSocketNotifier>
#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>
// xkb.h names two members "explicit", a keyword of C++: they are renamed while
// it is read (clang warns of a macro that hides a keyword; here that is the aim).
#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wkeyword-macro"
#endif
#define explicit explicit_
#include <xcb/xkb.h>
#undef explicit
#if defined(__clang__)
#pragma clang diagnostic pop
#endif

#define XK_MISCELLANY
#include <X11/keysymdef.h>

#include "os/base/Log.h"
#include "os/desktop/HotKeyCenter.h"
#include "os/desktop/MacKeyCodes.h"
#include "os/desktop/XcbConnection.h"

namespace os::desktop {
namespace {

// Builds the prefix of every log line of this file; for identifier "show", key code 49 and flags 0
// it gives "Hot key show (key code 49, modifier flags 0)".
std::string describe(const std::string& identifier, HotKeyCombo combo)
{
    return "Hot key " + identifier + " (key code " + std::to_string(combo.keyCode) + ", modifier flags " +
           std::to_string(combo.modifierFlags) + ")";
}

// A grab is made on the key and the exact modifiers; X counts the lock
// modifiers too, so each hot key is grabbed once for every combination of
// Caps Lock, Num Lock and Scroll Lock.
class X11HotKeyCenter final : public HotKeyCenter {
    // combo is kept as given so hotKeyWithIdentifier can return it; keycode and modifiers are its
    // X translation, used both to grab and to match presses, and modifiers never include lock
    // bits.
    struct Grab {
        HotKeyCombo combo;
        xcb_keycode_t keycode;
        std::uint16_t modifiers;
        Action action;
    };

public:
    // If connect() fails, connection_ stays null: every registration then fails with a log line,
    // and suspend and resume do nothing.
    X11HotKeyCenter() { connect(); }
    ~X11HotKeyCenter() override
    {
        // The notifier goes first so that no drainEvents call can run on a connection that is
        // being closed.
        notifier_.reset();
        if (connection_ == nullptr)
            return;
        // While suspended the grabs are already released on the server, so there is nothing to
        // ungrab.
        for (const auto& [identifier, grab] : grabs_)
            if (suspended_ == 0)
                ungrab(grab);
        // The ungrab requests are only queued by xcb until this flush.
        xcb_flush(connection_);
        xcb_key_symbols_free(symbols_);
        xcb_disconnect(connection_);
    }

    // Any earlier registration of the identifier is removed first, so registering it again with
    // the same combo does not collide with itself; when this call then fails, the old hot key is
    // gone too.
    bool registerHotKey(const std::string& identifier, HotKeyCombo combo, Action action) override
    {
        unregisterHotKey(identifier);
        if (connection_ == nullptr) {
            os::log(describe(identifier, combo) + " not registered: no X display");
            return false;
        }
        // The key code becomes a keysym and then the first keycode of this keyboard that produces
        // it; the list xcb returns ends with XCB_NO_SYMBOL, so an empty list leaves keycode at
        // that value.
        const std::optional<std::uint32_t> keysym = keysymForMacKeyCode(combo.keyCode);
        xcb_keycode_t keycode = XCB_NO_SYMBOL;
        if (keysym) {
            if (auto keycodes = reply(xcb_key_symbols_get_keycode(symbols_, *keysym)); keycodes != nullptr)
                keycode = keycodes.get()[0];
        }
        if (keycode == XCB_NO_SYMBOL) {
            os::log(describe(identifier, combo) + " not registered: no such key on this keyboard");
            return false;
        }
        Grab grab{combo, keycode, modifiersFor(combo.modifierFlags), std::move(action)};
        // Two combos that translate to the same keycode and modifiers collide here, even when
        // their combos differ.
        for (const auto& [other, held] : grabs_) {
            if (held.keycode == grab.keycode && held.modifiers == grab.modifiers) {
                os::log(describe(identifier, combo) + " not registered: already registered as " + other);
                return false;
            }
        }
        // A combination another program holds is found only at resume(), where that entry is
        // dropped.
        if (suspended_ > 0) {
            // Grabbed at resume().
            grabs_.emplace(identifier, std::move(grab));
            return true;
        }
        if (!grabOnServer(identifier, grab))
            return false;
        grabs_.emplace(identifier, std::move(grab));
        return true;
    }

    void suspend() override
    {
        // Only the first of nested calls releases the grabs: after suspend, suspend and resume the
        // keys are still released.
        if (suspended_++ > 0 || connection_ == nullptr)
            return;
        for (const auto& [identifier, grab] : grabs_)
            ungrab(grab);
        xcb_flush(connection_);
        // Releases of keys that are no longer grabbed may never arrive, and a keycode left here
        // would make its next press look like a repeat.
        pressed_.clear();
    }

    void resume() override
    {
        // A resume without a suspend is ignored, and only the call that brings the count back to
        // zero grabs again.
        if (suspended_ == 0 || --suspended_ > 0 || connection_ == nullptr)
            return;
        // An entry that another program took while suspended is dropped from the map; grabOnServer
        // has logged it.
        for (auto grab = grabs_.begin(); grab != grabs_.end();) {
            if (grabOnServer(grab->first, grab->second))
                ++grab;
            else
                grab = grabs_.erase(grab);
        }
    }

    bool isSuspended() const override { return suspended_ > 0; }

    void unregisterHotKey(const std::string& identifier) override
    {
        const auto found = grabs_.find(identifier);
        if (found == grabs_.end())
            return;
        // Grabs exist on the server only while not suspended.
        if (suspended_ == 0) {
            ungrab(found->second);
            xcb_flush(connection_);
        }
        // This clears the keycode even when another hot key on the same key, with other modifiers,
        // is held.
        pressed_.erase(found->second.keycode);
        grabs_.erase(found);
    }

    std::optional<HotKey> hotKeyWithIdentifier(const std::string& identifier) const override
    {
        const auto found = grabs_.find(identifier);
        if (found == grabs_.end())
            return std::nullopt;
        return HotKey{identifier, found->second.combo};
    }

private:
    // Grabs every lock variant of the combination; false (logged, nothing
    // left grabbed) when another program holds it.
    bool grabOnServer(const std::string& identifier, const Grab& grab)
    {
        // Every variant is sent before any is checked, so the requests travel together instead of
        // waiting on one round trip each.
        std::vector<xcb_void_cookie_t> cookies;
        for (const std::uint16_t locks : lockVariants())
            cookies.push_back(xcb_grab_key_checked(connection_, 0, root_, grab.modifiers | locks, grab.keycode,
                                                   XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
        // One refused variant counts as a refusal of the whole combination.
        bool refused = false;
        for (const xcb_void_cookie_t cookie : cookies) {
            if (xcb_generic_error_t* error = xcb_request_check(connection_, cookie)) {
                refused = true;
                std::free(error);
            }
        }
        if (refused) {
            // Releasing a variant that another client holds leaves that
            // client's grab alone.
            ungrab(grab);
            xcb_flush(connection_);
            os::log(describe(identifier, grab.combo) + " not registered: another program holds this combination");
            return false;
        }
        return true;
    }

    bool connect()
    {
        const std::optional<XcbDisplay> display = connectToDisplay();
        if (!display)
            return false;
        connection_ = display->connection;
        root_ = display->root;
        // The key symbol table must exist before findModifiers, which looks keysyms up in it.
        symbols_ = xcb_key_symbols_alloc(connection_);
        findModifiers();
        detectableAutoRepeat_ = requestDetectableAutoRepeat();
        notifier_ = std::make_unique<QSocketNotifier>(xcb_get_file_descriptor(connection_), QSocketNotifier::Read);
        QObject::connect(notifier_.get(), &QSocketNotifier::activated, [this] { drainEvents(); });
        // The replies above may have read events into xcb's queue, where the
        // socket notifier cannot see them.
        QMetaObject::invokeMethod(notifier_.get(), [this] { drainEvents(); }, Qt::QueuedConnection);
        return true;
    }

    // Which of Mod1 to Mod5 carry Alt, Super, Num Lock and Scroll Lock in this
    // keymap (usually Mod1, Mod4, Mod2 and none).
    void findModifiers()
    {
        // The modifier map has eight rows, Shift, Lock, Control and Mod1 to Mod5, each perModifier
        // keycodes wide, with 0 in unused slots; row 3 is Mod1, whose mask is 1 << 3, that is 8.
        auto mapping = reply(xcb_get_modifier_mapping_reply(connection_, xcb_get_modifier_mapping(connection_), nullptr));
        if (mapping == nullptr)
            return;
        const xcb_keycode_t* keycodes = xcb_get_modifier_mapping_keycodes(mapping.get());
        const int perModifier = mapping->keycodes_per_modifier;
        std::uint16_t alt = 0;
        std::uint16_t super = 0;
        // For a key in row 4 (Mod2) that produces Num_Lock, numLock_ becomes 16; only the first
        // four keysym columns of each key are checked.
        for (int modifier = 3; modifier < 8; ++modifier) { // Mod1 to Mod5
            const auto mask = static_cast<std::uint16_t>(1U << modifier);
            for (int i = 0; i < perModifier; ++i) {
                const xcb_keycode_t keycode = keycodes[modifier * perModifier + i];
                if (keycode == 0)
                    continue;
                for (int column = 0; column < 4; ++column) {
                    switch (xcb_key_symbols_get_keysym(symbols_, keycode, column)) {
                    case XK_Num_Lock: numLock_ = mask; break;
                    case XK_Scroll_Lock: scrollLock_ = mask; break;
                    // Alt and Super keep the first Mod row found, while Num Lock and Scroll Lock
                    // keep the last.
                    case XK_Alt_L: case XK_Alt_R: alt = alt != 0 ? alt : mask; break;
                    case XK_Super_L: case XK_Super_R: super = super != 0 ? super : mask; break;
                    default: break;
                    }
                }
            }
        }
        // When the keymap has no such key, the defaults Mod1 and Mod4 stay in place.
        if (alt != 0)
            alt_ = alt;
        if (super != 0)
            super_ = super;
    }

    // Asks the server to report a held key as presses followed by one
    // release, instead of release-press pairs, so that repeats can be told
    // from new presses.
    bool requestDetectableAutoRepeat()
    {
        // XKB 1.0 has to be in use before the per-client flags can be set.
        auto used = reply(xcb_xkb_use_extension_reply(connection_, xcb_xkb_use_extension(connection_, 1, 0), nullptr));
        if (used == nullptr || used->supported == 0)
            return false;
        auto flags = reply(xcb_xkb_per_client_flags_reply(
            connection_,
            xcb_xkb_per_client_flags(connection_, XCB_XKB_ID_USE_CORE_KBD,
                                     XCB_XKB_PER_CLIENT_FLAG_DETECTABLE_AUTO_REPEAT,
                                     XCB_XKB_PER_CLIENT_FLAG_DETECTABLE_AUTO_REPEAT, 0, 0, 0),
            nullptr));
        // The flag is both the one to change and its new value; the reply tells whether the server
        // now has it set, and false leaves drainEvents to pair releases and presses itself.
        return flags != nullptr && (flags->value & XCB_XKB_PER_CLIENT_FLAG_DETECTABLE_AUTO_REPEAT) != 0;
    }

    // With the default masks, Option plus Command gives Mod1 | Mod4, that is 8 | 64 = 72.
    std::uint16_t modifiersFor(std::uint32_t flags) const
    {
        std::uint16_t modifiers = 0;
        if ((flags & HotKeyCombo::kShiftFlag) != 0)
            modifiers |= XCB_MOD_MASK_SHIFT;
        if ((flags & HotKeyCombo::kControlFlag) != 0)
            modifiers |= XCB_MOD_MASK_CONTROL;
        if ((flags & HotKeyCombo::kOptionFlag) != 0)
            modifiers |= alt_;
        if ((flags & HotKeyCombo::kCommandFlag) != 0)
            modifiers |= super_;
        return modifiers;
    }

    // Used to remove lock bits from a key event's state before it is compared with a grab's
    // modifiers.
    std::uint16_t lockMask() const { return XCB_MOD_MASK_LOCK | numLock_ | scrollLock_; }

    // Each lock mask that is in use doubles the list: with Num Lock on Mod2 and no Scroll Lock the
    // result is 0, 2, 16 and 18, four grabs per hot key.
    std::vector<std::uint16_t> lockVariants() const
    {
        std::vector<std::uint16_t> variants{0};
        for (const std::uint16_t lock : {std::uint16_t(XCB_MOD_MASK_LOCK), numLock_, scrollLock_}) {
            if (lock == 0)
                continue;
            const std::size_t count = variants.size();
            for (std::size_t i = 0; i < count; ++i)
                variants.push_back(static_cast<std::uint16_t>(variants[i] | lock));
        }
        return variants;
    }

    // Queues an ungrab for every variant without flushing; callers flush.
    void ungrab(const Grab& grab)
    {
        for (const std::uint16_t locks : lockVariants())
            xcb_ungrab_key(connection_, grab.keycode, root_, grab.modifiers | locks);
    }

    void drainEvents()
    {
        // All queued events are read first so that a release can be compared with the event after
        // it; reply() frees each one when the vector goes.
        std::vector<XcbReply<xcb_generic_event_t>> events;
        while (xcb_generic_event_t* event = xcb_poll_for_event(connection_))
            events.push_back(reply(event));
        for (std::size_t i = 0; i < events.size(); ++i) {
            const std::uint8_t type = events[i]->response_type & 0x7f;
            if (type == XCB_KEY_PRESS) {
                keyPressed(*reinterpret_cast<const xcb_key_press_event_t*>(events[i].get()));
            } else if (type == XCB_KEY_RELEASE) {
                const auto* release = reinterpret_cast<const xcb_key_release_event_t*>(events[i].get());
                // Without detectable auto-repeat a held key repeats as a
                // release and a press at the same moment: the pair changes
                // nothing.
                if (!detectableAutoRepeat_ && i + 1 < events.size() &&
                    (events[i + 1]->response_type & 0x7f) == XCB_KEY_PRESS) {
                    const auto* next = reinterpret_cast<const xcb_key_press_event_t*>(events[i + 1].get());
                    // Same keycode and same timestamp: both events are skipped and the key stays
                    // in pressed_.
                    if (next->detail == release->detail && next->time == release->time) {
                        ++i;
                        continue;
                    }
                }
                // A real release clears the key, so that the next press fires again.
                pressed_.erase(release->detail);
            }
        }
        if (xcb_connection_has_error(connection_) != 0)
            notifier_->setEnabled(false); // the X server went away
    }

    void keyPressed(const xcb_key_press_event_t& press)
    {
        // A press while the key is down is the keyboard's auto-repeat.
        if (!pressed_.insert(press.detail).second)
            return;
        // The low eight state bits are Shift, Lock, Control and Mod1 to Mod5; with Caps Lock on,
        // Control gives 4 | 2 = 6, and removing the lock bits leaves 4, which matches a Control
        // grab.
        const auto modifiers = static_cast<std::uint16_t>(press.state & 0xff & ~lockMask());
        for (const auto& [identifier, grab] : grabs_) {
            if (grab.keycode == press.detail && grab.modifiers == modifiers) {
                // The action may register or unregister hot keys.
                const Action action = grab.action;
                if (action)
                    action();
                return;
            }
        }
    }

    xcb_connection_t* connection_ = nullptr;
    xcb_window_t root_ = XCB_NONE;
    xcb_key_symbols_t* symbols_ = nullptr;
    // Defaults for Alt and Super until findModifiers finds them in the keymap.
    std::uint16_t alt_ = XCB_MOD_MASK_1;
    std::uint16_t super_ = XCB_MOD_MASK_4;
    std::uint16_t numLock_ = 0;
    std::uint16_t scrollLock_ = 0;
    bool detectableAutoRepeat_ = false;
    // Nesting depth of suspend calls; 0 means the grabs are held on the server.
    int suspended_ = 0;
    std::map<std::string, Grab> grabs_;
    // Keycodes from their press until their release, used to tell auto-repeat from a new press.
    std::set<xcb_keycode_t> pressed_;
    std::unique_ptr<QSocketNotifier> notifier_;
};

} // namespace

// The object is returned even without a display; its registrations then fail with a log line.
std::unique_ptr<HotKeyCenter> makeX11HotKeyCenter()
{
    return std::make_unique<X11HotKeyCenter>();
}

} // namespace os::desktop
