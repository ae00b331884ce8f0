/*
 * Exercises the user logging store through a LoggingTestContexts fixture, which each test builds
 * first so that the recording calls have a directory to write to. The four limits some tests pass
 * behave as follows in these tests: the first bounds a log file's size, a zero second switches
 * error recording off, and the fourth caps the number of kept keys. Key-value pairs are appended
 * to an incremental record file and later folded into a compacted one. Log messages alternate
 * between files A and B by size, and errors go to their own file. The two helpers read a record
 * file back line by line and fetch the store's merged key-value view.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <ctime>
#include <filesystem>
#include <random>
#include <string>

#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include "kits/crash/core/BBXFileReader.h"
#include "kits/crash/core/BBXUserLogging.h"
#include "tests/kits/crash/front/LoggingTestContexts.h"
#include "tests/support/LogCapture.h"

namespace {

namespace fs = std::filesystem;
using kestrin::testing::LoggingLimits;
using kestrin::testing::LoggingTestContexts;
using os::Value;

// Gathers the dictionary under `name` from each parsed line of a record file. Lines whose `name`
// entry is not a dictionary are skipped. An unreadable or missing file gives an empty vector, so a
// file that was never written counts as zero sections rather than failing.
std::vector<Value> sections(const fs::path& path, const char* name)
{
    std::vector<Value> found;
    if (auto lines = BBXFileReadSections(path.c_str(), false)) {
        for (const Value& line : *lines) {
            if (line[name].isDictionary())
                found.push_back(line[name]);
        }
    }
    return found;
}

// Returns the store's key-value view as a dictionary. The tests compare its values with plain
// texts while the files hold hex, so reading with `decode` on yields plain values. An empty
// optional becomes an empty dictionary, so size checks still work. The const_cast is only there to
// reach readOnly() from a const fixture.
Value::Dictionary userKeys(const LoggingTestContexts& contexts, bool decode = true)
{
    return BBXUserLoggingGetCompactedKVEntries(&const_cast<LoggingTestContexts&>(contexts).readOnly().userKVStorage,
                                               decode)
        .value_or(Value::Dictionary());
}

// A later write to a key replaces its value, and a null value removes the key. A null key is
// refused with a line in the SDK log. Removal appends a line rather than erasing one, so the four
// accepted calls leave four lines.
TEST(BBXUserLogging, KeyValuesReadBackAndNilRemovesTheKey)
{
    LoggingTestContexts contexts;
    BBXUserLoggingRecordUserKeyValue("plan", "pro");
    BBXUserLoggingRecordUserKeyValue("seats", 3);
    BBXUserLoggingRecordUserKeyValue("plan", "team");
    BBXUserLoggingRecordUserKeyValue("seats", nullptr);
    BBXUserLoggingRecordUserKeyValue(nullptr, "no key");
    EXPECT_EQ(userKeys(contexts), (Value::Dictionary{{"plan", "team"}}));
    // Stored as hexadecimal texts, the removal as null.
    const std::vector<Value> lines = sections(contexts.file("user_incremental_kv.bbxrecord"), "kv");
    // Four lines: plan, seats, plan again and the seats removal. The refused null-key call wrote
    // nothing.
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[1]["key"], Value("7365617473"));
    // The second call stored the integer 3; its decimal text is hex-encoded, so the single
    // character '3' becomes 33.
    EXPECT_EQ(lines[1]["value"], Value("33"));
    // The removal is kept as a line whose value is null, not as a missing line.
    EXPECT_TRUE(lines[3]["value"].isNull());
    EXPECT_NE(contexts.sdkLog().find("User provided bad key"), std::string::npos);
}

TEST(BBXUserLogging, SixtyFourthLineCompactsAndTheMaximumIsKept)
{
    // The fourth limit of 2 means compaction keeps at most two keys.
    LoggingTestContexts contexts({65536, 16, 16, 2});
    // i % 3 cycles key0, key1, key2, so 63 lines hold only three distinct keys; the last of them,
    // i = 62, is key2 = 62.
    for (int i = 0; i < 63; ++i)
        BBXUserLoggingRecordUserKeyValue(std::string("key") + std::to_string(i % 3), i);
    EXPECT_TRUE(fs::exists(contexts.file("user_incremental_kv.bbxrecord")));
    EXPECT_FALSE(fs::exists(contexts.file("user_compacted_kv.bbxrecord")));
    // This 64th line folds the incremental file into the compacted one, deletes it and resets the
    // incremental count to zero.
    BBXUserLoggingRecordUserKeyValue("key0", "last");
    EXPECT_FALSE(fs::exists(contexts.file("user_incremental_kv.bbxrecord")));
    const std::vector<Value> compacted = sections(contexts.file("user_compacted_kv.bbxrecord"), "kv");
    EXPECT_EQ(compacted.size(), 2u) << "three keys, at most two kept";
    EXPECT_EQ(contexts.writable().userKVIncrementalCount, 0u);
    EXPECT_EQ(userKeys(contexts).size(), 2u);
    // Whichever other key is dropped, the key just written survives with its latest value.
    EXPECT_EQ(userKeys(contexts)["key0"], Value("last"));
    // Compaction writes beside the target first; no file containing ".new" may remain once it
    // finishes.
    for (const auto& entry : fs::directory_iterator(contexts.directory()))
        EXPECT_EQ(entry.path().filename().string().find(".new"), std::string::npos) << "nothing left beside it";
}

// A child compacts over and over while the parent kills it at a random
// moment; whatever moment it dies, every key still reads back.
TEST(BBXUserLogging, CompactionKilledAtAnyMomentLosesNoKey)
{
    // A fixed seed makes each round's kill delay the same from run to run.
    std::mt19937 random(12345);
    for (int round = 0; round < 12; ++round) {
        LoggingTestContexts contexts;
        // The keys every round starts from, compacted and incremental.
        for (int key = 0; key < 10; ++key)
            BBXUserLoggingRecordUserKeyValue("key" + std::to_string(key), key);
        // Compacting the first ten keys means each round starts with data in both the compacted
        // and the incremental file.
        BBXUserLoggingCompactKVEntries(&contexts.readOnly().userKVStorage);
        for (int key = 10; key < 14; ++key)
            BBXUserLoggingRecordUserKeyValue("key" + std::to_string(key), key);
        const pid_t child = ::fork();
        if (child == 0) {
            ::alarm(10);
            // The child never leaves this loop; only a signal ends it, so it never runs the
            // parent's checks.
            for (;;) {
                BBXUserLoggingCompactKVEntries(&contexts.readOnly().userKVStorage);
                // The same pair again: the store's contents stay the same.
                BBXUserLoggingRecordUserKeyValue("key13", 13);
            }
        }
        // random() % 3000 gives 0 to 2999, so the child is killed between 200 and 3199
        // microseconds in, at varying points of a compaction.
        std::this_thread::sleep_for(std::chrono::microseconds(200 + random() % 3000));
        ::kill(child, SIGKILL);
        int status = 0;
        // waitpid is retried on EINTR so that the child is reaped before its files are read.
        while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
        const Value::Dictionary keys = userKeys(contexts);
        // Fourteen keys: ten compacted and four incremental. Each value reads back as its number's
        // decimal text, for example key7 gives "7".
        ASSERT_EQ(keys.size(), 14u) << "round " << round;
        for (int key = 0; key < 14; ++key)
            EXPECT_EQ(keys["key" + std::to_string(key)], Value(std::to_string(key))) << "round " << round;
    }
}

TEST(BBXUserLogging, LogSwapsToBPastItsSizeAndTheNextSwapEmptiesA)
{
    // The first limit of 1000 bytes is the size at which a log file swaps.
    LoggingTestContexts contexts({1000, 16, 16, 16});
    const std::string line(200, 'x');
    int writes = 0;
    // Writes 200-character lines until the active file leaves A. The count is kept to check A's
    // line total; the bound of 20 stops a store that never swaps.
    while (contexts.writable().logState.activePath == contexts.readOnly().logStorage.pathA) {
        BBXUserLoggingRecordLogMessage(line);
        ++writes;
        ASSERT_LT(writes, 20);
    }
    // The size check comes after a write, so the line that crosses the limit stays in A.
    EXPECT_GT(fs::file_size(contexts.file("log_a.bbxrecord")), 1000u) << "the line that took A past the limit";
    EXPECT_EQ(sections(contexts.file("log_a.bbxrecord"), "log").size(), static_cast<std::size_t>(writes));
    while (contexts.writable().logState.activePath == contexts.readOnly().logStorage.pathB)
        BBXUserLoggingRecordLogMessage(line);
    // Switching back from B to A deletes A before writing to it again.
    EXPECT_FALSE(fs::exists(contexts.file("log_a.bbxrecord"))) << "swapping back empties A";
    BBXUserLoggingRecordLogMessage("again in A");
    ASSERT_EQ(sections(contexts.file("log_a.bbxrecord"), "log").size(), 1u);
    // Messages are stored hex-encoded and decoded here for the comparison.
    EXPECT_EQ(BBXFileHexDecodeString(*sections(contexts.file("log_a.bbxrecord"), "log")[0]["msg"].asString()),
              "again in A");
}

TEST(BBXUserLogging, LogTimesInMillisecondsErrorTimesInSeconds)
{
    LoggingTestContexts contexts;
    timeval before{};
    ::gettimeofday(&before, nullptr);
    // %@ takes the string "two" and %d takes 3, giving "two of 3".
    BBXLog("%@ of %d", "two", 3);
    BBXUserLoggingRecordError(os::Error("com.vorlane.test", -7, Value::Dictionary{{"reason", "full"}}), nullptr);
    const std::vector<Value> logs = sections(contexts.file("log_a.bbxrecord"), "log");
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(BBXFileHexDecodeString(*logs[0]["msg"].asString()), "two of 3");
    const std::int64_t milliseconds = logs[0]["time"].integerValue();
    // The lower bound is the moment before recording, in milliseconds; the upper bound allows 60
    // seconds.
    EXPECT_GE(milliseconds, before.tv_sec * 1000LL + before.tv_usec / 1000);
    EXPECT_LT(milliseconds, (before.tv_sec + 60) * 1000LL);
    const std::vector<Value> errors = sections(contexts.file("errors_a.bbxrecord"), "error");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(BBXFileHexDecodeString(*errors[0]["domain"].asString()), "com.vorlane.test");
    EXPECT_EQ(errors[0]["code"].integerValue(), -7);
    // Error times are whole seconds, so they are compared with tv_sec directly.
    EXPECT_GE(errors[0]["time"].integerValue(), before.tv_sec);
    EXPECT_LT(errors[0]["time"].integerValue(), before.tv_sec + 60);
    EXPECT_GT(errors[0]["stacktrace"].count(), 1u) << "the recording thread's return addresses";
    ASSERT_EQ(errors[0]["info"].count(), 1u);
    // "info" holds key-value pairs as arrays; [0][1] is the hex value of the first pair.
    EXPECT_EQ(BBXFileHexDecodeString(*errors[0]["info"][0][1].asString()), "full");
    EXPECT_TRUE(errors[0]["extra_info"].isNull()) << "no additional info";
}

TEST(BBXUserLogging, ErrorReportingOffLeavesNoErrorsFile)
{
    // A zero second limit switches error recording off.
    LoggingTestContexts contexts({65536, 0, 16, 16});
    BBXUserLoggingRecordError(os::Error("com.vorlane.test", 1, "off"), nullptr);
    EXPECT_FALSE(fs::exists(contexts.file("errors_a.bbxrecord")));
}

TEST(BBXUserLogging, NothingBeforeInitialisation)
{
    // The false argument leaves logging uninitialised, so recording has no store to write to.
    kestrin::testing::CoreTestContexts contexts(false);
    kestrin::testing::LogCapture log;
    BBXLog("%@", "early");
    BBXUserLoggingRecordUserKeyValue("key", "value");
    // An early log message falls back to the process log with this notice.
    EXPECT_TRUE(log.contains("cannot be recorded. The message was: \nearly"));
    // Either nothing was written at all or at least no key-value file appeared.
    EXPECT_TRUE(fs::is_empty(contexts.directory()) ||
                !fs::exists(contexts.directory() / "user_incremental_kv.bbxrecord"));
}

} // namespace
