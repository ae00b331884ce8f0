#pragma once

namespace os {
class UserDefaults;
}

// The general pane of the preferences window. So far only the default hot
// keys that start-up stores.
class PrefGeneralController {
public:
    // The user-defaults keys of the hot-key records.
    static constexpr const char* kCreateTaskHotkeyKey = "createTaskHotkey";
    static constexpr const char* kPhotoshopHotkeyKey = "photoshopHotkey";
    static constexpr const char* kSelectedAreaHotkeyKey = "selectedAreaHotkey";
    static constexpr const char* kSelectedAreaOpenHotkeyKey = "selectedAreaOpenHotkey";
    static constexpr const char* kCreateScreenshotKey = "createScreenshot";
    static constexpr const char* kSketchKey = "sketch";

    PrefGeneralController() = delete;

    // Stores the default hot-key record of each of the six keys that holds
    // no value (a key the user recorded or cleared keeps its value), then
    // synchronizes. Works on Preferences::store(), or on `defaults`.
    static void saveShortcutDefaults();
    static void saveShortcutDefaults(os::UserDefaults& defaults);
};
