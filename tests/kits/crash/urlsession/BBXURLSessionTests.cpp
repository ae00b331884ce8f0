#include "kits/crash/urlsession/BBXURLSession.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "tests/support/DataTaskOutcome.h"
#include "tests/support/Eventually.h"
#include "tests/support/standin/HttpServer.h"
#include "tests/support/standin/TestCertificates.h"

namespace {

using kestrin::standin::HttpRequest;
using kestrin::standin::HttpResponse;
using kestrin::standin::HttpServer;
using kestrin::testing::eventually;

// An empty optional becomes "<null>", so a missing body shows up plainly in a failure message
// instead of matching an empty expected string.
std::string text(const std::optional<os::Value::Data>& data)
{
    return data ? std::string(data->begin(), data->end()) : std::string("<null>");
}

// Reads the whole file as bytes; a file that cannot be opened yields an empty string rather than
// throwing.
std::string fileText(const os::files::Path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

// The session delegate's calls, in order, as short lines.
class RecordingDelegate final : public BBXURLSessionDelegate {
public:
    // Left unset, every challenge is answered with PerformDefaultHandling.
    std::function<os::AuthChallengeDisposition(const os::ServerTrust&)> onChallenge;

    // Logs the host and answers the challenge at once on the calling thread, so the connection
    // never waits on the test.
    void URLSessionDidReceiveChallenge(BBXURLSession&, const os::ServerTrust& trust,
                                       const ChallengeCompletion& completion) override
    {
        add("challenge " + trust.host());
        completion(onChallenge ? onChallenge(trust) : os::AuthChallengeDisposition::PerformDefaultHandling);
    }
    void URLSessionTaskDidCompleteWithError(BBXURLSession& session, BBXURLSessionTask&,
                                            const std::optional<os::Error>& error) override
    {
        // A call off the delegate queue is logged as a marker instead of failing here, so a test
        // can look for it later with heard().
        if (os::OperationQueue::current() != session.delegateQueue().get())
            add("off the delegate queue");
        add(error ? "complete " + std::to_string(error->code()) : std::string("complete"));
    }
    void URLSessionDataTaskDidReceiveResponse(BBXURLSession& session, BBXURLSessionDataTask&,
                                              const os::HTTPURLResponse& response,
                                              const std::function<void(int)>& completion) override
    {
        if (os::OperationQueue::current() != session.delegateQueue().get())
            add("off the delegate queue");
        add("response " + std::to_string(response.statusCode()));
        // Answers the response at once with 1; the tests then expect data and completion to
        // follow.
        completion(1);
    }
    void URLSessionDataTaskDidReceiveData(BBXURLSession& session, BBXURLSessionDataTask&, const os::Value::Data& data) override
    {
        if (os::OperationQueue::current() != session.delegateQueue().get())
            add("off the delegate queue");
        add("data " + std::string(data.begin(), data.end()));
    }
    void URLSessionDownloadTaskDidFinishDownloadingToURL(BBXURLSession&, BBXURLSessionDownloadTask&,
                                                          const os::files::Path& location) override
    {
        // The file is read inside the call because the session removes it afterwards.
        add("downloaded " + fileText(location));
    }

    // Returns a copy taken under the lock, so callers can scan it while session threads keep
    // appending.
    std::vector<std::string> calls() const
    {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    // Matches by prefix, so "complete" also matches "complete <code>".
    bool heard(const std::string& prefix) const
    {
        for (const std::string& call : calls())
            if (call.starts_with(prefix))
                return true;
        return false;
    }

private:
    void add(std::string call)
    {
        std::lock_guard lock(mutex_);
        calls_.push_back(std::move(call));
    }
    // Mutable so that the const calls() can still lock it.
    mutable std::mutex mutex_;
    std::vector<std::string> calls_;
};

using Outcome = kestrin::testing::DataTaskOutcome;

struct Fixture : ::testing::Test {
    std::mutex mutex;
    std::vector<HttpRequest> requests;
    // The handler runs on server threads, so the request log is guarded by the fixture's mutex.
    HttpServer server{[this](const HttpRequest& request) {
        {
            std::lock_guard lock(mutex);
            requests.push_back(request);
        }
        // A request to "/moved" reaches the server twice, once here and once for "/hello", yet the
        // client sees only the final answer.
        if (request.path == "/moved")
            return HttpResponse{302, {{"Location", "/hello"}}, ""};
        // Echoing the body length lets the upload test check how many bytes were actually sent.
        return HttpResponse::text(request.path == "/upload" ? std::to_string(request.body.size()) : "hello");
    }};
    // Held as a shared_ptr so tests can tell from use_count() when the session has released its
    // own reference.
    std::shared_ptr<RecordingDelegate> delegate = std::make_shared<RecordingDelegate>();
    // With no delegate queue given, the session makes its own serial queue (see the factory test).
    std::shared_ptr<BBXURLSession> session =
        BBXURLSession::sessionWithConfiguration(BBXURLSessionConfiguration::defaultSessionConfiguration(), delegate, nullptr);

    std::size_t requestCount()
    {
        std::lock_guard lock(mutex);
        return requests.size();
    }
    // Blocks until the session runs the handler. The promise allows exactly one set_value, and
    // capturing it by reference holds only because get() waits here.
    std::size_t liveTasks()
    {
        std::promise<std::size_t> count;
        session->getTasksWithCompletionHandler([&](const auto& data, const auto& upload, const auto& download) {
            count.set_value(data.size() + upload.size() + download.size());
        });
        return count.get_future().get();
    }
    // Each test ends with its session cancelled, so no task outlives the server or the delegate.
    void TearDown() override { session->invalidateAndCancel(); }
};

using BBXURLSessionTest = Fixture;

// Background configurations are unavailable and the launch-events flag does not stick. A delegate
// with a null queue gets a serial queue named after the session's address, while a session without
// a delegate has no queue at all.
TEST(BBXURLSessionFactoryTest, NoSystemSessionAndNoBackgroundConfiguration)
{
    EXPECT_FALSE(BBXURLSession::NSURLSessionShouldBeUsed());
    EXPECT_EQ(BBXURLSessionConfiguration::backgroundSessionConfigurationWithIdentifier("io.x"), nullptr);
    EXPECT_EQ(BBXURLSessionConfiguration::backgroundSessionConfiguration("io.x"), nullptr);
    EXPECT_EQ(BBXURLSession::sessionWithConfiguration(nullptr), nullptr);
    auto configuration = BBXURLSessionConfiguration::defaultSessionConfiguration();
    configuration->setSessionSendsLaunchEvents(true);
    EXPECT_FALSE(configuration->sessionSendsLaunchEvents());

    auto session = BBXURLSession::sessionWithConfiguration(configuration, std::make_shared<RecordingDelegate>(), nullptr);
    ASSERT_TRUE(session->delegateQueue());
    EXPECT_TRUE(session->delegateQueue()->name().starts_with("BBXURLSession 0x"));
    EXPECT_EQ(session->delegateQueue()->maxConcurrentOperationCount(), 1);
    EXPECT_EQ(BBXURLSession::sessionWithConfiguration(configuration)->delegateQueue(), nullptr);
    session->invalidateAndCancel();
}

// The session is rebuilt so that its configuration carries an extra header alongside the request's
// own.
TEST_F(BBXURLSessionTest, DelegateTaskReportsResponseDataAndCompletionWithTheConfigurationsHeaders)
{
    auto configuration = BBXURLSessionConfiguration::defaultSessionConfiguration();
    os::Value::Dictionary headers;
    headers.set("X-Extra", "from-configuration");
    configuration->setHTTPAdditionalHeaders(headers);
    session->invalidateAndCancel();
    session = BBXURLSession::sessionWithConfiguration(configuration, delegate, nullptr);

    os::URLRequest request(server.url() + "/moved"); // a redirect, then the answer: one response
    request.setValue("from-request", "X-Extra");
    auto task = session->dataTaskWithRequest(request);
    // The request's value comes first and the configuration's is appended after a comma; the
    // lookup ignores case.
    EXPECT_EQ(task->originalRequest().valueForHTTPHeaderField("x-extra"), "from-request,from-configuration");
    // A new task is suspended, so nothing reaches the server before resume().
    EXPECT_EQ(requestCount(), 0u); // suspended until resumed
    task->resume();
    // A second resume on a running task starts no second fetch; the count stays at 2, the redirect
    // plus its target.
    task->resume();
    ASSERT_TRUE(eventually([&] { return delegate->heard("complete"); }));
    // The 302 itself is not reported; the delegate hears only the final response.
    EXPECT_EQ(delegate->calls(), (std::vector<std::string>{"response 200", "data hello", "complete"}));
    EXPECT_EQ(requestCount(), 2u);
    EXPECT_TRUE(eventually([&] { return liveTasks() == 0; }));
}

// A task given a completion handler reports to that handler alone, yet it still counts among the
// session's live tasks until it finishes.
TEST_F(BBXURLSessionTest, HandlerTaskIsUnheardByTheDelegateAndLeavesTheSet)
{
    Outcome outcome;
    auto task = session->dataTaskWithRequest(os::URLRequest(server.url() + "/hello"), outcome.handler());
    EXPECT_FALSE(task->invokesDelegate());
    EXPECT_EQ(liveTasks(), 1u); // live tasks are reported
    task->resume();
    ASSERT_TRUE(eventually([&] { return outcome.done(); }));
    EXPECT_EQ(text(outcome.data), "hello");
    EXPECT_EQ(outcome.response->statusCode(), 200);
    EXPECT_FALSE(outcome.error);
    EXPECT_TRUE(eventually([&] { return liveTasks() == 0; }));
    EXPECT_TRUE(delegate->calls().empty());
}

TEST_F(BBXURLSessionTest, UploadsAFileAndDownloadsToAFileDeletedAfterwards)
{
    const os::files::Path body = os::files::temporaryDirectory() / "session-upload.bin";
    // A 300000-byte file serves as the upload body.
    std::ofstream(body, std::ios::binary) << std::string(300000, 'u');
    os::URLRequest request(server.url() + "/upload");
    request.setHTTPMethod("POST");
    // The request's own body is ignored in favour of the file, as the echoed length and the
    // Content-Length header show.
    request.setHTTPBody(std::string_view("dropped"));
    Outcome uploaded;
    session->uploadTaskWithRequest(request, body, uploaded.handler())->resume();
    ASSERT_TRUE(eventually([&] { return uploaded.done(); }));
    EXPECT_EQ(text(uploaded.data), "300000");
    EXPECT_EQ(*requests.back().header("content-length"), "300000");

    std::mutex downloadMutex;
    std::optional<os::files::Path> location;
    std::string contentInHandler;
    // The handler reads the file while it is still there; the dereference assumes the download
    // succeeded.
    auto download = session->downloadTaskWithRequest(
        os::URLRequest(server.url() + "/hello"),
        [&](const std::optional<os::files::Path>& file, const std::optional<os::HTTPURLResponse>&,
            const std::optional<os::Error>&) {
            std::lock_guard lock(downloadMutex);
            location = file;
            contentInHandler = fileText(*file);
        });
    download->resume();
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(downloadMutex);
        return location.has_value();
    }));
    EXPECT_EQ(contentInHandler, "hello");
    // The temporary file is removed once the handler returns.
    EXPECT_TRUE(eventually([&] { return !os::files::exists(*location); }));

