/*
 * Starts crash capture for one launch and handles reports left by earlier ones. Start checks
 * preconditions and settings, prepares directories, sets a launch marker, creates the current
 * report and initializes the capture core from settings and delegate answers. Earlier active
 * reports then pass, on a one-at-a-time work queue, through the delegate and possibly a user
 * prompt to the reports controller; processing reports are resubmitted, and prepared packages are
 * uploaded after the network client reconnects. Queued blocks hold the controller weakly, so it
 * must be owned by a shared_ptr; one mutex guards the cached settings, the current report, the
 * reports controller and the observers.
 */
#include "kits/crash/BBXCrashReportingController.h"

#include <csignal>
#include <string>

#include "kits/crash/BBXInternalReport.h"
#include "kits/crash/core/BBXContextInitialize.h"
#include "kits/crash/core/BBXCrashCoreInstallers.h"
#include "kits/crash/core/BBXException.h"
#include "kits/crash/core/BBXSDKLog.h"
#include "kits/crash/core/BBXSignal.h"
#include "kits/crash/core/BBXUserLogging.h"
#include "kits/crash/core/BBXUtilities.h"
#include "kits/platform/Trestle.h"
#include "os/base/AlertSlot.h"
#include "os/base/DispatchQueue.h"
#include "os/base/Files.h"
#include "os/base/Log.h"
#include "os/base/NotificationCenter.h"

