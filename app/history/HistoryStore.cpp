/*
 * Keeps the upload history in one SQLite table and holds the process's default store in a
 * function-local slot. open() creates the folder and opens the file, registers the collation that
 * add() and newest() both sort by, checks the schema version and the pages, switches to WAL, and
 * creates the table while user_version is below 1. setUpDefault() only records a name; the first
 * defaultStore() call turns it into an open store through openDefault(), which sets a damaged file
 * aside with its -wal and -shm files and opens once more. Errors made here carry the
 * "HistoryStore" domain and SQLite's extended code, which isDamaged() reduces to its primary code.
 */
#include "app/history/HistoryStore.h"

#include <sqlite3.h>

#include <algorithm>
#include <optional>
#include <utility>

#include "os/base/Bundle.h"
#include "os/base/Files.h"
#include "os/base/Log.h"
#include "os/base/UserDefaults.h"

namespace {

// isDamaged() looks only at errors of this domain, so an error of any other domain returned by
// open() never gets a file set aside.
constexpr const char* kErrorDomain = "HistoryStore";
// The SQL in add() and newest() spells this name out literally, so a rename must change both
// statements too.
constexpr const char* kCollation = "itemid";

// Owns the default store; assigning or resetting the slot destroys the previous store, which
// closes its connection.
std::unique_ptr<HistoryStore>& defaultSlot()
{
    static std::unique_ptr<HistoryStore> store;
    return store;
}

// The name setUpDefault() was given, until the default store is first asked for.
std::optional<std::string>& pendingDefaultName()
{
    static std::optional<std::string> name;
    return name;
}

// An empty id is not a number, so it sorts among the non-digit ids.
bool isDigitsOnly(std::string_view id)
{
    return !id.empty() && std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; });
}

int sign(int value)
{
    return (value > 0) - (value < 0);
}

// SQLite's collation callback: the lengths are byte counts and the texts need not end in a NUL, so
// the views are built from explicit lengths.
int collateItemIds(void*, int aLength, const void* a, int bLength, const void* b)
{
    return HistoryStore::compareItemIds({static_cast<const char*>(a), static_cast<std::size_t>(aLength)},
                                        {static_cast<const char*>(b), static_cast<std::size_t>(bLength)});
}

// A prepared statement that finalizes itself.
class Statement {
public:
    // When preparing fails, statement_ stays null; operator bool reports that, and finalizing a
    // null statement does nothing.
    Statement(sqlite3* db, const char* sql) { sqlite3_prepare_v2(db, sql, -1, &statement_, nullptr); }
    ~Statement() { sqlite3_finalize(statement_); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    explicit operator bool() const { return statement_ != nullptr; }
    sqlite3_stmt* get() const { return statement_; }
    void bindText(int index, const std::string& text)
    {
        // SQLITE_TRANSIENT makes SQLite copy the text, so the string need not outlive the step.
        sqlite3_bind_text(statement_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    }
    std::string text(int column) const
    {
        const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(statement_, column));
        // A NULL column gives a null pointer and an empty string; the length comes from
        // sqlite3_column_bytes, so embedded NULs are kept.
        return bytes == nullptr ? std::string() : std::string(bytes, sqlite3_column_bytes(statement_, column));
    }

private:
    sqlite3_stmt* statement_ = nullptr;
};

} // namespace

// Examples: "120" against "99" gives 1 (three digits against two); "abc" against "5" gives -1;
// "007" against "7" are equal as numbers and fall through to byte order, where '0' < '7' gives -1.
int HistoryStore::compareItemIds(std::string_view a, std::string_view b)
{
    const bool aNumber = isDigitsOnly(a);
    const bool bNumber = isDigitsOnly(b);
    if (aNumber != bNumber)
        return aNumber ? 1 : -1;
    if (aNumber) {
        // Compared as numbers of any length: without leading zeros, the longer
        // is the greater; equal lengths compare digit by digit.
        const std::string_view aDigits = a.substr(std::min(a.find_first_not_of('0'), a.size()));
        const std::string_view bDigits = b.substr(std::min(b.find_first_not_of('0'), b.size()));
        if (aDigits.size() != bDigits.size())
            return aDigits.size() < bDigits.size() ? -1 : 1;
        if (const int digits = aDigits.compare(bDigits); digits != 0)
            return sign(digits);
    }
    return sign(a.compare(b)); // "7" and "007" are one number: keep them apart all the same
}

HistoryStore::~HistoryStore()
{
    sqlite3_close_v2(db_);
}

