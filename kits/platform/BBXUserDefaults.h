#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "os/base/Result.h"
#include "os/base/Value.h"

namespace os {
class Bundle;
class UserDefaults;
} // namespace os

// The kits' own key-value store, kept apart from the application's defaults:
// a dictionary in memory, written as a property-list file in the kits' folder
// under the data directory ($XDG_DATA_HOME, else ~/.local/share):
//
//     <data>/<bundle id with "/" as "_">/com.blackbox/BBXUserDefaults.plist
//
// Nothing reaches the disk until synchronize(); callers synchronize after each
// change they want kept. Safe from any thread: the dictionary and the file each
// have their own lock, and synchronize() copies the dictionary before it takes
// the file's, so the two are never held together.
class BBXUserDefaults {
public:
    static constexpr const char* kDirectoryName = "com.blackbox";
    static constexpr const char* kFileName = "BBXUserDefaults.plist";
    // The largest file the store reads: it keeps an identifier and a few
    // switches. A larger one is set aside as a corrupt one is.
    static constexpr std::size_t kMaximumFileBytes = std::size_t{4} << 20;

    // The shared store over the main bundle's identifier, the data directory
    // and os::UserDefaults::standard() as the defaults it migrates from.
    static BBXUserDefaults& standardUserDefaults();

    // A store under `baseDirectory` (the data directory for the shared one),
    // read at once. `legacyDefaults` is where older versions kept values;
    // none disables migration.
    BBXUserDefaults(const std::filesystem::path& baseDirectory,
                    const std::optional<std::string>& hostAppBundleIdentifier,
                    os::UserDefaults* legacyDefaults);
    BBXUserDefaults(const BBXUserDefaults&) = delete;
    BBXUserDefaults& operator=(const BBXUserDefaults&) = delete;

    // <base>/<identifier>/com.blackbox, the identifier step skipped when
    // there is none.
    static std::filesystem::path generateDirectoryURL(const std::filesystem::path& baseDirectory,
                                                      const std::optional<std::string>& hostAppBundleIdentifier);
    // The bundle's identifier with every "/" as "_"; nullopt without one.
    static std::optional<std::string> getEscapedAppBundleIdentifier(const os::Bundle& bundle);

    const std::filesystem::path& directoryURL() const { return directoryURL_; }
    const std::filesystem::path& fileURL() const { return fileURL_; }

    // Null when absent.
    os::Value objectForKey(std::string_view key) const;
    // The value only when it is a string.
    std::optional<std::string> stringForKey(std::string_view key) const;
    // The value's truth only when it is a number (booleans included).
    bool boolForKey(std::string_view key) const;

    // A null value removes the key. A value that the file cannot hold (an
    // in-process object, a null inside a collection, text with a control
    // character XML cannot carry) is refused with a log line and false, so
    // that it cannot make every later write fail: the check is made with the
    // encoder synchronize() writes with.
    bool setObject(const os::Value& value, std::string_view key);
    void setString(const std::string& value, std::string_view key);
    void setBool(bool value, std::string_view key);
    void removeObjectForKey(std::string_view key);
    void removeAllObjects();

    os::Value::Dictionary dictionaryRepresentation() const;

    // Writes the values to the file atomically, creating the folder when
    // nothing is at its path; false (logged) when that fails, the values
    // staying in memory. When the file could not be read (readFailed()), it
    // is read first and what it holds goes under the changes made since; while
    // it still cannot be read, nothing is written over it and the answer is
    // false.
    bool synchronize();

    // Reads the file; nullopt (logged where something was wrong) when there is
    // no readable dictionary. A folder in the file's place is removed. A file
    // read whole that is no property-list dictionary is corrupt: it is set
    // aside ("<file>.corrupt-<seconds>") and the store starts empty. A file
    // that could not be read (out of descriptors, an I/O error) is left as it
    // is, and readFailed() says so.
    std::optional<os::Value::Dictionary> loadDefaults();
    // The file is there but could not be read when it was last loaded: the
    // store does not know what it holds. Cleared once synchronize() has read
    // it.
    bool readFailed() const;

    // Moves every key of `keys` that the legacy defaults hold into this store;
    // when one was moved, synchronizes, then removes all of `keys` from the
    // legacy defaults and synchronizes them.
    void migrateFromNSUserDefaults(const std::vector<std::string>& keys);
    // This store's value for `key`; else the legacy defaults' value, which is
    // then moved here (synchronized on both sides); else null.
    os::Value objectForKeyByMigratingFromNSUserDefaults(std::string_view key);

private:
    enum class ReadOutcome { Absent, Read, Failed };
    struct ReadResult {
        ReadOutcome outcome = ReadOutcome::Absent; // Absent also for a corrupt file, set aside
        os::Value::Dictionary contents;
    };
    // The one encoder of the file, for setObject()'s check and for
    // synchronize().
    static os::Result<std::string> encode(const os::Value& contents);
    // Under ioMutex_.
    ReadResult readFile();
    // Reads a file that could not be read before and merges it in; false
    // while it still cannot be read.
    bool recoverUnreadFile();

    std::filesystem::path directoryURL_;
    std::filesystem::path fileURL_;
    os::UserDefaults* legacyDefaults_;

    // The dictionary's contents with the count of changes made to it.
    struct Snapshot {
        os::Value::Dictionary contents;
        std::uint64_t generation;
    };
    Snapshot snapshot() const;

    mutable std::mutex dictionaryMutex_; // every access to dataDictionary_
    std::mutex ioMutex_;                 // every access to the file
    os::Value::Dictionary dataDictionary_;
    std::uint64_t generation_ = 0;        // under dictionaryMutex_: changes so far
    std::uint64_t writtenGeneration_ = 0; // under ioMutex_: the newest copy on disk
    // Under dictionaryMutex_: the file could not be read, and what was
    // removed since (to keep it removed once the file's values come in).
    bool readFailed_ = false;
    bool clearedWhileUnread_ = false;
    std::set<std::string> removedWhileUnread_;
};
