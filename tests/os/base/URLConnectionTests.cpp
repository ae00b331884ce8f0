/*
 * Tests that run URLConnection end to end against a local HttpServer and check two things: what
 * the connection tells its delegate, and what the server actually received. Each test builds a
 * URLRequest and starts a connection, through run or by hand when it needs control over timing. It
 * then waits with eventually until the Recorder sees didFinishLoading or didFailWithError.
 * Recorder and Received each guard their data with a mutex, since the connection and the server
 * report from other threads while the test thread reads. The trust tests pass a fresh
 * URLConnectionPool whenever a new TLS handshake, and so a new challenge, must happen.
 */
#include "os/base/URLConnection.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <mutex>

#include "os/base/Curl.h"
#include "os/base/Files.h"
#include "os/base/ManualClock.h"
#include "tests/support/Eventually.h"
#include "tests/support/standin/HttpServer.h"
#include "tests/support/standin/TestCertificates.h"

namespace {

using kestrin::standin::HttpRequest;
using kestrin::standin::HttpResponse;
using kestrin::standin::HttpServer;
using kestrin::standin::TestCertificates;
using kestrin::testing::eventually;

// Everything a connection told its delegate, in order.
class Recorder final : public os::URLConnectionDelegate {
public:
    // When set, this decides each trust challenge. When empty, the recorder answers
    // PerformDefaultHandling, so tests without a pin fall back to the connection's own root check.
    std::function<os::AuthChallengeDisposition(const os::ServerTrust&)> onChallenge;

    // Counts every challenge but keeps the host and chain length of the latest one only. The pool
    // test uses the count to tell a fresh handshake (1) from a reused connection (0).
    os::AuthChallengeDisposition willSendRequestForAuthenticationChallenge(os::URLConnection&,
                                                                         const os::ServerTrust& trust) override
    {
        std::lock_guard lock(mutex_);
        ++challenges_;
        host_ = trust.host();
        chainLength_ = trust.certificates().size();
        return onChallenge ? onChallenge(trust) : os::AuthChallengeDisposition::PerformDefaultHandling;
    }
    void didReceiveResponse(os::URLConnection&, const os::HTTPURLResponse& response) override
    {
        std::lock_guard lock(mutex_);
        responses_.push_back(response);
    }
    void didReceiveData(os::URLConnection&, std::string_view data) override
    {
        std::lock_guard lock(mutex_);
        data_.append(data);
    }
    // Both end callbacks bump ends_, so ended() turns true on success or failure alike. ends()
    // lets the cancel test check that neither fired.
    void didFailWithError(os::URLConnection&, const os::Error& error) override
    {
        std::lock_guard lock(mutex_);
        error_ = error;
        ++ends_;
    }
    void didFinishLoading(os::URLConnection&) override
    {
        std::lock_guard lock(mutex_);
        ++ends_;
    }

