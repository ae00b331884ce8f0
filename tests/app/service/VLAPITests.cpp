// The service client against the stand-in service: what each operation
// POSTs, how replies reach the blocks, sign-in, transport failures,
// cancellation, and the image helpers.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <QBuffer>
#include <QColor>
#include <QImageReader>
#include <QNetworkReply>
#include <QRandomGenerator>
#include <QRegularExpression>

#include "app/preferences/Preferences.h"
#include "app/service/VLAPI.h"
#include "os/base/ManualClock.h"
#include "os/base/NotificationCenter.h"
#include "tests/support/PngBytes.h"
#include "tests/support/LogCapture.h"
#include "tests/support/QtEventually.h"
#include "tests/support/standin/StandInService.h"

namespace {

using namespace std::chrono_literals;
using kestrin::standin::HeaderList;
using kestrin::standin::HttpResponse;
using kestrin::standin::StandInService;
using kestrin::testing::spinUntil;

// What the blocks of one call received.
struct Outcome {
    // Each flag is set only by its block. A finished call sets one of them, and the tests check
    // that it is the right one.
    bool succeeded = false;
    bool failed = false;
    os::Value::Dictionary reply;
    os::Value::Array projects;
    os::Error error;

    bool done() const { return succeeded || failed; }
    // The block captures `this`, so the Outcome must stay alive until the block has run. Each test
    // keeps its Outcome on the stack until `waitFor` returns.
    VLAPI::ReplyBlock replyBlock()
    {
        return [this](const os::Value::Dictionary& r) {
            reply = r;
            succeeded = true;
        };
    }
    VLAPI::ProjectsBlock projectsBlock()
    {
        return [this](const os::Value::Array& p) {
            projects = p;
            succeeded = true;
        };
    }
    VLAPI::FailureBlock failureBlock()
    {
        return [this](const os::Error& e) {
            error = e;
            failed = true;
        };
    }
};

// Counts "tokenExpired" posts while it lives.
class TokenExpiredCounter {
public:
    // The observer takes every post of `kTokenExpiredNotification`, whoever sends it, and adds one
    // to `count_`.
    TokenExpiredCounter()
        : token_(os::NotificationCenter::defaultCenter().addObserver(VLAPI::kTokenExpiredNotification, nullptr, nullptr,
                                                                     [this](const os::Notification&) { ++count_; }))
    {
    }
    int count() const { return count_; }

private:
    int count_ = 0;
    // `count_` is declared before `token_`, so it is already zero when `token_`'s initializer
    // registers the observer that writes to it.
    os::ObserverToken token_;
};

class VLAPITest : public ::testing::Test {
protected:
    // A token or name stored by an earlier test would add "authid" to forms and change which task
    // endpoint is chosen.
    void SetUp() override
    {
        Preferences::setToken(std::nullopt);
        Preferences::setName(std::nullopt);
    }

    // Waits for the call's blocks; the time-out only turns a hang into a failure.
    static void waitFor(const Outcome& outcome) { ASSERT_TRUE(spinUntil([&] { return outcome.done(); })); }