// The store is made before `opened` is checked so that lastError() can read the handle's message
// and the destructor closes the handle on every return.
os::Result<std::unique_ptr<HistoryStore>> HistoryStore::open(const std::filesystem::path& file)
{
    if (os::Result<void> folder = os::files::createDirectory(file.parent_path()); !folder)
        return folder.error();
    sqlite3* db = nullptr;
    const int opened = sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    std::unique_ptr<HistoryStore> store(new HistoryStore(db));
    if (opened != SQLITE_OK)
        return store->lastError("Cannot open the history " + file.string());
    // Waits up to two seconds for a lock held by another connection before a statement fails with
    // SQLITE_BUSY.
    sqlite3_busy_timeout(db, 2000);
    // Must come before any statement naming the collation; without it the ORDER BY in add() and
    // newest() fails to prepare.
    sqlite3_create_collation(db, kCollation, SQLITE_UTF8, nullptr, collateItemIds);

    // Reading the version is the first access to the file: a file that is no
    // database fails here.
    int version = -1;
    {
        Statement query(db, "PRAGMA user_version");
        if (!query || sqlite3_step(query.get()) != SQLITE_ROW)
            return store->lastError("Cannot read the history " + file.string());
        version = sqlite3_column_int(query.get(), 0);
    }
    // kNewerSchemaError is -1, and -1 & 0xff is 255, none of the codes isDamaged() accepts, so a
    // newer file is never set aside.
    if (version > kSchemaVersion)
        return os::Error(kErrorDomain, kNewerSchemaError,
                         "The history " + file.string() + " was written by a newer version (schema " +
                             std::to_string(version) + ")");
    // The header alone reads well in a file whose pages are damaged: look at
    // them all once (a history is twenty entries).
    {
        // With the argument 1 the check returns one row: "ok", or the first problem found.
        Statement check(db, "PRAGMA quick_check(1)");
        if (!check || sqlite3_step(check.get()) != SQLITE_ROW)
            return store->lastError("Cannot check the history " + file.string());
        if (const std::string verdict = check.text(0); verdict != "ok")
            return os::Error(kErrorDomain, SQLITE_CORRUPT, "The history " + file.string() + " is damaged: " + verdict);
    }
    if (os::Result<void> wal = store->execute("PRAGMA journal_mode=WAL"); !wal)
        return wal.error();
    // The table and user_version = 1 commit together; IF NOT EXISTS covers a file that has the
    // table but still reads version 0.
    if (version < 1) {
        if (os::Result<void> made = store->execute("BEGIN IMMEDIATE;"
                                                   "CREATE TABLE IF NOT EXISTS HistoryItem ("
                                                   " itemId TEXT NOT NULL,"
                                                   " name TEXT NOT NULL,"
                                                   " path TEXT NOT NULL,"
                                                   " preview BLOB);"
                                                   "PRAGMA user_version = 1;"
                                                   "COMMIT");
            !made) {
            store->rollBack();
            return made.error();
        }
    }
    return store;
}

std::filesystem::path HistoryStore::location(std::string_view name)
{
    std::string identifier = os::Bundle::main().bundleIdentifier();
    if (identifier.empty())
        identifier = os::UserDefaults::kFallbackBundleIdentifier;
    return os::files::dataDirectory() / identifier / (std::string(name) + ".sqlite");
}

HistoryStore* HistoryStore::defaultStore()
{
    // The pending name is cleared before opening, so only the first call after setUpDefault()
    // opens; after a failure the slot stays null and later calls do not try again.
    if (std::optional<std::string> name = std::exchange(pendingDefaultName(), std::nullopt))
        openDefault(*name);
    return defaultSlot().get();
}

void HistoryStore::setUpDefault(std::string_view name)
{
    // Closes any earlier store at once; the new one waits for defaultStore().
    defaultSlot().reset();
    pendingDefaultName() = std::string(name);
}

void HistoryStore::openDefault(const std::string& name)
{
    const std::filesystem::path file = location(name);
    os::Result<std::unique_ptr<HistoryStore>> store = open(file);
    // Only errors isDamaged() accepts lead to setting aside; any other failure goes straight to
    // the log below.
    if (!store && isDamaged(store.error())) {
        std::error_code error;
        // A path that is missing or is no regular file is left where it is, and the first error is
        // logged.
        if (std::filesystem::is_regular_file(file, error)) {
            // Set aside for a person to look at, with its journal, which
            // belongs to it and must not be played into the new file.
            const std::filesystem::path aside = os::files::setAsideCorrupt(file);
            if (aside.empty()) {
                os::log("History: " + store.error().localizedDescription() + ", and it could not be set aside");
            } else {
                for (const char* companion : {"-wal", "-shm"}) {
                    std::filesystem::path from = file;
                    from += companion;
                    std::filesystem::path to = aside;
                    to += companion;
                    if (std::filesystem::exists(from, error))
                        std::filesystem::rename(from, to, error);
                }
                os::log("History: " + store.error().localizedDescription() + "; set aside as " + aside.string() +
                        ", a new history begins");
                // A single retry; if it fails too, the block below logs it and leaves no store.
                store = open(file);
            }
        }
    }
    if (!store) {
        os::log("History: " + store.error().localizedDescription());
        defaultSlot().reset();
        return;
    }
    defaultSlot() = std::move(*store);
}