    // Through the delegate: the file is there for its call, gone after.
    auto delegated = session->downloadTaskWithURL(server.url() + "/hello");
    delegated->resume();
    ASSERT_TRUE(eventually([&] { return delegate->heard("complete"); }));
    EXPECT_EQ(delegate->calls(), (std::vector<std::string>{"response 200", "downloaded hello", "complete"}));
    // In the delegate form, targetURL() names the temporary file, and it too disappears after the
    // delegate call.
    EXPECT_TRUE(eventually([&] { return !os::files::exists(delegated->targetURL()); }));
}

TEST_F(BBXURLSessionTest, InvalidateAndCancelCompletesRunningTasksOnceWithCancelled)
{
    // A two-second delay keeps both tasks in flight when the session is cancelled.
    server.setLatency(std::chrono::seconds(2));
    Outcome outcome;
    auto handled = session->dataTaskWithRequest(os::URLRequest(server.url() + "/slow"), outcome.handler());
    auto delegated = session->dataTaskWithRequest(os::URLRequest(server.url() + "/slow"));
    handled->resume();
    delegated->resume();
    // Both requests have reached the server, so the cancel meets tasks that are already running.
    ASSERT_TRUE(eventually([&] { return requestCount() == 2; }));
    session->invalidateAndCancel();
    ASSERT_TRUE(eventually([&] { return outcome.done() && delegated->isCompleted(); }));
    EXPECT_EQ(outcome.error->code(), os::URLError::kCancelled);
    EXPECT_EQ(delegated->error()->code(), os::URLError::kCancelled);
    // The pause gives any late or duplicate callback time to appear before the checks below.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(delegate->calls().empty()); // after invalidation nobody is told
    EXPECT_EQ(outcome.calls, 1);
    // After invalidation the session drops its delegate, leaving the fixture's pointer as the only
    // owner.
    EXPECT_TRUE(eventually([&] { return delegate.use_count() == 1; }));

    // Tasks made afterwards run, and report to no delegate.
    server.setLatency(std::chrono::milliseconds(0));
    // An invalidated session still makes and runs tasks, only without a delegate to report to.
    auto later = session->dataTaskWithRequest(os::URLRequest(server.url() + "/hello"));
    later->resume();
    ASSERT_TRUE(eventually([&] { return later->isCompleted(); }));
    EXPECT_FALSE(later->error());
}

