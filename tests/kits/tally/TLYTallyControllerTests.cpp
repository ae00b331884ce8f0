#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "kits/TallyKit/TLYCompressLogOperation.h"
#include "kits/TallyKit/TLYCrashEvent.h"
#include "kits/TallyKit/TLYCustomEvent.h"
#include "kits/TallyKit/TLYLifecycleEvent.h"
#include "os/base/ManualClock.h"
#include "os/base/ProcessActivity.h"
#include "tests/kits/tally/EngineFixture.h"
#include "tests/support/Eventually.h"

namespace {

using os::Value;
using ::testing::ElementsAre;
using kestrin::testing::eventually;
using Engine = kestrin::testing::tally::EngineTest;

TLYEventPointer custom(const std::string& name) { return std::make_shared<TLYCustomEvent>(name, nullptr); }

TEST_F(Engine, InstallSendsItsOwnLogAndLaunchStartsTheNext)
{
    start();
    // The install flushes: its log waits as a package, since there are no
    // settings to upload with.
    const auto sent = packages();
    ASSERT_EQ(sent.size(), 1U);
    EXPECT_THAT(namesOf(sent[0]), ElementsAre("metadata", "app_installed"));
    EXPECT_EQ(Value(sent[0][0].payload)["session_id"], Value(trestle_->executionIdentifier()));
    EXPECT_THAT(namesOf(currentLog()), ElementsAre("metadata", "app_launched"));

    // The next launch is no install; it packages what the last one left.
    record(custom("actionCopyButtonPressed"));
    restart();
    const auto afterRestart = packages();
    ASSERT_EQ(afterRestart.size(), 2U);
    EXPECT_THAT(namesOf(afterRestart[1]), ElementsAre("metadata", "app_launched", "actionCopyButtonPressed"));
    EXPECT_THAT(namesOf(currentLog()), ElementsAre("metadata", "app_launched"));
    EXPECT_EQ(TLYFileUtils::filesWithExtension("log", events()).size(), 1U);
    EXPECT_TRUE(TLYFileUtils::filesWithExtension("gz", events()).empty());
}

TEST_F(Engine, RotatesOnTheEventAfterTheLogPassesItsLimit)
{
    start();
    giveSettings({{"analytics", Value::dictionary({})}});
    padCurrentLogTo(8000);
    const auto log = engine_->currentLogURL();
    record(custom("at-the-limit"));
    EXPECT_EQ(engine_->currentLogURL(), log); // 8000 bytes are not over it
    ASSERT_GT(currentSize(), 8000U);
    record(custom("over-the-limit"));
    EXPECT_NE(engine_->currentLogURL(), log);
    // The event that found the log too big still lands in it.
    const auto sent = packages();
    ASSERT_EQ(sent.size(), 2U);
    EXPECT_EQ(namesOf(sent[1]).back(), "over-the-limit");
    EXPECT_FALSE(os::files::exists(engine_->currentLogURL()));
}

// Logged faster than the queue writes them, events still rotate the log at
// the limit: each event is checked against the log as it finds it.
TEST_F(Engine, ABurstOfEventsRotatesTheLogAtTheLimitAsSingleEventsDo)
{
    start();
    giveSettings({{"analytics", Value::dictionary({{"max_byte_size_per_file", 1000}})}});
    post(TLYLifecycleEvent::kWillResignActiveNotification); // the burst starts a log
    constexpr std::size_t kEvents = 40;
    for (std::size_t i = 0; i < kEvents; ++i)
        engine_->logEvent(custom("burst"));
    engine_->waitUntilIdle();

    // Lines of one length: every log the burst filled holds as many.
    std::vector<std::size_t> rotated;
    for (const auto& package : packages()) {
        std::vector<std::string> names = namesOf(package);
        if (names.size() < 2 || names[1] != "burst")
            continue;
        EXPECT_EQ(names.front(), "metadata");
        EXPECT_EQ(std::count(names.begin(), names.end(), "burst"), static_cast<std::ptrdiff_t>(names.size() - 1));
        rotated.push_back(names.size() - 1);
    }
    ASSERT_GE(rotated.size(), 3U);
    EXPECT_EQ(std::count(rotated.begin(), rotated.end(), rotated.front()), static_cast<std::ptrdiff_t>(rotated.size()));
    const std::vector<std::string> left = namesOf(currentLog());
    EXPECT_LT(left.size(), rotated.front() + 1);
    EXPECT_EQ(rotated.size() * rotated.front() + (left.empty() ? 0 : left.size() - 1), kEvents);
}

TEST_F(Engine, BecomingInactiveFlushesButTerminatingDoesNot)
{
    start();
    post(TLYLifecycleEvent::kWillResignActiveNotification);
    auto sent = packages();
    ASSERT_EQ(sent.size(), 2U); // the install's, then the launch's with the inactive event
    EXPECT_THAT(namesOf(sent[1]), ElementsAre("metadata", "app_launched", "app_became_inactive"));

    post(TLYLifecycleEvent::kWillTerminateNotification);
    EXPECT_EQ(packages().size(), 2U);
    EXPECT_THAT(namesOf(currentLog()), ElementsAre("metadata", "app_terminated"));
    // Nothing holds off termination once the event is written.
    EXPECT_EQ(os::activity::suddenTerminationHolds(), 0);
    EXPECT_EQ(os::activity::liveActivityCount(), 0);
}

TEST_F(Engine, FlushTimerRotatesOnlyAnOversizedLog)
{
    os::ManualClock clock;
    start();
    giveSettings({{"analytics", Value::dictionary({})}});
    EXPECT_EQ(engine_->flushTimer(), nullptr); // no "flush_interval_secs": no timer

    settings_->set({});
    restart();
    giveSettings({{"analytics", Value::dictionary({{"flush_interval_secs", 60}})}});
    ASSERT_NE(engine_->flushTimer(), nullptr);
    EXPECT_EQ(engine_->flushTimer()->timerSource().interval(), os::Seconds(60));
    EXPECT_EQ(engine_->flushTimer()->timerSource().leeway(), os::Seconds(6));
    EXPECT_EQ(engine_->flushTimer()->timerIdentifier(), "io.tally.TimedEventsFlush");

    const std::size_t before = packages().size();
    const auto log = engine_->currentLogURL();
    clock.advance(os::Seconds(61));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    engine_->waitUntilIdle();
    EXPECT_EQ(engine_->currentLogURL(), log); // a small log is left alone
    EXPECT_EQ(packages().size(), before);

    padCurrentLogTo(8001);
    clock.advance(os::Seconds(60));
    EXPECT_TRUE(eventually([&] { return TLYFileUtils::filesWithExtension("multipartmime", events()).size() > before; }));
    engine_->waitUntilIdle();
    EXPECT_NE(engine_->currentLogURL(), log);
}

TEST_F(Engine, ACrashIsSentInALogOfItsOwnHeadedByThePreviousSession)
{
    start();
    record(custom("before-the-crash"));
    // The previous session's metadata is what the last start recorded.
    const Value::Dictionary previous = *TLYCrashMetadata::readSerializedDictionaryFromURL(
        TLYTallyController::crashMetadataPathForRootDirectory(root()));
    restart();
    EXPECT_EQ(engine_->previousExecutionMetadata()->rawMetadataDictionary(), previous);
    record(custom("after-the-restart"));

    const std::size_t before = packages().size();
    engine_->logCrashEvent(std::make_shared<TLYCrashEvent>(os::Date::fromTimeIntervalSince1970(1700000000.25), 0));
    engine_->waitUntilIdle();
    const auto sent = packages();
    ASSERT_EQ(sent.size(), before + 2);
    std::vector<std::vector<std::string>> names;
    for (const auto& package : sent)
        names.push_back(namesOf(package));
    EXPECT_THAT(names, ::testing::Contains(ElementsAre("metadata", "app_launched", "after-the-restart")));
    const auto crashLog = std::find_if(sent.begin(), sent.end(), [](const auto& p) { return p.back().name == "app_crashed"; });
    ASSERT_NE(crashLog, sent.end());
    ASSERT_EQ(crashLog->size(), 2U);
    EXPECT_EQ((*crashLog)[0].payload, previous);
    EXPECT_EQ((*crashLog)[0].time, 1700000000250U);
    EXPECT_EQ(Value((*crashLog)[1].payload)["crash_state"], Value("unknown"));
    EXPECT_NE(Value(previous)["session_id"], Value(trestle_->executionIdentifier()));
}

// A kill between a package's rename and its compressed log's deletion leaves
// both; should the package leave before the next start (sent, moved away),
// that start packages the compressed log again. It must write the same
// package, not a second one with the same events.
TEST_F(Engine, ACompressedLogPackagedAgainGivesTheSamePackage)
{
    start();
    const std::set<Path> earlier = TLYFileUtils::filesWithExtension("multipartmime", events());
    record(custom("packaged-twice"));
    const Path log = engine_->currentLogURL();
    engine_.reset();
    const Path compressed = TLYCompressLogOperation::compressedURLForUncompressedURL(log);
    TLYCompressLogOperation(log, compressed).main();
    ASSERT_TRUE(os::files::copy(compressed, home_ / "left.gz"));

    restart();
    std::vector<Path> first;
    for (const Path& package : TLYFileUtils::filesWithExtension("multipartmime", events()))
        if (!earlier.contains(package))
            first.push_back(package);
    ASSERT_EQ(first.size(), 1U);
    const std::string body = os::files::readTextFile(first[0]).valueOr("");
    std::filesystem::remove(first[0]);
    ASSERT_TRUE(os::files::copy(home_ / "left.gz", compressed));

    restart();
    ASSERT_TRUE(os::files::exists(first[0]));
    EXPECT_EQ(os::files::readTextFile(first[0]).valueOr(""), body);
    EXPECT_FALSE(os::files::exists(compressed));
    std::size_t carrying = 0;
    for (const auto& package : packages())
        carrying += std::ranges::count(namesOf(package), "packaged-twice");
    EXPECT_EQ(carrying, 1U);
}

TEST_F(Engine, SettingsThatTurnAnalyticsOffEmptyTheFolderOnceAndDropLaterEvents)
{
    start();
    ASSERT_FALSE(TLYFileUtils::allFilesInDirectory(events()).empty());
    giveSettings({{"features", Value::dictionary({{"collect_analytics", false}})}});
    EXPECT_TRUE(TLYFileUtils::allFilesInDirectory(events()).empty());
    record(custom("dropped"));
    post(TLYLifecycleEvent::kWillResignActiveNotification);
    EXPECT_TRUE(TLYFileUtils::allFilesInDirectory(events()).empty());
    // Only the first valid settings count.
    giveSettings({{"features", Value::dictionary({{"collect_analytics", true}})}});
    record(custom("still-dropped"));
    EXPECT_TRUE(TLYFileUtils::allFilesInDirectory(events()).empty());
}

// An events folder that is a symbolic link is not followed: no event is
// written into what it names, nothing there is cut, sent or deleted.
TEST_F(Engine, AnEventsFolderThatIsALinkIsLeftAlone)
{
    const Path outside = kestrin::testing::makeTemporaryDirectory("outside");
    const std::string text = "1500\tcustom\t2\t{}\nnot a whole line";
    ASSERT_TRUE(os::files::writeAtomically(outside / "A.log", text));
    std::filesystem::create_directories(root());
    std::filesystem::create_directory_symlink(outside, events());
    start();
    record(custom("not-written"));
    post(TLYLifecycleEvent::kWillResignActiveNotification);
    giveSettings({{"features", Value::dictionary({{"collect_analytics", false}})}});
    EXPECT_EQ(*os::files::list(outside), std::vector<std::string>{"A.log"});
    EXPECT_EQ(os::files::readTextFile(outside / "A.log").valueOr(""), text);
    EXPECT_TRUE(std::filesystem::is_symlink(events()));
}

// The log kept open between events is opened again by name when it has
// gone; a link put in its place is not written through.
TEST_F(Engine, ALinkPutInTheCurrentLogsPlaceIsNotWrittenThrough)
{
    start();
    giveSettings({{"analytics", Value::dictionary({})}});
    record(custom("before"));
    const Path log = engine_->currentLogURL();
    const Path outside = kestrin::testing::makeTemporaryDirectory("outside");
    const std::string text = "someone else's file\n";
    ASSERT_TRUE(os::files::writeAtomically(outside / "notes", text));
    std::filesystem::remove(log);
    std::filesystem::create_symlink(outside / "notes", log);
    record(custom("after"));
    EXPECT_EQ(os::files::readTextFile(outside / "notes").valueOr(""), text);
    EXPECT_TRUE(std::filesystem::is_symlink(log));
}

TEST_F(Engine, SamplesByInstallationOnceSettingsAskForIt)
{
    start();
    // Find the factor that drops this installation's lifecycle events.
    const std::int32_t hash = TLYEventFilter::javaHashCodeForString(trestle_->installID());
    std::int64_t factor = 2;
    while (hash % factor == 0)
        ++factor;
    giveSettings({{"analytics", Value::dictionary({{"sampling_rate", factor}})}});
    const std::size_t before = packages().size();
    post(TLYLifecycleEvent::kWillResignActiveNotification); // sampled: dropped, no flush
    record(custom("kept"));
    EXPECT_EQ(packages().size(), before);
    EXPECT_THAT(namesOf(currentLog()), ElementsAre("metadata", "app_launched", "kept"));
}

} // namespace