    // `service` is declared first, so its host exists when `api` is built from it.
    StandInService service;
    VLAPI api{service.host() + "/api"};
};

// ---------------------------------------------------------------------------
// What each operation sends.

struct EndpointCase {
    // `apiKey` is set on the client and `storedToken` in Preferences, on their own, so a case can
    // have one without the other. `form` holds the decoded pairs the request must carry, in order.
    const char* name;
    std::optional<std::string> apiKey;
    std::optional<std::string> storedToken;
    std::function<void(VLAPI&, Outcome&)> call;
    const char* endpoint;
    HeaderList form;
};

TEST_F(VLAPITest, EachOperationPostsItsFormToItsEndpoint)
{
    // Every endpoint gets a successful reply, so each case ends in its success block.
    service.scriptTypicalReplies();
    const os::Value none;
    const std::vector<EndpointCase> cases = {
        {"project list signed out", std::nullopt, std::nullopt,
         [](VLAPI& client, Outcome& o) { client.projects(o.projectsBlock(), o.failureBlock()); }, "settings", {}},
        {"project list with a key", "key-1", "key-1",
         [](VLAPI& client, Outcome& o) { client.projects(o.projectsBlock(), o.failureBlock()); }, "settings",
         {{"authid", "key-1"}}},
        {"task, everything given, token stored", "key-2", "key-2",
         [](VLAPI& client, Outcome& o) {
             // The arguments go in as name, folder, project, assignee, description and upload
             // flag: 31 comes back as "folderid", 12 as "projectid" and 7 as "assigned_id". The
             // form lists them in a different order. A stored token selects "create_task".
             client.createTask("Task", 31, 12, 7, "Fix it", true, o.replyBlock(), o.failureBlock());
         },
         "create_task",
         {{"authid", "key-2"}, {"name", "Task"}, {"description", "Fix it"}, {"fastLoad", "1"}, {"assigned_id", "7"},
          {"projectid", "12"}, {"folderid", "31"}}},
        {"task, no upload, folder or assignee, signed out", std::nullopt, std::nullopt,
         [none](VLAPI& client, Outcome& o) {
             // Null values are left out, the empty description is still sent, and a false upload
             // flag sends no "fastLoad" at all. With no stored token the endpoint is
             // "ur_create_task".
             client.createTask("Task", none, "12", none, "", false, o.replyBlock(), o.failureBlock());
         },
         "ur_create_task", {{"name", "Task"}, {"description", ""}, {"projectid", "12"}}},
        {"task: the stored token, not the key, picks the endpoint", "key-3", std::nullopt,
         [none](VLAPI& client, Outcome& o) {
             // A null description drops its field as well. The key set on the client still gives
             // "authid".
             client.createTask("Task", none, none, none, none, true, o.replyBlock(), o.failureBlock());
         },
         "ur_create_task", {{"authid", "key-3"}, {"name", "Task"}, {"fastLoad", "1"}}},
        {"sign-in step 1", "key-4", std::nullopt,
         [](VLAPI& client, Outcome& o) { client.magicLinkWithSuccess(o.replyBlock(), o.failureBlock()); }, "iwannagohome",
         {}},
        {"sign-in step 2", std::nullopt, std::nullopt,
         [](VLAPI& client, Outcome& o) {
             // The "&" inside the seed must come back as part of one value, not split the form.
             client.magicLinkStep2WithSeed("seed & salt", "id-9", o.replyBlock(), o.failureBlock());
         },
         "login_iwgh", {{"seed", "seed & salt"}, {"id", "id-9"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        api.setAPIKey(c.apiKey);
        Preferences::setToken(c.storedToken);
        // The service keeps requests from earlier cases, so the count is taken before the call and
        // compared after it.
        const std::size_t before = service.requests(c.endpoint).size();
        Outcome outcome;
        c.call(api, outcome);
        waitFor(outcome);
        EXPECT_TRUE(outcome.succeeded) << outcome.error.description();
        const auto requests = service.requests(c.endpoint);
        ASSERT_EQ(requests.size(), before + 1);
        EXPECT_EQ(requests.back().form, c.form);
        EXPECT_EQ(requests.back().contentType, "application/x-www-form-urlencoded");
    }
    // Each operation sent exactly one request in all, to any path.
    EXPECT_EQ(service.allRequests().size(), cases.size());
}

// ---------------------------------------------------------------------------
// The result rule of the project list and task creation.

struct ResultCase {
    const char* body;
    bool succeeds;
    bool tokenExpired;
    // The failure's description; null when no failure is expected.
    const char* description;
};

// The description used whenever a reply does not have the expected shape.
constexpr const char* kUnreadable = "The service's reply could not be read.";

TEST_F(VLAPITest, TheProjectListFollowsTheResultRule)
{
    // "success" counts when it is 1, true or "1"; 2 or a missing key fails. "Undefined @user"
    // posts tokenExpired only with a failing 0, false or missing "success", not with 2. A `result`
    // or `projects` of the wrong type is unreadable.
    const std::vector<ResultCase> cases = {
        {R"({"success":1,"result":{"projects":[]}})", true, false, nullptr},
        {R"({"success":true,"result":{"projects":[{"id":1},{"id":2}]}})", true, false, nullptr},
        {R"({"success":"1","result":{"projects":[{"id":1}]}})", true, false, nullptr},
        {R"({"success":0,"message":"Undefined @user"})", false, true, "Undefined @user"},
        {R"({"message":"Undefined @user"})", false, true, "Undefined @user"},
        {R"({"success":false,"message":"Undefined @user"})", false, true, "Undefined @user"},
        {R"({"success":2,"message":"Undefined @user"})", false, false, "Undefined @user"},
        {R"({"success":0,"message":"Project gone"})", false, false, "Project gone"},
        {"<html>Bad gateway</html>", false, false, kUnreadable},
        {R"("1")", false, false, kUnreadable},
        {"[]", false, false, kUnreadable},
        {R"({"success":1,"result":"projects"})", false, false, kUnreadable},
        {R"({"success":1,"result":{"projects":{"id":1}}})", false, false, kUnreadable},
    };
    // All replies are queued first. Each POST takes the next one, so call i of the loop below gets
    // body i.
    for (const auto& c : cases)
        service.reply("settings", HttpResponse::json(c.body));

    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        // A new counter for each case starts at zero, so the count covers this call only.
        TokenExpiredCounter expired;
        Outcome outcome;
        api.projects(outcome.projectsBlock(), outcome.failureBlock());
        waitFor(outcome);
        EXPECT_EQ(outcome.succeeded, c.succeeds);
        EXPECT_EQ(outcome.failed, !c.succeeds);
        EXPECT_EQ(expired.count(), c.tokenExpired ? 1 : 0);
        if (c.succeeds) {
            const auto body = os::Value::fromJSON(std::string_view(c.body));
            // The projects block receives exactly the "result"/"projects" array of the reply.
            EXPECT_EQ(os::Value(outcome.projects), body.value()["result"]["projects"]);
        } else {
            // Every failure of the result rule has domain "VLAPI" and code 100. Only the
            // description changes.
            EXPECT_EQ(outcome.error.domain(), "VLAPI");
            EXPECT_EQ(outcome.error.code(), 100);
            EXPECT_EQ(outcome.error.localizedDescription(), c.description);
        }
    }
}

// Unlike the project list, a successful task creation hands over the whole reply dictionary, not
// only a part of it.
TEST_F(VLAPITest, TaskCreationHandsOverTheWholeReplyOrTheError)
{
    const std::vector<ResultCase> cases = {
        {R"({"success":true,"task_id":5,"link":"/task/5"})", true, false, nullptr},
        {R"({"success":0,"message":"Undefined @user"})", false, true, "Undefined @user"},
        {R"({"success":0,"message":"Name missing"})", false, false, "Name missing"},
        {"[]", false, false, kUnreadable},
    };
    for (const auto& c : cases)
        service.reply("ur_create_task", HttpResponse::json(c.body));

    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        TokenExpiredCounter expired;
        Outcome outcome;
        // With no stored token (cleared in SetUp), the call goes to "ur_create_task", where the
        // replies were queued.
        api.createTask("Task", {}, {}, {}, {}, true, outcome.replyBlock(), outcome.failureBlock());
        waitFor(outcome);
        EXPECT_EQ(outcome.succeeded, c.succeeds);
        EXPECT_EQ(expired.count(), c.tokenExpired ? 1 : 0);
        if (c.succeeds)
            EXPECT_EQ(os::Value(outcome.reply), os::Value::fromJSON(std::string_view(c.body)).value());
        else
            EXPECT_EQ(outcome.error.localizedDescription(), c.description);
    }
}

TEST_F(VLAPITest, AReplyWithoutMessageFailsWithoutDescriptionAndNullBlocksAreSkipped)
{
    service.reply("settings", HttpResponse::json(R"({"success":0})"));
    Outcome outcome;
    api.projects(nullptr, outcome.failureBlock());
    waitFor(outcome);
    // A failure with no "message" carries no description in `userInfo` at all. The null projects
    // block is not called on this path.
    EXPECT_TRUE(outcome.error.userInfo().empty());

    // No block at all: the reply is read and dropped.
    service.reply("settings", HttpResponse::json(R"({"success":1,"result":{"projects":[]}})"));
    // With both blocks null there is nothing to observe but the log. The capture is set up before
    // the call, so the "projects response:" line is caught.
    kestrin::testing::LogCapture log;
    api.projects(nullptr, nullptr);
    EXPECT_TRUE(spinUntil([&] { return log.contains("projects response:"); }));
}

// ---------------------------------------------------------------------------
// Sign-in.

TEST_F(VLAPITest, SignInStep1NeedsASeed)
{
    // The three replies are used in this order. The first goes to `withSeed`, and the loop below
    // meets the second (no seed) and then the third (not JSON).
    service.reply("iwannagohome", HttpResponse::json(R"({"id":"abc","seed":"s33d"})"));
    service.reply("iwannagohome", HttpResponse::json(R"({"id":"abc"})"));
    service.reply("iwannagohome", HttpResponse::json(R"(not json)"));

    Outcome withSeed;
    api.magicLinkWithSuccess(withSeed.replyBlock(), withSeed.failureBlock());
    waitFor(withSeed);
    ASSERT_TRUE(withSeed.succeeded);
    EXPECT_EQ(withSeed.reply["seed"], os::Value("s33d"));
    EXPECT_EQ(withSeed.reply["id"], os::Value("abc"));

    for (const char* description : {"The service's sign-in reply carries no seed.", kUnreadable}) {
        Outcome outcome;
        api.magicLinkWithSuccess(outcome.replyBlock(), outcome.failureBlock());
        waitFor(outcome);
        EXPECT_TRUE(outcome.failed);
        EXPECT_EQ(outcome.error.domain(), "VLAPI");
        EXPECT_EQ(outcome.error.code(), 100);
        EXPECT_EQ(outcome.error.localizedDescription(), description);
    }
}

TEST_F(VLAPITest, SignInStep2StoresTheTokenBeforeTheSuccessBlock)
{
    service.reply("login_iwgh", HttpResponse::json(R"({"success":true,"result":"tok-1","name":"Ada"})"));
    kestrin::testing::LogCapture log;
    std::optional<std::string> keyInBlock;
    std::optional<std::string> tokenInBlock;
    std::optional<std::string> nameInBlock;
    Outcome outcome;
    // The block reads the key, token and name while it runs, which shows they are stored before
    // the success block is called.
    api.magicLinkStep2WithSeed("seed", "id", [&](const os::Value::Dictionary& reply) {
        keyInBlock = api.getAPIKey();
        tokenInBlock = Preferences::token();
        nameInBlock = Preferences::name();
        outcome.replyBlock()(reply);
    }, outcome.failureBlock());
    waitFor(outcome);
    ASSERT_TRUE(outcome.succeeded);
    EXPECT_EQ(keyInBlock, "tok-1");
    EXPECT_EQ(tokenInBlock, "tok-1");
    EXPECT_EQ(nameInBlock, "Ada");
    EXPECT_EQ(outcome.reply["result"], os::Value("tok-1"));
    // The reply is logged, but never the token it carries.
    EXPECT_TRUE(log.contains("postMagicLink 2 response:"));
    // The token is replaced by "<token>" in the logged reply.
    EXPECT_TRUE(log.contains("<token>"));
    EXPECT_FALSE(log.contains("tok-1"));
}

TEST_F(VLAPITest, SignInStep2FailuresLeaveTheSignInAlone)
{
    // Each failure below must leave this old key and token in place. "Undefined @user" posts no
    // tokenExpired here, unlike the project list.
    api.setAPIKey("old");
    Preferences::setToken("old");
    const std::vector<std::pair<const char*, const char*>> cases = {
        {R"({"success":0,"message":"Not yet"})", "Not yet"},
        {R"({"success":0,"message":"Undefined @user"})", "Undefined @user"}, // no "tokenExpired" here
        {R"({"message":"Not yet"})", "Not yet"},
        {R"({"success":1,"name":"Ada"})", kUnreadable},                   // no token
        {R"({"success":1,"result":{"token":"x"}})", kUnreadable},          // not a token
        {"1", kUnreadable},
    };
    for (const auto& [body, description] : cases)
        service.reply("login_iwgh", HttpResponse::json(body));

    for (const auto& [body, description] : cases) {
        SCOPED_TRACE(body);
        TokenExpiredCounter expired;
        Outcome outcome;
        api.magicLinkStep2WithSeed("seed", "id", outcome.replyBlock(), outcome.failureBlock());
        waitFor(outcome);
        EXPECT_TRUE(outcome.failed);
        EXPECT_EQ(outcome.error.localizedDescription(), description);
        EXPECT_EQ(expired.count(), 0);
        EXPECT_EQ(api.getAPIKey(), "old");
        EXPECT_EQ(Preferences::token(), "old");
    }
}

// ---------------------------------------------------------------------------
// The one POST underneath.

TEST_F(VLAPITest, PostHandsBackAny2xxAndTurnsOtherStatusesIntoTransportErrors)
{
    struct StatusCase {
        int status;
        std::optional<QNetworkReply::NetworkError> error; // null: a reply
    };
    const std::vector<StatusCase> cases = {
        {200, std::nullopt},
        {201, std::nullopt},
        {404, QNetworkReply::ContentNotFoundError},
        {500, QNetworkReply::InternalServerError},
        {503, QNetworkReply::ServiceUnavailableError},
    };
    for (const auto& c : cases)
        service.reply("echo", HttpResponse::text("body " + std::to_string(c.status), c.status));

    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        std::optional<os::Result<VLAPI::HttpReply>> result;
        // The path is relative to the client's API URL. The completion receives either the HTTP
        // reply or an error.
        api.post("echo", {{"a", 1}}, [&](os::Result<VLAPI::HttpReply> r) { result.emplace(std::move(r)); });
        ASSERT_TRUE(spinUntil([&] { return result.has_value(); }));
        // Any 2xx gives a reply with its status and body. Any other status becomes a
        // "QNetworkReply" error with Qt's code for it, for example 503 gives
        // ServiceUnavailableError.
        if (!c.error) {
            ASSERT_TRUE(result->ok());
            EXPECT_EQ(result->value().status, c.status);
            EXPECT_EQ(result->value().body.toStdString(), "body " + std::to_string(c.status));
        } else {
            ASSERT_FALSE(result->ok());
            EXPECT_EQ(result->error().domain(), "QNetworkReply");
            EXPECT_EQ(result->error().code(), *c.error);
            EXPECT_FALSE(result->error().localizedDescription().empty());
        }
    }
    const auto requests = service.requests("echo");
    ASSERT_EQ(requests.size(), cases.size());
    // The form {a: 1} is sent as the body "a=1".
    EXPECT_EQ(requests.front().body, "a=1");
}

TEST_F(VLAPITest, TransportFailuresReachTheFailureBlockAsTheyAre)
{
    // A default reply, not a queued one, so every request to "settings" gets 500.
    service.setDefaultReply("settings", HttpResponse::text("oops", 500));
    Outcome serverError;
    api.projects(serverError.projectsBlock(), serverError.failureBlock());
    waitFor(serverError);
    EXPECT_EQ(serverError.error.domain(), "QNetworkReply");
    EXPECT_EQ(serverError.error.code(), QNetworkReply::InternalServerError);

    // A port nobody listens on any more.
    std::string closedHost;
    {
        // When `gone` goes out of scope its port closes, so connecting to `closedHost` is refused.
        StandInService gone;
        closedHost = gone.host();
    }
    VLAPI offline(closedHost + "/api");
    TokenExpiredCounter expired;
    Outcome refused;
    offline.createTask("Task", {}, {}, {}, {}, true, refused.replyBlock(), refused.failureBlock());
    waitFor(refused);
    EXPECT_EQ(refused.error.domain(), "QNetworkReply");
    EXPECT_EQ(refused.error.code(), QNetworkReply::ConnectionRefusedError);
    // A refused connection is a transport failure. It never posts tokenExpired.
    EXPECT_EQ(expired.count(), 0);
}

// Moves the clock on by `seconds` in steps of `step`, Qt's loop running for
// `realMilliseconds` between them (the timers' blocks and the sockets).
void advanceRunningQt(os::ManualClock& clock, double seconds, double step = 1.0, int realMilliseconds = 0)
{
    // The last step is cut to what is left: 2.5 seconds in steps of 1 advances by 1, 1 and 0.5.
    // The 1e-9 stops rounding in `done` from adding an almost empty extra step. The spin with an
    // always-false condition only lets Qt run for `realMilliseconds`.
    for (double done = 0; done < seconds - 1e-9; done += step) {
        clock.advance(os::Seconds(std::min(step, seconds - done)));
        spinUntil([] { return false; }, realMilliseconds);
        QCoreApplication::processEvents();
    }
}

TEST_F(VLAPITest, AServiceThatNeverAnswersFailsTheRequestAfterAMinuteWithoutProgress)
{
    os::ManualClock clock;
    // Requests to these paths are received but never answered, so only the time-out can end them.
    service.neverAnswer("settings");
    service.neverAnswer("ur_create_task");
    api.setAPIKey("key");
    Outcome projects;
    Outcome task;
    api.projects(projects.projectsBlock(), projects.failureBlock());
    api.createTask("Task", {}, {}, {}, {}, true, task.replyBlock(), task.failureBlock());
    ASSERT_TRUE(spinUntil([&] { return service.allRequests().size() == 2; }));
    // The client hears of its last sent bytes (progress, which restarts the
    // minute) a moment after the server has the request.
    spinUntil([] { return false; }, 300);

    // The minute is counted on this manual clock. One second short of it, neither call may have
    // ended.
    advanceRunningQt(clock, VLAPI::kRequestTimeoutSeconds - 1);
    EXPECT_FALSE(projects.done());
    EXPECT_FALSE(task.done());
    bool ended = false;
    // Up to three more one-second steps, each with a second of real waiting, allow for the cut-off
    // landing just after the minute.
    for (int second = 0; second < 3 && !ended; ++second) {
        advanceRunningQt(clock, 1);
        ended = spinUntil([&] { return projects.done() && task.done(); }, 1000);
    }
    ASSERT_TRUE(ended);
    for (const Outcome* outcome : {&projects, &task}) {
        EXPECT_TRUE(outcome->failed);
        EXPECT_EQ(outcome->error.domain(), "QNetworkReply");
        EXPECT_EQ(outcome->error.code(), QNetworkReply::TimeoutError);
        EXPECT_FALSE(outcome->error.localizedDescription().empty());
    }

    // Each ended once: no block is called again later.
    projects = {};
    task = {};
    advanceRunningQt(clock, 120);
    EXPECT_FALSE(projects.done());
    EXPECT_FALSE(task.done());
}

TEST(VLAPITimeout, AnExchangeThatMakesProgressIsNotCutOff)
{
    os::ManualClock clock;
    StandInService service;
    // 4000 bytes at 1000 a second: four seconds, a piece every tenth.
    HttpResponse slow = HttpResponse::text(std::string(4000, 'a'));
    slow.bodyBytesPerSecond = 1000;
    service.reply("echo", slow);
    VLAPI api(service.host() + "/api");

    std::optional<os::Result<VLAPI::HttpReply>> result;
    api.post("echo", {{"a", 1}}, [&](os::Result<VLAPI::HttpReply> r) { result.emplace(std::move(r)); });
    // 2 s of the clock for every 100 ms: the exchange lasts well past a
    // minute, but its pieces never come more than a few seconds apart.
    double advanced = 0;
    // The 600-second cap ends the loop if the reply never comes.
    while (!result && advanced < 600) {
        advanceRunningQt(clock, 2, 2, 100);
        advanced += 2;
    }
    ASSERT_TRUE(result.has_value());
    ASSERT_TRUE(result->ok()) << result->error().description() << " after " << advanced << " s";
    EXPECT_EQ(result->value().body.size(), 4000);
    // The exchange lasted longer than the time-out in total and was still not cut off.
    EXPECT_GT(advanced, VLAPI::kRequestTimeoutSeconds);
}

TEST_F(VLAPITest, TheStandInUsesScriptedRepliesOnceThenTheDefault)
{
    // Queued replies are each used once, in order. After them the default answers every request,
    // and a path with neither gets 404 (ContentNotFoundError).
    service.reply("settings", HttpResponse::text("first"));
    service.reply("settings", HttpResponse::text("second"));
    service.setDefaultReply("settings", HttpResponse::text("later"));
    std::vector<std::string> answers;
    for (const char* path : {"settings", "settings", "settings", "settings", "nothing-here"}) {
        std::optional<os::Result<VLAPI::HttpReply>> result;
        api.post(path, {}, [&](os::Result<VLAPI::HttpReply> r) { result.emplace(std::move(r)); });
        ASSERT_TRUE(spinUntil([&] { return result.has_value(); }));
        answers.push_back(result->ok() ? result->value().body.toStdString()
                                       : "error " + std::to_string(result->error().code()));
    }
    const std::vector<std::string> expected{"first", "second", "later", "later",
                                            "error " + std::to_string(QNetworkReply::ContentNotFoundError)};
    EXPECT_EQ(answers, expected);
    // Four requests to "settings" are already there, so a zero wait is enough. A fifth never
    // comes, so the 10 ms wait ends false.
    EXPECT_TRUE(service.waitForRequests("settings", 4, 0ms));
    EXPECT_FALSE(service.waitForRequests("settings", 5, 10ms));
}

TEST(VLAPICancel, CancelledPostsNeverCallTheirBlocks)
{
    kestrin::standin::HttpServer::Options slow;
    // Each reply is held back 300 ms, so the cancel below comes while both "settings" requests are
    // still waiting for theirs.
    slow.latency = 300ms;
    StandInService service(slow);
    service.scriptTypicalReplies();
    VLAPI api(service.host() + "/api");

    int settingsDone = 0;
    bool otherDone = false;
    api.post("settings", {}, [&](os::Result<VLAPI::HttpReply>) { ++settingsDone; });
    api.post("settings", {}, [&](os::Result<VLAPI::HttpReply>) { ++settingsDone; });
    api.post("create_task", {}, [&](os::Result<VLAPI::HttpReply>) { otherDone = true; });
    // Qt sends them from this thread's event loop.
    ASSERT_TRUE(spinUntil([&] { return service.requests("settings").size() == 2; }));
    // Only the "settings" posts are cancelled. The "create_task" post still completes.
    api.cancelAllPostsToPath("settings");

    ASSERT_TRUE(spinUntil([&] { return otherDone; }));
    // 500 ms is more than the 300 ms latency, so any reply that was going to reach a cancelled
    // block has had time to arrive.
    spinUntil([] { return false; }, 500); // well past the cancelled replies' latency
    EXPECT_EQ(settingsDone, 0);

    // The path takes new POSTs afterwards.
    bool again = false;
    api.post("settings", {}, [&](os::Result<VLAPI::HttpReply> r) { again = r.ok(); });
    EXPECT_TRUE(spinUntil([&] { return again; }));
}

TEST(VLAPIShared, OneInstanceUnderTheServiceHost)
{
    // The host is set before either thread asks, so both threads see the one instance built under
    // it, and its API URL is the host plus "/api".
    VLAPI::setServiceHost("https://service.example");
    VLAPI* fromThreads[2] = {};
    std::thread first([&] { fromThreads[0] = &VLAPI::sharedAPI(); });
    std::thread second([&] { fromThreads[1] = &VLAPI::sharedAPI(); });
    first.join();
    second.join();
    EXPECT_EQ(fromThreads[0], fromThreads[1]);
    EXPECT_EQ(fromThreads[0], &VLAPI::sharedAPI());
    EXPECT_EQ(VLAPI::sharedAPI().apiURL(), "https://service.example/api");
    EXPECT_EQ(VLAPI::sharedAPI().serviceHost(), "https://service.example");
}

// ---------------------------------------------------------------------------
// Image helpers and the screenshot name.

TEST(VLAPIImages, ResizeRefusesInvalidInputAndDistortsToTheSizeGiven)
{
    kestrin::testing::LogCapture log;
    QImage picture(200, 100, QImage::Format_ARGB32);
    picture.fill(Qt::red);
    for (int y = 0; y < 100; ++y)
        for (int x = 100; x < 200; ++x)
            picture.setPixelColor(x, y, Qt::blue);

    // An empty image and a zero or negative size are each refused, and each refusal logs "Invalid
    // Image" once: three lines in total.
    EXPECT_FALSE(VLAPI::imageResize(QImage(), QSize(10, 10)));
    EXPECT_FALSE(VLAPI::imageResize(picture, QSize(0, 10)));
    EXPECT_FALSE(VLAPI::imageResize(picture, QSize(10, -1)));
    const auto lines = log.lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "Invalid Image"), 3);

    // The source's pixel ratio of 2 is not carried over, and 200x100 goes to exactly 20x40 without
    // keeping the aspect ratio. The red left half and blue right half land at x below 10 and x of
    // 10 or more.
    picture.setDevicePixelRatio(2.0);
    const auto resized = VLAPI::imageResize(picture, QSize(20, 40));
    ASSERT_TRUE(resized);
    EXPECT_EQ(resized->size(), QSize(20, 40));
    EXPECT_EQ(resized->devicePixelRatio(), 1.0);
    EXPECT_EQ(resized->pixelColor(2, 20), QColor(Qt::red));
    EXPECT_EQ(resized->pixelColor(17, 20), QColor(Qt::blue));
}