TEST_F(BBXURLSessionTest, FinishTasksAndInvalidateLetsRunningTasksReportFirst)
{
    // The delay keeps the task running when finishTasksAndInvalidate is called, so its report has
    // to come after the invalidation.
    server.setLatency(std::chrono::milliseconds(300));
    auto task = session->dataTaskWithRequest(os::URLRequest(server.url() + "/hello"));
    task->resume();
    session->finishTasksAndInvalidate();
    ASSERT_TRUE(eventually([&] { return delegate->heard("complete"); }));
    EXPECT_EQ(delegate->calls().back(), "complete");
    // The delegate is released only after the last running task has reported.
    EXPECT_TRUE(eventually([&] { return delegate.use_count() == 1; })); // dropped once the set emptied
}

TEST_F(BBXURLSessionTest, CancelRacingTheFinishCompletesExactlyOnce)
{
    // The pause before cancel grows by 50 µs each round (0 to 1950 µs), so the cancel lands at
    // varying points, sometimes after the response.
    for (int round = 0; round < 40; ++round) {
        auto outcome = std::make_shared<Outcome>();
        auto task = session->dataTaskWithRequest(os::URLRequest(server.url() + "/hello"), outcome->handler());
        task->resume();
        std::this_thread::sleep_for(std::chrono::microseconds(round * 50));
        task->cancel();
        task->cancel();
        ASSERT_TRUE(eventually([&] { return outcome->done(); }));
        // The short wait lets a second completion, if any, arrive before the count is read.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        std::lock_guard lock(outcome->mutex);
        EXPECT_EQ(outcome->calls, 1) << "round " << round;
        // When the finish wins the race there is no error; when the cancel wins, the only allowed
        // error is kCancelled.
        if (outcome->error) {
            EXPECT_EQ(outcome->error->code(), os::URLError::kCancelled);
        }
    }
}