    // Polled by eventually from the test thread while the connection may still be calling in,
    // hence the lock.
    bool ended() const
    {
        std::lock_guard lock(mutex_);
        return ends_ > 0;
    }
    int ends() const
    {
        std::lock_guard lock(mutex_);
        return ends_;
    }
    std::vector<os::HTTPURLResponse> responses() const
    {
        std::lock_guard lock(mutex_);
        return responses_;
    }
    std::string data() const
    {
        std::lock_guard lock(mutex_);
        return data_;
    }
    std::optional<os::Error> error() const
    {
        std::lock_guard lock(mutex_);
        return error_;
    }
    int challenges() const
    {
        std::lock_guard lock(mutex_);
        return challenges_;
    }
    std::string host() const
    {
        std::lock_guard lock(mutex_);
        return host_;
    }
    std::size_t chainLength() const
    {
        std::lock_guard lock(mutex_);
        return chainLength_;
    }

private:
    // Mutable so the const accessors can lock it. Every accessor returns a copy taken under the
    // lock.
    mutable std::mutex mutex_;
    std::vector<os::HTTPURLResponse> responses_;
    std::string data_;
    std::optional<os::Error> error_;
    int ends_ = 0;
    int challenges_ = 0;
    std::string host_;
    std::size_t chainLength_ = 0;
};

// The requests a stand-in received.
struct Received {
    // The server's handler adds from its own thread. count and clear lock, and tests index
    // requests directly only after run has waited for the connection to end.
    std::mutex mutex;
    std::vector<HttpRequest> requests;
    void add(const HttpRequest& request)
    {
        std::lock_guard lock(mutex);
        requests.push_back(request);
    }
    std::size_t count()
    {
        std::lock_guard lock(mutex);
        return requests.size();
    }
    void clear()
    {
        std::lock_guard lock(mutex);
        requests.clear();
    }
};

// Creates a recorder when none is given, starts the connection and waits through eventually for an
// end callback. EXPECT_TRUE rather than ASSERT means a time-out is recorded but the recorder is
// still returned. A null pool is handed on to make unchanged, and the connection itself is a local
// dropped on return.
std::shared_ptr<Recorder> run(const os::URLRequest& request, std::shared_ptr<Recorder> recorder = nullptr,
                              std::shared_ptr<os::URLConnectionPool> pool = nullptr)
{
    if (!recorder)
        recorder = std::make_shared<Recorder>();
    auto connection = os::URLConnection::make(request, recorder, std::move(pool));
    connection->start();
    EXPECT_TRUE(eventually([&] { return recorder->ended(); }));
    return recorder;
}

std::vector<os::Certificate> testRoot()
{
    return os::Certificate::fromPEM(TestCertificates::shared().rootPEM);
}

// Evaluates a copy, so the anchors set here do not change the trust the connection holds. Only an
// evaluate that returns 0 with result kUnspecified yields UseCredential. Any other outcome, such
// as kRecoverableTrustFailure for a wrong host, cancels. result starts at kInvalid, so an evaluate
// that leaves it unset cannot pass.
os::AuthChallengeDisposition pinnedTo(const std::vector<os::Certificate>& anchors, const os::ServerTrust& trust)
{
    os::ServerTrust evaluated = trust;
    evaluated.setAnchorCertificates(anchors);
    os::ServerTrust::Result result = os::ServerTrust::kInvalid;
    return evaluated.evaluate(result) == 0 && result == os::ServerTrust::kUnspecified
               ? os::AuthChallengeDisposition::UseCredential
               : os::AuthChallengeDisposition::CancelAuthenticationChallenge;
}

TEST(URLConnectionTest, SendsTheRequestAndReportsResponseAndBody)
{
    Received received;
    HttpServer server([&](const HttpRequest& request) {
        received.add(request);
        HttpResponse response = HttpResponse::json(R"({"ok":true})", 201);
        response.headers.emplace_back("X-Request-Id", "r-1");
        return response;
    });
    // The query string must reach the server verbatim as part of sent.target.
    os::URLRequest request(server.url() + "/api/items?x=1");
    request.setHTTPMethod("PUT");
    request.setValue("first", "X-Thing");
    // addValue under a differently cased name appends to the same header. The server sees both
    // values joined by a comma, "first,second".
    request.addValue("second", "x-thing");
    request.setValue("text/plain", "Content-Type");
    request.setHTTPBody(std::string_view("hello"));

    auto recorder = run(request);
    ASSERT_FALSE(recorder->error()) << recorder->error()->description();
    ASSERT_EQ(recorder->responses().size(), 1u);
    const os::HTTPURLResponse response = recorder->responses().front();
    EXPECT_EQ(response.statusCode(), 201);
    EXPECT_EQ(response.valueForHTTPHeaderField("x-request-id"), "r-1"); // names match ignoring case
    EXPECT_EQ(response.valueForHTTPHeaderField("CONTENT-TYPE"), "application/json");
    // 11 is the byte length of the JSON body {"ok":true} sent by the handler.
    EXPECT_EQ(response.expectedContentLength(), 11);
    EXPECT_EQ(recorder->data(), R"({"ok":true})");

    ASSERT_EQ(received.count(), 1u);
    const HttpRequest& sent = received.requests.front();
    EXPECT_EQ(sent.method, "PUT");
    EXPECT_EQ(sent.target, "/api/items?x=1");
    EXPECT_EQ(*sent.header("x-thing"), "first,second");
    EXPECT_EQ(*sent.header("content-type"), "text/plain");
    EXPECT_EQ(sent.body, "hello");
}

TEST(URLConnectionTest, ReportsOnlyTheFinalResponseAfterContinueAndRedirects)
{
    Received received;
    HttpServer server([&](const HttpRequest& request) {
        received.add(request);
        if (request.path == "/moved")
            return HttpResponse{302, {{"Location", "/elsewhere"}}, "see there"};
        return HttpResponse::text("arrived");
    });
    // A body above a megabyte makes curl ask "Expect: 100-continue" first.
    os::URLRequest upload(server.url() + "/upload");
    upload.setHTTPMethod("POST");
    // std::size_t{2} << 20 is 2,097,152 bytes, well above the one-megabyte point where the comment
    // above says curl sends Expect.
    upload.setHTTPBody(std::string(std::size_t{2} << 20, 'b'));
    auto uploaded = run(upload);
    ASSERT_EQ(uploaded->responses().size(), 1u);
    EXPECT_EQ(uploaded->responses().front().statusCode(), 200);
    // The interim 100 Continue is not reported: the single response the delegate saw is the final
    // 200.
    EXPECT_EQ(*received.requests.front().header("expect"), "100-continue");

    auto redirected = run(os::URLRequest(server.url() + "/moved"));
    ASSERT_EQ(redirected->responses().size(), 1u);
    EXPECT_EQ(redirected->responses().front().statusCode(), 200);
    // url() names where the body came from after following the 302, not the /moved that was asked
    // for.
    EXPECT_EQ(redirected->responses().front().url(), server.url() + "/elsewhere");
    EXPECT_EQ(redirected->data(), "arrived");
}

TEST(URLConnectionTest, SendsAFileBodyWithItsLengthAndAgainAfterARedirect)
{
    Received received;
    HttpServer server([&](const HttpRequest& request) {
        received.add(request);
        if (request.path == "/moved")
            return HttpResponse{307, {{"Location", "/file"}}, ""};
        return HttpResponse::text("ok");
    });
    // Empty, small (read whole and sent with the headers), at the edge of
    // that, and large (streamed from the file); each also through a 307,
    // which sends the body again.
    for (const std::size_t size : {std::size_t{0}, std::size_t{50000}, std::size_t{60 * 1024}, std::size_t{60 * 1024 + 1},
                                   std::size_t{300000}}) {
        // The edge cases are 61,440 bytes (60 * 1024) and 61,441, one byte past it.
        SCOPED_TRACE(size);
        const os::files::Path file = os::files::temporaryDirectory() / "url-connection-body.bin";
        std::string content;
        // The content cycles a to z, so a truncated, repeated or shifted body would differ. For
        // example, byte 26 is 'a' again and byte 27 is 'b'.
        for (std::size_t i = 0; i < size; ++i)
            content += static_cast<char>('a' + i % 26);
        // Every size rewrites the same path with trunc, so the file holds exactly this size's
        // content.
        std::ofstream(file, std::ios::binary | std::ios::trunc) << content;
        for (const char* path : {"/file", "/moved"}) {
            // /moved produces two requests, the 307 and its retry. Clearing first makes back() the
            // retry that must carry the whole file again.
            received.clear();
            os::URLRequest request(server.url() + path);
            request.setHTTPMethod("POST");
            request.setHTTPBodyFile(file);
            auto recorder = run(request);
            ASSERT_FALSE(recorder->error());
            ASSERT_FALSE(received.requests.empty());
            const HttpRequest& last = received.requests.back();
            EXPECT_EQ(last.path, "/file");
            // The length is announced up front even for the streamed sizes and after the redirect,
            // never sent chunked.
            EXPECT_EQ(*last.header("content-length"), std::to_string(content.size()));
            EXPECT_EQ(last.header("transfer-encoding"), nullptr);
            EXPECT_EQ(last.body, content);
        }
    }

    // A body is only ever a regular file, never read through a symbolic
    // link; a FIFO does not hold the loader thread.
    const os::files::Path folder = os::files::temporaryDirectory();
    // This is the file the size loop last wrote (300,000 bytes), so both links point at an
    // existing regular file.
    const os::files::Path real = folder / "url-connection-body.bin";
    std::filesystem::create_symlink(real, folder / "linked-body");
    // A directory link makes the last component a real file reached through a linked folder; this
    // path must be refused too.
    std::filesystem::create_directory_symlink(folder, folder / "linked-folder");
    ASSERT_EQ(::mkfifo((folder / "fifo-body").c_str(), 0600), 0);
    for (const os::files::Path& unusable : {folder / "no-such-body", folder / "linked-body",
                                            folder / "linked-folder" / "url-connection-body.bin", folder / "fifo-body"}) {
        SCOPED_TRACE(unusable.string());
        received.clear();
        os::URLRequest request(server.url() + "/file");
        request.setHTTPMethod("POST");
        request.setHTTPBodyFile(unusable);
        auto refused = run(request);
        ASSERT_TRUE(refused->error());
        EXPECT_EQ(refused->error()->code(), os::URLError::kCannotOpenFile);
        // The refusal happens before any request goes out, so the handler never runs.
        EXPECT_EQ(received.count(), 0u);
    }
}

TEST(URLConnectionTest, TransportFailuresMapToURLErrors)
{
    // The server lives only in the inner scope: its port is known and, once it is destroyed, no
    // longer listening.
    int closedPort = 0;
    {
        HttpServer server([](const HttpRequest&) { return HttpResponse::text(""); });
        closedPort = server.port();
    }
    struct Case {
        std::string url;
        std::int64_t code;
    } cases[] = {
        {"http://127.0.0.1:" + std::to_string(closedPort) + "/", os::URLError::kCannotConnectToHost},
        {"ftp://127.0.0.1/", os::URLError::kUnsupportedURL},
        {"http://[::1/", os::URLError::kBadURL},
    };
    for (const Case& test : cases) {
        auto recorder = run(os::URLRequest(test.url));
        ASSERT_TRUE(recorder->error()) << test.url;
        EXPECT_EQ(recorder->error()->domain(), os::URLError::kDomain);
        EXPECT_EQ(recorder->error()->code(), test.code) << test.url;
        // Each failure's userInfo must carry the failing URL under kFailingURLStringKey as a
        // string.
        EXPECT_EQ(recorder->error()->userInfo().find(os::URLError::kFailingURLStringKey)->asString() != nullptr, true);
    }
}

TEST(URLConnectionTest, TimesOutOnTheInjectedClockWhenTheServerIsSilent)
{
    Received received;
    HttpServer server([&](const HttpRequest& request) {
        received.add(request);
        return HttpResponse::text("late");
    });
    // Five minutes of real latency means only the time-out can end this connection within the
    // test.
    server.setLatency(std::chrono::minutes(5)); // answers long after any time-out
    // The test's 10-second time-out is judged on advances of this clock: 9.5 s must leave the
    // connection open, and the next 0.5 s, reaching exactly 10 s, must end it with kTimedOut.
    os::ManualClock clock;
    os::URLRequest request(server.url() + "/slow", os::URLRequest::CachePolicy::ReloadIgnoringLocalCacheData,
                           os::Seconds(10));
    auto recorder = std::make_shared<Recorder>();
    auto connection = os::URLConnection::make(request, recorder);
    connection->start();
    // Waiting until the server holds the request makes the time-out under test the wait for the
    // reply, not the connect.
    ASSERT_TRUE(eventually([&] { return received.count() == 1; }));
    clock.advance(os::Seconds(9.5));
    // 50 ms of wall time gives the loader a chance to act on the 9.5 s advance before checking
    // that it did not end.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(recorder->ended());
    clock.advance(os::Seconds(0.5));
    ASSERT_TRUE(eventually([&] { return recorder->ended(); }));
    EXPECT_EQ(recorder->error()->code(), os::URLError::kTimedOut);
    // Stopped explicitly while it still holds the delayed reply.
    server.stop();
}

TEST(URLConnectionTest, CancelledConnectionTellsNothing)
{
    HttpServer server([](const HttpRequest&) { return HttpResponse::text("late"); });
    server.setLatency(std::chrono::milliseconds(300));
    auto recorder = std::make_shared<Recorder>();
    auto connection = os::URLConnection::make(os::URLRequest(server.url() + "/"), recorder);
    connection->start();
    // Cancelled well inside the 300 ms latency, before any answer could arrive.
    connection->cancel();
    connection->start(); // a second start does nothing
    // Sleeping twice the latency lets a late answer arrive if one were going to be delivered.
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    EXPECT_EQ(recorder->ends(), 0);
    EXPECT_TRUE(recorder->responses().empty());
    // Only the test's own reference remains, although the connection object is still alive.
    EXPECT_TRUE(eventually([&] { return recorder.use_count() == 1; })); // the connection let go of it
}

TEST(URLConnectionTest, SynchronousRequestAnswersResponseAndData)
{
    HttpServer server([](const HttpRequest&) { return HttpResponse::text("sync", 202); });
    // The reply is ok() on success, and -> reaches the final response and the collected body
    // bytes.
    auto reply = os::URLConnection::sendSynchronousRequest(os::URLRequest(server.url() + "/"));
    ASSERT_TRUE(reply.ok());
    EXPECT_EQ(reply->response.statusCode(), 202);
    EXPECT_EQ(std::string(reply->data.begin(), reply->data.end()), "sync");
}

// Without libcurl the process runs on: each connection fails at once with an
// error that names the library, a pool is still made and let go, and no URL
// passes as valid. In a process of its own, since libcurl is loaded once.
TEST(URLConnectionTest, WithoutLibcurlEveryConnectionFailsSayingWhy)
{
    // The threadsafe style runs the statement in a fresh process, so the child starts without the
    // servers and pools earlier tests created.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child exits 0 only if three things hold: the request failed in the URLError domain, the
    // description names the unloadable file, and isValidURL rejected a plain http URL. Port 9 on
    // loopback is never reached in that case.
    EXPECT_EXIT(
        {
            os::curl::setLibraryFileForTesting("/nonexistent/libcurl-missing.so.4");
            os::URLConnectionPool::make().reset();
            auto reply = os::URLConnection::sendSynchronousRequest(os::URLRequest("http://127.0.0.1:9/"));
            const bool failed = !reply.ok() && reply.error().domain() == os::URLError::kDomain &&
                                reply.error().localizedDescription().find(
                                    "/nonexistent/libcurl-missing.so.4 could not be loaded") != std::string::npos;
            std::exit(failed && !os::URLRequest::isValidURL("http://127.0.0.1/") ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(URLConnectionTest, TrustChallengeDecidesBeforeAnythingIsSent)
{
    const TestCertificates& certificates = TestCertificates::shared();
    Received received;
    HttpServer server([&](const HttpRequest& request) {
        received.add(request);
        return HttpResponse::text("secret");
    }, kestrin::standin::httpsOptions(certificates.server));
    const std::vector<os::Certificate> root = testRoot();

    auto pinned = std::make_shared<Recorder>();
    pinned->onChallenge = [&](const os::ServerTrust& trust) { return pinnedTo(root, trust); };
    // Each run gets a pool of its own, so each performs its own handshake and challenge.
    run(os::URLRequest(server.url() + "/"), pinned, os::URLConnectionPool::make());
    ASSERT_FALSE(pinned->error()) << pinned->error()->description();
    EXPECT_EQ(pinned->data(), "secret");
    EXPECT_EQ(pinned->host(), "127.0.0.1");
    // The chain the server presents holds two certificates; the root itself is not among them.
    EXPECT_EQ(pinned->chainLength(), 2u); // leaf and intermediate

    auto refused = std::make_shared<Recorder>();
    refused->onChallenge = [](const os::ServerTrust&) { return os::AuthChallengeDisposition::CancelAuthenticationChallenge; };
    run(os::URLRequest(server.url() + "/"), refused, os::URLConnectionPool::make()); // a pool of its own: a new handshake
    ASSERT_TRUE(refused->error());
    EXPECT_EQ(refused->error()->code(), os::URLError::kCancelled);
    EXPECT_TRUE(refused->responses().empty());

    // Default handling trusts the system's roots only, which do not hold the test root.
    auto byDefault = run(os::URLRequest(server.url() + "/"), nullptr, os::URLConnectionPool::make());
    ASSERT_TRUE(byDefault->error());
    EXPECT_EQ(byDefault->error()->code(), os::URLError::kServerCertificateUntrusted);
    // Only the pinned connection reached the handler. The cancelled and default ones failed in the
    // handshake before sending anything.
    EXPECT_EQ(received.count(), 1u);
}

TEST(URLConnectionTest, EvaluationNeedsAnAnchorADateAndTheHost)
{
    const TestCertificates& certificates = TestCertificates::shared();
    const std::vector<os::Certificate> root = testRoot();
    const std::vector<os::Certificate> foreign = os::Certificate::fromPEM(certificates.foreignRootPEM);
    struct Case {
        const char* name;
        const kestrin::standin::TestIdentity& identity;
        const std::vector<os::Certificate>& anchors;
        std::string host;
        os::ServerTrust::Result expected;
    } cases[] = {
        {"chain to the anchor", certificates.server, root, "127.0.0.1", os::ServerTrust::kUnspecified},
        {"foreign CA", certificates.foreignServer, root, "127.0.0.1", os::ServerTrust::kRecoverableTrustFailure},
        {"other anchor", certificates.server, foreign, "127.0.0.1", os::ServerTrust::kRecoverableTrustFailure},
        {"expired", certificates.expiredServer, root, "127.0.0.1", os::ServerTrust::kRecoverableTrustFailure},
        {"wrong host", certificates.server, root, "127.0.0.2", os::ServerTrust::kRecoverableTrustFailure},
        {"named host", certificates.otherHost, root, "kestrin.invalid", os::ServerTrust::kUnspecified},
        {"no anchors", certificates.server, {}, "127.0.0.1", os::ServerTrust::kRecoverableTrustFailure},
    };
    // evaluate returns 0 in every case; the trust verdict travels in result only.
    for (const Case& test : cases) {
        // Built straight from a PEM chain and a host name, with no connection involved.
        os::ServerTrust trust(os::Certificate::fromPEM(test.identity.chainPEM), test.host);
        trust.setAnchorCertificates(test.anchors);
        os::ServerTrust::Result result = os::ServerTrust::kInvalid;
        EXPECT_EQ(trust.evaluate(result), 0) << test.name;
        EXPECT_EQ(result, test.expected) << test.name;
    }
}

TEST(URLConnectionTest, ARefusedHostNameFailsOverTheWire)
{
    // A leaf for another name, served on 127.0.0.1: pinning to its root is not enough.
    HttpServer server([](const HttpRequest&) { return HttpResponse::text("x"); },
                      kestrin::standin::httpsOptions(TestCertificates::shared().otherHost));
    const std::vector<os::Certificate> root = testRoot();
    auto recorder = std::make_shared<Recorder>();
    recorder->onChallenge = [&](const os::ServerTrust& trust) { return pinnedTo(root, trust); };
    // pinnedTo sees a host mismatch and cancels, so the code is kCancelled from the delegate, not
    // kServerCertificateUntrusted.
    run(os::URLRequest(server.url() + "/"), recorder);
    ASSERT_TRUE(recorder->error());
    EXPECT_EQ(recorder->error()->code(), os::URLError::kCancelled);
}

TEST(URLConnectionTest, PoolsNeverShareConnectionsTrustedUnderAnotherDecision)
{
    const TestCertificates& certificates = TestCertificates::shared();
    HttpServer server([](const HttpRequest&) { return HttpResponse::text("x"); }, kestrin::standin::httpsOptions(certificates.server));
    const os::files::Path anchors = os::files::temporaryDirectory() / "url-connection-root.pem";
    std::ofstream(anchors) << certificates.rootPEM;
    // This makes default handling anchor on the test root, so connections without a delegate
    // decision succeed.
    os::ServerTrust::setSystemAnchorsFileForTesting(anchors.string());

    // The default pool trusts the test root by default handling and keeps its connection open.
    auto open = run(os::URLRequest(server.url() + "/"));
    ASSERT_FALSE(open->error()) << open->error()->description();

    auto pool = os::URLConnectionPool::make();
    int decisions = 0;
    auto refusing = std::make_shared<Recorder>();
    refusing->onChallenge = [&](const os::ServerTrust&) {
        ++decisions;
        return os::AuthChallengeDisposition::CancelAuthenticationChallenge;
    };
    run(os::URLRequest(server.url() + "/"), refusing, pool);
    // The fresh pool asked its delegate once even though the default pool already held an open
    // connection to the same server.
    EXPECT_EQ(decisions, 1);
    ASSERT_TRUE(refusing->error());
    EXPECT_EQ(refusing->error()->code(), os::URLError::kCancelled);

    // Within one pool an open connection is reused: no second handshake.
    auto own = os::URLConnectionPool::make();
    auto first = std::make_shared<Recorder>();
    run(os::URLRequest(server.url() + "/"), first, own);
    auto second = std::make_shared<Recorder>();
    run(os::URLRequest(server.url() + "/"), second, own);
    // The second run reused the first's connection in the same pool, so it saw no challenge at
    // all.
    EXPECT_EQ(first->challenges(), 1);
    EXPECT_EQ(second->challenges(), 0);
    EXPECT_FALSE(second->error());
    // Restores the system anchors so later tests get default handling back.
    os::ServerTrust::setSystemAnchorsFileForTesting(std::nullopt);
}

} // namespace