void HistoryStore::setDefault(std::unique_ptr<HistoryStore> store)
{
    // Without clearing the name, a later defaultStore() would open a file and replace the store
    // put in place here.
    pendingDefaultName().reset();
    defaultSlot() = std::move(store);
}

// BEGIN IMMEDIATE takes the write lock before the insert, so the insert and its trim commit or
// fail as one.
os::Result<void> HistoryStore::add(const HistoryItem& item, int keep)
{
    if (os::Result<void> begun = execute("BEGIN IMMEDIATE"); !begun)
        return begun;
    auto fail = [this](std::string_view what) {
        // The error is read before the rollback, which would replace the connection's last error.
        os::Error error = lastError(what);
        rollBack();
        return error;
    };

    Statement insert(db_, "INSERT INTO HistoryItem (itemId, name, path, preview) VALUES (?, ?, ?, ?)");
    if (!insert)
        return fail("Cannot add to the history");
    insert.bindText(1, item.itemId);
    insert.bindText(2, item.name);
    insert.bindText(3, item.path);
    if (item.preview.isEmpty())
        sqlite3_bind_null(insert.get(), 4);
    else
        sqlite3_bind_blob(insert.get(), 4, item.preview.constData(), static_cast<int>(item.preview.size()),
                          SQLITE_TRANSIENT);
    if (sqlite3_step(insert.get()) != SQLITE_DONE)
        return fail("Cannot add to the history");

    // Uses newest()'s order, so the row just added is itself deleted when it ranks below the kept
    // ones: with keep 20 and twenty digit-only ids stored, an added id "abc" is removed in the
    // same transaction.
    Statement trim(db_, "DELETE FROM HistoryItem WHERE rowid NOT IN (SELECT rowid FROM HistoryItem"
                        " ORDER BY itemId COLLATE itemid DESC, rowid DESC LIMIT ?)");
    if (!trim)
        return fail("Cannot trim the history");
    // SQLite reads a negative LIMIT as no limit; the clamp makes a negative keep delete every row
    // instead.
    sqlite3_bind_int(trim.get(), 1, std::max(keep, 0));
    if (sqlite3_step(trim.get()) != SQLITE_DONE)
        return fail("Cannot trim the history");

    if (os::Result<void> committed = execute("COMMIT"); !committed) {
        rollBack();
        return committed;
    }
    return {};
}

os::Result<std::vector<HistoryItem>> HistoryStore::newest(int limit) const
{
    Statement query(db_, "SELECT itemId, name, path, preview FROM HistoryItem"
                         " ORDER BY itemId COLLATE itemid DESC, rowid DESC LIMIT ?");
    if (!query)
        return lastError("Cannot read the history");
    // The same clamp: a negative limit gives an empty list rather than every row.
    sqlite3_bind_int(query.get(), 1, std::max(limit, 0));
    std::vector<HistoryItem> items;
    int step = SQLITE_ROW;
    while ((step = sqlite3_step(query.get())) == SQLITE_ROW) {
        HistoryItem item{query.text(0), query.text(1), query.text(2), {}};
        // A NULL preview, which add() stores for an empty one, gives a null blob and leaves the
        // preview empty.
        if (const void* blob = sqlite3_column_blob(query.get(), 3))
            item.preview = QByteArray(static_cast<const char*>(blob), sqlite3_column_bytes(query.get(), 3));
        items.push_back(std::move(item));
    }
    // The loop also ends on an error; the items read so far are then dropped.
    if (step != SQLITE_DONE)
        return lastError("Cannot read the history");
    return items;
}

os::Result<void> HistoryStore::execute(const char* sql) const
{
    // sqlite3_exec runs each statement of the text in turn and stops at the first failure, which
    // lets open() create the schema in one call.
    if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK)
        return lastError("History store");
    return {};
}

void HistoryStore::rollBack() const
{
    // Nothing to do when it fails: the transaction then ended already.
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
}

bool HistoryStore::isDamaged(const os::Error& error)
{
    if (error.domain() != kErrorDomain)
        return false;
    // The mask reduces an extended code to its primary one: SQLITE_IOERR_READ, 266, becomes 10,
    // SQLITE_IOERR.
    switch (error.code() & 0xff) {
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
    case SQLITE_CANTOPEN:
    case SQLITE_IOERR:
    case SQLITE_PERM:
    case SQLITE_READONLY:
        return true;
    default:
        return false;
    }
}

os::Error HistoryStore::lastError(std::string_view what) const
{
    // The handle is null only when sqlite3_open_v2 could not allocate one, which is reported as
    // SQLITE_NOMEM.
    const int code = db_ == nullptr ? SQLITE_NOMEM : sqlite3_extended_errcode(db_);
    const char* message = db_ == nullptr ? "out of memory" : sqlite3_errmsg(db_);
    return os::Error(kErrorDomain, code, std::string(what) + ": " + message);
}
