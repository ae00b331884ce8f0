/*
 * Tests that BBXReport and BBXInternalReport read a report folder's .bbxrecord files and key-value
 * storage, keep what they read and write back only when allowed. makeReport fills the folder that
 * LoggingTestContexts provides with metadata and signal records and records one custom key. Each
 * test wraps BBXInternalReport::reportWithPath in a BBXReport or uses the internal report
 * directly.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "kits/crash/BBXInternalReport.h"
#include "kits/crash/BBXReport.h"
#include "kits/crash/core/BBXUserLogging.h"
#include "tests/kits/crash/front/LoggingTestContexts.h"

namespace {

namespace fs = std::filesystem;
using kestrin::testing::LoggingTestContexts;
using os::Value;

// A report folder of an earlier launch, with metadata, a signal and keys.
fs::path makeReport(LoggingTestContexts& contexts)
{
    const fs::path folder = contexts.directory();
    // Each record is one JSON object per line; started_at is 1700000000 and the signal below comes
    // 60 s later.
    std::ofstream(folder / "metadata.bbxrecord")
        << R"({"identity":{"api_key":"k","session_id":"S-1","started_at":1700000000}})" << "\n"
        << R"({"host":{"os_display_version":"12.0.0","os_build_version":"#1 SMP"}})" << "\n"
        << R"({"application":{"build_version":"7","display_version":"2.0"}})" << "\n"
        << R"({"executable":{}})" << "\n";
    std::ofstream(folder / "signal.bbxrecord") << R"({"signal":{"time":1700000060}})" << "\n";
    // Written through the logging API rather than as a file, so it lands in the storage the
    // contexts set up and comes back as the report's custom keys.
    BBXUserLoggingRecordUserKeyValue("plan", "pro");
    return folder;
}

TEST(BBXReport, ReadsTheReportAndKeepsWhatItRead)
{
    LoggingTestContexts contexts;
    const fs::path folder = makeReport(contexts);
    BBXReport report(BBXInternalReport::reportWithPath(folder.string()));
    EXPECT_FALSE(report.readOnly());
    EXPECT_EQ(report.identifier(), "S-1");
    EXPECT_EQ(report.bundleVersion(), "7");
    EXPECT_EQ(report.bundleShortVersionString(), "2.0");
    EXPECT_EQ(report.OSVersion(), "12.0.0");
    EXPECT_EQ(report.OSBuildVersion(), "#1 SMP");
    // dateCreated comes from identity.started_at and crashedOnDate from the signal record's time.
    EXPECT_EQ(report.dateCreated()->timeIntervalSince1970(), 1700000000);
    EXPECT_EQ(report.crashedOnDate()->timeIntervalSince1970(), 1700000060);
    // The presence of a signal record makes the report count as a crash.
    EXPECT_TRUE(report.isCrash());
    EXPECT_EQ(report.customKeys(), (Value::Dictionary{{"plan", "pro"}}));
    // Read once: a later change of the files is not seen.
    BBXUserLoggingRecordUserKeyValue("plan", "team");
    EXPECT_EQ(report.customKeys(), (Value::Dictionary{{"plan", "pro"}}));
}

TEST(BBXReport, WritesGoToTheReportsOwnFilesUnlessReadOnly)
{
    LoggingTestContexts contexts;
    const fs::path folder = makeReport(contexts);
    {
        // The second argument marks the report read-only, so its writes below are expected to be
        // ignored.
        BBXReport prefetched(BBXInternalReport::reportWithPath(folder.string()), true);
        EXPECT_TRUE(prefetched.readOnly());
        prefetched.setObjectValue("ignored", "plan");
    }
    {
        BBXReport report(BBXInternalReport::reportWithPath(folder.string()));
        report.setObjectValue("team", "plan");
        // The e-mail goes to the internal key-value storage, and userEmail() on this object is
        // expected to stay empty afterwards.
        report.setUserEmail("someone@example.test");
        EXPECT_FALSE(report.userEmail());
    }
    // A fresh report is needed to see the write, because a report keeps the keys it read first.
    EXPECT_EQ(BBXReport(BBXInternalReport::reportWithPath(folder.string())).customKeys(),
              (Value::Dictionary{{"plan", "team"}}));
    const auto internal = BBXUserLoggingGetCompactedKVEntries(&contexts.readOnly().internalKVStorage, true);
    EXPECT_EQ(*internal, (Value::Dictionary{{"com.blackbox.user-email", "someone@example.test"}}));
}

TEST(BBXInternalReport, WhatNeedsSendingAndItsIdentity)
{
    LoggingTestContexts contexts;
    const fs::path folder = contexts.directory();
    const auto report = BBXInternalReport::reportWithPath(folder.string());
    EXPECT_EQ(report->identifier(), folder.filename().string()) << "no metadata: the directory's name";
    // An empty folder has nothing to send; any errors record makes it need submission without
    // making it a crash.
    EXPECT_FALSE(report->needsToBeSubmitted());
    std::ofstream(folder / "errors_b.bbxrecord") << "{}\n";
    EXPECT_TRUE(report->needsToBeSubmitted());
    EXPECT_FALSE(report->isCrash());
    EXPECT_FALSE(report->crashedOnDate());
    std::ofstream(folder / "mach_exception.bbxrecord") << R"({"mach_exception":{"time":5}})" << "\n";
    std::ofstream(folder / "signal.bbxrecord") << R"({"signal":{"time":9}})" << "\n";
    // With both records present, the mach exception time 5 is expected over the signal time 9.
    EXPECT_EQ(report->crashedOnDate()->timeIntervalSince1970(), 5) << "the exception port's record first";
    // An empty execution identifier is expected to give no report.
    EXPECT_FALSE(BBXInternalReport::reportWithPathAndExecutionIdentifier(folder.string(), ""));
}

} // namespace
