/*
 * Tests the Tally facade, which keeps one engine per process. It checks that events logged before
 * a start are dropped and that only the first start counts, whether it comes through a token or
 * through the kit registry. It also checks that the start is left to a registered crash kit, that
 * debug lines depend on Trestle's debug flag, and that an installed recorder takes events instead
 * of the engine. `currentTypes` reads the engine's current log back from disk, so it first waits
 * for the engine to go idle.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kits/TallyKit/TLYTallyController.h"
#include "kits/TallyKit/Tally.h"
#include "kits/platform/Trestle.h"
#include "os/base/Files.h"
#include "os/base/Result.h"
#include "tests/support/LogCapture.h"
#include "tests/support/tally/TallyPackage.h"

// The facade is one per process: ctest runs each of these in a process of
// its own.
namespace {

using os::Value;
using kestrin::testing::LogCapture;
namespace tally = kestrin::testing::tally;

// The custom and predefined event types in the current log.
std::vector<std::string> currentTypes(TLYTallyController& engine)
{
    // Queued events are written when the engine is idle; without this wait the log could lack the
    // latest events.
    engine.waitUntilIdle();
    std::vector<std::string> types;
    os::Result<std::vector<tally::LogLine>> lines =
        tally::decodeLog(os::files::readTextFile(engine.currentLogURL()).valueOr(""));
    // A log that cannot be read or decoded gives an empty list rather than a failure, so an empty
    // result also covers "nothing written".
    if (!lines)
        return types;
    // Only custom and predefined lines are collected; any other line kind in the log is skipped.
    for (const tally::LogLine& line : lines.value()) {
        const Value payload(line.payload);
        if (line.name == "custom")
            types.push_back(payload["custom_type"].stringValue());
        else if (line.name == "predefined")
            types.push_back(payload["predefined_type"].stringValue());
    }
    return types;
}

TEST(Tally, DropsEventsBeforeStartAndStartsOnceWithTheFirstToken)
{
    // Logged before any start: the controller is still null afterwards, so the event has nowhere
    // to go.
    Tally::logCustomEventWithName("too-early");
    EXPECT_EQ(Tally::sharedInstance().tallyController(), nullptr);

    // Of the token "2:first" the metadata keeps "first", as checked below; the second token and
    // `initializeIfNeeded` leave the first engine in place.
    Tally::startWithBetaToken(std::string("2:first"));
    TLYTallyController* engine = Tally::sharedInstance().tallyController();
    ASSERT_NE(engine, nullptr);
    Tally::startWithBetaToken(std::string("2:second"));
    Tally::initializeIfNeeded();
    EXPECT_EQ(Tally::sharedInstance().tallyController(), engine);
    engine->waitUntilIdle();
    EXPECT_EQ(engine->metadata()->betaToken(), "first");
    // The events folder sits in the root directory, which lies under the caches directory.
    EXPECT_EQ(engine->rootEventDirectory(), TLYTallyController::rootDirectory() / "events");
    EXPECT_EQ(TLYTallyController::rootDirectory(),
              os::files::cachesDirectory() / "com.blackbox.data" / "com.vorlane.kestrin" / "analytics" / "v2");

    Tally::logCustomEventWithName("actionUpload", {{"success", true}});
    Tally::logLoginWithMethod("magic link", true);
    Tally::logPurchaseWithPrice(TLYDecimalNumber::fromDouble(2.01), "EUR", true, "plan", Value(), Value());
    // Custom and predefined events land in one log, in the order they were logged.
    EXPECT_THAT(currentTypes(*engine), ::testing::ElementsAre("actionUpload", "login", "purchase"));
}

TEST(Tally, StartsThroughTheKitRegistry)
{
    const TRSKitClass& kit = Tally::kitClass();
    EXPECT_EQ(kit.name, "Tally");
    ASSERT_TRUE(kit.conformsToTRSKit());
    EXPECT_EQ(kit.kit->bundleIdentifier(), "com.blackbox.tally.mac");
    EXPECT_EQ(kit.kit->kitDisplayVersion(), "1.3.4");
    EXPECT_EQ(kit.kit->kitBuildVersion(), "26");
    // Starting the kit list through Trestle is enough to create the engine.
    Trestle::with({kit});
    ASSERT_NE(Tally::sharedInstance().tallyController(), nullptr);
    Tally::sharedInstance().tallyController()->waitUntilIdle(); // before the process ends
}

TEST(Tally, LeavesTheStartToTheCrashKitWhenThereIsOne)
{
    int crashKitStarts = 0;
    TRSKit blackbox;
    blackbox.bundleIdentifier = [] { return std::string("com.vorlane.blackbox.mac"); };
    blackbox.kitDisplayVersion = [] { return std::string("1.0"); };
    blackbox.initializeIfNeeded = [&] { ++crashKitStarts; };
    // With a kit named "Blackbox" registered, `Tally::initializeIfNeeded` calls that kit's start
    // once and creates no engine of its own.
    TRSKitClassRegistry::registerKitClass(TRSKitClass{"Blackbox", blackbox, {}});
    Tally::initializeIfNeeded();
    EXPECT_EQ(crashKitStarts, 1);
    EXPECT_EQ(Tally::sharedInstance().tallyController(), nullptr);
}

TEST(Tally, WritesDebugLinesOnlyInDebugMode)
{
    LogCapture log;
    Tally::startWithBetaToken(std::nullopt);
    // The 120-character attribute key exceeds the maximum length; that warning is the only Tally
    // line expected outside debug mode.
    Tally::logCustomEventWithName("quiet", {{std::string(120, 'k'), 1}});
    Tally::sharedInstance().tallyController()->waitUntilIdle();
    for (const std::string& line : log.lines())
        EXPECT_TRUE(line.find("[Tally] ") == std::string::npos || line.find("Maximum length") != std::string::npos)
            << line;
    EXPECT_TRUE(log.contains("[Tally] Maximum length for an Event attributes exceeded"));
}

TEST(Tally, WritesDebugLinesInDebugMode)
{
    LogCapture log;
    Trestle::setDebug(true);
    Tally::startWithBetaToken(std::nullopt);
    Tally::logCustomEventWithName("loud");
    Tally::sharedInstance().tallyController()->waitUntilIdle();
    // The flag is switched off again once the engine is idle, after the lines have been written.
    Trestle::setDebug(false);
    EXPECT_TRUE(log.contains("[Tally] Initialized"));
    EXPECT_TRUE(log.contains("[Tally] Logging Tally event: <TLYCustomEvent: loud"));
}

TEST(Tally, InstalledRecorderTakesTheEventsInTheEnginesPlace)
{
    std::vector<std::string> seen;
    // Two callbacks: the first receives custom event names, the second receives a login method and
    // its success flag, recorded here as "+" or "-".
    Tally::setRecorder({[&](const std::string& name, const Value::Dictionary&) { seen.push_back(name); },
                        [&](const std::string& method, bool success, const Value::Dictionary&) {
                            seen.push_back(method + (success ? "+" : "-"));
                        }});
    Tally::startWithBetaToken(std::nullopt);
    Tally::logCustomEventWithName("copy");
    Tally::logLoginWithMethod("link", false);
    // After the recorder is removed, the engine's log holds no custom or predefined line, which
    // shows the events bypassed the engine.
    Tally::setRecorder({});
    EXPECT_THAT(seen, ::testing::ElementsAre("copy", "link-"));
    EXPECT_TRUE(currentTypes(*Tally::sharedInstance().tallyController()).empty());
}

} // namespace