namespace {

// Mach exception masks of the types the handled signals stand for.
constexpr std::uint32_t kExceptionMaskBadAccess = 1u << 1;
constexpr std::uint32_t kExceptionMaskBadInstruction = 1u << 2;
constexpr std::uint32_t kExceptionMaskArithmetic = 1u << 3;
constexpr std::uint32_t kExceptionMaskBreakpoint = 1u << 6;
constexpr std::uint32_t kExceptionMaskCrash = 1u << 10;

// No process of this platform is an application extension.
constexpr bool kIsApplicationExtension = false;

// The mark is subtracted from steady_clock::now(), so wall-clock changes during launch do not skew
// it; a mark taken 1.5 s ago gives "1500", with duration_cast truncating to whole milliseconds.
std::string millisecondsSince(BBXCrashReportingController::ProfilingMark mark)
{
    const auto elapsed = std::chrono::steady_clock::now() - mark;
    return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

// Set only by a test build's tests: see setSubmitsAtCrashTimeForTesting().
std::atomic<bool> gSubmitsAtCrashTime{false};

// The work is dropped when no logging queue exists, so key-values written through this helper are
// best effort.
void onLoggingQueue(os::Block work)
{
    if (os::DispatchQueue* queue = BBXLoggingQueue())
        queue->async(std::move(work));
}

} // namespace

BBXCrashReportingController::BBXCrashReportingController(std::shared_ptr<BBXFileManager> fileManager,
                                                         BBXCrashReportingControllerDelegate* delegate)
    : fileManager_(std::move(fileManager)), delegate_(delegate),
      operationQueue_(std::make_shared<os::OperationQueue>(kWorkQueueName))
{
    // Allowing one operation at a time turns the operation queue into a serial work queue, and the
    // ordering of start's first two operations relies on that.
    operationQueue_->setMaxConcurrentOperationCount(1);
    networkClient_ = std::make_shared<BBXNetworkClient>(operationQueue_, fileManager_.get(), this);
    // The capture core calls back through plain function pointers on a base struct; each
    // captureless lambda casts the base pointer back to its wrapper to reach the controller stored
    // beside it.
    crashCallbackTarget_.base.deliverCrashDelegateCallback = [](BBXCrashCallbackTarget* target) {
        reinterpret_cast<CrashCallbackTarget*>(target)->controller->deliverCrashDelegateCallback();
    };
    crashCallbackTarget_.controller = this;
    submittableCrashTarget_.base.potentiallySubmittableCrashOccurred = [](BBXSubmittableCrashTarget* target) {
        reinterpret_cast<SubmittableCrashTarget*>(target)->controller->potentiallySubmittableCrashOccurred();
    };
    submittableCrashTarget_.controller = this;
}

BBXCrashReportingController::~BBXCrashReportingController() = default;

// Operations hold only a weak reference and do nothing once the controller is gone; weak_from_this
// is empty when no shared_ptr owns the controller, and in that case every queued work is skipped.
void BBXCrashReportingController::onWorkQueue(std::function<void(BBXCrashReportingController& self)> work)
{
    std::weak_ptr<BBXCrashReportingController> weak = weak_from_this();
    operationQueue_->addOperation([weak, work = std::move(work)] {
        if (auto self = weak.lock())
            work(*self);
    });
}

void BBXCrashReportingController::onMainQueue(std::function<void(BBXCrashReportingController& self)> work,
                                              double delaySeconds)
{
    std::weak_ptr<BBXCrashReportingController> weak = weak_from_this();
    auto block = [weak, work = std::move(work)] {
        if (auto self = weak.lock())
            work(*self);
    };
    // A positive delay schedules the block with after(); zero or a negative delay runs it on the
    // next main-queue turn.
    if (delaySeconds > 0)
        os::DispatchQueue::main().after(os::Seconds(delaySeconds), std::move(block));
    else
        os::DispatchQueue::main().async(std::move(block));
}

BBXSettings BBXCrashReportingController::settings()
{
    {
        std::lock_guard lock(mutex_);
        if (settings_)
            return *settings_;
    }
    // The delegate is asked without the lock held; if two threads race, the value cached first is
    // kept and returned to both, so settings stay fixed once cached.
    BBXSettings fresh = delegate_->settingsForCrashReportingController(*this);
    std::lock_guard lock(mutex_);
    if (!settings_)
        settings_ = std::move(fresh);
    return *settings_;
}

std::shared_ptr<BBXInternalReport> BBXCrashReportingController::currentReport() const
{
    std::lock_guard lock(mutex_);
    return currentReport_;
}

std::shared_ptr<BBXReportsController> BBXCrashReportingController::reportsController()
{
    std::lock_guard lock(mutex_);
    // Created lazily, and created again on the next call after
    // reportsControllerDidCompleteAllSubmissions drops it.
    if (!reportsController_)
        reportsController_ =
            std::make_shared<BBXReportsController>(operationQueue_, this, networkClient_, fileManager_.get());
    return reportsController_;
}

bool BBXCrashReportingController::startWithProfilingMark(ProfilingMark mark,
                                                         const std::optional<std::string>& betaToken)
{
    {
        std::lock_guard lock(mutex_);
        // started_ is set before any check, so a second call returns false even when the first one
        // failed partway.
        if (started_)
            return false;
        started_ = true;
    }
    if (!checkPreconditions())
        return false;
    if (!settings().crashReportingEnabled()) {
        os::log("[Blackbox:Crash] Reporting is disabled");
        // Disabled reporting also clears the contents of all the file manager's paths, discarding
        // reports from earlier launches.
        fileManager_->removeContentsOfAllPaths();
        return false;
    }
    if (!prepareForNewLaunch())
        return false;
    // True when the previous launch left its marker, meaning it ended before its main queue ran;
    // its reports are then treated as urgent.
    const bool urgent = checkForAndCreateLaunchMarker();
    // "active" is listed before this launch's own directory exists. Only it
    // is needed before the capture core starts: "processing" and "prepared"
    // are made and listed by the work queue's first operation, off the
    // launching thread and before the queue moves an earlier report on, so a
    // report this launch moves into "processing" or packages into "prepared"
    // is not handled twice.
    const std::vector<std::string> earlierReports = fileManager_->activePathContents();
    // A failed setup is only logged; startCrashReporter then finds no current report and returns
    // false.
    if (!setupCurrentReport())
        os::log("[Blackbox:Crash] Unable to setup a new report");
    const bool reporterStarted = startCrashReporter(betaToken);
    if (!reporterStarted)
        os::log("[Blackbox:Crash] Unable to start crash reporter");
    else
        crashReportingSetupCompleted(mark);
    // The first work-queue operation fills others and later operations read it; the serial queue
    // orders them, and the shared_ptr keeps the lists alive across blocks.
    auto others = std::make_shared<OtherReportingDirectories>();
    onWorkQueue([others](BBXCrashReportingController& self) { self.prepareOtherReportingDirectories(*others); });
    // The delegate hears of earlier reports on the work queue, never on the
    // thread that starts the kit.
    onWorkQueue([earlierReports, urgent](BBXCrashReportingController& self) {
        self.processExistingReportPaths(earlierReports, urgent);
    });
    // Called after both operations are queued, so its processing pass runs behind them on the work
    // queue.
    handleContentsInOtherReportingDirectories(others);
    const std::string startTime = millisecondsSince(mark);
    onLoggingQueue([startTime] { BBXUserLoggingWriteInternalKeyValue(kKitStartTimeKey, startTime); });
    // Success needs both a current report and a running capture core, yet the later steps still
    // run when either is missing.
    return currentReport() && reporterStarted;
}

bool BBXCrashReportingController::checkPreconditions()
{
    // An empty path namespace leaves nothing to name the directories by, so start stops here.
    if (fileManager_->pathNamespace().empty()) {
        os::log("[Blackbox] An application must have a valid bundle idenifier in its Info.plist");
        return false;
    }
    return true;
}

bool BBXCrashReportingController::prepareForNewLaunch()
{
    // An older layout goes before this launch's tree is made, so the tree
    // the capture core is about to write into survives it.
    fileManager_->removeLegacyDirectories();
    // The result decides whether start continues: without an active path there is nowhere to
    // capture into.
    return fileManager_->prepareActivePath();
}

void BBXCrashReportingController::prepareOtherReportingDirectories(OtherReportingDirectories& others)
{
    // A failure is only logged, and the contents of both directories are still listed.
    if (!fileManager_->prepareReportingPaths())
        os::log("[Blackbox:Crash] Unable to prepare the processing and prepared directories");
    others.processing = fileManager_->processingPathContents();
    others.prepared = fileManager_->preparedPathContents();
}

bool BBXCrashReportingController::checkForAndCreateLaunchMarker()
{
    // The marker stays until the main queue's first turn removes it, so finding it here means the
    // last launch never got that far.
    if (fileManager_->launchMarkerExists()) {
        TRSDebugLog("[Blackbox:Crash] Last launch failed: this may indicate a crash shortly after app launch.");
        return true;
    }
    fileManager_->createLaunchMarker();
    return false;
}

bool BBXCrashReportingController::setupCurrentReport()
{
    // Made just before unless that failed: a second open would only rewrite
    // the inode's times.
    if (!fileManager_->launchMarkerExists())
        fileManager_->createLaunchMarker();
    const std::string identifier = Trestle::sharedSDK().executionIdentifier();
    // The same execution identifier names the new directory and is given to the report, tying both
    // to this launch.
    const std::optional<std::string> path = fileManager_->setupNewPathForExecutionIdentifier(identifier);
    if (!path)
        return false;
    std::shared_ptr<BBXInternalReport> report =
        BBXInternalReport::reportWithPathAndExecutionIdentifier(*path, identifier);
    std::lock_guard lock(mutex_);
    currentReport_ = std::move(report);
    // False when no report could be built from the new path, leaving currentReport_ null.
    return currentReport_ != nullptr;
}

std::uint32_t BBXCrashReportingController::machExceptionMaskForSignal(int signal)
{
    // Signals outside these cases map to 0 and add nothing; SIGABRT and SIGSYS share the crash
    // mask, while SIGBUS and SIGSEGV share the bad-access mask.
    switch (signal) {
    case SIGILL:
        return kExceptionMaskBadInstruction;
    case SIGTRAP:
        return kExceptionMaskBreakpoint;
    case SIGABRT:
    case SIGSYS:
        return kExceptionMaskCrash;
    case SIGFPE:
        return kExceptionMaskArithmetic;
    case SIGBUS:
    case SIGSEGV:
        return kExceptionMaskBadAccess;
    default:
        return 0;
    }
}

std::uint32_t BBXCrashReportingController::machExceptionMask()
{
    std::uint32_t mask = 0;
    // Only signals the delegate wants delivered contribute; if it says yes only for SIGSEGV and
    // SIGILL, the mask is the bad-access bit ORed with the bad-instruction bit.
    for (const int signal : kBBXHandledSignals) {
        if (delegate_->reportingControllerEnsureDeliveryOfUnixSignal(*this, signal))
            mask |= machExceptionMaskForSignal(signal);
    }
    return mask;
}

bool BBXCrashReportingController::startCrashReporter(const std::optional<std::string>& betaToken)
{
    const std::shared_ptr<BBXInternalReport> report = currentReport();
    if (!report)
        return false;
    const BBXSettings current = settings();
    // A missing key is passed as an empty string rather than as null.
    const std::string apiKey = delegate_->APIKeyForCrashReportingController(*this).value_or("");
    // These strings are locals, so the c_str pointers stored in data stay valid until this
    // function returns.
    const std::string directory = report->path();
    const std::string session = report->identifier();
    const std::string installID = delegate_->installIDForCrashReportingController(*this);
    BBXContextInitData data;
    data.apiKey = apiKey.c_str();
    data.firstInstall = delegate_->isFirstInstallForCrashReportingController(*this);
    // The crash callback is left out when the delegate declines to install it.
    data.crashCallbackTarget = delegate_->shouldInstallCrashCallback() ? &crashCallbackTarget_.base : nullptr;
    // Null: an uncaught exception's report is sent by the next launch alone,
    // with the signal record the dying process adds after it.
    data.submittableCrashTarget =
        gSubmitsAtCrashTime.load(std::memory_order_relaxed) ? &submittableCrashTarget_.base : nullptr;
    data.reportDirectoryPath = directory.c_str();
    data.sessionIdentifier = session.c_str();
    data.installationIdentifier = installID.c_str();
    data.betaToken = betaToken ? betaToken->c_str() : nullptr;
    data.machExceptionMask = machExceptionMask();
    data.errorReportingEnabled = current.errorReportingEnabled();
    data.customExceptionsEnabled = current.customExceptionsEnabled();
    data.maximumCustomExceptions = current.maxCustomExceptions();
    data.errorLogBufferSize = current.errorLogBufferSize();
    data.logBufferSize = current.logBufferSize();
    data.maximumCustomKeys = current.maxCustomKeys();
    return installCrashReportingHandlers(data);
}

bool BBXCrashReportingController::installCrashReportingHandlers(const BBXContextInitData& data)
{
    // The installers are set first, so they are in place when the context is initialized.
    BBXContextSetInstallers(BBXCrashCoreInstallers());
    if (!BBXContextInitialize(&data))
        return false;
    // State observers are added only after initialization has succeeded.
    setupStateNotifications();
    return true;
}

void BBXCrashReportingController::crashReportingSetupCompleted(ProfilingMark mark)
{
    // After kHandlerCheckDelaySeconds, the signal and exception handler checks and the
    // prompt-setting warning run well after start has returned.
    onMainQueue(
        [](BBXCrashReportingController& self) {
            BBXSignalCheckHandlers();
            BBXExceptionCheckHandlers();
            self.checkForUserPromptSetting();
        },
        kHandlerCheckDelaySeconds);
    // Queued without delay, this runs on the main queue's first turn after start; removing the
    // marker there lets the next launch tell an early crash from a normal one.
    onMainQueue([mark](BBXCrashReportingController& self) {
        // The launch has reached its main queue.
        self.fileManager_->removeLaunchMarker();
        const std::string firstTurn = millisecondsSince(mark);
        onLoggingQueue([firstTurn] { BBXUserLoggingWriteInternalKeyValue(kFirstRunLoopTimeKey, firstTurn); });
    });
}

void BBXCrashReportingController::checkForUserPromptSetting()
{
    // Warns only when prompting is on and the delegate does not itself have to be told of reports.
    if (settings().userPromptEnabled() && !delegateNeedsToBeInformedOfReports())
        os::log("[Blackbox:Crash] WARNING: the user prompt feature is enabled. As of Blackbox 3.0.0, implementing a "
                "user prompt is the application's responsibility. See Blackbox.h's notes about "
                "-blackboxDidDetectReportForLastExecution:completionHandler:");
}

void BBXCrashReportingController::setupStateNotifications()
{
    // The launch starts as not in background; the observers then record 0 on becoming active and 1
    // on resigning active.
    onLoggingQueue([] { BBXUserLoggingWriteInternalKeyValue(kInBackgroundKey, "0"); });
    os::NotificationCenter& center = os::NotificationCenter::defaultCenter();
    std::vector<os::ObserverToken> tokens;
    tokens.push_back(center.addObserver(kWillBecomeActiveNotification, nullptr, nullptr, [](const os::Notification&) {
        BBXUserLoggingRecordInternalKeyValue(kInBackgroundKey, "0");
    }));
    tokens.push_back(center.addObserver(kDidResignActiveNotification, nullptr, nullptr, [](const os::Notification&) {
        BBXUserLoggingRecordInternalKeyValue(kInBackgroundKey, "1");
    }));
    std::lock_guard lock(mutex_);
    // Kept in stateObservers_ so the tokens outlive this call.
    stateObservers_ = std::move(tokens);
}

void BBXCrashReportingController::processExistingReportPaths(const std::vector<std::string>& paths, bool asUrgent)
{
    for (const std::string& path : paths)
        processExistingActiveReportPath(path, asUrgent);
}

void BBXCrashReportingController::processExistingActiveReportPath(const std::string& path, bool asUrgent)
{
    std::shared_ptr<BBXInternalReport> report = BBXInternalReport::reportWithPath(path);
    // Paths that give no report are skipped silently.
    if (!report)
        return;
    // A report with nothing to submit is deleted on the work queue without involving the delegate.
    if (!report->needsToBeSubmitted()) {
        onWorkQueue([report](BBXCrashReportingController& self) { self.removeReport(report); });
        return;
    }
    // The internal hook hears of every submittable report before the urgent and delegate paths
    // split.
    delegate_->reportingControllerInternalDidDetectReportForLastExecution(*this, report);
    // Urgent reports skip the delegate's decision and are submitted at once, but only when
    // settings allow it and neither a prompt nor a delegate decision is required.
    if (asUrgent && canProcessUrgentReports()) {
        reportsController()->prepareAndSubmitReport(report, true, true);
        return;
    }
    std::weak_ptr<BBXCrashReportingController> weak = weak_from_this();
    auto answered = std::make_shared<std::atomic<bool>>(false);
    delegate_->reportingControllerDidDetectReportForLastExecution(*this, report, [weak, report, answered](bool submit) {
        // The delegate's first answer counts; a second would hand the report
        // on twice.
        if (answered->exchange(true))
            return;
        if (auto self = weak.lock())
            self->handleDelegateCompletionForReport(report, submit);
    });
}

void BBXCrashReportingController::handleDelegateCompletionForReport(const std::shared_ptr<BBXInternalReport>& report,
                                                                    bool submit)
{
    // There are three outcomes: submit straight away, ask the user first when a prompt is needed,
    // or delete the report.
    onWorkQueue([report, submit](BBXCrashReportingController& self) {
        if (submit && !self.needsToPrompt()) {
            self.reportsController()->prepareAndSubmitReport(report, false, true);
        } else if (submit) {
            self.displayPermissionAlertForReport(report);
        } else {
            TRSDebugLog("[Blackbox:Crash] Removing report at request of delegate");
            self.removeReport(report);
        }
    });
}

bool BBXCrashReportingController::needsToPrompt()
{
    const std::int64_t choice = promptChoice_.load();
    // An earlier Send or Always Send answer suppresses further prompts even when settings enable
    // them; a Do Not Send answer does not.
    return choice != PromptSend && choice != PromptAlwaysSend && settings().userPromptEnabled();
}

bool BBXCrashReportingController::delegateNeedsToBeInformedOfReports()
{
    return delegate_->reportingControllerMustInformDelegateOfReports(*this);
}

bool BBXCrashReportingController::canProcessUrgentReports()
{
    // All three must hold: settings allow urgency, no prompt is pending, and no delegate must
    // decide.
    return settings().canProcessUrgentReports() && !needsToPrompt() && !delegateNeedsToBeInformedOfReports();
}

bool BBXCrashReportingController::packagingEnabled()
{
    return settings().shouldPackageReports();
}

void BBXCrashReportingController::displayPermissionAlertForReport(const std::shared_ptr<BBXInternalReport>& report)
{
    // Where nobody can be asked (an extension in the design; here a process
    // without the application's alert), the report is sent as it is.
    if (kIsApplicationExtension || !os::hasAlertPresenter()) {
        onWorkQueue([report](BBXCrashReportingController& self) {
            self.reportsController()->prepareAndSubmitReport(report, false, true);
        });
        return;
    }
    // The texts are read here on the work queue and captured by value, so the main-queue block
    // does not touch settings.
    const BBXSettings current = settings();
    const std::string title = current.interactivePromptTitle();
    const std::string message = current.interactivePromptMessage();
    const std::string cancel = current.interactivePromptCancelTitle();
    const std::string send = current.interactivePromptSendTitle();
    const std::string always = current.interactivePromptAlwaysSendTitle();
    // An empty always-send title leaves that button out.
    const std::optional<std::string> alwaysSend = always.empty() ? std::nullopt : std::optional<std::string>(always);
    TRSDebugLog("[Blackbox:Crash] Displaying permission alert");
    onMainQueue([=](BBXCrashReportingController& self) {
        self.setupAndDisplayAlertWithTitle(title, message, cancel, send, alwaysSend, report);
    });
}

void BBXCrashReportingController::setupAndDisplayAlertWithTitle(const std::string& title, const std::string& message,
                                                                const std::string& cancel, const std::string& send,
                                                                const std::optional<std::string>& alwaysSend,
                                                                const std::shared_ptr<BBXInternalReport>& report)
{
    const std::int64_t choice = promptChoice_.load();
    // An answer given to an earlier alert is reused, so of several queued reports only the first
    // shows an alert.
    if (choice == PromptSend || choice == PromptAlwaysSend) {
        handlePromptCompleteForReport(report, true, false);
        return;
    }
    if (choice == PromptDoNotSend) {
        handlePromptCompleteForReport(report, false, false);
        return;
    }
    // Buttons are ordered send, optional always-send, cancel: with always-send the indices are 0,
    // 1 and 2, with cancel at 2; without it they are 0 and 1, with cancel at 1.
    os::AlertRequest request{title, message, {send}};
    if (alwaysSend)
        request.buttons.push_back(*alwaysSend);
    request.buttons.push_back(cancel);
    const std::size_t cancelIndex = request.buttons.size() - 1;
    // Dismissing the alert is no consent: it counts as the cancel button.
    const std::size_t chosen = os::runAlert(request).value_or(cancelIndex);
    const bool submit = chosen != cancelIndex;
    // Index 1 means always-send only when that button exists; without it, index 1 is cancel and
    // submit is already false.
    const bool always = alwaysSend.has_value() && chosen == 1;
    // Known at once, so that a report whose alert is queued behind this one
    // on the main queue is answered from it.
    promptChoice_.store(!submit ? PromptDoNotSend : always ? PromptAlwaysSend : PromptSend);
    handlePromptCompleteForReport(report, submit, always);
}

void BBXCrashReportingController::handlePromptCompleteForReport(const std::shared_ptr<BBXInternalReport>& report,
                                                                bool shouldSubmit, bool shouldMarkAlwaysSubmit)
{
    onWorkQueue([report, shouldSubmit, shouldMarkAlwaysSubmit](BBXCrashReportingController& self) {
        if (!shouldSubmit) {
            // The work queue stores the same choice again, whichever queue stored it first.
            self.promptChoice_.store(PromptDoNotSend);
            TRSDebugLog("[Blackbox:Crash] Removing report at request of user");
            self.removeReport(report);
            return;
        }
        self.reportsController()->prepareAndSubmitReport(report, false, true);
        // The choice is stored only after the submission call returns.
        self.promptChoice_.store(shouldMarkAlwaysSubmit ? PromptAlwaysSend : PromptSend);
    });
}

void BBXCrashReportingController::handleContentsInOtherReportingDirectories(
    const std::shared_ptr<const OtherReportingDirectories>& others)
{
    // Both read the lists the work queue's first operation took.
    onWorkQueue([others](BBXCrashReportingController& self) {
        // Paths that give no report are skipped; the rest are prepared and submitted again.
        for (const std::string& path : others->processing) {
            if (auto report = BBXInternalReport::reportWithPath(path))
                self.reportsController()->prepareAndSubmitReport(report, false, false);
        }
    });
    std::weak_ptr<BBXCrashReportingController> weak = weak_from_this();
    // Prepared packages wait until the background session's reconnect attempt completes, then
    // upload on the work queue; the weak reference drops them if the controller is gone.
    networkClient_->attemptToReconnectBackgroundSessionWithCompletionBlock([weak, others] {
        if (auto self = weak.lock())
            self->onWorkQueue(
                [others](BBXCrashReportingController& me) { me.uploadPreexistingFiles(others->prepared); });
    });
}

void BBXCrashReportingController::uploadPreexistingFiles(const std::vector<std::string>& paths)
{
    for (const std::string& path : paths) {
        // A package may have been removed since it was listed, so each path is checked before
        // upload.
        if (fileManager_->fileExistsAtPath(path))
            reportsController()->uploadPackagedReportAtPath(path, false);
    }
}

void BBXCrashReportingController::retryUploadForReportAtPath(const std::string& path)
{
    std::weak_ptr<BBXCrashReportingController> weak = weak_from_this();
    // The retry goes through the operation queue after kRetryDelaySeconds, so it stays serialized
    // with other work.
    BBXAddOperationAfterDelay(
        operationQueue_,
        [weak, path] {
            if (auto self = weak.lock()) {
                TRSDebugLog("[Blackbox:Crash] re-attempting report submission");
                self->reportsController()->uploadPackagedReportAtPath(path, false);
            }
        },
        kRetryDelaySeconds);
}

void BBXCrashReportingController::removeReport(const std::shared_ptr<BBXInternalReport>& report)
{
    // A null report is ignored.
    if (report)
        fileManager_->removeItemAtPath(report->path());
}

void BBXCrashReportingController::deliverCrashDelegateCallback()
{
    delegate_->detectedCrash();
}

void BBXCrashReportingController::setSubmitsAtCrashTimeForTesting([[maybe_unused]] bool submits)
{
#ifdef KESTRIN_TEST_HOOKS
    // In builds without KESTRIN_TEST_HOOKS the call does nothing and the flag stays false.
    gSubmitsAtCrashTime.store(submits, std::memory_order_relaxed);
#endif
}

bool BBXCrashReportingController::potentiallySubmittableCrashOccurred()
{
    // Runs at crash time and gives up unless urgent reports may be processed.
    if (!canProcessUrgentReports())
        return false;
    BBX_LOG(BBXSDKLogLevelWarn, "WARN  [%s:%d] Attempting submission\n");
    // Any exception is caught here and turned into false, meaning nothing was submitted.
    try {
        return attemptCurrentReportSubmission();
    } catch (...) {
        BBX_LOG(BBXSDKLogLevelWarn, "WARN  [%s:%d] Last effort exception\n");
        return false;
    }
}

bool BBXCrashReportingController::attemptCurrentReportSubmission()
{
    BBX_LOG(BBXSDKLogLevelWarn, "WARN  [%s:%d] Attempting to submit the current report\n");
    const std::vector<std::string> active = fileManager_->activePathContents();
    // Exactly one directory is expected, this launch's own; with zero or several, the current
    // report is ambiguous.
    if (active.size() != 1) {
        BBX_LOG(BBXSDKLogLevelWarn, "WARN  [%s:%d] More than one directory in active - cannot submit\n");
        return false;
    }
    // The active directory is copied to a sibling with a "-submit" suffix, and the copy is what
    // gets submitted, leaving the original in place.
    const std::string copy = active[0] + "-submit";
    if (!os::files::copy(active[0], copy)) {
        BBX_LOG(BBXSDKLogLevelWarn, "WARN  [%s:%d] Error: unable to copy report for submission\n");
        return false;
    }
    return reportsController()->prepareAndSubmitReport(BBXInternalReport::reportWithPath(copy), true, true);
}

bool BBXCrashReportingController::networkClientCanUseBackgroundSessions(BBXNetworkClient&)
{
    return delegate_->reportingControllerCanUseBackgroundSessions(*this);
}

void BBXCrashReportingController::networkClientDidFinishUploadWithPath(BBXNetworkClient&, const std::string& path,
                                                                       const std::optional<os::Error>& error)
{
    // Upload completions are forwarded to the reports controller, which is created again if it was
    // dropped.
    reportsController()->reportUploadAtPath(path, error);
}

BBXSettings BBXCrashReportingController::settingsForReportsController(BBXReportsController&)
{
    return settings();
}

std::optional<std::string> BBXCrashReportingController::APIKeyForReportsController(BBXReportsController&)
{
    return delegate_->APIKeyForCrashReportingController(*this);
}

std::string BBXCrashReportingController::bundleIdentifierForReportsController(BBXReportsController&)
{
    // The path namespace serves as the bundle identifier, the same value checkPreconditions
    // requires to be non-empty.
    return fileManager_->pathNamespace();
}

void BBXCrashReportingController::reportsControllerDidCompletePackageSubmission(BBXReportsController&,
                                                                                const std::string& packagePath,
                                                                                const std::optional<os::Error>& error)
{
    // Only a failure leads to action: the package is queued for another upload after the retry
    // delay.
    if (!error) {
        TRSDebugLog("[Blackbox:Crash] report submission successful");
        return;
    }
    TRSDebugLog("[Blackbox:Crash] report submission failed with error " + error->description());
    BBX_LOG(BBXSDKLogLevelWarn, "WARN  [%s:%d] Error: failed to submit report '%s'\n", error->description().c_str());
    retryUploadForReportAtPath(packagePath);
}

void BBXCrashReportingController::reportsControllerDidCompleteAllSubmissions(BBXReportsController&)
{
    // The reports controller is dropped on the work queue, so the next reportsController() call
    // builds a fresh one.
    onWorkQueue([](BBXCrashReportingController& self) {
        {
            std::lock_guard lock(self.mutex_);
            self.reportsController_.reset();
        }
        TRSDebugLog("[Blackbox:Crash] report submission complete");
    });
}
