#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kits/crash/BBXCrashReportingControllerDelegate.h"
#include "kits/crash/BBXFileManager.h"
#include "kits/crash/BBXNetworkClient.h"
#include "kits/crash/BBXReportsController.h"
#include "kits/crash/BBXSettings.h"
#include "kits/crash/core/BBXContextInitialize.h"
#include "kits/crash/core/BBXHandler.h"
#include "os/base/ObserverToken.h"
#include "os/base/OperationQueue.h"

class BBXInternalReport;

// The report lifecycle. At start it prepares the tree, notes whether the
// previous launch died before its first main-queue turn (the launch marker),
// creates this launch's report directory and starts the capture core; then
// it deals with what earlier launches left: a directory with nothing to send
// is deleted, a report is offered to the delegate and, when the server asks
// for it, to the user, and handed to packaging or deleted. Work after start
// runs on one serial operation queue; delays use the os scheduler's clock.
class BBXCrashReportingController : public std::enable_shared_from_this<BBXCrashReportingController>,
                                    public BBXNetworkClientDelegate,
                                    public BBXReportsControllerDelegate {
public:
    static constexpr const char* kWorkQueueName = "com.vorlane.blackbox.mac.work-queue";
    static constexpr const char* kKitStartTimeKey = "com.blackbox.kit-start-time";
    static constexpr const char* kFirstRunLoopTimeKey = "com.blackbox.first-run-loop-time";
    static constexpr const char* kInBackgroundKey = "com.blackbox.in-background";
    static constexpr const char* kWillBecomeActiveNotification = "NSApplicationWillBecomeActiveNotification";
    static constexpr const char* kDidResignActiveNotification = "NSApplicationDidResignActiveNotification";
    static constexpr double kHandlerCheckDelaySeconds = 2.0;
    static constexpr double kRetryDelaySeconds = 600.0;

    // The user's answer to the prompt, for the rest of the process.
    enum PromptChoice : std::int64_t {
        PromptNotAsked = 0,
        PromptDoNotSend = 1,
        PromptSend = 2,
        PromptAlwaysSend = 3,
    };

    using ProfilingMark = std::chrono::steady_clock::time_point;

    // Make it with std::make_shared: queued work holds it weakly. The delegate
    // must outlive it.
    BBXCrashReportingController(std::shared_ptr<BBXFileManager> fileManager,
                                BBXCrashReportingControllerDelegate* delegate);
    ~BBXCrashReportingController() override;

    // Once. False when the kit cannot report in this launch (no bundle
    // identifier, reporting switched off, no tree, no current report or the
    // capture core did not start); earlier reports are dealt with all the same
    // where the tree exists.
    bool startWithProfilingMark(ProfilingMark mark, const std::optional<std::string>& betaToken);

    BBXFileManager& fileManager() { return *fileManager_; }
    const std::shared_ptr<os::OperationQueue>& operationQueue() const { return operationQueue_; }
    std::shared_ptr<BBXInternalReport> currentReport() const;
    std::shared_ptr<BBXReportsController> reportsController();
    BBXSettings settings();
    std::int64_t promptChoice() const { return promptChoice_.load(); }

    // The Mach exception types whose signals the delegate wants delivered
    // as signals (the capture core leaves them out of its exception ports).
    std::uint32_t machExceptionMask();
    static std::uint32_t machExceptionMaskForSignal(int signal);

    bool needsToPrompt();
    bool canProcessUrgentReports();
    bool delegateNeedsToBeInformedOfReports();
    bool packagingEnabled();

    // The prompt's road, for a report the delegate chose to send; the alert
    // itself runs on the main queue.
    void displayPermissionAlertForReport(const std::shared_ptr<BBXInternalReport>& report);
    // On the main queue: asks (or answers from the choice already made) and
    // hands the answer on. Two buttons without an always-send title.
    void setupAndDisplayAlertWithTitle(const std::string& title, const std::string& message, const std::string& cancel,
                                       const std::string& send, const std::optional<std::string>& alwaysSend,
                                       const std::shared_ptr<BBXInternalReport>& report);
    void handlePromptCompleteForReport(const std::shared_ptr<BBXInternalReport>& report, bool shouldSubmit,
                                       bool shouldMarkAlwaysSubmit);
    void handleDelegateCompletionForReport(const std::shared_ptr<BBXInternalReport>& report, bool submit);

    // From the crash path.
    void deliverCrashDelegateCallback();
    // From the crash path, once an uncaught exception has been recorded (the
    // capture core's submittable-crash target): when urgent reports may be
    // processed, sends the current report at once, from the throwing thread.
    // True when its upload was started. The controller leaves that target
    // null, so a report goes once, from the next launch, and a dying process
    // waits for no service; only a test build's tests fill it (below).
    bool potentiallySubmittableCrashOccurred();
    // In a test build, whether controllers started afterwards fill the
    // submittable-crash target, so that a test can exercise the crash-time
    // submission. Elsewhere it does nothing.
    static void setSubmitsAtCrashTimeForTesting(bool submits);
    // A copy of the current report ("active" must hold it alone), named with
    // "-submit" appended, is symbolicated, packaged and uploaded synchronously;
    // the report itself stays in "active" for the next launch.
    bool attemptCurrentReportSubmission();

    // BBXNetworkClientDelegate
    bool networkClientCanUseBackgroundSessions(BBXNetworkClient& client) override;
    void networkClientDidFinishUploadWithPath(BBXNetworkClient& client, const std::string& path,
                                              const std::optional<os::Error>& error) override;
    // BBXReportsControllerDelegate
    BBXSettings settingsForReportsController(BBXReportsController& controller) override;
    std::optional<std::string> APIKeyForReportsController(BBXReportsController& controller) override;
    std::string bundleIdentifierForReportsController(BBXReportsController& controller) override;
    void reportsControllerDidCompletePackageSubmission(BBXReportsController& controller, const std::string& packagePath,
                                                       const std::optional<os::Error>& error) override;
    void reportsControllerDidCompleteAllSubmissions(BBXReportsController& controller) override;

private:
    bool checkPreconditions();
    bool prepareForNewLaunch();
    bool checkForAndCreateLaunchMarker();
    bool setupCurrentReport();
    bool startCrashReporter(const std::optional<std::string>& betaToken);
    bool installCrashReportingHandlers(const BBXContextInitData& data);
    void crashReportingSetupCompleted(ProfilingMark mark);
    void checkForUserPromptSetting();
    void setupStateNotifications();
    void processExistingReportPaths(const std::vector<std::string>& paths, bool asUrgent);
    void processExistingActiveReportPath(const std::string& path, bool asUrgent);
    // What "processing" and "prepared" held before this launch moved anything.
    struct OtherReportingDirectories {
        std::vector<std::string> processing;
        std::vector<std::string> prepared;
    };
    void prepareOtherReportingDirectories(OtherReportingDirectories& others);
    void handleContentsInOtherReportingDirectories(const std::shared_ptr<const OtherReportingDirectories>& others);
    void uploadPreexistingFiles(const std::vector<std::string>& paths);
    void retryUploadForReportAtPath(const std::string& path);
    void removeReport(const std::shared_ptr<BBXInternalReport>& report);
    // Adds `work` to the work queue, holding this controller weakly.
    void onWorkQueue(std::function<void(BBXCrashReportingController& self)> work);
    void onMainQueue(std::function<void(BBXCrashReportingController& self)> work, double delaySeconds = 0);

    std::shared_ptr<BBXFileManager> fileManager_;
    BBXCrashReportingControllerDelegate* delegate_;
    std::shared_ptr<os::OperationQueue> operationQueue_;
    std::shared_ptr<BBXNetworkClient> networkClient_;
    // What the crash path calls back: the core's target first, so that the
    // core's pointer is this struct's.
    struct CrashCallbackTarget {
        BBXCrashCallbackTarget base;
        BBXCrashReportingController* controller;
    };
    CrashCallbackTarget crashCallbackTarget_{};
    struct SubmittableCrashTarget {
        BBXSubmittableCrashTarget base;
        BBXCrashReportingController* controller;
    };
    SubmittableCrashTarget submittableCrashTarget_{};
    std::atomic<std::int64_t> promptChoice_{PromptNotAsked};

    mutable std::mutex mutex_;
    std::shared_ptr<BBXReportsController> reportsController_;
    std::optional<BBXSettings> settings_;
    std::shared_ptr<BBXInternalReport> currentReport_;
    std::vector<os::ObserverToken> stateObservers_;
    bool started_ = false;
};
