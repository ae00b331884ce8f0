#pragma once

#include <filesystem>

namespace os::desktop {
class LoginItemList;
}

// The application among the programs the session starts at login (XDG
// autostart). An item "resolves to" an application when the program it starts
// is the same file, symbolic links followed.
class PTLoginItem {
public:
    PTLoginItem() = delete;

    // The running application: its executable.
    static std::filesystem::path applicationURL();

    // Adds an item for `application` when enabling and there is none; removes
    // the one there is when disabling. Nothing happens when the list cannot be
    // read.
    static void setStartAtLogin(const std::filesystem::path& application, bool enabled);
    static bool willStartAtLogin(const std::filesystem::path& application);

    // On a list already opened: add an item for `path`; remove every item whose
    // program lies at or under `path`; whether one such item exists.
    static void enableLoginItem(os::desktop::LoginItemList& list, const std::filesystem::path& path);
    static void disableLoginItem(os::desktop::LoginItemList& list, const std::filesystem::path& path);
    static bool loginItemExists(const os::desktop::LoginItemList& list, const std::filesystem::path& path);
};
