/*
 * Manages the application's entry in the XDG autostart list. Each call builds a list named after
 * the bundle (sessionList), reads its items and compares each item's executable with the target
 * path, which is first passed through resolved() so that symbolic links and "." or ".." do not
 * defeat the comparison. setStartAtLogin and willStartAtLogin need an exact match.
 * disableLoginItem and loginItemExists work on a list the caller passes and match any item at or
 * under the path. Read and write failures are logged or turned into false, never thrown.
 */
#include "app/preferences/PTLoginItem.h"

#include <algorithm>
#include <system_error>

#include <QCoreApplication>

#include "os/base/Bundle.h"
#include "os/base/Log.h"
#include "os/base/UserDefaults.h"
#include "os/desktop/LoginItemList.h"

namespace {

// weakly_canonical follows links in the leading part that exists and normalizes the rest. If it
// reports an error, the lexical form is used instead, so "a/./b/../c" still compares as "a/c".
std::filesystem::path resolved(const std::filesystem::path& path)
{
    std::error_code error;
    std::filesystem::path canonical = std::filesystem::weakly_canonical(path, error);
    return error ? path.lexically_normal() : canonical;
}

// Whether `path` is `prefix` or lies under it, compared by components.
bool beginsWith(const std::filesystem::path& path, const std::filesystem::path& prefix)
{
    // The four-iterator mismatch stops at the shorter range, so prefix.end() is reached only when
    // every prefix component equals the path's. For prefix /opt/app, the path /opt/app/bin/run
    // matches, but /opt/application does not ("application" is not "app"), unlike a string prefix
    // test.
    auto [end, _] = std::mismatch(prefix.begin(), prefix.end(), path.begin(), path.end());
    return end == prefix.end();
}

// An empty bundle identifier is replaced by the fallback identifier, and an empty display name by
// the identifier, before the list is opened in the default autostart folder.
os::desktop::XdgAutostartList sessionList()
{
    const os::Bundle& bundle = os::Bundle::main();
    std::string identifier = bundle.bundleIdentifier();
    if (identifier.empty())
        identifier = os::UserDefaults::kFallbackBundleIdentifier;
    std::string displayName = bundle.objectForInfoDictionaryKey(os::Bundle::kDisplayNameKey).stringValue();
    if (displayName.empty())
        displayName = identifier;
    return os::desktop::XdgAutostartList(os::desktop::XdgAutostartList::defaultFolder(), identifier, displayName);
}

} // namespace

std::filesystem::path PTLoginItem::applicationURL()
{
    // applicationFilePath needs a QCoreApplication object. Without one, the /proc/self/exe link is
    // read, and on failure read_symlink's error overload returns an empty path.
    if (QCoreApplication::instance() != nullptr)
        return QCoreApplication::applicationFilePath().toStdString();
    std::error_code error;
    return std::filesystem::read_symlink("/proc/self/exe", error);
}

void PTLoginItem::setStartAtLogin(const std::filesystem::path& application, bool enabled)
{
    os::desktop::XdgAutostartList list = sessionList();
    auto items = list.items();
    if (!items) {
        os::log("Login items unavailable: " + items.error().localizedDescription());
        return;
    }
    const std::filesystem::path target = resolved(application);
    // Items are compared by path equality, component by component, against the resolved target. An
    // item stored under an unresolved or differently spelled path therefore counts as absent.
    const auto found = std::find_if(items->begin(), items->end(),
                                    [&](const os::desktop::LoginItem& item) { return item.executable == target; });
    // This stays default-constructed when the list already agrees with `enabled`, so in that case
    // nothing is inserted or removed.
    os::Result<void> changed;
    if (enabled && found == items->end())
        changed = list.insert(target);
    else if (!enabled && found != items->end())
        changed = list.remove(*found);
    if (!changed)
        os::log("Login item not changed: " + changed.error().localizedDescription());
}

bool PTLoginItem::willStartAtLogin(const std::filesystem::path& application)
{
    // A fresh list is read on every call. An unreadable list reads as not starting at login.
    auto items = sessionList().items();
    if (!items)
        return false;
    const std::filesystem::path target = resolved(application);
    return std::any_of(items->begin(), items->end(),
                       [&](const os::desktop::LoginItem& item) { return item.executable == target; });
}

void PTLoginItem::enableLoginItem(os::desktop::LoginItemList& list, const std::filesystem::path& path)
{
    // The path is inserted as given, neither resolved nor checked against existing items.
    if (os::Result<void> inserted = list.insert(path); !inserted)
        os::log("Login item not added: " + inserted.error().localizedDescription());
}

void PTLoginItem::disableLoginItem(os::desktop::LoginItemList& list, const std::filesystem::path& path)
{
    auto items = list.items();
    // An unreadable list is skipped silently, unlike in setStartAtLogin, which logs.
    if (!items)
        return;
    const std::filesystem::path prefix = resolved(path);
    // Every matching item is removed. A failed removal is logged and the loop goes on with the
    // rest.
    for (const os::desktop::LoginItem& item : *items)
        if (beginsWith(item.executable, prefix))
            if (os::Result<void> removed = list.remove(item); !removed)
                os::log("Login item not removed: " + removed.error().localizedDescription());
}

bool PTLoginItem::loginItemExists(const os::desktop::LoginItemList& list, const std::filesystem::path& path)
{
    auto items = list.items();
    if (!items)
        return false;
    const std::filesystem::path prefix = resolved(path);
    return std::any_of(items->begin(), items->end(),
                       [&](const os::desktop::LoginItem& item) { return beginsWith(item.executable, prefix); });
}
