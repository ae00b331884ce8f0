/*
 * Tests how the shared Blackbox answers its crash-reporting controller for each mix of delegate
 * callbacks. They also cover debug mode, setting the delegate, kit registration, how web view
 * script errors and custom exceptions are written to rotating record files and, with test hooks,
 * when a failed upload is retried. Every test works on the one `sharedInstance()`, so the fixture
 * clears the delegate and drains the main loop after each test. Record tests read back the files
 * that `LoggingTestContexts` points the front at, through `BBXFileReadSections`.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kits/crash/BBXCrashReportingController.h"
#include "kits/crash/BBXInternalReport.h"
#include "kits/crash/BBXReport.h"
#include "kits/crash/BBXWebViewConfiguration.h"
#include "kits/crash/Blackbox.h"
#include "kits/crash/core/BBXFileReader.h"
#include "kits/platform/Trestle.h"
#include "os/base/MainLoop.h"
#include "os/base/ManualClock.h"
#include "tests/support/Eventually.h"
#include "tests/kits/crash/front/LoggingTestContexts.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestEnvironment.h"

namespace {

using os::Value;

// The front's answers to the crash-reporting controller, with one delegate
// of the application's, restored afterwards.
class BlackboxAnswers : public ::testing::Test {
protected:
    // The singleton outlives each test, so its delegate is cleared here. Draining the main loop
    // lets any callback already posted, which may capture this fixture, run before the fixture is
    // destroyed.
    void TearDown() override
    {
        Blackbox::sharedInstance().setDelegate(nullptr);
        os::MainLoop::shared().runUntilIdle();
    }

    // Each call makes a fresh temporary directory and wraps it as a report with execution
    // identifier "R-1"; the tests look only at how it is handed to the delegate.
    std::shared_ptr<BBXInternalReport> report()
    {
        return BBXInternalReport::reportWithPathAndExecutionIdentifier(
            kestrin::testing::makeTemporaryDirectory("report").string(), "R-1");
    }

    // Asks the front about a report; the completion's answer, or nullopt
    // when it was not called by the time the main queue is idle.
    std::optional<bool> decide()
    {
        // The completion holds its own copy of the shared_ptr, so the answer's storage stays valid
        // even if the completion is kept and called after this frame returns.
        auto answer = std::make_shared<std::optional<bool>>();
        blackbox.reportingControllerDidDetectReportForLastExecution(*controller, report(),
                                                                    [answer](bool submit) { *answer = submit; });
        // Delegate notifications are delivered on the main queue (the test below sees main=1), so
        // without this drain the answer and `calls` could still be empty when read.
        os::MainLoop::shared().runUntilIdle();
        return *answer;
    }

    // A reference, not a copy: every test changes the same singleton.
    Blackbox& blackbox = Blackbox::sharedInstance();
    // The controller gets a fresh file manager and a pointer to the shared blackbox, which it asks
    // for the answers checked below, such as the exception mask.
    std::shared_ptr<BBXCrashReportingController> controller =
        std::make_shared<BBXCrashReportingController>(std::make_shared<BBXFileManager>(), &blackbox);
    // Strings pushed by delegate callbacks in call order; tests compare the whole vector, so order
    // and count both matter.
    std::vector<std::string> calls;
};

// With no delegate there is nothing to ask: no crash callback, background sessions allowed, every
// report submitted and no exception types claimed.
TEST_F(BlackboxAnswers, WithoutADelegateEveryReportIsSubmitted)
{
    EXPECT_FALSE(blackbox.reportingControllerMustInformDelegateOfReports(*controller));
    EXPECT_FALSE(blackbox.shouldInstallCrashCallback());
    EXPECT_TRUE(blackbox.reportingControllerCanUseBackgroundSessions(*controller));
    EXPECT_EQ(decide(), true);
    EXPECT_EQ(controller->machExceptionMask(), 0u);
}

// An information-only callback does not make the controller wait: the report is submitted, and the
// delegate sees a read-only copy on the main queue.
TEST_F(BlackboxAnswers, InformationOnlyGoesToTheMainQueueReadOnly)
{
    auto delegate = std::make_shared<BlackboxDelegate>();
    delegate->blackboxDidDetectReportForLastExecution = [this](const std::shared_ptr<BBXReport>& report) {
        calls.push_back(std::string("info main=") + (os::DispatchQueue::main().isCurrent() ? "1" : "0") +
                        " readonly=" + (report->readOnly() ? "1" : "0"));
    };
    blackbox.setDelegate(delegate);
    EXPECT_FALSE(blackbox.reportingControllerMustInformDelegateOfReports(*controller));
    EXPECT_EQ(decide(), true);
    EXPECT_EQ(calls, std::vector<std::string>{"info main=1 readonly=1"});
}

// With a completion-handler callback the controller must ask, the handler runs synchronously on
// the thread that called `decide`, its report is writable, and `completion(false)` comes back as
// false.
TEST_F(BlackboxAnswers, CompletionHandlerDecidesOnTheCallingQueue)
{
    auto delegate = std::make_shared<BlackboxDelegate>();
    const std::thread::id caller = std::this_thread::get_id();
    delegate->blackboxDidDetectReportForLastExecutionCompletionHandler =
        [this, caller](const std::shared_ptr<BBXReport>& report, std::function<void(bool)> completion) {
            calls.push_back(std::string("ask same-thread=") + (std::this_thread::get_id() == caller ? "1" : "0") +
                            " readonly=" + (report->readOnly() ? "1" : "0"));
            completion(false);
        };
    blackbox.setDelegate(delegate);
    EXPECT_TRUE(blackbox.reportingControllerMustInformDelegateOfReports(*controller));
    EXPECT_EQ(decide(), false);
    EXPECT_EQ(calls, std::vector<std::string>{"ask same-thread=1 readonly=0"});
}

// With both deprecated callbacks set, the one taking a report is called first on the main queue,
// then the one without; the delegate is informed but has no say, so the answer is true.
TEST_F(BlackboxAnswers, DeprecatedFormsAreInformedAndTheReportSubmitted)
{
    auto delegate = std::make_shared<BlackboxDelegate>();
    delegate->blackboxDidDetectCrashDuringPreviousExecutionWithReport = [this](Blackbox&,
                                                                               const std::shared_ptr<BBXReport>&) {
        calls.push_back(std::string("with report main=") + (os::DispatchQueue::main().isCurrent() ? "1" : "0"));
    };
    delegate->blackboxDidDetectCrashDuringPreviousExecution = [this](Blackbox&) { calls.push_back("without"); };
    blackbox.setDelegate(delegate);
    EXPECT_TRUE(blackbox.reportingControllerMustInformDelegateOfReports(*controller));
    EXPECT_EQ(decide(), true);
    EXPECT_EQ(calls, (std::vector<std::string>{"with report main=1", "without"}));
}

TEST_F(BlackboxAnswers, SignalsToDeliverLeaveTheirExceptionTypes)
{
    auto delegate = std::make_shared<BlackboxDelegate>();
    delegate->blackboxEnsureDeliveryOfUnixSignal = [](Blackbox&, int signal) {
        return signal == SIGBUS || signal == SIGILL || signal == SIGABRT;
    };
    delegate->blackboxDidDetectCrash = [](Blackbox&) {};
    delegate->blackboxCanUseBackgroundSessions = [](Blackbox&) { return false; };
    blackbox.setDelegate(delegate);
    // This platform's numbers: SIGBUS is 7 here.
    EXPECT_EQ(SIGBUS, 7);
    // The mask is the union of the bits of the signals the delegate wants delivered: SIGBUS gives
    // bit 1, SIGILL bit 2 and SIGABRT bit 10, so 2 | 4 | 1024 = 1030.
    EXPECT_EQ(controller->machExceptionMask(), (1u << 1) | (1u << 2) | (1u << 10));
    EXPECT_TRUE(blackbox.shouldInstallCrashCallback());
    EXPECT_FALSE(blackbox.reportingControllerCanUseBackgroundSessions(*controller));
    // Several signals share a bit (SIGABRT and SIGSYS both give bit 10, SIGBUS and SIGSEGV both
    // bit 1), and a signal with no mapping, such as SIGUSR1, gives 0.
    const std::pair<int, std::uint32_t> table[] = {{SIGILL, 1u << 2}, {SIGTRAP, 1u << 6}, {SIGABRT, 1u << 10},
                                                   {SIGSYS, 1u << 10}, {SIGFPE, 1u << 3}, {SIGBUS, 1u << 1},
                                                   {SIGSEGV, 1u << 1}, {SIGUSR1, 0}};
    for (const auto& [signal, mask] : table)
        EXPECT_EQ(BBXCrashReportingController::machExceptionMaskForSignal(signal), mask) << signal;
}

// `setDebugMode` only ever switches Trestle's debug flag on; false leaves it as it was. That is
// why the flag is reset directly at the start and end.
TEST(Blackbox, DebugModeYesSetsItNoChangesNothing)
{
    Trestle::setDebug(false);
    Blackbox::sharedInstance().setDebugMode(false);
    EXPECT_FALSE(Trestle::debug()) << "NO does not switch debug on";
    Blackbox::sharedInstance().setDebugMode(true);
    EXPECT_TRUE(Trestle::debug());
    Blackbox::sharedInstance().setDebugMode(false);
    EXPECT_TRUE(Trestle::debug()) << "nor off";
    Trestle::setDebug(false);
}

// The warning is expected only once the kit has started; no start happens in this test.
TEST(Blackbox, DelegateSetBeforeStartLogsNothing)
{
    kestrin::testing::LogCapture log;
    Blackbox::sharedInstance().setDelegate(std::make_shared<BlackboxDelegate>());
    EXPECT_FALSE(log.contains("setting delegate after start"));
    Blackbox::sharedInstance().setDelegate(nullptr);
}

// The registry lookup must return the very object `kitClass()` returns, compared by address.
TEST(Blackbox, KitClassNamesTheKit)
{
    const TRSKitClass& kit = Blackbox::kitClass();
    EXPECT_EQ(kit.name, "Blackbox");
    ASSERT_TRUE(kit.conformsToTRSKit());
    EXPECT_EQ(kit.kit->bundleIdentifier(), "com.vorlane.blackbox.mac");
    EXPECT_EQ(kit.kit->kitDisplayVersion(), "3.8.4");
    EXPECT_EQ(kit.kit->kitBuildVersion(), "121");
    EXPECT_EQ(TRSKitClassRegistry::kitClassNamed("Blackbox"), &kit);
}

// A web view's configuration that keeps what the monitor adds.
class RecordingConfiguration final : public BBXWebViewConfiguration {
public:
    // `scriptsAllowed` is what `addUserScript` reports back, so a test can simulate a
    // configuration that refuses the script.
    explicit RecordingConfiguration(bool scriptsAllowed) : scriptsAllowed_(scriptsAllowed) {}
    void addScriptMessageHandler(const std::string& name, std::function<void(const Value& body)> block) override
    {
        handlerName = name;
        handler = std::move(block);
    }
    // Only the last script is kept; a later call overwrites the fields.
    bool addUserScript(const std::string& source, InjectionTime time, bool forMainFrameOnly) override
    {
        script = source;
        atEnd = time == InjectionTime::AtDocumentEnd;
        mainFrameOnly = forMainFrameOnly;
        return scriptsAllowed_;
    }
    std::string description() const override { return "<test configuration>"; }

    std::string handlerName;
    std::function<void(const Value& body)> handler;
    std::string script;
    bool atEnd = false;
    bool mainFrameOnly = false;

private:
    bool scriptsAllowed_;
};

TEST(Blackbox, ScriptErrorsBecomeJavaScriptExceptionsWhateverTheirMessage)
{
    kestrin::testing::LoggingTestContexts contexts;
    kestrin::testing::LogCapture log;
    RecordingConfiguration configuration(true);
    // Monitoring installs a handler named "blackbox" and a single user script, the loader followed
    // by the handler script, run at document end in the main frame only.
    Blackbox::sharedInstance().monitorErrorsForWKWebViewConfiguration(configuration);
    EXPECT_EQ(configuration.handlerName, "blackbox");
    EXPECT_EQ(configuration.script, std::string(kBBXWebViewLoaderScript) + kBBXWebViewHandlerScript);
    EXPECT_TRUE(configuration.atEnd);
    EXPECT_TRUE(configuration.mainFrameOnly);
    ASSERT_TRUE(configuration.handler);

    // A body that is not a dictionary is only logged; no record is written for it, which is why
    // three dictionaries below give exactly three lines.
    configuration.handler(Value("a string, not an object"));
    EXPECT_TRUE(log.contains("[Blackbox] Unable to record exception from WKWebView"));
    // A string "msg" is kept as the reason and the number 42 becomes "42". A dictionary without
    // "msg" gives no string reason, yet a record is still written.
    configuration.handler(Value::dictionary({{"msg", "ReferenceError: x"}, {"line", 3}}));
    configuration.handler(Value::dictionary({{"msg", 42}}));
    configuration.handler(Value::dictionary({{"url", "page.html"}}));
    std::vector<std::optional<std::string>> reasons;
    const auto lines = BBXFileReadSections(contexts.file("custom_exception_a.bbxrecord").c_str(), false);
    ASSERT_TRUE(lines);
    for (const Value& line : *lines) {
        EXPECT_EQ(line["exception"]["type"], Value(3));
        // Names and reasons are stored hex-encoded, so they are decoded before comparing.
        EXPECT_EQ(BBXFileHexDecodeString(*line["exception"]["name"].asString()), "exception");
        const Value& reason = line["exception"]["reason"];
        reasons.push_back(reason.isString() ? std::optional<std::string>(BBXFileHexDecodeString(*reason.asString()))
                                            : std::nullopt);
    }
    EXPECT_EQ(reasons, (std::vector<std::optional<std::string>>{"ReferenceError: x", "42", std::nullopt}));

    // Because `addUserScript` returns false, monitoring fails and the log names the configuration
    // by its `description()`.
    RecordingConfiguration refusing(false);
    Blackbox::sharedInstance().monitorErrorsForWKWebViewConfiguration(refusing);
    EXPECT_TRUE(log.contains("[Blackbox] Unable to monitor <test configuration>"));
}

TEST(Blackbox, CustomExceptionsRotateWithTheirLimit)
{
    // With these settings file a takes two records and the third goes to file b.
    kestrin::testing::LoggingTestContexts contexts({65536, 16, 2, 16});
    for (int i = 0; i < 3; ++i)
        Blackbox::sharedInstance().recordCustomExceptionName("Custom" + std::to_string(i), "why",
                                                             {BBXStackFrame::stackFrameWithAddress(0x1000 + i)});
    const auto a = BBXFileReadSections(contexts.file("custom_exception_a.bbxrecord").c_str(), false);
    const auto b = BBXFileReadSections(contexts.file("custom_exception_b.bbxrecord").c_str(), false);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->size(), 2u);
    ASSERT_EQ(b->size(), 1u);
    EXPECT_EQ((*b)[0]["exception"]["type"], Value(4));
    // Custom exceptions are recorded as type 4, unlike the type 3 of script errors. The pc of
    // 0x1002 shows that the record in b is the third one (i = 2).
    EXPECT_EQ((*b)[0]["exception"]["frames"][0]["pc"], Value(0x1002));
}

} // namespace

namespace {

#ifdef KESTRIN_TEST_HOOKS
// A failed upload is tried again after 600 seconds on the os clock.
TEST(BBXCrashReportingController, FailedSubmissionIsRetriedAfterTenMinutes)
{
    // Time on this clock moves only when advanced, so the retry cannot fire early because of real
    // elapsed time.
    os::ManualClock clock;
    std::mutex mutex;
    std::vector<BBXReportsController::Call> calls;
    // Returns a copy taken under the lock, since the observer may be called from the operation
    // queue's threads.
    const auto heard = [&] {
        std::lock_guard lock(mutex);
        return calls;
    };
    // The observer is process-wide and captures locals by reference, so it is reset at the end
    // before they go away.
    BBXReportsController::setCallObserver([&](const BBXReportsController::Call& call) {
        std::lock_guard lock(mutex);
        calls.push_back(call);
    });
    auto controller =
        std::make_shared<BBXCrashReportingController>(std::make_shared<BBXFileManager>(), &Blackbox::sharedInstance());
    const std::shared_ptr<BBXReportsController> reports = controller->reportsController();
    // Reports a failed submission of one package, which the controller should schedule to be
    // uploaded again.
    controller->reportsControllerDidCompletePackageSubmission(*reports, "/prepared/one.multipartmime",
                                                              os::Error("BBXNetworkError", -2, "unreadable"));
    // One second short of the delay; waiting for the queue first makes sure anything already due
    // has run before checking that nothing was heard.
    clock.advance(os::Seconds(599));
    controller->operationQueue()->waitUntilAllOperationsAreFinished();
    EXPECT_TRUE(heard().empty());
    clock.advance(os::Seconds(1));
    // Polled because the retry may be dispatched asynchronously, after the first wait on the queue
    // has already returned.
    ASSERT_TRUE(kestrin::testing::eventually([&] {
        controller->operationQueue()->waitUntilAllOperationsAreFinished();
        return !heard().empty();
    }));
    BBXReportsController::setCallObserver(nullptr);
    const std::vector<BBXReportsController::Call> made = heard();
    // The retry uploads the same prepared package path that failed.
    EXPECT_EQ(made[0].operation, "uploadPackagedReportAtPath");
    EXPECT_EQ(made[0].path, "/prepared/one.multipartmime");
}
#endif

} // namespace
