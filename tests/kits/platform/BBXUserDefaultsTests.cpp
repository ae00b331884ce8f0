/*
 * Tests a per-application defaults store that keeps values in memory, writes them as an XML
 * property list only when synchronize() is called, and can move keys over from an older
 * application-wide defaults object. Each test builds a StoreFolders with its own temporary data
 * folder and legacy defaults file, opens one or more stores on it, and inspects the file on disk
 * through readPlist and setAsideFiles. Opening a second store on the same folders stands in for a
 * restart. The cases cover persistence, typed getters, refused values, recovery from a directory,
 * corrupt, oversized or unreadable file in the store's place, failed writes, migration and
 * concurrent writers.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>
#include <sys/stat.h>

#include "kits/platform/BBXUserDefaults.h"
#include "os/base/Files.h"
#include "os/base/UserDefaults.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestEnvironment.h"

namespace {

using os::Value;
namespace fs = std::filesystem;

// A data folder and the application's own defaults, both of this test.
struct StoreFolders {
    // Members are initialized in declaration order, so legacyFile must stay declared before
    // legacy, which is constructed from it.
    fs::path base = kestrin::testing::makeTemporaryDirectory("data");
    fs::path legacyFile = kestrin::testing::makeTemporaryDirectory("config") / "app.plist";
    // Every store opened here gets this object's address, so the StoreFolders must outlive all
    // stores it opens.
    os::UserDefaults legacy{legacyFile};

    // Each call builds a fresh store that reads whatever file is on disk at that moment, which
    // lets a test see what a restarted process would see.
    BBXUserDefaults open() { return BBXUserDefaults(base, std::string("com.example_app"), &legacy); }
    // The expected location is spelled out here rather than taken from the store, so the tests
    // check where the store really writes.
    fs::path storeFile() const { return base / "com.example_app" / "com.blackbox" / "BBXUserDefaults.plist"; }
};

// Runs `block` with no file descriptor left to open: every open() fails with
// EMFILE, as in a process that has run out of them.
template <class Block>
auto withoutDescriptors(Block&& block)
{
    rlimit saved{};
    EXPECT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    // Only the soft limit drops to zero; the hard limit is kept, which is what allows the saved
    // limit to be put back afterwards.
    rlimit none = saved;
    none.rlim_cur = 0;
    EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &none), 0);
    auto result = block();
    ::setrlimit(RLIMIT_NOFILE, &saved);
    return result;
}

std::vector<fs::path> setAsideFiles(const fs::path& storeFile)
{
    std::vector<fs::path> found;
    // Set-aside copies live beside the store file and are named after it with ".corrupt-" and a
    // suffix, so a prefix match finds them all.
    for (const auto& entry : fs::directory_iterator(storeFile.parent_path())) {
        if (entry.path().filename().string().starts_with(storeFile.filename().string() + ".corrupt-"))
            found.push_back(entry.path());
    }
    return found;
}

Value readPlist(const fs::path& file)
{
    auto bytes = os::files::readFile(file);
    // A missing or unparsable file gives a null Value, so callers' isDictionary() checks simply
    // fail instead of the helper throwing.
    if (!bytes)
        return {};
    auto value = Value::fromPropertyList(bytes.value());
    return value ? value.value() : Value();
}

TEST(BBXUserDefaults, ValuesSurviveARestartOnlyOnceSynchronized)
{
    StoreFolders folders;
    const Value nested = Value::dictionary({{"list", Value::array({1, "two", 3.5})}, {"flag", false}});
    {
        BBXUserDefaults store = folders.open();
        EXPECT_EQ(store.fileURL(), folders.storeFile());
        store.setString("E621E1F8-C36C-495A-93FC-0C247A3E6E5F", "id");
        store.setBool(true, "enabled");
        EXPECT_TRUE(store.setObject(nested, "nested"));
        // A second store opened before synchronize() still reads an empty store, showing the
        // setters touch memory only.
        EXPECT_TRUE(folders.open().dictionaryRepresentation().empty()) << "nothing is written before synchronize";
        ASSERT_TRUE(store.synchronize());
    }
    BBXUserDefaults reopened = folders.open();
    EXPECT_EQ(reopened.stringForKey("id"), "E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
    EXPECT_TRUE(reopened.boolForKey("enabled"));
    EXPECT_EQ(reopened.objectForKey("nested"), nested);
    // Masking with perms::all keeps just the permission bits, which must be owner read and write
    // and nothing else.
    EXPECT_EQ(fs::status(folders.storeFile()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_TRUE(readPlist(folders.storeFile()).isDictionary());

    // A null value removes the key, on disk too once synchronized.
    reopened.setObject(Value(), "id");
    EXPECT_TRUE(reopened.objectForKey("id").isNull());
    ASSERT_TRUE(reopened.synchronize());
    EXPECT_FALSE(readPlist(folders.storeFile()).asDictionary()->contains("id"));
}

TEST(BBXUserDefaults, TypedGettersAnswerOnlyForTheirKind)
{
    StoreFolders folders;
    BBXUserDefaults store = folders.open();
    store.setObject(Value("YES"), "string");
    store.setObject(Value(1), "number");
    store.setObject(Value(true), "bool");
    store.setObject(Value(0), "zero");

    // boolForKey answers true only for a number or bool that is nonzero: the string "YES" gives
    // false, 1 and true give true, and 0 and a missing key give false.
    EXPECT_FALSE(store.boolForKey("string"));
    EXPECT_TRUE(store.boolForKey("number"));
    EXPECT_TRUE(store.boolForKey("bool"));
    EXPECT_FALSE(store.boolForKey("zero"));
    EXPECT_FALSE(store.boolForKey("absent"));
    // stringForKey answers only for strings, so the number 1 yields nullopt rather than "1".
    EXPECT_EQ(store.stringForKey("number"), std::nullopt);
    EXPECT_EQ(store.stringForKey("string"), "YES");
}

TEST(BBXUserDefaults, AValueNoPropertyListCanHoldIsRefusedAndTheRestStillWrites)
{
    StoreFolders folders;
    kestrin::testing::LogCapture log;
    BBXUserDefaults store = folders.open();
    store.setString("kept", "good");
    // A value wrapping an arbitrary C++ object and an array holding a null are both refused; only
    // the first is checked in the log.
    EXPECT_FALSE(store.setObject(Value::object(std::make_shared<int>(1)), "object"));
    EXPECT_FALSE(store.setObject(Value::array({Value()}), "null inside"));
    EXPECT_TRUE(log.contains("[Trestle:UserDefaults] value for key object cannot be stored in a property list"));
    EXPECT_TRUE(store.synchronize());
    // Only the "good" key survives the round trip, so the refusals left no partial entry behind.
    EXPECT_EQ(folders.open().dictionaryRepresentation().size(), 1u);
}

// The file is XML, which has no way to carry most control characters: a
// value or key holding one is refused at once, rather than accepted and
// then failing every synchronize() from there on. The ones XML does carry
// come back unchanged.
TEST(BBXUserDefaults, TextTheFileCannotCarryIsRefusedAndLaterSavesStillWork)
{
    StoreFolders folders;
    BBXUserDefaults store = folders.open();
    struct Case {
        const char* name;
        Value value;
        std::string key;
    };
    // Every case carries a control character XML cannot hold; in the nested key, \x7f is harmless
    // on its own (see kept below) and \x0b is what gets it refused.
    const Case refused[] = {
        {"control character in a string", Value(std::string("a\x01" "b")), "k"},
        {"in a nested string", Value::dictionary({{"inner", Value::array({Value(std::string("\x1f"))})}}), "k"},
        {"in a key", Value("v"), std::string("k\x02")},
        {"in a nested key", Value::dictionary({{std::string("\x7f\x0b"), 1}}), "k"},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(store.setObject(c.value, c.key));
        // Refusal leaves nothing under the key, not even part of a nested value.
        EXPECT_TRUE(store.objectForKey(c.key).isNull());
    }
    // Tab, newline, carriage return, the XML-special characters &, < and >, and \x7f are all
    // accepted and must come back byte for byte after a restart.
    const Value kept(std::string("tab\tline\nreturn\r&<>\x7f"));
    EXPECT_TRUE(store.setObject(kept, "kept"));
    ASSERT_TRUE(store.synchronize());
    EXPECT_EQ(folders.open().objectForKey("kept"), kept);
}

TEST(BBXUserDefaults, ADirectoryWhereTheFileBelongsIsRemovedAndTheStoreStartsEmpty)
{
    StoreFolders folders;
    // Creating "inside" beneath the store file's path turns that path into a non-empty directory,
    // so the store must remove a whole tree to recover.
    ASSERT_TRUE(os::files::createDirectory(folders.storeFile() / "inside"));
    kestrin::testing::LogCapture log;
    BBXUserDefaults store = folders.open();
    EXPECT_TRUE(log.contains(
        "[Trestle:UserDefaults] found directory where file expected. Removing conflicting directory"));
    EXPECT_FALSE(fs::exists(folders.storeFile()));
    EXPECT_TRUE(store.dictionaryRepresentation().empty());
}

TEST(BBXUserDefaults, ACorruptFileStartsEmptyAndIsReplacedAtTheNextSynchronize)
{
    StoreFolders folders;
    ASSERT_TRUE(os::files::createDirectory(folders.storeFile().parent_path()));
    // Truncated property-list text: the file exists and is readable but does not parse.
    ASSERT_TRUE(os::files::writeAtomically(folders.storeFile(), std::string_view("<plist><dict><key>a")));
    kestrin::testing::LogCapture log;
    BBXUserDefaults store = folders.open();
    EXPECT_TRUE(log.contains("[Trestle:UserDefaults] failed to read existing UserDefaults file"));
    EXPECT_TRUE(store.dictionaryRepresentation().empty());
    // A corrupt file is not a read failure, so readFailed() stays false and the next synchronize()
    // may write over it.
    EXPECT_FALSE(store.readFailed());
    // Its bytes are kept beside it for a person to look at.
    const std::vector<fs::path> aside = setAsideFiles(folders.storeFile());
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(os::files::readTextFile(aside[0]).value(), "<plist><dict><key>a");
    // The value comes first and the key second: this sets key "a" to "b".
    store.setString("b", "a");
    ASSERT_TRUE(store.synchronize());
    EXPECT_EQ(folders.open().stringForKey("a"), "b");
}

TEST(BBXUserDefaults, AFileLargerThanAStoreIsSetAsideUnreadAndReplaced)
{
    StoreFolders folders;
    ASSERT_TRUE(os::files::createDirectory(folders.storeFile().parent_path()));
    // A sparse file reports a large size without using the disk space; the store must refuse it
    // before reading its contents.
    ASSERT_TRUE(kestrin::testing::makeSparseFile(folders.storeFile()));
    kestrin::testing::LogCapture log;
    BBXUserDefaults store = folders.open();
    EXPECT_TRUE(log.contains("[Trestle:UserDefaults] UserDefaults file at path " + folders.storeFile().string() +
                             " is too large"));
    EXPECT_TRUE(store.dictionaryRepresentation().empty());
    EXPECT_FALSE(store.readFailed());
    // The oversized file is set aside like a corrupt one rather than deleted.
    EXPECT_EQ(setAsideFiles(folders.storeFile()).size(), 1u);
    store.setString("b", "a");
    ASSERT_TRUE(store.synchronize());
    EXPECT_EQ(folders.open().stringForKey("a"), "b");
}

// A file that could not be read (here: no descriptor left when the store
// opened) is not corrupt: it stays as it is, the store says so, and the next
// synchronize() reads it and keeps what it holds under the changes made
// meanwhile, rather than writing those alone over it. While it still cannot
// be read (a FIFO in its place stands for that), nothing is written.
TEST(BBXUserDefaults, AFileThatCouldNotBeReadIsLeftAloneAndMergedLater)
{
    StoreFolders folders;
    {
        BBXUserDefaults first = folders.open();
        first.setString("E621E1F8-C36C-495A-93FC-0C247A3E6E5F", "com.blackbox.iuuid");
        // Two entries whose keys the pending changes below will remove and replace, both holding
        // "old" on disk.
        first.setString("old", "removed-meanwhile");
        first.setString("old", "replaced-meanwhile");
        ASSERT_TRUE(first.synchronize());
    }
    // The file's exact text, compared later to show the unreadable-at-open path never touched it.
    const std::string before = os::files::readTextFile(folders.storeFile()).value();

    // Only the store's opening runs without descriptors: the sanitizers'
    // runtime needs some of its own.
    auto store = withoutDescriptors([&] {
        // Only the constructor runs under the zero descriptor limit; the store is handed out
        // through the lambda's result.
        return std::make_unique<BBXUserDefaults>(folders.base, std::string("com.example_app"), &folders.legacy);
    });
    EXPECT_TRUE(store->readFailed());
    EXPECT_TRUE(store->dictionaryRepresentation().empty());
    EXPECT_TRUE(setAsideFiles(folders.storeFile()).empty());
    EXPECT_EQ(os::files::readTextFile(folders.storeFile()).value(), before);

    // Pending changes: "replaced-meanwhile" becomes "new", "added-meanwhile" is added, and
    // "removed-meanwhile" is removed although this store has never seen it.
    store->setString("new", "replaced-meanwhile");
    store->setString("added", "added-meanwhile");
    store->removeObjectForKey("removed-meanwhile");

    const fs::path away = folders.storeFile().string() + ".away";
    // The real file is moved aside rather than deleted so it can be put back for the merge below.
    fs::rename(folders.storeFile(), away);
    ASSERT_EQ(::mkfifo(folders.storeFile().c_str(), 0600), 0);
    {
        kestrin::testing::LogCapture log;
        EXPECT_FALSE(store->synchronize()) << "still unreadable: nothing written";
        EXPECT_TRUE(log.contains("[Trestle:UserDefaults] cannot read UserDefaults file at path " +
                                 folders.storeFile().string() + ", leaving it as it is: "));
        EXPECT_TRUE(log.contains("[Trestle:UserDefaults] not writing over the UserDefaults file at path " +
                                 folders.storeFile().string() + ", which could not be read"));
    }
    EXPECT_TRUE(fs::is_fifo(folders.storeFile()));
    EXPECT_TRUE(store->readFailed());
    fs::remove(folders.storeFile());
    fs::rename(away, folders.storeFile());

    // With the file readable again, the merge keeps the on-disk key "com.blackbox.iuuid", takes
    // the in-memory value over "old", adds the new key and honours the removal.
    ASSERT_TRUE(store->synchronize());
    EXPECT_FALSE(store->readFailed());
    const Value onDisk = readPlist(folders.storeFile());
    EXPECT_EQ(onDisk["com.blackbox.iuuid"], Value("E621E1F8-C36C-495A-93FC-0C247A3E6E5F"));
    EXPECT_EQ(onDisk["replaced-meanwhile"], Value("new"));
    EXPECT_EQ(onDisk["added-meanwhile"], Value("added"));
    EXPECT_FALSE(onDisk.asDictionary()->contains("removed-meanwhile"));
    // After the merge the store's memory also holds keys that were only on disk.
    EXPECT_EQ(store->stringForKey("com.blackbox.iuuid"), "E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
}

TEST(BBXUserDefaults, AFailedWriteIsLoggedAndKeepsTheValuesInMemory)
{
    StoreFolders folders;
    // A file where the store's folder should be.
    ASSERT_TRUE(os::files::createDirectory(folders.base / "com.example_app"));
    // A regular file sits where the store's folder must be created, so the folder and the file
    // inside it cannot be made.
    ASSERT_TRUE(os::files::writeAtomically(folders.base / "com.example_app" / "com.blackbox", std::string_view("x")));
    BBXUserDefaults store = folders.open();
    // Set directly on the legacy object after the store opened, so only the migration call below
    // can move it.
    folders.legacy.setString("iuuid", "legacy-value");

    kestrin::testing::LogCapture log;
    store.setString("v", "k");
    EXPECT_FALSE(store.synchronize());
    EXPECT_TRUE(log.contains("[Trestle:UserDefaults] Unable to open file for writing at path " +
                             folders.storeFile().string()));
    // A failed synchronize() drops nothing from memory.
    EXPECT_EQ(store.stringForKey("k"), "v");

    // A value that could not be written here stays in the application's
    // defaults as well, so it is not lost.
    EXPECT_EQ(store.objectForKeyByMigratingFromNSUserDefaults("iuuid"), Value("legacy-value"));
    EXPECT_EQ(folders.legacy.stringForKey("iuuid"), "legacy-value");
}

TEST(BBXUserDefaults, AKeyKeptOnlyInTheApplicationDefaultsMovesIntoTheStore)
{
    StoreFolders folders;
    // The legacy object is synchronized so its own file holds the key, which the check on a fresh
    // object below relies on.
    folders.legacy.setString("com.blackbox.iuuid", "legacy-id");
    folders.legacy.synchronize();
    BBXUserDefaults store = folders.open();

    EXPECT_EQ(store.objectForKeyByMigratingFromNSUserDefaults("com.blackbox.iuuid"), Value("legacy-id"));
    EXPECT_EQ(readPlist(folders.storeFile())["com.blackbox.iuuid"], Value("legacy-id"));
    EXPECT_TRUE(folders.legacy.objectForKey("com.blackbox.iuuid").isNull());
    // A new object on the legacy file also lacks the key, so migration saved the legacy side after
    // removing it.
    EXPECT_TRUE(os::UserDefaults(folders.legacyFile).objectForKey("com.blackbox.iuuid").isNull());

    // The store's own value wins; an absent key and the empty key give null.
    folders.legacy.setString("com.blackbox.iuuid", "other");
    // Once the store holds the key, a new legacy value is ignored and left in place.
    EXPECT_EQ(store.objectForKeyByMigratingFromNSUserDefaults("com.blackbox.iuuid"), Value("legacy-id"));
    EXPECT_TRUE(store.objectForKeyByMigratingFromNSUserDefaults("absent").isNull());
    EXPECT_TRUE(store.objectForKeyByMigratingFromNSUserDefaults("").isNull());
}

TEST(BBXUserDefaults, MigratingSeveralKeysRemovesThemAllOnlyWhenOneWasCopied)
{
    StoreFolders folders;
    BBXUserDefaults store = folders.open();
    folders.legacy.setString("unrelated", "x");

    // Neither key is in the legacy defaults, so nothing is copied and no store file is created.
    store.migrateFromNSUserDefaults({"a", "b"});
    EXPECT_FALSE(fs::exists(folders.storeFile())) << "nothing copied, nothing written";

    folders.legacy.setString("a", "1");
    // One key was copied, so every listed key is removed from the legacy side, including one that
    // was never there, while unlisted keys stay.
    store.migrateFromNSUserDefaults({"a", "absent-here"});
    EXPECT_EQ(readPlist(folders.storeFile())["a"], Value("1"));
    EXPECT_TRUE(folders.legacy.objectForKey("a").isNull());
    EXPECT_TRUE(folders.legacy.objectForKey("absent-here").isNull()) << "every key of the list goes";
    EXPECT_EQ(folders.legacy.stringForKey("unrelated"), "x");
}

TEST(BBXUserDefaults, ConcurrentWritersLoseNothing)
{
    StoreFolders folders;
    BBXUserDefaults store = folders.open();
    std::vector<std::thread> threads;
    // Four threads of 25 distinct keys each give 100 keys; each synchronizes on i = 0, 5, 10, 15
    // and 20 and reads between writes.
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&store, t] {
            for (int i = 0; i < 25; ++i) {
                store.setObject(Value(i), "k" + std::to_string(t) + "-" + std::to_string(i));
                if (i % 5 == 0)
                    store.synchronize();
                (void)store.dictionaryRepresentation();
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    ASSERT_TRUE(store.synchronize());
    // A fresh store reads all 100 keys, so no thread's write was dropped in memory or on disk.
    EXPECT_EQ(folders.open().dictionaryRepresentation().size(), 100u);
}

TEST(BBXUserDefaults, AnOlderCopyNeverOverwritesANewerOneOnDisk)
{
    // Writers only add keys and synchronize after each one, so the file may
    // only grow: a copy taken before another writer's change must not land on
    // disk after that writer's own, newer copy.
    StoreFolders folders;
    BBXUserDefaults store = folders.open();
    // Atomic because the watcher reads it while the main thread clears it; shrank is touched only
    // by the watcher and read after join().
    std::atomic<bool> writing{true};
    std::size_t shrank = 0;
    std::thread watcher([&] {
        std::size_t largest = 0;
        while (writing) {
            const Value onDisk = readPlist(folders.storeFile());
            // Before the first write there is no file, which counts as zero keys.
            const std::size_t count = onDisk.isDictionary() ? onDisk.asDictionary()->size() : 0;
            // Any drop below the largest count seen means an older copy replaced a newer one.
            if (count < largest)
                ++shrank;
            largest = std::max(largest, count);
        }
    });
    std::vector<std::thread> writers;
    // Eight writers of 25 keys each, so the final file must hold 200.
    for (int t = 0; t < 8; ++t) {
        writers.emplace_back([&store, t] {
            for (int i = 0; i < 25; ++i) {
                store.setObject(Value(i), "k" + std::to_string(t) + "-" + std::to_string(i));
                EXPECT_TRUE(store.synchronize());
            }
        });
    }
    for (std::thread& writer : writers)
        writer.join();
    writing = false;
    watcher.join();
    EXPECT_EQ(shrank, 0u);
    EXPECT_EQ(folders.open().dictionaryRepresentation().size(), 200u);
}

} // namespace
