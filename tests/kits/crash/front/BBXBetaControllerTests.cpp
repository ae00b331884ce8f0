/*
 * Tests BBXBetaController's beta update check against a local HTTPS StandInKitService, pinned to a
 * test root certificate. A global environment sets up the process's main bundle before any test
 * runs. The BetaCheck fixture builds controllers with a chosen token and the fixture's Delegate,
 * which supplies an API key and optional server settings. Each test starts a controller, posts the
 * settings-available notification and calls settle() to wait until every request has been answered
 * and handled. It then counts the requests the service recorded and inspects the controller's
 * state. The last test sends hand-built variants of the check's request over plain HTTP to see
 * which ones the service refuses.
 */
#include "kits/crash/BBXBetaController.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <future>

#include "kits/crash/BBXSettings.h"
#include "kits/platform/TRSSettingsOnboardingManager.h"
#include "kits/platform/Trestle.h"
#include "kits/platform/network/TRSNetworkClient.h"
#include "os/base/Bundle.h"
#include "os/base/MainLoop.h"
#include "os/base/ManualClock.h"
#include "os/base/NotificationCenter.h"
#include "os/base/URLConnection.h"
#include "tests/kits/platform/TestBundle.h"
#include "tests/support/Eventually.h"
#include "tests/support/TestEnvironment.h"
#include "tests/support/standin/StandInKitService.h"
#include "tests/support/standin/TestCertificates.h"

namespace {

using kestrin::standin::StandInKitService;
using kestrin::standin::TestCertificates;
using kestrin::testing::eventually;

constexpr const char* kToken = "beta-token-7";

// Builds the Info.plist entries for a test bundle; only the distribution-signing flag varies, and
// version 42 and short version 1.2 reappear in the expected query below.
os::Value::Dictionary info(bool signedForDistribution)
{
    os::Value::Dictionary entries;
    entries.set("CFBundleIdentifier", "com.vorlane/kestrin-beta-tests");
    entries.set("CFBundleVersion", "42");
    entries.set("CFBundleShortVersionString", "1.2");
    entries.set("CFBundleName", "Kestrin Beta Tests");
    entries.set("BlackboxSignedForDistribution", signedForDistribution);
    return entries;
}

// The main bundle is read once per process: a build signed for distribution,
// with a "/" in its identifier.
class MainBundle : public ::testing::Environment {
public:
    // Runs once before any test, so the bundle directory variable is in place before anything
    // reads the main bundle; the final 1 overwrites any inherited value.
    void SetUp() override
    {
        ::setenv(os::Bundle::kBundleDirEnvironment, kestrin::testing::makeBundle(info(true)).c_str(), 1);
    }
};
// gtest takes ownership of the environment and calls its SetUp before the first test; the returned
// pointer is never read, hence the attribute.
[[maybe_unused]] ::testing::Environment* const mainBundle = ::testing::AddGlobalTestEnvironment(new MainBundle);

struct Delegate final : BBXBetaControllerDelegate {
    // Left empty, so BBXSettings is built from nullopt and the tests get the default 3600 s beta
    // suspension.
    std::optional<os::Value::Dictionary> settings;
    std::optional<std::string> APIKeyForBetaController(BBXBetaController&) override { return "beta-api-key"; }
    BBXSettings settingsForBetaController(BBXBetaController&) override { return BBXSettings(settings); }
};

class BetaCheck : public ::testing::Test {
protected:
    // The default argument gives every controller the same token; passing std::nullopt makes
    // tokenSource report no token.
    std::shared_ptr<BBXBetaController> make(std::optional<std::string> token = kToken)
    {
        BBXBetaController::Options options;
        // The token is captured by value, so the source keeps answering the same value after make
        // returns.
        options.tokenSource = [token] { return token; };
        options.pinnedCertificates = os::Certificate::fromPEM(TestCertificates::shared().rootPEM);
        return BBXBetaController::make(&delegate, options);
    }

    static void announce()
    {
        os::NotificationCenter::defaultCenter().post(TRSSettingsOnboardingManager::kSettingsAvailableNotification);
    }