// A delegate task completes on a serial delegate queue itself, on a wider one
// through its own queue: either way the delegate hears each task once, on its
// queue, however a cancel races the finish.
TEST_F(BBXURLSessionTest, DelegateTasksAreHeardOnceOnTheDelegateQueueWhenACancelRacesTheFinish)
{
    // A width of 1 lets a task run its events on the delegate queue directly; a width of 4 makes
    // each task use its own queue, as runsEventsOnDelegateQueue() shows.
    for (const int width : {1, 4}) {
        SCOPED_TRACE("delegate queue width " + std::to_string(width));
        auto queue = std::make_shared<os::OperationQueue>("delegate");
        queue->setMaxConcurrentOperationCount(width);
        auto heard = std::make_shared<RecordingDelegate>();
        session->invalidateAndCancel();
        session = BBXURLSession::sessionWithConfiguration(BBXURLSessionConfiguration::defaultSessionConfiguration(),
                                                          heard, queue);
        const long rounds = 30;
        for (long round = 0; round < rounds; ++round) {
            auto task = session->dataTaskWithRequest(os::URLRequest(server.url() + "/hello"));
            EXPECT_EQ(task->runsEventsOnDelegateQueue(), width == 1);
            task->resume();
            std::this_thread::sleep_for(std::chrono::microseconds(round * 50));
            // Rounds 0, 3, 6 and so on are not cancelled, 10 of the 30, and must finish without
            // error.
            const bool cancelled = round % 3 != 0;
            if (cancelled)
                task->cancel();
            ASSERT_TRUE(eventually([&] { return task->isCompleted(); }));
            if (!cancelled) {
                EXPECT_FALSE(task->error());
            } else if (task->error()) {
                EXPECT_EQ(task->error()->code(), os::URLError::kCancelled);
            }
        }
        const auto completions = [&] {
            const std::vector<std::string> calls = heard->calls();
            return std::count_if(calls.begin(), calls.end(),
                                 [](const std::string& call) { return call.starts_with("complete"); });
        };
        // Waiting for at least 30 completions, then draining the queue and requiring exactly 30,
        // catches a duplicate that arrives late.
        ASSERT_TRUE(eventually([&] { return completions() >= rounds; }));
        queue->waitUntilAllOperationsAreFinished();
        EXPECT_EQ(completions(), rounds);
        EXPECT_FALSE(heard->heard("off the delegate queue"));
        // Every finished task has left the session's set.
        EXPECT_TRUE(eventually([&] { return liveTasks() == 0; }));
    }
}

