#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "os/base/ObserverToken.h"
#include "os/base/Value.h"

class QAction;
class QObject;

namespace os {
class UserDefaults;
}
namespace os::desktop {
class HotKeyCenter;
}

// The global hot keys of the application: it follows the five hot-key
// records of the user defaults and keeps one hot key registered for each, in
// the hot-key centre under the record's key path ("values.selectedAreaHotkey"
// and so on), re-registering it whenever the record changes. It keeps the
// description of each combination for display and shows the capture and
// task keys beside their items in the status menu.
//
// | key path                       | action                         | description                    | menu item          |
// |--------------------------------|--------------------------------|--------------------------------|--------------------|
// | "values.selectedAreaHotkey"    | doScreenshot                   | shortcutSelectedAreaString     | screenshotMenuItem |
// | "values.selectedAreaOpenHotkey"| onSelectedAreaOpenShortcut     | shortcutSelectedAreaOpenString | none               |
// | "values.photoshopHotkey"       | onPhotoshopShortcut            | shortcutPhotoshopString        | none               |
// | "values.createTaskHotkey"      | onCreateTaskShortcut           | shortcutCreateTaskString       | createTaskMenuItem |
// | "values.createScreenshot"      | onCreateTaskWithScreenShortcut | none                           | none               |
//
// The Photoshop export cannot run on this platform, and its default hot key,
// Control+S, grabbed for the whole desktop would take Save away from every
// other program: its record is followed and described, but never grabbed.
//
// Main thread only. A change that another thread makes (or that another
// process makes and another thread synchronizes) is handled on the main
// thread.
class HotKeyRegistrar {
public:
    static constexpr const char* kSelectedAreaHotkeyPath = "values.selectedAreaHotkey";
    static constexpr const char* kSelectedAreaOpenHotkeyPath = "values.selectedAreaOpenHotkey";
    static constexpr const char* kPhotoshopHotkeyPath = "values.photoshopHotkey";
    static constexpr const char* kCreateTaskHotkeyPath = "values.createTaskHotkey";
    static constexpr const char* kCreateScreenshotPath = "values.createScreenshot";
    // The prefix of a key path before the user-defaults key.
    static constexpr const char* kValuesPrefix = "values.";
    // The description of a row whose record is absent.
    static constexpr const char* kNoHotkeyText = "no hotkey";

    // What each hot key does; empty ones do nothing.
    struct Actions {
        std::function<void()> doScreenshot;
        std::function<void()> onSelectedAreaOpenShortcut;
        std::function<void()> onPhotoshopShortcut;
        std::function<void()> onCreateTaskShortcut;
        std::function<void()> onCreateTaskWithScreenShortcut;
    };
    // The status menu's items that show their hot key; either may be null.
    // They must outlive the registrar.
    struct MenuItems {
        QAction* screenshotMenuItem = nullptr;
        QAction* createTaskMenuItem = nullptr;
    };

    // The defaults and the centre must outlive the registrar.
    HotKeyRegistrar(os::UserDefaults& defaults, os::desktop::HotKeyCenter& center, MenuItems menuItems,
                    Actions actions);
    // Stops following the records; the hot keys stay registered.
    ~HotKeyRegistrar();
    HotKeyRegistrar(const HotKeyRegistrar&) = delete;
    HotKeyRegistrar& operator=(const HotKeyRegistrar&) = delete;

    // Follows the five records, in the table's order, registering each at
    // once.
    void prepareShortcutRecorder();
    // Registers the hot key of `keyPath` anew from its record: unregisters
    // it; then, with a record, registers its combination, describes it and
    // shows its key in the row's menu item; without one, the description
    // becomes "no hotkey" and the menu item keeps what it showed. A row
    // refused the combination that this one held gets it now. Other key
    // paths are ignored.
    void observeValueForKeyPath(const std::string& keyPath);

    const std::string& shortcutSelectedAreaString() const { return shortcutSelectedAreaString_; }
    const std::string& shortcutSelectedAreaOpenString() const { return shortcutSelectedAreaOpenString_; }
    const std::string& shortcutPhotoshopString() const { return shortcutPhotoshopString_; }
    const std::string& shortcutCreateTaskString() const { return shortcutCreateTaskString_; }

    // Shows `characters` (the record's "charactersIgnoringModifiers") with
    // the Cocoa modifier mask as `item`'s shortcut text in its menu. The
    // shortcut acts only while the menu itself has the keyboard, so it takes
    // no key from other windows.
    static void setKeyEquivalent(QAction& item, const std::string& characters, std::int64_t modifierMask);

private:
    struct Row {
        const char* keyPath;
        std::function<void()> Actions::*action;
        std::string HotKeyRegistrar::*description; // null: none kept
        QAction* MenuItems::*menuItem;             // null: none
        bool grabbed;
    };
    static const std::vector<Row>& rows();
    // The row's record in the defaults; null when it holds none.
    os::Value record(const Row& row) const;
    // Registers, describes and shows one row from its record as it is now.
    void registerRow(const Row& row);

    os::UserDefaults& defaults_;
    os::desktop::HotKeyCenter& center_;
    MenuItems menuItems_;
    Actions actions_;
    std::string shortcutSelectedAreaString_;
    std::string shortcutSelectedAreaOpenString_;
    std::string shortcutPhotoshopString_;
    std::string shortcutCreateTaskString_;
    // Changes from other threads are queued to it; it goes with the registrar.
    std::unique_ptr<QObject> mainThreadContext_;
    std::vector<os::ObserverToken> observers_;
};