    // Every check asked for so far has been decided, its request (if any)
    // answered and the answer handled: a task leaves the session only after
    // its completion has been handed to the controller's queue.
    static void settle(BBXBetaController& controller)
    {
        // An empty sync block returns only after the work already queued ahead of it has run, so
        // any check decided before settle() has created its task by now.
        controller.queue().sync([] {});
        ASSERT_TRUE(eventually([&] {
            // A new promise is made on each poll because a promise's value can be set only once;
            // get() blocks until the session has listed its tasks.
            std::promise<std::size_t> running;
            controller.networkClient()->session()->getTasksWithCompletionHandler(
                [&](const auto& data, const auto& uploads, const auto& downloads) {
                    running.set_value(data.size() + uploads.size() + downloads.size());
                });
            return running.get_future().get() == 0;
        }));
        // Second drain, for completions handed to the queue just as their tasks left the session.
        controller.queue().sync([] {});
        // Runs whatever the handled answers posted to the main loop, so state read after settle()
        // reflects them.
        os::MainLoop::shared().runUntilIdle();
    }

    // Counts every request the service has recorded, including refused ones, across all
    // controllers in the test.
    std::size_t checks() const { return service.betaRequests().size(); }

    // Declared before endpoint, because endpoint's initialiser reads service.url(); reordering
    // these members would read an unconstructed service.
    StandInKitService service{kestrin::standin::httpsOptions(TestCertificates::shared().server)};
    // Points the beta check at this test's service for the fixture's lifetime; the previous value
    // comes back when the fixture is destroyed.
    kestrin::testing::ScopedEnvironment endpoint{"BlackboxBetaEndpoint", service.url().c_str()};
    Delegate delegate;
};

TEST_F(BetaCheck, WithoutATokenNothingStartsAndNothingIsAsked)
{
    BBXBetaController::Options options;
    options.pinnedCertificates = os::Certificate::fromPEM(TestCertificates::shared().rootPEM);
    // No tokenSource is set, so the token comes from the controller's own default source, which
    // the test expects to yield nothing.
    auto controller = BBXBetaController::make(&delegate, options); // this platform's token source
    EXPECT_EQ(controller->betaToken(), std::nullopt);
    // start() reports false without a token, and the announcement below must then cause no
    // request.
    EXPECT_FALSE(controller->start());
    announce();
    settle(*controller);
    EXPECT_EQ(checks(), 0u);
}

TEST_F(BetaCheck, OnlyABuildSignedForDistributionIsSupported)
{
    // With no argument the main bundle is checked, which the global environment made signed.
    EXPECT_TRUE(BBXBetaController::isBetaSupported());
    const os::Bundle unsignedBuild(kestrin::testing::makeBundle(info(false)));
    EXPECT_FALSE(BBXBetaController::isBetaSupported(&unsignedBuild));

    // A controller over such a build asks nothing, token or not.
    BBXBetaController::Options options;
    options.tokenSource = [] { return std::optional<std::string>(kToken); };
    options.pinnedCertificates = os::Certificate::fromPEM(TestCertificates::shared().rootPEM);
    options.bundle = &unsignedBuild;
    auto controller = BBXBetaController::make(&delegate, options);
    // start() still succeeds on an unsigned bundle; the test only expects that no request is ever
    // sent.
    ASSERT_TRUE(controller->start());
    announce();
    settle(*controller);
    EXPECT_EQ(checks(), 0u);
}

TEST_F(BetaCheck, TwoAnnouncementsSendOneCheckWithTheTokenAndTheQueryInOrder)
{
    auto controller = make();
    ASSERT_TRUE(controller->start());
    announce();
    announce();
    // Waits up to 20 s of main-loop time for the answer to produce an update; both announcements
    // have been posted by then.
    ASSERT_TRUE(os::MainLoop::shared().runUntil([&] { return controller->activeUpdate().has_value(); }, os::Seconds(20)));
    settle(*controller);

    const auto requests = service.betaRequests();
    ASSERT_EQ(requests.size(), 1u);
    // An empty refusal means the service accepted the request as the check's own.
    EXPECT_EQ(requests[0].refusal, "");
    // The bundle identifier contains a "/", which the test expects to appear as "_" in the app
    // segment of the path.
    EXPECT_EQ(requests[0].request.path, "/spi/v2/platforms/mac/apps/com.vorlane_kestrin-beta-tests/beta_update_check");
    EXPECT_EQ(requests[0].request.query,
              "build_version=42&display_version=1.2&instance=" + Trestle::sharedSDK().instanceIdentifier() + "&source=3");
    ASSERT_TRUE(requests[0].request.header("x-blackbox-beta-token"));
    EXPECT_EQ(*requests[0].request.header("x-blackbox-beta-token"), kToken);
    EXPECT_EQ(*requests[0].request.header("x-blackbox-api-key"), "beta-api-key");

    const BBXBetaUpdate update = *controller->activeUpdate();
    // These values come from the service's default beta answer; the prompt message is expected to
    // include the bundle's CFBundleName.
    EXPECT_EQ(update.url(), "https://beta.invalid/builds/2.0");
    EXPECT_EQ(update.version(), "2.0");
    EXPECT_EQ(update.promptMessage(), "A new version of Kestrin Beta Tests is available for testing.");
    EXPECT_EQ(update.installLabel(), "Install");
}

TEST_F(BetaCheck, AnAnswerPausesChecksForTheSuspensionThenAllowsTheNext)
{
    // The suspension is measured on this manual clock, so it advances only by the explicit steps
    // below.
    os::ManualClock clock;
    auto controller = make();
    ASSERT_TRUE(controller->start());
    announce();
    ASSERT_TRUE(os::MainLoop::shared().runUntil([&] { return controller->activeUpdate().has_value(); }, os::Seconds(20)));
    settle(*controller);
    ASSERT_EQ(checks(), 1u);
    EXPECT_TRUE(controller->checksSuspended());

    // 3599 s is one second short of the 3600 s default, so this announcement must not send a
    // second check.
    clock.advance(os::Seconds(3599));
    announce();
    settle(*controller);
    EXPECT_EQ(checks(), 1u) << "still within the default 3600 s";

    // The 3600th second ends the suspension, so checksSuspended() turns false before the next
    // announcement.
    clock.advance(os::Seconds(1));
    EXPECT_FALSE(controller->checksSuspended());
    announce();
    // The second answer pauses the checks again once it has been handled,
    // which may come a hop after its task has left the session.
    EXPECT_TRUE(eventually([&] { return controller->checksSuspended(); }));
    settle(*controller);
    EXPECT_EQ(checks(), 2u);
}

TEST_F(BetaCheck, AMalformedAnswerGivesNoUpdateAndOnlyTheLoadingPause)
{
    const char* const answers[] = {
        R"({"version_string":"2.0"})",           // no url
        R"({"url":42,"version_string":"2.0"})",  // not a string
        R"({"url":"not a url"})",
        R"({"url":"/builds/2.0"})",              // no scheme, no host
        R"(["https://beta.invalid/builds/2.0"])", // not an object
        "{\"url\":",                              // not JSON
    };
    for (const char* answer : answers) {
        SCOPED_TRACE(answer);
        // Scripts one 200 reply for the next beta request; a new controller per answer keeps one
        // answer's suspension from blocking the next.
        service.scriptBeta({{200, answer, {}}});
        auto controller = make();
        ASSERT_TRUE(controller->start());
        announce();
        // A suspension only follows a handled answer, so waiting for it shows the malformed reply
        // was received and rejected.
        ASSERT_TRUE(eventually([&] { return controller->checksSuspended(); }));
        settle(*controller);
        EXPECT_EQ(controller->activeUpdate(), std::nullopt);
        EXPECT_FALSE(controller->retrying()) << "an answer came: later checks may run";
    }
    // The service outlives the loop, so its count grows by one per answer: six in all.
    EXPECT_EQ(checks(), std::size(answers));
}

TEST_F(BetaCheck, AFailedCheckIsNotRepeatedInThisProcess)
{
    // A 404 and an empty 200 body are both expected to count as failures rather than answers.
    const StandInKitService::Reply failures[] = {
        {404, R"({"error":"unknown app"})", {}},
        {200, "", {}}, // an answer without data
    };
    for (const StandInKitService::Reply& failure : failures) {
        SCOPED_TRACE(failure.status);
        service.scriptBeta({failure});
        const std::size_t before = checks();
        auto controller = make();
        ASSERT_TRUE(controller->start());
        announce();
        settle(*controller);
        ASSERT_EQ(checks(), before + 1);
        // A failure sets retrying() and does not suspend, unlike a malformed answer.
        EXPECT_TRUE(controller->retrying());
        EXPECT_FALSE(controller->checksSuspended());

        announce();
        settle(*controller);
        // A second announcement in the same controller sends nothing more, so the count stays at
        // one above the starting count.
        EXPECT_EQ(checks(), before + 1);
        EXPECT_EQ(controller->activeUpdate(), std::nullopt);
    }
}

// The stand-in takes the check's own request and nothing that differs from
// it in order or fields.
TEST(BetaStandIn, RefusesWhatIsNotTheChecksOwnRequest)
{
    // No pinnedCertificates are set below, because this service speaks plain HTTP.
    StandInKitService service; // plain HTTP: sent here without the pinning
    kestrin::testing::ScopedEnvironment endpoint{"BlackboxBetaEndpoint", service.url().c_str()};
    Delegate delegate;
    BBXBetaController::Options options;
    options.tokenSource = [] { return std::optional<std::string>(kToken); };
    auto controller = BBXBetaController::make(&delegate, options);
    // The controller builds the URL from the environment endpoint and the main bundle, so the
    // query holds build 42 and display 1.2.
    const std::optional<std::string> url = controller->betaUpdateURL();
    ASSERT_TRUE(url);
    const os::URLRequest own = controller->betaUpdateRequest(*url);

    // `own` at `target`, without the field `dropped` and with `changed` set.
    const auto variant = [&](const std::string& target, const std::string& dropped,
                             const std::pair<std::string, std::string>& changed) {
        // Keeps the cache policy and timeout of the check's own request, so only the target and
        // headers differ between cases.
        os::URLRequest request(target, own.cachePolicy(), own.timeoutInterval());
        for (const auto& [name, value] : own.allHTTPHeaderFields().fields()) {
            // The name match is exact, so dropped must be spelled as the controller spells its
            // header.
            if (name != dropped)
                request.setValue(value, name);
        }
        // An empty changed name means no header is added or replaced.
        if (!changed.first.empty())
            request.setValue(changed.second, changed.first);
        return request;
    };
    std::string swapped = *url;
    const std::string inOrder = "build_version=42&display_version=1.2";
    // Swaps only the first two query parameters; the rest of the URL, including instance and
    // source, stays as built.
    swapped.replace(swapped.find(inOrder), inOrder.size(), "display_version=1.2&build_version=42");

    struct Case {
        const char* what;
        os::URLRequest request;
        int status;
        std::string refusal;
    };
    // The own request must be accepted with 200; each variant differs in one respect and must be
    // refused with the status and refusal prefix given.
    const Case cases[] = {
        {"the check's own", own, 200, ""},
        {"query out of order", variant(swapped, "", {}), 400, "query"},
        {"no beta token", variant(*url, "X-Blackbox-Beta-Token", {}), 400, "no x-blackbox-beta-token"},
        {"another user agent", variant(*url, "", {"User-Agent", "io.trestle.sdk.mac/1.6.11 (60)"}), 400,
         "user-agent"},
        {"no API key", variant(*url, "X-Blackbox-API-Key", {}), 401, "no x-blackbox-api-key"},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.what);
        const std::size_t before = service.betaRequests().size();
        os::Result<os::URLConnection::Reply> reply = os::URLConnection::sendSynchronousRequest(test.request);
        ASSERT_TRUE(reply) << reply.error().description();
        EXPECT_EQ(reply->response.statusCode(), test.status);
        const auto requests = service.betaRequests();
        ASSERT_EQ(requests.size(), before + 1);
        // Only the prefix is compared, so the service may add detail after the expected reason.
        EXPECT_EQ(requests.back().refusal.substr(0, test.refusal.size()), test.refusal);
        // The own case has an empty expected refusal, and this line makes sure the recorded
        // refusal is empty too, which a prefix match alone would not check.
        EXPECT_EQ(requests.back().refusal.empty(), test.refusal.empty()) << requests.back().refusal;
    }
}

} // namespace
