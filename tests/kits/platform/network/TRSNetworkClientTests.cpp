/*
 * Checks the network client's retries, time-outs, certificate pinning and downloads against a
 * local HTTP or HTTPS server that answers from a script. Each test creates an os::ManualClock and
 * moves it to the next back-off or time-out instead of waiting in real time. The server stamps
 * each request with os::monotonicNow(), so the gap between attempts can be measured. Each case
 * starts one task with a completion recorder, waits until it finishes, checks the error, response
 * and request count, and then calls invalidateAndCancel on the client.
 */
#include "kits/platform/network/TRSNetworkClient.h"

#include <gtest/gtest.h>

#include <deque>
#include <fstream>

#include "kits/platform/Trestle.h"
#include "os/base/ManualClock.h"
#include "tests/support/DataTaskOutcome.h"
#include "tests/support/DriveClock.h"
#include "tests/support/Eventually.h"
#include "tests/support/standin/HttpServer.h"
#include "tests/support/standin/TestCertificates.h"

namespace {

using kestrin::standin::HttpRequest;
using kestrin::standin::HttpResponse;
using kestrin::standin::HttpServer;
using kestrin::standin::TestCertificates;
using kestrin::testing::eventually;

// A server answering from a script (the last entry repeats), noting the
// clock's time of every request.
class ScriptedServer {
public:
    // The handler lambda captures this. server_ is declared last, so it is built after the script
    // and mutex it uses and destroyed before them.
    explicit ScriptedServer(std::deque<HttpResponse> script, HttpServer::Options options = {})
        : script_(std::move(script)), server_([this](const HttpRequest& request) { return answer(request); }, options)
    {
    }

    std::string url() const { return server_.url(); }
    HttpServer& server() { return server_; }
    std::size_t count()
    {
        // answer() appends from the server's handler, so reads take the same mutex.
        std::lock_guard lock(mutex_);
        return times_.size();
    }
    std::vector<os::MonotonicTime> times()
    {
        std::lock_guard lock(mutex_);
        return times_;
    }

private:
    HttpResponse answer(const HttpRequest&)
    {
        std::lock_guard lock(mutex_);
        times_.push_back(os::monotonicNow());
        // The front response is copied and the last one is never popped. With {503, "fine"}, the
        // first request gets 503 and every later request gets "fine".
        HttpResponse response = script_.front();
        if (script_.size() > 1)
            script_.pop_front();
        return response;
    }

