/*
 * Exercises AppDelegate's magic-link sign-in against a StandInService reached through its host,
 * with the poll timer driven by a ManualClock and the Qt event loop run by spinUntil. SetUp
 * installs a Tally recorder and AppComponents callbacks that push events, login results, pop-ups
 * and opened URLs into vectors the tests assert on. It also takes baseline counts of the service's
 * "login_iwgh" and "settings" requests, so that each test counts only its own. A test calls signIn
 * and waits for the page URL to be opened. It then advances the clock one poll interval at a time
 * with nextPoll, and may fetch the page itself with browse so that a later poll succeeds.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>

#include "app/preferences/Preferences.h"
#include "app/service/VLAPI.h"
#include "app/shell/AppDelegate.h"
#include "kits/TallyKit/Tally.h"
#include "os/base/ManualClock.h"
#include "os/desktop/testing/FakeAppearanceMonitor.h"
#include "os/desktop/testing/FakeFrontApplicationMonitor.h"
#include "os/desktop/testing/FakeReachabilityMonitor.h"
#include "os/desktop/testing/FakeUrlEventSource.h"
#include "os/desktop/testing/ScriptedAlert.h"
#include "os/base/Format.h"
#include "tests/support/LogCapture.h"
#include "tests/support/QtEventually.h"
#include "tests/support/standin/StandInService.h"

namespace {

using kestrin::standin::HttpResponse;
using kestrin::standin::StandInService;
using kestrin::testing::spinUntil;

// pollReplies counts log lines containing this text, so a poll counts as finished only once its
// reply was handled, not merely once the request reached the service.
constexpr const char* kPollReplyLog = "postMagicLink 2 response:";

// The magic-link sign-in against the stand-in service, whose "login_iwgh"
// succeeds only once the sign-in page has been opened; the browser is the
// test, which opens the page when the case says so. Time is a ManualClock.
class SignInTest : public ::testing::Test {
protected:
    // One service for the process: the service client is made once, for the
    // host it was given first.
    static StandInService& service()
    {
        // The lambda runs only on the first call in the process and the object is never deleted.
        // Replies are scripted and the browser requirement set before the host is handed to VLAPI,
        // so every test meets the same service rules.
        static StandInService* shared = [] {
            auto* made = new StandInService;
            made->scriptTypicalReplies();
            made->requireBrowserSignIn();
            VLAPI::setServiceHost(made->host());
            return made;
        }();
        return *shared;
    }

    void SetUp() override
    {
        // Called first so the service exists and VLAPI has its host before Preferences and the key
        // are cleared and before the delegate is built.
        service();
        Preferences::clear();
        VLAPI::sharedAPI().setAPIKey(std::nullopt);
        // The shared service keeps every request across tests, so these baselines let polls() and
        // pollIds() count only this test's requests. For example, if earlier tests made 25 polls,
        // pollsBefore is 25 and polls() starts at 0.
        pollsBefore = service().requests("login_iwgh").size();
        settingsBefore = service().requests("settings").size();
        // setRecorder hands back the recorder it replaces, and TearDown puts it back. The first
        // callback keeps only event names; the second keeps (method, success) pairs for login
        // results.
        previousRecorder = Tally::setRecorder(
            {[this](const std::string& name, const os::Value::Dictionary&) { events.push_back(name); },
             [this](const std::string& method, bool success, const os::Value::Dictionary&) {
                 logins.emplace_back(method, success);
             }});
        AppComponents components;
        // Each pop-up is flattened to "title|url|status|progress" so that popUp() can build the
        // expected string; std::to_string(0.0) gives "0.000000".
        components.showStatusPopUp = [this](const std::string& title, const std::string& url, unsigned status,
                                            double progress) {
            popUps.push_back(title + "|" + url + "|" + std::to_string(status) + "|" + std::to_string(progress));
        };
        // Every URL the delegate asks to open is recorded; with noBrowser set the failure callback
        // runs at once, during the same call.
        components.openUrl = [this](const std::string& url, const std::function<void()>& failed) {
            opened.push_back(url);
            if (noBrowser)
                failed();
        };
        delegate = std::make_unique<AppDelegate>(
            AppDelegate::DesktopServices{&urls, &front, &reachability, &appearance}, std::move(components),
            DeploymentConfiguration{});
    }
    void TearDown() override
    {
        // Reset before the recorder is restored, so the callbacks capturing this fixture stay
        // installed for as long as the delegate exists.
        delegate.reset();
        Tally::setRecorder(std::move(previousRecorder));
        Preferences::clear();
        VLAPI::sharedAPI().setAPIKey(std::nullopt);
    }

    std::size_t polls() const { return service().requests("login_iwgh").size() - pollsBefore; }
    std::size_t pollReplies() const
    {
        // Counts matching lines in everything captured so far, so the result only grows during a
        // test.
        const auto lines = log.lines();
        return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
            return line.find(kPollReplyLog) != std::string::npos;
        }));
    }
    // Time on (five seconds by default); true when poll `n` was made and its
    // reply handled.
    bool nextPoll(std::size_t n, double seconds = AppDelegate::kMagicPollInterval)
    {
        clock.advance(os::Seconds(seconds));
        return spinUntil([&] { return polls() == n && pollReplies() == n; });
    }
    // Five seconds on, and a moment for a poll that should not come.
    void quietInterval()
    {
        clock.advance(os::Seconds(AppDelegate::kMagicPollInterval));
        // The predicate never holds, so this only runs the event loop until the 200 limit runs
        // out, giving a poll that should not happen the chance to show; the result is ignored.
        spinUntil([] { return false; }, 200);
    }
    // The browser opens the page.
    static int browse(const std::string& url)
    {
        // Uses its own network manager and spins until the GET finishes; toInt() on a missing
        // status attribute gives 0.
        QNetworkAccessManager manager;
        QNetworkReply* reply = manager.get(QNetworkRequest(QUrl(QString::fromStdString(url))));
        EXPECT_TRUE(spinUntil([&] { return reply->isFinished(); }));
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        reply->deleteLater();
        return status;
    }
    std::vector<std::string> pollIds() const
    {
        // Walks this test's "login_iwgh" requests in order and collects every "id" form field; a
        // request without one adds nothing.
        std::vector<std::string> ids;
        const auto requests = service().requests("login_iwgh");
        for (std::size_t i = pollsBefore; i < requests.size(); ++i)
            for (const auto& [key, value] : requests[i].form)
                if (key == "id")
                    ids.push_back(value);
        return ids;
    }
    static std::string popUp(const std::string& title, unsigned status)
    {
        // Expected string for a pop-up with an empty URL and zero progress: popUp("T", 4) gives
        // "T||4|0.000000".
        return title + "||" + std::to_string(status) + "|" + std::to_string(0.0);
    }
    std::string pageFor(const std::string& id, const std::string& seed, bool google = false) const
    {
        return service().host() + "/users/riwgh/" + id + "/" + seed + (google ? "?google=1" : "");
    }
    // The id and seed of the page opened last: "magic-n", "seed-n".
    std::pair<std::string, std::string> lastPair() const
    {
        // Strips the host prefix, cuts at '?' and splits at the first '/'. For example, host +
        // "/users/riwgh/ab/cd?google=1" gives rest "ab/cd" and the pair {"ab", "cd"}. It needs a
        // non-empty `opened` whose last entry starts with this prefix.
        const std::string prefix = service().host() + "/users/riwgh/";
        std::string rest = opened.back().substr(prefix.size());
        rest = rest.substr(0, rest.find('?'));
        return {rest.substr(0, rest.find('/')), rest.substr(rest.find('/') + 1)};
    }

    kestrin::testing::LogCapture log;
    os::ManualClock clock;
    os::desktop::testing::FakeUrlEventSource urls;
    os::desktop::testing::FakeFrontApplicationMonitor front;
    os::desktop::testing::FakeReachabilityMonitor reachability;
    os::desktop::testing::FakeAppearanceMonitor appearance;
    std::size_t pollsBefore = 0;
    std::size_t settingsBefore = 0;
    Tally::Recorder previousRecorder;
    std::vector<std::string> events;
    std::vector<std::pair<std::string, bool>> logins;
    std::vector<std::string> popUps;
    std::vector<std::string> opened;
    bool noBrowser = false; // the page cannot be opened
    std::unique_ptr<AppDelegate> delegate;
};

TEST_F(SignInTest, ABrowserSignInAfterTwelveSecondsSignsInAtTheThirdPollAndStopsPolling)
{
    // The button event and the sign-in-needed pop-up are recorded during signIn itself. The page
    // URL is opened later, which is why the next check spins.
    delegate->signIn();
    EXPECT_EQ(events, std::vector<std::string>{AppDelegate::kPressedMagicButtonEvent});
    EXPECT_EQ(popUps, std::vector<std::string>{popUp(AppDelegate::kSignInNeededTitle, 4)});
    ASSERT_TRUE(spinUntil([&] { return opened.size() == 1; }));
    const auto [id, seed] = lastPair();
    EXPECT_EQ(opened.front(), pageFor(id, seed));
    // With the clock not yet advanced, no poll has gone out.
    EXPECT_EQ(polls(), 0U) << "the first poll comes 5 s after the page";

    ASSERT_TRUE(nextPoll(1)); // 5 s
    ASSERT_TRUE(nextPoll(2)); // 10 s
    EXPECT_EQ(popUps.size(), 1U);
    // The clock goes from 10 s to 12 s without a poll, the page is opened, and a 3 s step reaches
    // 15 s. The third poll is therefore the first after the page, and that is the one that
    // succeeds.
    clock.advance(os::Seconds(2));
    EXPECT_EQ(browse(opened.front()), 200); // 12 s
    ASSERT_TRUE(nextPoll(3, 3.0));          // 15 s
    ASSERT_TRUE(spinUntil([&] { return popUps.size() == 2; }));
    EXPECT_EQ(popUps.back(), popUp("Successful (Stand-in User)", 1));
    // The service answers a successful poll with "token-" followed by the poll id, and the
    // delegate stores it both in Preferences and in the VLAPI client.
    EXPECT_EQ(Preferences::token(), "token-" + id);
    EXPECT_EQ(VLAPI::sharedAPI().getAPIKey(), "token-" + id);
    EXPECT_EQ(logins, (std::vector<std::pair<std::string, bool>>{{AppDelegate::kMagicLinkLoginMethod, true}}));
    // The settings request, counted from its baseline, shows that success loads the projects
    // exactly once.
    EXPECT_TRUE(spinUntil([&] { return service().requests("settings").size() == settingsBefore + 1; }))
        << "the projects load";
    EXPECT_FALSE(delegate->isPollingSignIn());
    // No fourth poll and no third pop-up five seconds later show that the timer stopped at
    // success.
    quietInterval(); // 20 s
    EXPECT_EQ(polls(), 3U);
    EXPECT_EQ(popUps.size(), 2U);
}

TEST_F(SignInTest, APollThatNeverSucceedsGivesUpAfterTwentyFiveAndASecondSignInPollsAfresh)
{
    delegate->signIn();
    ASSERT_TRUE(spinUntil([&] { return opened.size() == 1; }));
    // Only the last of the kMagicMaxTries polls reports a failed login; every earlier poll leaves
    // `logins` empty.
    for (std::size_t poll = 1; poll <= std::size_t{AppDelegate::kMagicMaxTries}; ++poll) {
        ASSERT_TRUE(nextPoll(poll)) << "poll " << poll;
        if (poll < std::size_t{AppDelegate::kMagicMaxTries}) {
            EXPECT_TRUE(logins.empty()) << "poll " << poll;
        }
    }
    EXPECT_EQ(logins, (std::vector<std::pair<std::string, bool>>{{AppDelegate::kMagicLinkLoginMethod, false}}));
    EXPECT_FALSE(delegate->isPollingSignIn());
    EXPECT_EQ(popUps.size(), 1U) << "giving up shows nothing";
    quietInterval();
    EXPECT_EQ(polls(), 25U);

    // The tries of the first sign-in do not end the second at its first failure.
    delegate->signIn();
    ASSERT_TRUE(spinUntil([&] { return opened.size() == 2; }));
    // Poll 26 is the first of the second sign-in; magicTries() of 1 shows the counter restarted
    // instead of carrying 25 over from the first sign-in.
    ASSERT_TRUE(nextPoll(26));
    EXPECT_TRUE(delegate->isPollingSignIn());
    EXPECT_EQ(delegate->magicTries(), 1);
    EXPECT_EQ(logins.size(), 1U);
}

TEST_F(SignInTest, ATimerThatFiresWhileTheLastPollWaitsSendsNoMore)
{
    delegate->signIn();
    ASSERT_TRUE(spinUntil([&] { return opened.size() == 1; }));
    // Polls 1 to 24 are answered at normal speed.
    for (std::size_t poll = 1; poll < 25; ++poll)
        ASSERT_TRUE(nextPoll(poll)) << "poll " << poll;
    // The twenty-fifth reply is slow: the timer fires five more times meanwhile.
    service().server().setLatency(std::chrono::milliseconds(3000));
    clock.advance(os::Seconds(AppDelegate::kMagicPollInterval));
    // The 25th request has reached the service, but its reply is held back by the latency.
    ASSERT_TRUE(spinUntil([&] { return polls() == 25; }));
    for (int fire = 0; fire < 5; ++fire) {
        clock.advance(os::Seconds(AppDelegate::kMagicPollInterval));
        spinUntil([] { return false; }, 100); // time for a poll that should not come
    }
    const bool gaveUp = spinUntil([&] { return !logins.empty(); });
    // The latency is reset before the assertion, so a failure here does not leave the shared
    // server slow for later tests.
    service().server().setLatency(std::chrono::milliseconds(0));
    ASSERT_TRUE(gaveUp);
    // Extra time after the give-up, so that a poll sent by one of the five timer firings would
    // have arrived.
    spinUntil([] { return false; }, 300);
    EXPECT_EQ(polls(), 25U);
    EXPECT_EQ(logins, (std::vector<std::pair<std::string, bool>>{{AppDelegate::kMagicLinkLoginMethod, false}}));
    EXPECT_FALSE(delegate->isPollingSignIn());
}

TEST_F(SignInTest, SigningInTwiceReplacesThePollWhichThenMakesItsFullTwentyFive)
{
    delegate->signIn();
    ASSERT_TRUE(spinUntil([&] { return opened.size() == 1; }));
    ASSERT_TRUE(nextPoll(1));
    // A second signIn after the first poll; from now on polls carry the second pair's id.
    delegate->signIn();
    ASSERT_TRUE(spinUntil([&] { return opened.size() == 2; }));
    const std::string secondId = lastPair().first;
    // One poll every 5 s, never two: the first timer has stopped.
    for (std::size_t poll = 2; poll <= 26; ++poll)
        ASSERT_TRUE(nextPoll(poll)) << "poll " << poll;
    const std::vector<std::string> ids = pollIds();
    EXPECT_EQ(std::count(ids.begin() + 1, ids.end(), secondId), 25);
    EXPECT_FALSE(delegate->isPollingSignIn());
    EXPECT_EQ(logins, (std::vector<std::pair<std::string, bool>>{{AppDelegate::kMagicLinkLoginMethod, false}}));

    // The page of the first pair opened now signs in nobody: its poll is gone.
    browse(opened.front());
    quietInterval();
    EXPECT_EQ(polls(), 26U);
}

TEST_F(SignInTest, AFailedFirstRequestLeavesTheNoticeAndNothingElse)
{
    // The service answers the sign-in's first request with a 503.
    service().reply("iwannagohome", HttpResponse::text("Service Unavailable", 503));
    delegate->signIn();
    ASSERT_TRUE(spinUntil([&] { return log.contains("Magic link not started"); }));
    // The sign-in-needed pop-up is still there because it is shown before the request. No page is
    // opened, and no poll follows.
    EXPECT_EQ(popUps, std::vector<std::string>{popUp(AppDelegate::kSignInNeededTitle, 4)});
    EXPECT_TRUE(opened.empty());
    quietInterval();
    EXPECT_EQ(polls(), 0U);
    EXPECT_FALSE(delegate->isPollingSignIn());
}

TEST_F(SignInTest, WhereNoBrowserOpensTheNoticeSaysSoAndGivesTheAddressWhileThePollsWait)
{
    // openUrl now calls its failure callback at once, and the delegate adds a second pop-up whose
    // title formats kBrowserNotOpenedTitle with the page address.
    noBrowser = true;
    delegate->signIn();
    ASSERT_TRUE(spinUntil([&] { return opened.size() == 1; }));
    const auto [id, seed] = lastPair();
    EXPECT_EQ(popUps, (std::vector<std::string>{
                          popUp(AppDelegate::kSignInNeededTitle, 4),
                          popUp(os::format(AppDelegate::kBrowserNotOpenedTitle, pageFor(id, seed)), 4)}));
    // The user opens the address by hand: the sign-in still completes.
    EXPECT_EQ(browse(opened.front()), 200);
    // The first poll after the page was opened by hand succeeds, so the token arrives.
    ASSERT_TRUE(nextPoll(1));
    ASSERT_TRUE(spinUntil([&] { return Preferences::token().has_value(); }));
}

// The service's page may answer a sign-in from the menu with a sign-in link:
// taken without asking while that sign-in waits, and it ends the polls. Once
// it is answered, the next link asks ("No" by default here).
TEST_F(SignInTest, ASignInUrlIsTakenWithoutAskingOnlyWhileASignInFromTheMenuWaits)
{
    // The alert is scripted with no answers here.
    os::desktop::testing::ScriptedAlert alert;
    delegate->registerApp();
    delegate->signIn();
    // The link arrives right after signIn, before the service has answered, and is taken with no
    // alert.
    ASSERT_TRUE(urls.open("vrln-auth://walker@token-w")); // before the first answer
    EXPECT_TRUE(alert.shown.empty());
    EXPECT_EQ(Preferences::token(), "token-w");
    EXPECT_EQ(Preferences::name(), "walker");
    ASSERT_TRUE(spinUntil([&] { return opened.size() == 1; }));
    delegate->signIn(); // again, and answered once the page is up
    ASSERT_TRUE(spinUntil([&] { return opened.size() == 2; }));
    ASSERT_TRUE(delegate->isPollingSignIn());
    // While the second sign-in is polling, the link both signs in and stops the polls.
    ASSERT_TRUE(urls.open("vrln-auth://walker@token-w2"));
    EXPECT_TRUE(alert.shown.empty());
    EXPECT_EQ(Preferences::token(), "token-w2");
    EXPECT_FALSE(delegate->isPollingSignIn());

    // With no sign-in waiting, the link raises an alert; its unscripted answer leaves the token
    // unchanged.
    ASSERT_TRUE(urls.open("vrln-auth://mallory@evil"));
    EXPECT_EQ(alert.shown.size(), 1U);
    EXPECT_EQ(Preferences::token(), "token-w2");
}

TEST_F(SignInTest, TheGoogleVariantOpensItsPageAndSigningOutDropsTheClientsKeyAndTheTemporaryProject)
{
    // Passing true gives the page address the "?google=1" query, which pageFor mirrors with its
    // flag.
    delegate->processMagicLink(true);
    ASSERT_TRUE(spinUntil([&] { return opened.size() == 1; }));
    const auto [id, seed] = lastPair();
    EXPECT_EQ(opened.front(), pageFor(id, seed, true));
    EXPECT_EQ(browse(opened.front()), 200);
    // The service recorded the page path with its query, showing that the browse reached it
    // unchanged.
    EXPECT_EQ(service().signInPages().back(), id + "/" + seed + "?google=1");
    ASSERT_TRUE(nextPoll(1));
    ASSERT_TRUE(spinUntil([&] { return VLAPI::sharedAPI().getAPIKey().has_value(); }));
    // A non-empty temporaryProjectId shows that the projects loaded after sign-in.
    ASSERT_TRUE(spinUntil([&] { return !delegate->temporaryProjectId().empty(); })) << "the projects load";

    delegate->logout();
    EXPECT_FALSE(Preferences::token().has_value());
    EXPECT_FALSE(VLAPI::sharedAPI().getAPIKey().has_value()) << "a signed-out user's requests carry no authid";
    EXPECT_TRUE(delegate->temporaryProjectId().empty()) << "nor the signed-out user's project";
}

} // namespace
