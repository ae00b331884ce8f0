#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "os/base/Clock.h"
#include "os/base/ObserverToken.h"
#include "os/base/Value.h"

namespace os {

// The user's preferences, shared by the application and the kits: the values
// stored in one property-list file, over a registration domain of defaults
// that is consulted when a key has no stored value and is never written.
//
// Every member is safe to call from any thread. A change is written to the
// file shortly after it is made, all changes of that moment together, and at
// once by synchronize() and by the destructor. synchronize() also picks up what
// other processes wrote to the file; where both changed a key, the change this
// process has not yet written wins.
//
// A file that cannot be read as a property-list dictionary is set aside beside
// itself as "<name>.corrupt-<unix seconds>" and replaced by the next write; a
// file that cannot be written leaves the values in memory and makes
// synchronize() return false. A file larger than kMaximumFileBytes counts as
// corrupt without being read; a FIFO, socket or device in the file's place is
// left alone, as a file that cannot be read is. Each problem is logged once.
class UserDefaults {
public:
    // Used for the file's folder and name when the main bundle has no
    // identifier.
    static constexpr const char* kFallbackBundleIdentifier = "vorlane-kestrin";
    // How long a change waits for others before they are written together.
    static constexpr Seconds kWriteDelay{0.25};
    // The largest file a store reads: preferences, not documents.
    static constexpr std::size_t kMaximumFileBytes = std::size_t{32} << 20;

    struct ObservingOptions {
        // Also call the observer at once, from observe(), with the current
        // value (and a null old value).
        bool initial = false;
    };
    // Called with the key, the value before and the value after the change
    // (null when absent), on the thread that made the change, or for a change
    // made by another process, on the thread that called synchronize(). Runs
    // with no lock held: it may read, change or observe the defaults.
    using Observer = std::function<void(const std::string& key, const Value& oldValue, const Value& newValue)>;

    // The store of "$XDG_CONFIG_HOME/<bundle id>/<bundle id>.plist"; never
    // destroyed, and written out at exit.
    static UserDefaults& standard();

    // A store of its own in `file` (a suite, or a test's), read at once.
    explicit UserDefaults(std::filesystem::path file);
    // Writes what has not been written yet.
    ~UserDefaults();
    UserDefaults(const UserDefaults&) = delete;
    UserDefaults& operator=(const UserDefaults&) = delete;

    const std::filesystem::path& path() const;

    // Merges `defaults` over the registration domain; observers of keys whose
    // effective value this changes are called.
    void registerDefaults(const Value::Dictionary& defaults);

    // The stored value, else the registered one, else null.
    Value objectForKey(std::string_view key) const;
    // A string, or the description of a number.
    std::optional<std::string> stringForKey(std::string_view key) const;
    // Lenient, as Foundation converts: numbers and numeric or "YES" strings
    // work; an absent key or any other value yields false / 0.
    bool boolForKey(std::string_view key) const;
    std::int64_t integerForKey(std::string_view key) const;
    double doubleForKey(std::string_view key) const;
    // The value when it is of that kind.
    std::optional<Value::Data> dataForKey(std::string_view key) const;
    std::optional<Value::Array> arrayForKey(std::string_view key) const;
    std::optional<Value::Dictionary> dictionaryForKey(std::string_view key) const;
    // The registration domain with the stored values over it.
    Value::Dictionary dictionaryRepresentation() const;

    // Stores `value` for `key`; a null value removes the key. Returns false,
    // storing nothing, for a value that a property list cannot hold (an
    // in-process object, a null inside an array or dictionary, a key or text
    // that is not UTF-8, or nesting deeper than 512 levels); the typed setters
    // likewise store nothing for a key or string that is not UTF-8.
    bool setObject(std::string_view key, Value value);
    void setBool(std::string_view key, bool value);
    void setInteger(std::string_view key, std::int64_t value);
    void setDouble(std::string_view key, double value);
    void setString(std::string_view key, std::string value);
    void removeObjectForKey(std::string_view key);

    // Writes the changes not yet written and reads what other processes have
    // written since; returns false when the file could not be read or written
    // (the values stay in memory and are written by a later call).
    bool synchronize();

    // Calls `observer` whenever the effective value of `key` changes: by a
    // change in this process, by a registration, or by another process's
    // change that synchronize() picks up. Removed when the token goes, with
    // the guarantees of ObserverToken.
    [[nodiscard]] ObserverToken observe(std::string key, ObservingOptions options, Observer observer);

private:
    struct State;
    std::shared_ptr<State> state_;
};

} // namespace os