TEST(BBXURLSessionTrustTest, TheChallengeReachesTheDelegateAlsoForHandlerTasks)
{
    const auto& certificates = kestrin::standin::TestCertificates::shared();
    // The server speaks TLS with the test server certificate, so each connection raises a trust
    // challenge.
    const HttpServer::Options options = kestrin::standin::httpsOptions(certificates.server);
    std::atomic<int> served{0};
    HttpServer server([&](const HttpRequest&) {
        ++served;
        return HttpResponse::text("over tls");
    }, options);

    for (auto disposition : {os::AuthChallengeDisposition::UseCredential,
                             os::AuthChallengeDisposition::CancelAuthenticationChallenge}) {
        auto delegate = std::make_shared<RecordingDelegate>();
        delegate->onChallenge = [disposition](const os::ServerTrust&) { return disposition; };
        auto session = BBXURLSession::sessionWithConfiguration(BBXURLSessionConfiguration::defaultSessionConfiguration(),
                                                               delegate, nullptr);
        Outcome outcome;
        session->dataTaskWithRequest(os::URLRequest(server.url() + "/"), outcome.handler())->resume();
        ASSERT_TRUE(eventually([&] { return outcome.done(); }));
        // A handler task still sends the trust challenge to the session's delegate, and the
        // challenge is the only call the delegate hears.
        EXPECT_EQ(delegate->calls(), std::vector<std::string>{"challenge 127.0.0.1"});
        if (disposition == os::AuthChallengeDisposition::UseCredential) {
            EXPECT_EQ(text(outcome.data), "over tls");
        } else {
            ASSERT_TRUE(outcome.error);
            // Cancelling the challenge fails the task with kCancelled before any request is
            // served.
            EXPECT_EQ(outcome.error->code(), os::URLError::kCancelled);
        }
        session->invalidateAndCancel();
    }
    // Only the UseCredential round reaches the request handler, so exactly one request is served.
    EXPECT_EQ(served.load(), 1);
}

} // namespace
