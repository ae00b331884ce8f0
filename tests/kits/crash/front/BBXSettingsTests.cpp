/*
 * Tests how BBXSettings merges server settings, environment variables, the bundle's Info.plist and
 * built-in defaults. It also tests how the bundle's strings table overrides the server's prompt
 * text. Bundles are built on disk with makeBundle, and ScopedEnvironment sets or clears variables
 * for the length of a scope.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "kits/crash/BBXSettings.h"
#include "os/base/Bundle.h"
#include "tests/kits/platform/TestBundle.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestEnvironment.h"

namespace {

using os::Value;

Value::Dictionary parsed(const char* json)
{
    // Dereferences without checking, so callers must pass valid JSON whose top level is an object.
    return *Value::fromJSON(json)->asDictionary();
}

TEST(BBXSettings, ServerSettingsAndTheirDefaults)
{
    struct Row {
        const char* name;
        std::optional<Value::Dictionary> settings;
        bool crashes, errors, prompt;
        std::uint32_t logBuffer, exceptions, keys;
    };
    // The first two rows hold the defaults: crash and error reporting on, prompt off, a 65536-byte
    // log buffer and 16 custom exceptions and keys; the third turns each server setting to a
    // non-default value.
    const Row rows[] = {
        {"no settings", std::nullopt, true, true, false, 65536, 16, 16},
        {"no features or session", parsed(R"({"analytics":{}})"), true, true, false, 65536, 16, 16},
        {"switched", parsed(R"({"features":{"collect_reports":false,"collect_logged_exceptions":false,
                                            "prompt_enabled":true},
                                "session":{"log_buffer_size":1000,"max_custom_exception_events":3,
                                           "max_custom_key_value_pairs":2}})"),
         false, false, true, 1000, 3, 2},
    };
    for (const Row& row : rows) {
        const BBXSettings settings(row.settings);
        EXPECT_EQ(settings.crashReportingEnabled(), row.crashes) << row.name;
        EXPECT_EQ(settings.errorReportingEnabled(), row.errors) << row.name;
        // Custom exceptions follow collect_logged_exceptions, so they are checked against the same
        // column as error reporting.
        EXPECT_EQ(settings.customExceptionsEnabled(), row.errors) << row.name;
        EXPECT_EQ(settings.userPromptEnabled(), row.prompt) << row.name;
        EXPECT_EQ(settings.logBufferSize(), row.logBuffer) << row.name;
        // The error log buffer is expected to mirror log_buffer_size.
        EXPECT_EQ(settings.errorLogBufferSize(), row.logBuffer) << row.name;
        EXPECT_EQ(settings.maxCustomExceptions(), row.exceptions) << row.name;
        EXPECT_EQ(settings.maxCustomKeys(), row.keys) << row.name;
    }
    // This default is the suspension the beta tests above depend on.
    EXPECT_EQ(BBXSettings(std::nullopt).betaSuspendDuration(), 3600);
}

TEST(BBXSettings, EnvironmentBeatsInfoPlistBeatsDefaults)
{
    const os::Bundle bundle(kestrin::testing::makeBundle(
        {{"Blackbox", Value::dictionary({{"SubmitReports", true}, {"PackageReports", false},
                                         {"ReportsEndpoint", "https://reports.example.test"}})}}));
    // The test environment points both services at a refusing port.
    const kestrin::testing::ScopedEnvironment reports("BlackboxReportsEndpoint", nullptr);
    const kestrin::testing::ScopedEnvironment beta("BlackboxBetaEndpoint", nullptr);
    const BBXSettings settings(std::nullopt, &bundle);
    EXPECT_TRUE(settings.shouldSubmitReports());
    // The Info.plist's false overrides the default for package reports.
    EXPECT_FALSE(settings.shouldPackageReports()) << "the Info.plist's NO";
    EXPECT_TRUE(settings.canProcessUrgentReports()) << "the default";
    EXPECT_EQ(settings.reportsEndpoint(), "https://reports.example.test");
    {
        // The test environment points the beta check at a refusing port.
        const kestrin::testing::ScopedEnvironment unset("BlackboxBetaEndpoint", nullptr);
        // With the variable cleared and no Info.plist entry for the beta endpoint, the built-in
        // default is used.
        EXPECT_EQ(settings.betaEndpoint(), BBXSettings::kDefaultBetaEndpoint);
    }

    kestrin::testing::LogCapture log;
    // The environment's "0" beats the Info.plist's true, and the override is logged with the
    // setting's name and value.
    const kestrin::testing::ScopedEnvironment off("BlackboxSubmitReports", "0");
    EXPECT_FALSE(settings.shouldSubmitReports());
    EXPECT_TRUE(log.contains("[Blackbox:Crash] override: 'SubmitReports' => '0'"));
}

TEST(BBXSettings, ServerPromptTextIsOnlyTheStringsTablesFallback)
{
    const std::filesystem::path folder = kestrin::testing::makeBundle({});
    const os::Bundle bundle(folder);
    const BBXSettings server(parsed(R"({"prompt":{"title":"Oops?","message":"It broke."}})"), &bundle);
    // Without a strings table the server's title is used, and the button titles keep their
    // built-in defaults.
    EXPECT_EQ(server.interactivePromptTitle(), "Oops?");
    EXPECT_EQ(server.interactivePromptSendTitle(), "Send");
    EXPECT_EQ(server.interactivePromptAlwaysSendTitle(), "Always Send");
    EXPECT_EQ(server.interactivePromptCancelTitle(), "Don't Send");

    std::filesystem::create_directories(folder / "en.lproj");
    std::ofstream(folder / "en.lproj" / "Blackbox.strings")
        << "\"BlackboxCrashSubmissionPromptTitle\" = \"Send a report?\";\n";
    // A new Bundle is built after the strings file is written, so the localisation is picked up.
    const os::Bundle localized(folder);
    const BBXSettings both(parsed(R"({"prompt":{"title":"Oops?","message":"It broke."}})"), &localized);
    EXPECT_EQ(both.interactivePromptTitle(), "Send a report?") << "a localised entry wins";
    // The strings table has no message entry, so the server's message still applies.
    EXPECT_EQ(both.interactivePromptMessage(), "It broke.");
}

} // namespace