    std::mutex mutex_;
    std::deque<HttpResponse> script_;
    std::vector<os::MonotonicTime> times_;
    HttpServer server_;
};

using Completion = kestrin::testing::DataTaskOutcome;

// Requests with a time-out far beyond any back-off, so the clock can be
// moved to each retry the client schedules without timing out a request on
// its way.
os::URLRequest patientRequest(const std::string& url)
{
    // 1e6 seconds, about 11.6 days, lies well past driveRetries' default 24-hour horizon, so
    // driving the clock never reaches this time-out.
    return os::URLRequest(url, os::URLRequest::CachePolicy::ReloadIgnoringLocalCacheData, os::Seconds(1e6));
}

// Moves the clock to each retry until `done` holds: to every deadline less
// than `horizon` away (requests' own time-outs lie beyond it).
bool driveRetries(os::ManualClock& clock, const std::function<bool()>& done,
                  os::MonotonicTime horizon = std::chrono::hours(24))
{
    return kestrin::testing::driveClockUntil(clock, done, horizon);
}

TEST(TRSNetworkClientTest, RetriesAServerErrorAfterTheBackOff)
{
    os::ManualClock clock;
    ScriptedServer server({HttpResponse::text("busy", 503), HttpResponse::text("fine")});
    auto client = TRSNetworkClient::make();
    Completion completion;
    client->startDataTaskWithRequest(patientRequest(server.url() + "/"), completion.handler());
    ASSERT_TRUE(driveRetries(clock, [&] { return completion.done(); }));
    EXPECT_FALSE(completion.error);
    EXPECT_EQ(std::string(completion.data->begin(), completion.data->end()), "fine");
    const auto times = server.times();
    ASSERT_EQ(times.size(), 2u);
    // The gap should be the nominal 2 s first back-off; the 1799–2201 ms bounds leave room for
    // jitter around it.
    EXPECT_GE(times[1] - times[0], std::chrono::milliseconds(1799));
    EXPECT_LE(times[1] - times[0], std::chrono::milliseconds(2201));
    client->invalidateAndCancel();
}

TEST(TRSNetworkClientTest, RetryLimitsEndWithRetryLimitReached)
{
    struct Case {
        std::optional<unsigned> limit; // nullopt: the default
        std::size_t requests;
    } cases[] = {{0u, 1}, {2u, 3}, {std::nullopt, 11}};
    for (const Case& test : cases) {
        os::ManualClock clock;
        // This single 429 with Retry-After 0 repeats for every request, so every attempt asks for
        // a retry until the limit ends the task.
        ScriptedServer server({HttpResponse{429, {{"Retry-After", "0"}}, ""}});
        auto client = TRSNetworkClient::make();
        Completion completion;
        if (test.limit)
            client->startDataTaskWithRequest(patientRequest(server.url() + "/"), *test.limit, completion.handler());
        else
            client->startDataTaskWithRequest(patientRequest(server.url() + "/"), completion.handler());
        ASSERT_TRUE(driveRetries(clock, [&] { return completion.done(); }));
        EXPECT_EQ(server.count(), test.requests);
        ASSERT_TRUE(completion.error);
        EXPECT_EQ(completion.error->domain(), "TRSNetworkError");
        EXPECT_EQ(completion.error->code(), TRSNetworkErrorCodeRetryLimitReached);
        // Reaching the limit reports no user info and no response, unlike a handled HTTP error.
        EXPECT_TRUE(completion.error->userInfo().empty());
        EXPECT_FALSE(completion.response);
        client->invalidateAndCancel();
    }
}

TEST(TRSNetworkClientTest, ClientErrorsAndOddSuccessesAreNotRetried)
{
    // 422 is a client error, and 203 is a success status the handler does not accept; neither is
    // retried.
    for (int status : {422, 203}) {
        ScriptedServer server({HttpResponse::text("no", status)});
        auto client = TRSNetworkClient::make();
        Completion completion;
        client->startDataTaskWithRequest(patientRequest(server.url() + "/"), completion.handler());
        // No retry is scheduled, so plain waiting suffices without moving the clock.
        ASSERT_TRUE(eventually([&] { return completion.done(); }));
        ASSERT_TRUE(completion.error);
        EXPECT_EQ(completion.error->code(), status == 422 ? TRSNetworkErrorCodeClientError : TRSNetworkErrorCodeResponseError);
        EXPECT_EQ(completion.response->statusCode(), status);
        EXPECT_EQ(server.count(), 1u);
        client->invalidateAndCancel();
    }
}

TEST(TRSNetworkClientTest, ASilentServerTimesOutAtTenSecondsAndIsRetried)
{
    os::ManualClock clock;
    ScriptedServer server({HttpResponse::text("too late")});
    // The reply is held for ten minutes, so only the client's own 10 s time-out can end each
    // attempt.
    server.server().setLatency(std::chrono::minutes(10));
    auto client = TRSNetworkClient::make();
    Completion completion;
    os::URLRequest request(server.url() + "/", os::URLRequest::CachePolicy::ReloadIgnoringLocalCacheData, os::Seconds(10));
    // A limit of 1: the first time-out schedules one retry, and the retry's time-out ends the
    // task.
    client->startDataTaskWithRequest(request, 1, completion.handler());
    ASSERT_TRUE(eventually([&] { return server.count() == 1; }));
    // At 9.9 s the request must still be open. The short real sleep gives the client's threads
    // time to act before the count is checked.
    clock.advance(os::Seconds(9.9));
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(server.count(), 1u);
    clock.advance(os::Seconds(0.1)); // the time-out: a retry comes ~2 s later
    // A 5 s horizon reaches the retry, about 2 s later, but not that retry's own 10 s time-out.
    ASSERT_TRUE(driveRetries(clock, [&] { return server.count() == 2; }, std::chrono::seconds(5)));
    EXPECT_FALSE(completion.done());
    clock.advance(os::Seconds(10)); // the retry times out too: the limit is reached
    ASSERT_TRUE(eventually([&] { return completion.done(); }));
    EXPECT_EQ(completion.error->code(), TRSNetworkErrorCodeRetryLimitReached);
    client->invalidateAndCancel();
    server.server().stop();
}

// The test root stands in for the public roots that default handling trusts.
struct SystemAnchors {
    // Writes the PEM to a temporary file and makes the trust code use it as its system anchors;
    // the destructor resets this for later tests.
    explicit SystemAnchors(const std::string& pem)
    {
        const os::files::Path file = os::files::temporaryDirectory() / "system-anchors.pem";
        // The temporary stream is flushed and closed at the end of this statement, before the path
        // is handed over.
        std::ofstream(file) << pem;
        os::ServerTrust::setSystemAnchorsFileForTesting(file.string());
    }
    ~SystemAnchors() { os::ServerTrust::setSystemAnchorsFileForTesting(std::nullopt); }
};

TEST(TRSNetworkClientTest, PinningDecidesWhichServersAreTalkedTo)
{
    const TestCertificates& certificates = TestCertificates::shared();
    const std::vector<os::Certificate> root = os::Certificate::fromPEM(certificates.rootPEM);
    const std::vector<os::Certificate> foreignRoot = os::Certificate::fromPEM(certificates.foreignRootPEM);
    ScriptedServer ours({HttpResponse::text("ours")}, kestrin::standin::httpsOptions(certificates.server));
    ScriptedServer foreign({HttpResponse::text("foreign")}, kestrin::standin::httpsOptions(certificates.foreignServer));
    ScriptedServer otherHost({HttpResponse::text("other host")}, kestrin::standin::httpsOptions(certificates.otherHost));
    ScriptedServer expired({HttpResponse::text("expired")}, kestrin::standin::httpsOptions(certificates.expiredServer));
    // With the test root as the system anchor, default handling trusts our server but not the one
    // under a foreign CA.
    SystemAnchors anchors(certificates.rootPEM);

    struct Case {
        const char* name;
        ScriptedServer& server;
        std::optional<std::vector<os::Certificate>> pinned;
        bool debug;
        std::optional<std::int64_t> code; // nullopt: it succeeds
        const char* says = "";            // in the failure's description
    } cases[] = {
        {"pinned root", ours, root, false, std::nullopt},
        {"foreign CA", foreign, root, false, os::URLError::kCancelled,
         "The server was not trusted: the certificate of 127.0.0.1 (\"127.0.0.1\", issued by \"Foreign Test Root\") "
         "leads to none of the roots trusted for this connection"},
        {"wrong host", otherHost, root, false, os::URLError::kCancelled,
         "The server was not trusted: the certificate of 127.0.0.1 (\"kestrin.invalid\", issued by "
         "\"Kestrin Test Intermediate\") names other hosts"},
        {"expired", expired, root, false, os::URLError::kCancelled, "(\"127.0.0.1\", issued by \"Kestrin Test "
                                                                     "Intermediate\") expired on "},
        {"empty pinner", ours, std::vector<os::Certificate>{}, false, os::URLError::kCancelled,
         "leads to none of the roots trusted for this connection"},
        {"other pin", ours, foreignRoot, false, os::URLError::kCancelled,
         "leads to none of the roots trusted for this connection"},
        {"no pinner: default handling", ours, std::nullopt, false, std::nullopt},
        {"no pinner, foreign CA", foreign, std::nullopt, false, os::URLError::kServerCertificateUntrusted},
        {"debug skips the pinner", ours, foreignRoot, true, std::nullopt},
    };
    for (const Case& test : cases) {
        // In debug mode the pinner is skipped, so even the foreign pin succeeds against our
        // server.
        Trestle::setDebug(test.debug);
        const std::size_t before = test.server.count();
        auto client = TRSNetworkClient::make(nullptr, test.pinned);
        // A pinner exists exactly when a pin list is given, an empty list included.
        EXPECT_EQ(client->certPinner() != nullptr, test.pinned.has_value()) << test.name;
        Completion completion;
        client->startDataTaskWithRequest(patientRequest(test.server.url() + "/"), completion.handler());
        ASSERT_TRUE(eventually([&] { return completion.done(); })) << test.name;
        if (!test.code) {
            EXPECT_FALSE(completion.error) << test.name << ": " << completion.error->description();
            EXPECT_EQ(test.server.count(), before + 1) << test.name;
        } else {
            ASSERT_TRUE(completion.error) << test.name;
            EXPECT_EQ(completion.error->domain(), os::URLError::kDomain) << test.name;
            EXPECT_EQ(completion.error->code(), *test.code) << test.name;
            EXPECT_NE(completion.error->localizedDescription().find(test.says), std::string::npos)
                << test.name << ": " << completion.error->localizedDescription();
            // A failed trust check ends before the request reaches the handler, so the server's
            // count is unchanged and no retry follows.
            EXPECT_EQ(test.server.count(), before) << test.name << ": no request reaches it, none is retried";
        }
        client->invalidateAndCancel();
    }
    // Debug is reset so that later tests start with pinning in force.
    Trestle::setDebug(false);
    // The client gives up on the handshake before the server's side of it ends.
    EXPECT_TRUE(eventually([&] { return foreign.server().failedHandshakes() >= 2u; }));
}

TEST(TRSNetworkClientTest, DownloadsHandTheFileToTheCompletion)
{
    // The first request gets 500 and the second the JSON; with a limit of 1, the single retry is
    // what succeeds.
    ScriptedServer server({HttpResponse::text("", 500), HttpResponse::json(R"({"app":{}})")});
    os::ManualClock clock;
    auto client = TRSNetworkClient::make();
    std::mutex mutex;
    std::optional<std::string> content;
    client->startDownloadTaskWithRequest(patientRequest(server.url() + "/"), 1,
                                         [&](const std::optional<os::files::Path>& location,
                                             const std::optional<os::HTTPURLResponse>&, const std::optional<os::Error>& error) {
        // The handler reads the file while it runs and publishes the text under the mutex for the
        // driving loop to see.
        std::lock_guard lock(mutex);
        EXPECT_FALSE(error);
        std::ifstream in(*location);
        content = std::string(std::istreambuf_iterator<char>(in), {});
    });
    // The clock must be moved for the retry after the 500 to be sent.
    ASSERT_TRUE(driveRetries(clock, [&] {
        std::lock_guard lock(mutex);
        return content.has_value();
    }));
    EXPECT_EQ(*content, R"({"app":{}})");
    client->invalidateAndCancel();
}

} // namespace
