/*
 * Tests the analytics kit's upload path from the bottom up: the back-off timer's delay growth, the
 * retry handler's sorting of responses into retry or give-up, the Info.plist check for an
 * extension, the uploader on its own against a local events service, and then the whole engine
 * sending packages. Waits run on an os::ManualClock, so back-offs of seconds or days pass at once
 * when a test advances it. The uploader tests share UploaderRig, whose serial queue carries every
 * uploader call. The engine tests use the EngineTest fixture's start, restart, giveSettings,
 * record and post. The helpers response, answer and expecting build handler responses, scripted
 * service replies and service options.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>

#include "kits/TallyKit/TLYApplication.h"
#include "kits/TallyKit/TLYBackoffTimer.h"
#include "kits/TallyKit/TLYCustomEvent.h"
#include "kits/TallyKit/TLYLifecycleEvent.h"
#include "kits/TallyKit/TLYLogger.h"
#include "kits/TallyKit/TLYNetworkRetryHandler.h"
#include "kits/platform/network/TRSKitRoots.h"
#include "kits/TallyKit/TLYUploadOperation.h"
#include "kits/TallyKit/TLYUploader.h"
#include "os/base/ManualClock.h"
#include "os/base/PowerState.h"
#include "tests/kits/tally/EngineFixture.h"
#include "tests/support/DriveClock.h"
#include "tests/support/Eventually.h"
#include "tests/support/LogCapture.h"
#include "tests/support/standin/StandInTallyEvents.h"
#include "tests/support/standin/TestCertificates.h"

namespace {

using os::Value;
using ::testing::ElementsAre;
using kestrin::standin::StandInTallyEvents;
using kestrin::testing::eventually;
using Reply = StandInTallyEvents::Reply;
using Path = std::filesystem::path;
using kestrin::testing::LogCapture;

// The key the uploader sends with each package; the first engine test passes it to expecting so
// the service checks every request against it.
constexpr const char* kAPIKey = "8cee65078b8cf6d4551f878441a7a71e945cc37c"; // the bundle's Info.plist

// A Retry-After header is set only when one is given, so the handler's treatment of the first such
// header can be checked separately.
std::optional<os::HTTPURLResponse> response(int status, std::optional<std::string> retryAfter = std::nullopt)
{
    os::HTTPHeaderFields headers;
    if (retryAfter)
        headers.set("Retry-After", *retryAfter);
    // Only the status and headers matter to the handler; the URL is never contacted.
    return os::HTTPURLResponse("https://events.invalid/spi/v2/events", status, std::move(headers));
}

// One scripted reply. The service plays a script one reply per request in order, which is what the
// retry tests count on.
Reply answer(int status)
{
    Reply reply;
    reply.status = status;
    return reply;
}

// apiKey is the key the service expects on each request; the pinning tests pass nullopt together
// with HTTPS server options.
StandInTallyEvents::Options expecting(std::optional<std::string> apiKey,
                                      kestrin::standin::HttpServer::Options server = {})
{
    StandInTallyEvents::Options options;
    options.server = std::move(server);
    options.apiKey = std::move(apiKey);
    return options;
}

// Back-off waits come due at once; requests in flight keep their 60 s
// time-outs, which lie beyond the horizon.
bool driveBackoff(os::ManualClock& clock, const std::function<bool()>& done)
{
    // The 20 s horizon covers the early back-offs (2, 4 and 8 s, each ±10%) but stays below the 60
    // s request time-outs, so driving the clock never times out a request that is still in flight.
    return kestrin::testing::driveClockUntil(clock, done, std::chrono::seconds(20));
}

// ---------------------------------------------------------------- back-off

TEST(TLYBackoffTimer, DelaysGrowByTheInitialValueWithinTheJitter)
{
    EXPECT_EQ(TLYBackoffTimer(0).jitterCoefficient(), 0.10000000149011612);
    struct Case {
        double initial;
        std::uint64_t count;
        double delay;
    } cases[] = {{0, 0, 2}, {0, 1, 2}, {0, 2, 4}, {0, 3, 8}, {0, 11, 2048}, {1.5, 2, 4}, {30, 1, 30}, {30, 2, 900}};
    const TLYBackoffTimer timer;
    for (const Case& test : cases) {
        // Jitter is random, so each case is drawn 20 times, and every draw must lie within
        // ±coefficient of the base; for 900 that means between 810 and 990.
        for (int draw = 0; draw < 20; ++draw) {
            const double delay = timer.computeDelayForInitialValue(test.initial, test.count);
            EXPECT_GE(delay, test.delay * (1 - TLYBackoffTimer::kDefaultJitterCoefficient)) << test.initial << "^" << test.count;
            EXPECT_LE(delay, test.delay * (1 + TLYBackoffTimer::kDefaultJitterCoefficient)) << test.initial << "^" << test.count;
        }
    }
    // A zero coefficient makes the delay exact: 3^4 = 81.
    const TLYBackoffTimer exact(0, 0);
    EXPECT_EQ(exact.computeDelayForInitialValue(3, 4), 81);
    // A coefficient below 0, or of 1 and above, throws; 0 is accepted just above.
    for (double coefficient : {-0.1, 1.0, 2.0})
        EXPECT_THROW(TLYBackoffTimer(0, coefficient), std::invalid_argument) << coefficient;
}

TEST(TLYBackoffTimer, WaitsOnTheMainQueueAndNeverWrapsAHugeDelay)
{
    os::ManualClock clock;
    // With initial 0 (acting as 2) and no jitter, the first interval is exactly 2 s: not fired at
    // 1.9 s, fired by 2.1 s.
    TLYBackoffTimer timer(0, 0);
    int fired = 0;
    timer.executeBlockAfterNextInterval([&] { ++fired; });
    // The count rises when the block is scheduled, before it fires.
    EXPECT_EQ(timer.retryCount(), 1U);
    clock.advance(os::Seconds(1.9));
    EXPECT_EQ(fired, 0);
    clock.advance(os::Seconds(0.2));
    EXPECT_EQ(fired, 1);
    // 30^11 s, about 5.6e8 years: it waits, it does not fire at once.
    TLYBackoffTimer far(30, 0);
    // Ten calls raise the count to 10, so the eleventh waits 30^11 s; a day later it must still
    // not have fired.
    for (int i = 0; i < 10; ++i)
        far.executeBlockAfterNextInterval([] {});
    int farFired = 0;
    far.executeBlockAfterNextInterval([&] { ++farFired; });
    clock.advance(os::Seconds(86400));
    EXPECT_EQ(farFired, 0);
}

// ---------------------------------------------------------------- retry decisions

struct Decision {
    // calls tells "not yet called" apart from "called once"; retry and error keep the last values
    // passed in.
    int calls = 0;
    bool retry = false;
    std::optional<os::Error> error;
    // The returned completion captures this, so the Decision must outlive any wait the handler
    // still has pending.
    TLYNetworkRetryHandler::Completion completion()
    {
        return [this](bool again, const std::optional<os::Error>& outcome) {
            ++calls;
            retry = again;
            error = outcome;
        };
    }
};

// Per case: 202 is success with no error; 400 and 422 are not retried and carry -5; 429 and 503
// are retried and carry -1; a time-out is retried with its URL error code; a refused connection is
// not retried.
TEST(TLYNetworkRetryHandler, SortsOutcomesAndGivesUpAfterElevenRetries)
{
    os::ManualClock clock;
    const os::URLRequest request("https://events.invalid/spi/v2/events");
    const os::Error refused(os::URLError::kDomain, os::URLError::kCannotConnectToHost);
    const os::Error timedOut(os::URLError::kDomain, os::URLError::kTimedOut);
    struct Case {
        const char* name;
        std::optional<os::HTTPURLResponse> response;
        std::optional<os::Error> error;
        bool retried;
        std::optional<std::int64_t> code;
    } cases[] = {
        {"202", response(202), std::nullopt, false, std::nullopt},
        {"400", response(400), std::nullopt, false, -5},
        {"422", response(422), std::nullopt, false, -5},
        {"429", response(429), std::nullopt, true, -1},
        {"503", response(503), std::nullopt, true, -1},
        {"time-out", std::nullopt, timedOut, true, os::URLError::kTimedOut},
        {"refused", std::nullopt, refused, false, os::URLError::kCannotConnectToHost},
    };
    for (const Case& test : cases) {
        // A new handler per case, so no timer carries over from one case to the next.
        TLYNetworkRetryHandler handler;
        Decision decision;
        handler.handleCompletedRequest(request, test.response, "P", test.error, decision.completion());
        // Three seconds passes the first back-off (2 s plus at most 10%, 2.2 s), so the retried
        // cases have called back as well; the others call back at once.
        clock.advance(os::Seconds(3));
        ASSERT_EQ(decision.calls, 1) << test.name;
        EXPECT_EQ(decision.retry, test.retried) << test.name;
        EXPECT_EQ(decision.error.has_value(), test.code.has_value()) << test.name;
        if (decision.error && test.code) {
            EXPECT_EQ(decision.error->code(), *test.code) << test.name;
        }
    }

    // 503 every time: eleven retries (counts 0 to 10), then given up with
    // the response handler's own error.
    TLYNetworkRetryHandler handler;
    int retries = 0;
    Decision last;
    // attempt re-enters the handler from inside its own completion, as a resend would; keeping the
    // name "P" keeps one timer, so its count climbs.
    std::function<void()> attempt = [&] {
        handler.handleCompletedRequest(request, response(503), "P", std::nullopt,
                                       [&](bool again, const std::optional<os::Error>& error) {
                                           if (again) {
                                               ++retries;
                                               attempt();
                                           } else {
                                               last.completion()(again, error);
                                           }
                                       });
    };
    attempt();
    // 2300 s a step exceeds the longest wait, 2^11 = 2048 s plus 10% = 2252.8 s, so each step
    // fires one wait; 12 steps cover the eleven retries and the give-up.
    for (int i = 0; i < 12 && last.calls == 0; ++i)
        clock.advance(os::Seconds(2300));
    EXPECT_EQ(retries, 11);
    ASSERT_EQ(last.calls, 1);
    ASSERT_TRUE(last.error);
    // Once it gives up, the error comes from the 503 itself, code -1, not from the timer.
    EXPECT_EQ(last.error->domain(), "TRSNetworkError");
    EXPECT_EQ(last.error->code(), -1);

    // An empty name has no timer: no retry, the handler's error.
    Decision unnamed;
    // An empty name keeps no timer, so the handler gives up at once.
    handler.handleCompletedRequest(request, response(503), "", std::nullopt, unnamed.completion());
    EXPECT_EQ(unnamed.calls, 1);
    EXPECT_FALSE(unnamed.retry);
    // An empty identifier shows as "(null)" in the userInfo, next to the failing URL.
    EXPECT_EQ(TLYNetworkRetryHandler::errorWithCode(-7, "", request, std::nullopt).userInfo(),
              (Value::Dictionary{{"TLYNetworkRetryHandlerIdentifier", "(null)"},
                                 {"NSErrorFailingURLStringKey", "https://events.invalid/spi/v2/events"}}));
}

TEST(TLYNetworkRetryHandler, KeepsThePackagesFirstRetryAfter)
{
    os::ManualClock clock;
    TLYNetworkRetryHandler handler;
    Decision decision;
    const os::URLRequest request("https://events.invalid/spi/v2/events");
    // The first Retry-After, 30, becomes the timer's initial value: the first wait is 30 s ±10%
    // (27 to 33 s), so nothing at 26 s and a call by 34 s.
    handler.handleCompletedRequest(request, response(503, "30"), "P", std::nullopt,
                                   decision.completion());
    clock.advance(os::Seconds(26));
    EXPECT_EQ(decision.calls, 0);
    clock.advance(os::Seconds(8));
    EXPECT_EQ(decision.calls, 1);
    // A later Retry-After of 5 does not replace it: the initial value stays 30 and the second wait
    // is 30^2 = 900 s ±10% (810 to 990 s), not done by 826 s, done by 1026 s.
    handler.handleCompletedRequest(request, response(503, "5"), "P", std::nullopt,
                                   decision.completion());
    EXPECT_EQ(handler.retryTimerMap().at("P")->initialValue(), 30);
    clock.advance(os::Seconds(800));
    EXPECT_EQ(decision.calls, 1); // about 900 s: 30 squared
    clock.advance(os::Seconds(200));
    EXPECT_EQ(decision.calls, 2);
}

// ---------------------------------------------------------------- host application

TEST(TLYApplication, TellsAnExtensionByItsInfoPlist)
{
    // The capture collects logger lines for the rest of the test; an app with only a bundle
    // identifier logs nothing.
    LogCapture log;
    const TLYApplication app(Value::Dictionary{{"CFBundleIdentifier", "com.vorlane.kestrin"}});
    EXPECT_FALSE(app.isExtension());
    EXPECT_EQ(app.bundleIdentifier(), "com.vorlane.kestrin");
    // No shared application instance is available here.
    EXPECT_EQ(app.appSharedInstance(), nullptr);
    EXPECT_TRUE(log.lines().empty());

    // NSExtension given as a string rather than a dictionary: no definition, no extension, and the
    // bad value appears in the log line.
    const TLYApplication malformed(Value::Dictionary{{"NSExtension", "share"}});
    EXPECT_FALSE(malformed.extensionDefinitionDictionary());
    EXPECT_FALSE(malformed.isExtension());
    EXPECT_TRUE(log.contains("Error: NSExtension Info.plist entry is mal-formed share"));

    // A numeric point identifier is refused and logged as well.
    const TLYApplication unnamed(Value::Dictionary{{"NSExtension", Value::dictionary({{"NSExtensionPointIdentifier", 3}})}});
    EXPECT_FALSE(unnamed.extensionPointIdentifier());
    EXPECT_TRUE(log.contains("Error: NSExtensionPointIdentifier Info.plist entry is mal-formed"));

    // A dictionary holding a string point identifier is what makes an extension.
    const TLYApplication extension(
        Value::Dictionary{{"NSExtension", Value::dictionary({{"NSExtensionPointIdentifier", "com.apple.share-services"}})}});
    EXPECT_TRUE(extension.isExtension());
    // hostApplication is built from the running bundle, not from the dictionaries above.
    EXPECT_EQ(TLYApplication::hostApplication().bundleIdentifier(), "com.vorlane.kestrin");
}

// ---------------------------------------------------------------- the uploader alone

// Records what the uploader reports; retries are answered by `retry`.
class RecordingDelegate : public TLYUploaderDelegate {
public:
    // Where uploaderFilePathForUniqueName places packages: each name plus ".multipartmime".
    Path folder;
    // The default answers at once with no retry, so an upload ends after a single attempt.
    std::function<void(RetryCompletion)> retry = [](RetryCompletion completion) { completion(false, std::nullopt); };
    // Guards finished; finishedCount locks it for readers outside the uploader's queue.
    std::mutex mutex;
    std::vector<std::pair<std::string, std::optional<os::Error>>> finished;

    Path uploaderFilePathForUniqueName(TLYUploader&, const std::string& name) override
    {
        return folder / (name + ".multipartmime");
    }
    void uploaderDidFinishUploadWithUniqueName(TLYUploader&, const std::string& name,
                                               const std::optional<os::Error>& error) override
    {
        std::lock_guard lock(mutex);
        finished.emplace_back(name, error);
    }
    void uploaderCompletedRequest(TLYUploader&, const os::URLRequest&, const std::optional<os::HTTPURLResponse>&,
                                  const std::string&, const std::optional<os::Error>&, RetryCompletion completion) override
    {
        // The completion goes to the retry hook, and a test may keep it uncalled to hold a package
        // in flight.
        retry(std::move(completion));
    }
    std::size_t finishedCount()
    {
        std::lock_guard lock(mutex);
        return finished.size();
    }
};

struct UploaderRig {
    // Every uploader call goes through this queue; the constructor limits it to one operation at a
    // time.
    std::shared_ptr<os::OperationQueue> queue = std::make_shared<os::OperationQueue>("io.tally.EventQueue");
    RecordingDelegate delegate;
    std::shared_ptr<TLYUploader> uploader;
    UploaderRig()
    {
        queue->setMaxConcurrentOperationCount(1);
        delegate.folder = kestrin::testing::makeTemporaryDirectory("uploader");
        // The uploader gets the queue and a raw pointer to the delegate, which the rig owns;
        // delegate is declared before uploader, so it is destroyed after it.
        uploader = TLYUploader::make(queue, &delegate);
    }
    ~UploaderRig()
    {
        // Invalidating on the queue and waiting for it means no callback reaches the delegate once
        // the rig is gone.
        queue->addOperation([this] { uploader->invalidate(); });
        queue->waitUntilAllOperationsAreFinished();
    }
    void upload(const std::string& url, const std::string& name, const Path& file)
    {
        // Waiting for the queue covers the operation only, not the service's reply, so later
        // checks poll with eventually.
        queue->addOperation(std::make_shared<TLYUploadOperation>(uploader, url, kAPIKey, file, name));
        queue->waitUntilAllOperationsAreFinished();
    }
};

TEST(TLYUploader, AnswersMissingArgumentsAndUnreadablePackagesWithTheirErrors)
{
    UploaderRig rig;
    // The package file was never written, so this upload fails on reading it: code -8, with the
    // name in the userInfo.
    rig.upload("http://127.0.0.1:9/spi/v2/events", "GONE", rig.delegate.folder / "GONE.multipartmime");
    // Called directly with an empty name: code -2, and the name shows as "(null)".
    rig.queue->addOperation([&] { rig.uploader->startUploadRequest(os::URLRequest("http://127.0.0.1:9/"), "/x", ""); });
    rig.queue->waitUntilAllOperationsAreFinished();
    ASSERT_EQ(rig.delegate.finished.size(), 2U);
    const auto& [gone, goneError] = rig.delegate.finished[0];
    EXPECT_EQ(gone, "GONE");
    ASSERT_TRUE(goneError);
    EXPECT_EQ(goneError->domain(), "TRSNetworkError");
    EXPECT_EQ(goneError->code(), -8);
    EXPECT_EQ(goneError->userInfo()["TLYUploaderUniqueName"], Value("GONE"));
    const auto& [empty, emptyError] = rig.delegate.finished[1];
    EXPECT_EQ(empty, "");
    ASSERT_TRUE(emptyError);
    EXPECT_EQ(emptyError->code(), -2);
    EXPECT_EQ(emptyError->userInfo()["TLYUploaderUniqueName"], Value("(null)"));
    // Neither failure leaves a name in flight.
    EXPECT_TRUE(rig.uploader->uniqueNamesInFlight().empty());
}

TEST(TLYUploader, StartsNoSecondUploadOfAPackageInFlightAndANewSessionAfterAThermalChange)
{
    // Debug mode lets the skip message below reach the log; it is turned off again at the end.
    TLYLogger::sharedLogger().setDebugMode(true);
    LogCapture log;
    StandInTallyEvents service;
    service.script({answer(503)});
    UploaderRig rig;
    // The retry is asked for but its wait never ends: the package stays in flight.
    std::mutex mutex;
    std::vector<TLYUploaderDelegate::RetryCompletion> waiting;
    // Completions are stored and never called, so the handler never decides and B1 stays in
    // flight.
    rig.delegate.retry = [&](TLYUploaderDelegate::RetryCompletion completion) {
        std::lock_guard lock(mutex);
        waiting.push_back(std::move(completion));
    };
    const Path package = rig.delegate.folder / "B1.multipartmime";
    ASSERT_TRUE(os::files::writeAtomically(package, std::string("x")));
    std::atomic<int> thermal = 0;
    // The uploader reads this source when the thermal notification arrives; 2 puts it in low-power
    // mode.
    rig.uploader->setThermalStateSource([&] { return std::optional<int>(thermal.load()); });
    rig.queue->addOperation([&] {
        // Set on the queue, like every uploader call; the two distinct values show which time-out
        // a session was built with.
        rig.uploader->setDefaultUploadTimeout(21600);
        rig.uploader->setLowPowerUploadTimeout(3600);
    });

    rig.upload(service.url(), "B1", package);
    // Drains the queue on each poll until the one request has reached the service and its retry is
    // waiting.
    ASSERT_TRUE(eventually([&] {
        rig.queue->waitUntilAllOperationsAreFinished();
        std::lock_guard lock(mutex);
        return service.requestCount() == 1 && waiting.size() == 1;
    }));
    const std::shared_ptr<BBXURLSession> first = rig.uploader->currentSession();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->configuration()->timeoutIntervalForResource(), 21600);
    // A second upload of B1 while it is in flight is skipped and logged, so the request count
    // stays at 1.
    rig.upload(service.url(), "B1", package);
    EXPECT_TRUE(log.contains("[Tally:TLYUploader] A task currently exists for 'B1', skipping"));
    EXPECT_EQ(service.requestCount(), 1U);
    EXPECT_FALSE(rig.uploader->lowPowerMode());

    thermal = 2; // serious
    // The notification makes the uploader re-read the thermal state, switch to the 3600 s time-out
    // and drop its current session.
    os::NotificationCenter::defaultCenter().post(TLYUploader::kThermalStateDidChangeNotification);
    rig.queue->waitUntilAllOperationsAreFinished();
    EXPECT_TRUE(rig.uploader->lowPowerMode());
    EXPECT_EQ(rig.uploader->uploadTimeout(), 3600);
    EXPECT_FALSE(rig.uploader->currentSession());
    ASSERT_TRUE(os::files::writeAtomically(rig.delegate.folder / "B2.multipartmime", std::string("y")));
    // B2 therefore gets a new session, built with the low-power time-out.
    rig.upload(service.url(), "B2", rig.delegate.folder / "B2.multipartmime");
    ASSERT_TRUE(rig.uploader->currentSession());
    EXPECT_NE(rig.uploader->currentSession(), first);
    EXPECT_EQ(rig.uploader->currentSession()->configuration()->timeoutIntervalForResource(), 3600);
    TLYLogger::sharedLogger().setDebugMode(false);
}

TEST(TLYUploader, TheHostSavingPowerGivesTheNextSessionTheLowPowerTimeOut)
{
    StandInTallyEvents service;
    // One 202 for each of the five uploads.
    service.script({answer(202), answer(202), answer(202), answer(202), answer(202)});
    UploaderRig rig;
    rig.queue->addOperation([&] {
        rig.uploader->setDefaultUploadTimeout(21600);
        rig.uploader->setLowPowerUploadTimeout(3600);
    });

    // As the desktop's power profile reports it: each change drops the
    // session in use, and the next upload's session has the state's time-out.
    const struct {
        std::optional<bool> saving;
        double timeout;
    } states[] = {{std::nullopt, 21600}, {true, 3600}, {false, 21600}, {true, 3600}, {std::nullopt, 21600}};
    int uploaded = 0;
    for (const auto& state : states) {
        os::power::setLowPowerState(state.saving);
        // Waiting for the queue lets the uploader handle the change before the session is checked.
        rig.queue->waitUntilAllOperationsAreFinished();
        EXPECT_FALSE(rig.uploader->currentSession()) << uploaded;
        EXPECT_EQ(rig.uploader->lowPowerMode(), state.saving.value_or(false)) << uploaded;
        const std::string name = "P" + std::to_string(++uploaded);
        const Path package = rig.delegate.folder / (name + ".multipartmime");
        ASSERT_TRUE(os::files::writeAtomically(package, std::string("x")));
        rig.upload(service.url(), name, package);
        ASSERT_TRUE(rig.uploader->currentSession()) << name;
        EXPECT_EQ(rig.uploader->currentSession()->configuration()->timeoutIntervalForResource(), state.timeout) << name;
    }
}

// ---------------------------------------------------------------- the engine and the events service

class Upload : public kestrin::testing::tally::EngineTest {
protected:
    Value::Dictionary settingsFor(const StandInTallyEvents& service) const
    {
        // Points the analytics upload at the local service's URL.
        return {{"analytics", Value::dictionary({{"url", service.url()}})}};
    }
    // How often the one package in `packages` reached the service.
    static int timesSent(const StandInTallyEvents& service, const std::set<Path>& packages)
    {
        int sent = 0;
        for (const auto& received : service.received())
            sent += received.boundary == packages.begin()->stem().string() ? 1 : 0;
        return sent;
    }
    // Read on the engine's queue, where the uploader keeps it.
    bool noUploadInFlight()
    {
        bool none = false;
        // The uploader keeps its in-flight names on the engine's event queue; adding with wait set
        // to true blocks until the look has run there.
        auto look = os::BlockOperation::create([&] { none = engine_->uploader()->uniqueNamesInFlight().empty(); });
        engine_->eventQueue().addOperations({look}, true);
        return none;
    }
    std::size_t packagesOnDisk() const { return TLYFileUtils::filesWithExtension("multipartmime", events()).size(); }
    bool noPackageLeft()
    {
        // Waiting for the engine to go idle lets pending deletions finish before the folder is
        // counted.
        engine_->waitUntilIdle();
        return packagesOnDisk() == 0;
    }
};

TEST_F(Upload, SendsEachPackageAsTheServiceChecksItAndDeletesItAfter202)
{
    StandInTallyEvents service(expecting(kAPIKey));
    start();
    // The first start rotates the install event into a package that waits until settings supply a
    // URL.
    ASSERT_EQ(packagesOnDisk(), 1U); // the install's, waiting for settings
    const Path install = *TLYFileUtils::filesWithExtension("multipartmime", events()).begin();
    const std::string installBody = os::files::readTextFile(install).valueOr("");
    giveSettings(settingsFor(service));
    ASSERT_TRUE(eventually([&] { return noPackageLeft(); }));
    record(std::make_shared<TLYCustomEvent>("actionUpload", nullptr));
    // Resigning active rotates the current log into a second package holding the launch, the
    // custom event and the resignation.
    post(TLYLifecycleEvent::kWillResignActiveNotification);
    ASSERT_TRUE(eventually([&] { return service.requestCount() == 2 && noPackageLeft(); }));

    EXPECT_THAT(service.refusals(), ::testing::IsEmpty()) << service.refusals()[0].reason;
    const auto received = service.received();
    ASSERT_EQ(received.size(), 2U);
    EXPECT_EQ(received[0].boundary, install.stem().string());
    EXPECT_EQ(received[0].request.body, installBody);
    EXPECT_THAT(received[0].names, ElementsAre("app_installed"));
    EXPECT_THAT(received[1].names, ElementsAre("app_launched", "actionUpload", "app_became_inactive"));
    const kestrin::standin::HttpRequest& request = received[1].request;
    EXPECT_EQ(*request.header("x-blackbox-api-key"), kAPIKey);
    EXPECT_EQ(*request.header("content-length"), std::to_string(request.body.size()));
    // The packaged timestamp, in seconds since 1970, must lie within 10 s of now.
    const long long stamp = std::stoll(*request.header("x-blackbox-api-client-packaged-timestamp"));
    EXPECT_NEAR(static_cast<double>(stamp), os::Date::now().timeIntervalSince1970(), 10);
    EXPECT_NE(received[0].eventIds, received[1].eventIds);

    // gzip itself reads the part.
    const std::string& body = request.body;
    // The gzip part begins after the first blank line, which ends the part headers, and stops
    // before the closing boundary; gzip -t exits with 0 only for a valid stream.
    const std::size_t start = body.find("\r\n\r\n") + 4;
    const std::size_t end = body.rfind("\r\n--" + received[1].boundary + "--");
    const Path part = home_ / "part.gz";
    std::ofstream(part, std::ios::binary) << body.substr(start, end - start);
    EXPECT_EQ(std::system(("gzip -t " + part.string()).c_str()), 0);
}

TEST_F(Upload, APackageRotatedJustBeforeTheSettingsArriveIsSentInTheSameRun)
{
    // The install's rotation is queued behind the start's settings block:
    // its package is not on disk yet when the settings send what waits.
    StandInTallyEvents service;
    // The settings are cached before start, so the settings block runs before the install's
    // rotation has written its package.
    settings_->set(settingsFor(service));
    start();
    ASSERT_TRUE(eventually([&] { return service.requestCount() == 1 && noPackageLeft(); }));
    EXPECT_THAT(service.received()[0].names, ElementsAre("app_installed"));
}

TEST_F(Upload, RetriesFollowTheBackOffOnTheClock)
{
    os::ManualClock clock;
    StandInTallyEvents service;
    // Three 503s, then a 202: the waits between sends should be 2, 4 and 8 s.
    service.script({answer(503), answer(503), answer(503), answer(202)});
    start();
    giveSettings(settingsFor(service));
    ASSERT_TRUE(driveBackoff(clock, [&] { return service.requestCount() == 4 && noPackageLeft(); }));
    const auto received = service.received();
    ASSERT_EQ(received.size(), 4U);
    const double expected[] = {2, 4, 8};
    for (int i = 0; i < 3; ++i) {
        const double waited = std::chrono::duration<double>(received[i + 1].time - received[i].time).count();
        // The bounds take ±10% jitter with a little slack: for instance 8 s must fall between 7.19
        // and 8.81 s.
        EXPECT_GE(waited, expected[i] * 0.899) << "retry " << i + 1;
        EXPECT_LE(waited, expected[i] * 1.101) << "retry " << i + 1;
        EXPECT_EQ(received[i + 1].boundary, received[0].boundary);
    }
    // The engine's timers run on this clock, and the fixture's engine would otherwise outlive it.
    engine_.reset(); // before the clock goes
}

// An answer whose body keeps trickling never goes idle: the settings' upload time-out ends it,
// and the time-out is retried.
TEST_F(Upload, AnUploadThatKeepsTricklingEndsAtTheSettingsTimeOutAndIsRetried)
{
    os::ManualClock clock;
    StandInTallyEvents service;
    Reply trickle = answer(202);
    // 100000 bytes at 10 bytes a second would take 10000 s, and bytes keep arriving, so the
    // request never goes idle.
    trickle.body = std::string(100000, 'x');
    trickle.bodyBytesPerSecond = 10;
    service.script({trickle, answer(202)});
    start();
    // upload_timeout_secs sets the 30 s deadline that ends the trickling request.
    giveSettings({{"analytics", Value::dictionary({{"url", service.url()}, {"upload_timeout_secs", 30}})}});
    ASSERT_TRUE(eventually([&] { return service.requestCount() == 1; }));
    // One second short of the deadline the upload is still in flight.
    clock.advance(os::Seconds(29));
    EXPECT_FALSE(noUploadInFlight());
    // The deadline and the first back-off come within 3 s; the retry's own deadline, and the
    // request's idle time-out (60 s, never reached while bytes arrive), lie beyond.
    ASSERT_TRUE(kestrin::testing::driveClockUntil(
        clock, [&] { return service.requestCount() == 2 && noPackageLeft(); }, std::chrono::seconds(3)));
    const auto received = service.received();
    ASSERT_EQ(received.size(), 2U);
    EXPECT_EQ(received[1].boundary, received[0].boundary);
    const double waited = std::chrono::duration<double>(received[1].time - received[0].time).count();
    // The resend comes after the 30 s deadline plus the first back-off of 2 s ±10%, slightly
    // widened.
    EXPECT_GE(waited, 30 + 2 * 0.899); // the time-out, then the first back-off
    EXPECT_LE(waited, 30 + 2 * 1.101);
    engine_.reset(); // before the clock goes
}

TEST_F(Upload, ClientErrorsAreNotRetriedAndRateLimitsAre)
{
    struct Case {
        int status;
        std::size_t requests;
    } cases[] = {{400, 1}, {422, 1}, {429, 2}};
    // The first launch's install package is no part of the cases.
    start();
    engine_.reset();
    // Removing the first start's files, the install package included, leaves only the "sent"
    // package in each case.
    std::filesystem::remove_all(root());
    for (const Case& test : cases) {
        os::ManualClock clock;
        StandInTallyEvents service;
        service.script({answer(test.status), answer(202)});
        settings_->set(settingsFor(service));
        restart(); // a registry that is no first install
        record(std::make_shared<TLYCustomEvent>("sent", nullptr));
        post(TLYLifecycleEvent::kWillResignActiveNotification);
        ASSERT_TRUE(driveBackoff(clock, [&] { return service.requestCount() >= test.requests && noPackageLeft(); }))
            << test.status;
        // Ten more seconds show that no late retry follows a status that is not retried.
        clock.advance(os::Seconds(10));
        EXPECT_EQ(service.requestCount(), test.requests) << test.status;
        // The first request got the case's scripted status.
        EXPECT_EQ(service.received().front().status, test.status);
        engine_.reset();
    }
}

TEST_F(Upload, LeftoverPackagesAtALaunchWithCachedSettingsGoOnceEach)
{
    StandInTallyEvents service;
    start();
    // Each pass rotates one package; together with the install's that makes three.
    for (int i = 0; i < 2; ++i) {
        record(std::make_shared<TLYCustomEvent>("left-" + std::to_string(i), nullptr));
        post(TLYLifecycleEvent::kWillResignActiveNotification);
    }
    ASSERT_EQ(packagesOnDisk(), 3U);
    std::set<std::string> left;
    for (const Path& package : TLYFileUtils::filesWithExtension("multipartmime", events()))
        left.insert(package.stem().string());
    // The settings of the last run are there at once: the settings block and
    // the start's clean-up both hand the packages to the uploader.
    settings_->set(settingsFor(service));
    // With settings cached, the settings block and the start's clean-up both hand over the same
    // packages; the in-flight check should let each go only once.
    restart();
    ASSERT_TRUE(eventually([&] { return noPackageLeft(); }));
    std::map<std::string, int> sent;
    for (const auto& received : service.received())
        ++sent[received.boundary];
    for (const std::string& boundary : left)
        EXPECT_EQ(sent[boundary], 1) << boundary;
}

TEST_F(Upload, APackageThatFoundNoServerWaitsForTheNextStart)
{
    auto service = std::make_unique<StandInTallyEvents>();
    const std::string url = service->url();
    // Stopping the server makes the connection be refused, which is not retried, so the package
    // stays on disk.
    service->server().stop(); // connection refused
    start();
    giveSettings({{"analytics", Value::dictionary({{"url", url}})}});
    const std::set<Path> waiting = TLYFileUtils::filesWithExtension("multipartmime", events());
    ASSERT_EQ(waiting.size(), 1U);
    ASSERT_TRUE(eventually([&] { return noUploadInFlight(); }));
    EXPECT_EQ(TLYFileUtils::filesWithExtension("multipartmime", events()), waiting);

    StandInTallyEvents running;
    settings_->set(settingsFor(running));
    // A new service and a restart send the package left waiting, exactly once.
    restart();
    ASSERT_TRUE(eventually([&] { return noPackageLeft(); }));
    EXPECT_EQ(timesSent(running, waiting), 1);
}

// The roots the application sets for every kit request are the events' too.
TEST_F(Upload, EventsArePinnedToTheRootsSetForTheKits)
{
    const auto& certificates = kestrin::standin::TestCertificates::shared();
    // The test root is set as the kits' root, and the server's certificate chains to it, so no
    // handshake fails.
    TRSSetKitRoots(os::Certificate::fromPEM(certificates.rootPEM));
    StandInTallyEvents service(expecting(std::nullopt, kestrin::standin::httpsOptions(certificates.server)));
    start();
    giveSettings(settingsFor(service));
    EXPECT_TRUE(eventually([&] { return noPackageLeft(); }));
    EXPECT_GE(service.received().size(), 1U);
    EXPECT_EQ(service.server().failedHandshakes(), 0U);
    // Clears the kits' roots so later tests start without them.
    TRSSetKitRoots(std::nullopt);
}

TEST_F(Upload, DebugModeTrustsTheSystemRootsWithoutThePinner)
{
    const auto& certificates = kestrin::standin::TestCertificates::shared();
    const Path anchors = home_ / "anchors.pem";
    std::ofstream(anchors) << certificates.rootPEM;
    // Only the system anchors hold the test root: default handling would accept it, the pinner to
    // the kits' roots refuses it.
    os::ServerTrust::setSystemAnchorsFileForTesting(anchors.string());
    StandInTallyEvents service(expecting(std::nullopt, kestrin::standin::httpsOptions(certificates.server)));
    // Pinned to the kits' roots, the test root is refused: the package stays.
    start();
    giveSettings(settingsFor(service));
    ASSERT_TRUE(eventually([&] { return noUploadInFlight(); }));
    const std::set<Path> waiting = TLYFileUtils::filesWithExtension("multipartmime", events());
    EXPECT_EQ(waiting.size(), 1U);
    EXPECT_EQ(service.requestCount(), 0U);
    // In debug mode the default handling trusts it.
    Trestle::setDebug(true);
    restart();
    EXPECT_TRUE(eventually([&] { return noPackageLeft(); }));
    EXPECT_EQ(timesSent(service, waiting), 1);
    Trestle::setDebug(false);
    // Restores debug mode and the anchors for the tests that follow.
    os::ServerTrust::setSystemAnchorsFileForTesting(std::nullopt);
}

} // namespace
