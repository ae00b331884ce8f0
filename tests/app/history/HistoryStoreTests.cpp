/*
 * Tests HistoryStore, the SQLite-backed list of uploads. They cover its trimming limit and id
 * order, how entries survive reopening, its refusal of unusable or newer-schema files, the
 * process-wide default store and how that store sets a damaged file aside. Helpers open a store
 * through the result-or-error value of HistoryStore::open and list the ids in the order newest()
 * returns. Between cases, setDefault(nullptr) clears the default, so the next setUpDefault starts
 * from no store.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <sqlite3.h>

#include "app/history/HistoryStore.h"
#include "os/base/Files.h"
#include "tests/support/LogCapture.h"

namespace {

std::vector<std::string> ids(const std::vector<HistoryItem>& items)
{
    std::vector<std::string> out;
    for (const HistoryItem& item : items)
        out.push_back(item.itemId);
    return out;
}

// A failed open is reported through EXPECT with its description, and the helper returns nullptr,
// so callers stop on ASSERT_TRUE.
std::unique_ptr<HistoryStore> openStore(const std::filesystem::path& file)
{
    auto store = HistoryStore::open(file);
    EXPECT_TRUE(store) << (store ? "" : store.error().localizedDescription());
    return store ? std::move(*store) : nullptr;
}

// Every call names the same file under the data directory.
std::filesystem::path storeFile()
{
    return os::files::dataDirectory() / "test" / "data";
}

// add() with no limit keeps twenty entries. Adding 85 to 109 is twenty-five entries, so the five
// lowest by value, 85 to 89, are trimmed and newest() lists 109 down to 90.
TEST(HistoryStore, KeepsTheTwentyGreatestIdsAcrossTheStepToThreeDigits)
{
    auto store = openStore(storeFile());
    ASSERT_TRUE(store);
    // Added in order 85 ... 109: as strings "100" < "85", so a string order
    // would delete each new upload from 100 on the moment it is added.
    for (int id = 85; id < 110; ++id)
        ASSERT_TRUE(store->add({std::to_string(id), "Upload " + std::to_string(id), "https://x/" + std::to_string(id), {}}));

    auto newest = store->newest();
    ASSERT_TRUE(newest);
    std::vector<std::string> expected;
    for (int id = 109; id >= 90; --id)
        expected.push_back(std::to_string(id));
    EXPECT_EQ(ids(*newest), expected);

    // The store itself holds no more than twenty: a larger fetch finds the same.
    EXPECT_EQ(ids(*store->newest(100)), expected);
}

// compareItemIds returns -1, 0 or 1. Digit-only ids compare by numeric value at any length,
// including twenty digits beyond 64 bits. Equal values fall back to byte order, so "7" is above
// "007" because '7' > '0'. Every other id, the empty string included, sorts below every digit-only
// id and in byte order among its own kind.
TEST(HistoryStore, OrdersDigitOnlyIdsByValueAboveAllOtherIds)
{
    struct Case {
        const char* a;
        const char* b;
        int expected;
    } cases[] = {
        {"99", "100", -1},      {"100", "99", 1},        {"7", "007", 1},  // equal numbers: byte order
        {"18446744073709551616", "9", 1},                // beyond 64 bits
        {"abc", "1", -1},       {"1", "abc", 1},         // digit-only ids sort above others
        {"a100", "a99", -1},    {"", "0", -1},           // other ids: byte order
        {"12", "12", 0},        {"-5", "3", -1},         // a sign makes an id no number
    };
    for (const Case& c : cases)
        EXPECT_EQ(HistoryStore::compareItemIds(c.a, c.b), c.expected) << c.a << " vs " << c.b;

    auto store = openStore(storeFile());
    ASSERT_TRUE(store);
    // With a limit of 4, the fifth add trims one entry. The lowest is "a", since non-digit ids
    // sort below numbers and "a" < "b".
    for (const char* id : {"b", "10", "a", "9", "10"})
        ASSERT_TRUE(store->add({id, id, "", {}}, 4));
    // Equal ids keep both entries, the later first; "a" was trimmed first.
    EXPECT_EQ(ids(*store->newest()), (std::vector<std::string>{"10", "10", "9", "b"}));
}

// The inner scope destroys the first store before the file is opened again. The preview's bytes,
// including 0x89, come back unchanged.
TEST(HistoryStore, KeepsItsEntriesAndVersionAcrossOpenings)
{
    const std::filesystem::path file = storeFile();
    {
        auto store = openStore(file);
        ASSERT_TRUE(store);
        ASSERT_TRUE(store->add({"1", "Name", "https://vorlane.test/1", QByteArray("\x89PNG", 4)}));
    }
    auto store = openStore(file);
    ASSERT_TRUE(store);
    auto items = store->newest();
    ASSERT_TRUE(items);
    ASSERT_EQ(items->size(), 1u);
    EXPECT_EQ((*items)[0].name, "Name");
    EXPECT_EQ((*items)[0].path, "https://vorlane.test/1");
    EXPECT_EQ((*items)[0].preview, QByteArray("\x89PNG", 4));
}

// open() fails both on a file without an SQLite header and on a directory path.
TEST(HistoryStore, RefusesFilesItCannotUse)
{
    const std::filesystem::path folder = os::files::dataDirectory() / "bad";
    std::filesystem::create_directories(folder);
    {
        std::ofstream(folder / "garbage.sqlite") << "this is not a database, not at all, no header here";
    }
    EXPECT_FALSE(HistoryStore::open(folder / "garbage.sqlite"));
    EXPECT_FALSE(HistoryStore::open(folder)); // a folder

    {
        auto store = openStore(folder / "newer.sqlite");
        ASSERT_TRUE(store);
    }
    // A store from a later schema is left alone rather than misread.
    sqlite3* db = nullptr;
    // The test raises user_version to 7 through raw SQLite on a store made by the current code.
    ASSERT_EQ(sqlite3_open((folder / "newer.sqlite").c_str(), &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, "PRAGMA user_version=7", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
    auto newer = HistoryStore::open(folder / "newer.sqlite");
    ASSERT_FALSE(newer);
    EXPECT_NE(newer.error().localizedDescription().find("newer version"), std::string::npos);
}

// location(name) is <data directory>/<folder>/<name>.sqlite. A preview that does not decode as a
// picture is stored empty, and the item itself is still kept.
TEST(HistoryStore, TheDefaultStoreLivesInTheDataFolderAndFailsQuietly)
{
    EXPECT_EQ(HistoryStore::location("data").filename(), "data.sqlite");
    EXPECT_EQ(HistoryStore::location("data").parent_path().parent_path(), os::files::dataDirectory());

    HistoryStore::setUpDefault("data");
    ASSERT_NE(HistoryStore::defaultStore(), nullptr);
    HistoryItem::addHistoryItemWithId("5", "Five", "https://x/5", QByteArray("not a picture"));
    auto items = HistoryStore::defaultStore()->newest();
    ASSERT_TRUE(items);
    ASSERT_EQ(items->size(), 1u);
    EXPECT_TRUE((*items)[0].preview.isEmpty()) << "kept, without a preview";

    // A data folder that is a file: no store, a log line, and adding does nothing.
    HistoryStore::setDefault(nullptr);
    const std::filesystem::path location = HistoryStore::location("broken");
    std::filesystem::remove_all(location.parent_path());
    // Writing to the parent path creates a regular file where the store's folder would be, so no
    // store can be made there.
    std::ofstream(location.parent_path()) << "file";
    kestrin::testing::LogCapture log;
    HistoryStore::setUpDefault("broken");
    EXPECT_EQ(HistoryStore::defaultStore(), nullptr);
    EXPECT_TRUE(log.contains("History: "));
    HistoryItem::addHistoryItemWithId("6", "Six", "https://x/6", QByteArray());
    EXPECT_TRUE(log.contains("upload 6 is not remembered"));
}

// Start-up names the store; nothing is read or made until it is asked for.
TEST(HistoryStore, TheDefaultStoreIsOpenedWhenFirstAskedFor)
{
    const std::filesystem::path file = HistoryStore::location("later");
    std::filesystem::remove(file);
    HistoryStore::setUpDefault("later");
    EXPECT_FALSE(std::filesystem::exists(file));
    ASSERT_NE(HistoryStore::defaultStore(), nullptr);
    EXPECT_TRUE(std::filesystem::exists(file));
    EXPECT_EQ(HistoryStore::defaultStore(), HistoryStore::defaultStore());
    HistoryStore::setDefault(nullptr);
}

// A missing or unreadable file reads as "(none)", so it cannot match real contents.
std::string bytesOf(const std::filesystem::path& file)
{
    return os::files::readTextFile(file).valueOr("(none)");
}

// The files of `folder` whose names begin with `prefix`.
std::vector<std::string> filesStartingWith(const std::filesystem::path& folder, const std::string& prefix)
{
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        if (entry.path().filename().string().rfind(prefix, 0) == 0)
            names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(HistoryStore, ADamagedHistoryIsSetAsideAndANewOneBegins)
{
    struct Case {
        const char* name;
        void (*damage)(const std::filesystem::path& file);
    };
    const Case cases[] = {
        {"garbage", [](const std::filesystem::path& file) {
             std::ofstream(file) << "this is not a database, not at all, no header here";
         }},
        {"pages", [](const std::filesystem::path& file) {
             {
                 auto store = openStore(file);
                 ASSERT_TRUE(store);
                 ASSERT_TRUE(store->add({"1", "One", "https://x/1", QByteArray(3000, 'p')}));
             }
             // The header stays; the table's page (the second) is overwritten.
             std::fstream bytes(file, std::ios::in | std::ios::out | std::ios::binary);
             bytes.seekp(4096);
             const std::string junk(4096, '\xA5');
             bytes.write(junk.data(), static_cast<std::streamsize>(junk.size()));
         }},
    };
    for (const Case& c : cases) {
        // The default is cleared first, so setUpDefault opens this case's damaged file rather than
        // reusing a store.
        HistoryStore::setDefault(nullptr);
        const std::filesystem::path file = HistoryStore::location(c.name);
        std::filesystem::create_directories(file.parent_path());
        c.damage(file);
        const std::string damaged = bytesOf(file);

        kestrin::testing::LogCapture log;
        HistoryStore::setUpDefault(c.name);
        ASSERT_NE(HistoryStore::defaultStore(), nullptr) << c.name;
        EXPECT_TRUE(log.contains("set aside as " + file.string() + ".corrupt-")) << c.name;
        EXPECT_TRUE(log.contains("a new history begins")) << c.name;
        const auto kept = filesStartingWith(file.parent_path(), file.filename().string() + ".corrupt-");
        ASSERT_FALSE(kept.empty()) << c.name;
        EXPECT_EQ(bytesOf(file.parent_path() / kept.front()), damaged) << c.name << ": kept as it was";

        HistoryItem::addHistoryItemWithId("7", "Seven", "https://x/7", QByteArray());
        auto items = HistoryStore::defaultStore()->newest();
        ASSERT_TRUE(items) << c.name;
        EXPECT_EQ(ids(*items), std::vector<std::string>{"7"}) << c.name;
    }
    HistoryStore::setDefault(nullptr);

    // A history of a newer version is not ours to set aside.
    const std::filesystem::path newer = HistoryStore::location("newer");
    // The store is created and closed at once, so the raw SQLite edit works on a closed file.
    openStore(newer).reset();
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(newer.c_str(), &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, "PRAGMA user_version=7", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
    HistoryStore::setUpDefault("newer");
    EXPECT_EQ(HistoryStore::defaultStore(), nullptr);
    EXPECT_TRUE(filesStartingWith(newer.parent_path(), "newer.sqlite.corrupt-").empty());
}

} // namespace
