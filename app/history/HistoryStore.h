#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/history/HistoryItem.h"
#include "os/base/Result.h"

struct sqlite3;

// The SQLite file of the upload history. Entries are ordered by itemId: ids
// made only of digits by their numeric value, other ids by byte order, and
// every digit-only id above every other id (the service's ids are numbers;
// anything else is the first to go when the history is trimmed). Equal ids
// keep the order they were added in, the later above.
//
// The file is in WAL mode and each insertion with its trim is one
// transaction, so a crash loses at most the upload being added. The schema's
// version is the database's user_version. Main thread only.
class HistoryStore {
public:
    static constexpr int kSchemaVersion = 1;
    // The code of the error for a file of a newer schema (the others are
    // SQLite's extended result codes).
    static constexpr int kNewerSchemaError = -1;

    ~HistoryStore();
    HistoryStore(const HistoryStore&) = delete;
    HistoryStore& operator=(const HistoryStore&) = delete;

    // Opens, or creates, the store at `file`; an error when it cannot be opened
    // or was written by a newer schema.
    static os::Result<std::unique_ptr<HistoryStore>> open(const std::filesystem::path& file);
    // "$XDG_DATA_HOME/<bundle id>/<name>.sqlite", its WAL companions
    // "<name>.sqlite-wal" and "<name>.sqlite-shm" beside it.
    static std::filesystem::path location(std::string_view name);

    // The store addHistoryItemWithId writes and the Uploads menu reads: set up
    // by setUpDefault(), null before and when it failed. The first call after
    // setUpDefault() opens it.
    static HistoryStore* defaultStore();
    // Names the default store `name`, opened when it is first asked for (the
    // Uploads menu, an upload that finished): start-up neither reads the file
    // nor runs any of SQLite, which an idle launch never needs. A file that
    // is damaged or cannot be read is then set aside ("<file>.corrupt-<seconds>",
    // its journal beside it) and a new one begins, which the log tells; a file
    // of a newer schema is left alone. A failure is logged and leaves none.
    static void setUpDefault(std::string_view name);
    // Puts `store` in place as the default one (tests); null removes it.
    static void setDefault(std::unique_ptr<HistoryStore> store);

    // Inserts `item` and deletes all but the `keep` greatest entries.
    os::Result<void> add(const HistoryItem& item, int keep = HistoryItem::kLimit);
    // The `limit` greatest entries, greatest first.
    os::Result<std::vector<HistoryItem>> newest(int limit = HistoryItem::kLimit) const;

    // The order of the history: negative, zero or positive as `a` sorts
    // below, with or above `b`.
    static int compareItemIds(std::string_view a, std::string_view b);

private:
    explicit HistoryStore(sqlite3* db) : db_(db) {}
    os::Result<void> execute(const char* sql) const;
    void rollBack() const;
    os::Error lastError(std::string_view what) const;
    // Whether an error of open() means a file not fit to be used again.
    static bool isDamaged(const os::Error& error);
    // setUpDefault()'s opening, at the first defaultStore().
    static void openDefault(const std::string& name);

    sqlite3* db_;
};