TEST(VLAPIImages, JPEGQualityFollowsTheFactor)
{
    // Noise compresses poorly, so the quality factor changes the byte count clearly.
    const QImage noise = kestrin::testing::noisePicture(160, 120, 7);

    const QByteArray small = VLAPI::JPEGRepresentationOfImage(noise, 0.1);
    const QByteArray large = VLAPI::JPEGRepresentationOfImage(noise, 0.9);
    ASSERT_FALSE(small.isEmpty());
    EXPECT_LT(small.size(), large.size());

    QBuffer buffer;
    buffer.setData(small);
    QImageReader reader(&buffer);
    EXPECT_EQ(reader.format(), "jpeg");
    EXPECT_EQ(reader.size(), noise.size());
    // A null image gives empty bytes, not a JPEG.
    EXPECT_TRUE(VLAPI::JPEGRepresentationOfImage(QImage(), 0.5).isEmpty());
}

TEST(VLAPIScreenshotName, TheNamerOrADatedFallback)
{
    // With no namer, the name is "Screenshot_" followed by a date and time in the pattern's
    // digits.
    VLAPI::setScreenshotNamer(nullptr);
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^Screenshot_\\d{4}-\\d\\d-\\d\\d \\d\\d-\\d\\d-\\d\\d$"))
                    .match(QString::fromStdString(VLAPI::nameForScreenshoot()))
                    .hasMatch())
        << VLAPI::nameForScreenshoot();
    VLAPI::setScreenshotNamer([] { return std::string("Editor_2026-12-10 08-00-00"); });
    EXPECT_EQ(VLAPI::nameForScreenshoot(), "Editor_2026-12-10 08-00-00");
    // The namer is shared state, so it is cleared again before other tests run.
    VLAPI::setScreenshotNamer(nullptr);
}

} // namespace
