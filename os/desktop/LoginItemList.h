#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "os/base/Result.h"

namespace os::desktop {

// One program that the session starts at login.
struct LoginItem {
    std::filesystem::path entry;      // what identifies the item in the list (its file, for autostart)
    std::filesystem::path executable; // the program it starts, resolved
};

// The session's login items, in place of the Launch Services list.
class LoginItemList {
public:
    virtual ~LoginItemList() = default;

    // Every item of the list; an error when the list cannot be read.
    virtual Result<std::vector<LoginItem>> items() const = 0;
    // Adds an item that starts `executable` (resolved or not).
    virtual Result<void> insert(const std::filesystem::path& executable) = 0;
    virtual Result<void> remove(const LoginItem& item) = 0;
};

// XDG autostart: the entries "$XDG_CONFIG_HOME/autostart/*.desktop" of the user.
// An item's executable is the first word of the entry's Exec, resolved through
// the file system (symbolic links followed) when it is an absolute path; an
// entry that sets Hidden=true is no item. insert() writes "<entryId>.desktop",
// or "<entryId>-2.desktop" and so on where that name is taken: it never
// replaces an entry.
class XdgAutostartList final : public LoginItemList {
public:
    XdgAutostartList(std::filesystem::path folder, std::string entryId, std::string displayName);
    // The user's folder, "$XDG_CONFIG_HOME/autostart".
    static std::filesystem::path defaultFolder();

    Result<std::vector<LoginItem>> items() const override;
    Result<void> insert(const std::filesystem::path& executable) override;
    Result<void> remove(const LoginItem& item) override;

    // The first word of an Exec value, with the quoting rules of desktop
    // entries undone; empty when there is none.
    static std::string programOfExec(std::string_view exec);
    // `path` as the program of an Exec value: quoted where it needs it.
    static std::string quotedForExec(const std::string& path);
    // Rewrites the program of the Exec of the desktop entry `entry` (any
    // entry, not only autostart ones) to what `replacement` answers for the
    // program now there, keeping the arguments and field codes after it.
    // True when it was rewritten; false when `replacement` answered nullopt
    // or the entry has no Exec.
    static Result<bool> rewriteProgramOfExec(
        const std::filesystem::path& entry,
        const std::function<std::optional<std::filesystem::path>(const std::filesystem::path& program)>& replacement);

private:
    std::filesystem::path folder_;
    std::string entryId_;
    std::string displayName_;
};

} // namespace os::desktop
