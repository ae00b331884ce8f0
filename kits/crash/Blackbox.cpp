/*
 * Implements the crash kit's front object, a singleton that lives as long as the process. The
 * registry's kit class leads to start(), which builds the file manager, the beta controller where
 * supported, and the crash-reporting controller. It stores them under the mutex and starts the
 * controller and the analytics kit while the controller's work queue is suspended. Afterwards the
 * controller calls back through the delegate methods here for the key, the install ID, the
 * settings and report decisions, and the decisions are answered from the application's delegate,
 * or from an empty one when none is set. User keys, errors, and custom or script exceptions go
 * straight to the core logging and exception recorders.
 */
#include "kits/crash/Blackbox.h"

#include <chrono>
#include <vector>

#include "kits/TallyKit/Tally.h"
#include "kits/crash/BBXCrashReportingController.h"
#include "kits/crash/BBXInternalReport.h"
#include "kits/crash/BBXReport.h"
#include "kits/crash/BBXWebViewConfiguration.h"
#include "kits/crash/core/BBXException.h"
#include "kits/crash/core/BBXUserLogging.h"
#include "kits/platform/TRSSystemInfo.h"
#include "kits/platform/Trestle.h"
#include "os/base/DispatchQueue.h"
#include "os/base/Format.h"
#include "os/base/Log.h"
#include "os/base/OperationQueue.h"

namespace {

constexpr const char* kDeprecatedDelayMessage = "[Blackbox] Warning, startWithAPIKey:afterDelay: is deprecated.";
constexpr const char* kDeprecatedDelegateDelayMessage =
    "[Blackbox] Warning, startWithAPIKey:delegate:afterDelay: is deprecated.";
constexpr const char* kDebugAfterStartMessage =
    "[Blackbox] Warning, consider enabling debug mode before starting Blackbox";
constexpr const char* kDelegateAfterStartMessage =
    "[Blackbox] Warning, setting delegate after start. Make sure to set the Blackbox delegate before calling "
    "startWithAPIKey:.., or +[Trestle with...] to avoid missing some delegate callbacks.";
// No process of this platform is an application extension.
constexpr bool kIsApplicationExtension = false;

// A default-constructed delegate that delegate() returns when none is current, so callers can test
// its callbacks without a null check.
const BlackboxDelegate& noDelegate()
{
    static const BlackboxDelegate none;
    return none;
}

} // namespace

// Registration happens once: the static reference is bound on the first call only, so later calls
// build a TRSKit that is dropped and return the same class. Its initializeIfNeeded hook is what
// leads the registry to start().
const TRSKitClass& Blackbox::kitClass()
{
    TRSKit kit;
    kit.bundleIdentifier = [] { return std::string(kBundleIdentifier); };
    kit.kitDisplayVersion = [] { return std::string(kKitDisplayVersion); };
    kit.kitBuildVersion = [] { return std::optional<std::string>(kKitBuildVersion); };
    kit.initializeIfNeeded = [] { initializeIfNeeded(); };
    static const TRSKitClass& registered = TRSKitClassRegistry::registerKitClass(TRSKitClass{kClassName, kit, {}});
    return registered;
}

Blackbox& Blackbox::sharedInstance()
{
    static Blackbox* shared = new Blackbox; // lives as long as the process, as its handlers do
    return *shared;
}

// The delegate is set before the registry starts, so callbacks made during the start already see
// it; a null delegate keeps the current one. A TRSException from the start is logged instead of
// passed on, and the shared instance is returned either way.
Blackbox& Blackbox::startWithAPIKey(const std::string& APIKey, std::shared_ptr<BlackboxDelegate> delegate)
{
    Blackbox& blackbox = sharedInstance();
    if (delegate)
        blackbox.setDelegate(std::move(delegate));
    Trestle::sharedSDK().setAPIKey(APIKey);
    try {
        Trestle::with({kitClass()});
    } catch (const TRSException& exception) {
        os::log(std::string(exception.name()) + ": " + exception.reason());
    }
    return blackbox;
}

// The delay is dropped; only the logged warning depends on whether a delegate was given.
Blackbox& Blackbox::startWithAPIKey(const std::string& APIKey, std::shared_ptr<BlackboxDelegate> delegate, double)
{
    os::log(delegate ? kDeprecatedDelegateDelayMessage : kDeprecatedDelayMessage);
    return startWithAPIKey(APIKey, std::move(delegate));
}

std::shared_ptr<BBXCrashReportingController> Blackbox::crashReportingController() const
{
    std::lock_guard lock(mutex_);
    return crashReportingController_;
}

std::shared_ptr<BBXBetaController> Blackbox::betaController() const
{
    std::lock_guard lock(mutex_);
    return betaController_;
}

void Blackbox::start()
{
    // exchange makes every later call, from any thread, return at once, so the controllers are
    // built at most once; `mark` is taken first and handed to the controller as the time the start
    // began.
    if (startRequested_.exchange(true))
        return;
    const auto mark = std::chrono::steady_clock::now();
    os::log(os::format("[Blackbox] Version %@ (%@)", kKitDisplayVersion, kKitBuildVersion));
    if (Trestle::debug())
        os::log(os::format("[Blackbox] Running on %@, %@ (%@)", TRSHardwareModel().value_or(""), TRSOSDisplayVersion(),
                           TRSOSBuildVersion().value_or("")));
    // After the application's launch code.
    os::OperationQueue::main().addOperation([this] { runDelegateWarnings(); });
    auto fileManager = std::make_shared<BBXFileManager>();
    std::shared_ptr<BBXBetaController> beta;
    if (BBXBetaController::isBetaSupported()) {
        // Published under the mutex before it starts, so betaController() returns it even when its
        // start fails.
        beta = BBXBetaController::make(this);
        {
            std::lock_guard lock(mutex_);
            betaController_ = beta;
        }
        if (!beta->start())
            os::log("[Blackbox] Beta could not be initialized");
    }
    // This platform's token source has no token: the beta checker stays idle.
    const std::optional<std::string> betaToken = beta ? beta->betaToken() : std::nullopt;
    // Stored before it starts, so isBlackboxStarted() is already true while the controller starts,
    // and the delegate and debug setters warn from then on.
    auto controller = std::make_shared<BBXCrashReportingController>(fileManager, this);
    {
        std::lock_guard lock(mutex_);
        crashReportingController_ = controller;
    }
    {
        // The work queue waits until the start is through: its first
        // operations (the folders, the earlier reports) would otherwise vie
        // with the rest of the launch for the machine.
        struct HeldUntilStarted {
            os::OperationQueue& queue;
            explicit HeldUntilStarted(os::OperationQueue& held) : queue(held) { queue.setSuspended(true); }
            // Resuming in the destructor lets the queue run again even when startWithProfilingMark
            // or the analytics start throws.
            ~HeldUntilStarted() { queue.setSuspended(false); }
            HeldUntilStarted(const HeldUntilStarted&) = delete;
            HeldUntilStarted& operator=(const HeldUntilStarted&) = delete;
        } held(*controller->operationQueue());
        if (!controller->startWithProfilingMark(mark, betaToken))
            os::log("[Blackbox] Crash reporting could not be initialized");
        // Inside the held scope, so the work queue resumes only after the analytics kit has
        // started.
        Tally::startWithBetaToken(betaToken);
    }
}

// Reads the delegate that is current when the main queue runs this. The background-sessions
// callback is only called when kIsApplicationExtension is true, which it is not in this process.
void Blackbox::runDelegateWarnings()
{
    const BlackboxDelegate& current = *delegate();
    if (current.blackboxDidDetectCrashDuringPreviousExecutionWithReport ||
        current.blackboxDidDetectCrashDuringPreviousExecution)
        os::log("[Blackbox] The Blackbox delegate '" + std::string("BlackboxDelegate") +
                "' implements deprecated methods.  Please see Blackbox.h for details.");
    if (current.blackboxCanUseBackgroundSessions && kIsApplicationExtension &&
        current.blackboxCanUseBackgroundSessions(*this))
        os::log("[Blackbox] Background sessions are not supported in extensions. Please see Blackbox.h for details.");
}

std::optional<std::string> Blackbox::APIKey() const { return Trestle::sharedSDK().APIKey(); }

std::string Blackbox::installID() const
{
    // No older kit ran on this platform, so there is no historic identifier.
    return Trestle::sharedSDK().installID();
}

bool Blackbox::isFirstInstall() const { return Trestle::sharedSDK().isFirstInstall(); }

bool Blackbox::debugMode() const { return Trestle::debug(); }

// Passing false never calls Trestle::setDebug, so debug mode stays on once it is on; the warning
// is logged once started, whatever the argument.
void Blackbox::setDebugMode(bool debugMode)
{
    if (debugMode)
        Trestle::setDebug(true);
    if (isBlackboxStarted())
        os::log(kDebugAfterStartMessage);
}

// Looks the raw pointer up among the kept shared pointers, so the caller shares ownership. A null
// pointer matches nothing, because null is never kept, and yields the static empty delegate with a
// no-op deleter so it is never freed.
std::shared_ptr<const BlackboxDelegate> Blackbox::delegate() const
{
    const BlackboxDelegate* current = delegate_.load(std::memory_order_acquire);
    std::lock_guard lock(mutex_);
    for (const auto& kept : delegates_) {
        if (kept.get() == current)
            return kept;
    }
    return std::shared_ptr<const BlackboxDelegate>(&noDelegate(), [](const BlackboxDelegate*) {});
}

// Each delegate set is appended and never removed, so the raw pointer in delegate_ stays valid for
// detectedCrash. Null clears the current delegate without adding an entry. The release store pairs
// with the acquire loads in delegate() and detectedCrash.
void Blackbox::setDelegate(std::shared_ptr<BlackboxDelegate> delegate)
{
    {
        std::lock_guard lock(mutex_);
        if (delegate)
            delegates_.push_back(delegate);
        delegate_.store(delegate.get(), std::memory_order_release);
    }
    if (isBlackboxStarted())
        os::log(kDelegateAfterStartMessage);
}

// The user fields are recorded as internal keys under the fixed com.blackbox names, apart from the
// application's own keys, which setObjectValue records.
void Blackbox::setUserIdentifier(const os::Value& identifier)
{
    BBXUserLoggingRecordInternalKeyValue(kUserIdentifierKey, identifier);
}

void Blackbox::setUserName(const os::Value& name) { BBXUserLoggingRecordInternalKeyValue(kUserNameKey, name); }

void Blackbox::setUserEmail(const os::Value& email) { BBXUserLoggingRecordInternalKeyValue(kUserEmailKey, email); }

void Blackbox::setDevelopmentPlatformName(const os::Value& name)
{
    BBXUserLoggingRecordInternalKeyValue(kDevelopmentPlatformNameKey, name);
}

void Blackbox::setDevelopmentPlatformVersion(const os::Value& version)
{
    BBXUserLoggingRecordInternalKeyValue(kDevelopmentPlatformVersionKey, version);
}

std::optional<std::string> Blackbox::developmentPlatformName() const
{
    os::log("[Blackbox] developmentPlatformName is write-only");
    return std::nullopt;
}

std::optional<std::string> Blackbox::developmentPlatformVersion() const
{
    os::log("[Blackbox] developmentPlatformVersion is write-only");
    return std::nullopt;
}

void Blackbox::setObjectValue(const os::Value& value, const std::string& key)
{
    BBXUserLoggingRecordUserKeyValue(key, value);
}

// The extra info is copied into a local optional, so the recorder gets a pointer to a dictionary
// owned here for the length of the call; null stays null.
void Blackbox::recordError(const os::Error& error, const os::Value::Dictionary* additionalUserInfo)
{
    const std::optional<os::Value::Dictionary> copy =
        additionalUserInfo ? std::optional<os::Value::Dictionary>(*additionalUserInfo) : std::nullopt;
    BBXUserLoggingRecordError(error, copy ? &*copy : nullptr);
}

void Blackbox::recordCustomExceptionName(const std::string& name, const std::string& reason,
                                         const std::vector<BBXStackFrame>& frameArray)
{
    const std::vector<BBXStackFrame> frames = frameArray;
    std::vector<BBXExceptionFrame> recorded;
    recorded.reserve(frames.size());
    for (const BBXStackFrame& frame : frames) {
        BBXExceptionFrame entry;
        entry.pc = static_cast<std::uintptr_t>(frame.address);
        entry.symbol = frame.symbol.empty() ? nullptr : frame.symbol.c_str();
        entry.offset = frame.offset;
        entry.library = frame.library.empty() ? nullptr : frame.library.c_str();
        entry.file = frame.fileName.empty() ? nullptr : frame.fileName.c_str();
        entry.line = frame.lineNumber;
        recorded.push_back(entry);
    }
    BBXExceptionRecord(kBBXExceptionTypeCustom, name.c_str(), reason.c_str(), recorded.data(), recorded.size(),
                       false);
}

void Blackbox::logEvent(const std::string& name, const os::Value::Dictionary& attributes)
{
    Tally::logCustomEventWithName(name, attributes);
}

// Never returns: the trap stops the process here.
void Blackbox::crash()
{
    __builtin_trap();
}

void Blackbox::throwException()
{
    throw BlackboxTestException();
}

// The handler captures this, which is the shared instance that lives as long as the process.
// Loader and handler are joined into one script so that the hoisted declaration of blackboxOnError
// already exists when the loader assigns it. The script runs at document end in the main frame
// only.
void Blackbox::monitorErrorsForWKWebViewConfiguration(BBXWebViewConfiguration& configuration)
{
    configuration.addScriptMessageHandler(kScriptMessageHandlerName, [this](const os::Value& body) {
        userContentControllerDidReceiveScriptMessage(body);
    });
    const std::string source = os::format("%s%s", kBBXWebViewLoaderScript, kBBXWebViewHandlerScript);
    if (!configuration.addUserScript(source, BBXWebViewConfiguration::InjectionTime::AtDocumentEnd, true))
        os::log("[Blackbox] Unable to monitor " + configuration.description());
}

// A body that is not a dictionary is logged and dropped. Only "msg" is read, and the exception
// carries no frames.
void Blackbox::userContentControllerDidReceiveScriptMessage(const os::Value& body)
{
    const os::Value::Dictionary* message = body.asDictionary();
    if (!message) {
        os::log("[Blackbox] Unable to record exception from WKWebView");
        return;
    }
    // "msg" comes from the page and may be anything: a string is the reason
    // as it is, another value its description, none no reason at all.
    const os::Value* msg = message->find("msg");
    // Examples: msg "x is undefined" gives that reason, msg 42 gives its description, and a
    // missing or null msg gives a null reason.
    std::optional<std::string> reason;
    if (msg && msg->isString())
        reason = *msg->asString();
    else if (msg && !msg->isNull())
        reason = msg->description();
    BBXExceptionRecord(kBBXExceptionTypeJavaScript, "exception", reason ? reason->c_str() : nullptr, nullptr, 0,
                       false);
}

// The crash callback is installed only when the delegate current at that moment implements
// blackboxDidDetectCrash.
bool Blackbox::shouldInstallCrashCallback()
{
    return static_cast<bool>(delegate()->blackboxDidDetectCrash);
}

void Blackbox::detectedCrash()
{
    // On the crashing thread: the delegate is read without a lock.
    const BlackboxDelegate* current = delegate_.load(std::memory_order_acquire);
    // A null pointer or an unset callback does nothing.
    if (current && current->blackboxDidDetectCrash)
        current->blackboxDidDetectCrash(*this);
}

// The delegate's answer wins; without that callback the answer is true, since
// kIsApplicationExtension is false.
bool Blackbox::reportingControllerCanUseBackgroundSessions(BBXCrashReportingController&)
{
    const auto current = delegate();
    if (current->blackboxCanUseBackgroundSessions)
        return current->blackboxCanUseBackgroundSessions(*this);
    return !kIsApplicationExtension;
}

// True when the delegate has any of the three callbacks that decide on, or hear of, a report from
// the previous run.
bool Blackbox::reportingControllerMustInformDelegateOfReports(BBXCrashReportingController&)
{
    const auto current = delegate();
    return current->blackboxDidDetectReportForLastExecutionCompletionHandler ||
           current->blackboxDidDetectCrashDuringPreviousExecutionWithReport ||
           current->blackboxDidDetectCrashDuringPreviousExecution;
}

// Trace: a delegate with only blackboxDidDetectReportForLastExecution gets a report wrapped with
// true on the main queue, and since no must-inform callback is set, completion(true) submits the
// report at once. With the completion-handler callback, that callback decides and gets the same
// wrapper if one was made; otherwise completion(true) is called. The deprecated callbacks then run
// on the main queue after the decision was handed over. The captured `current` keeps the delegate
// alive until the queued blocks run.
void Blackbox::reportingControllerDidDetectReportForLastExecution(BBXCrashReportingController& controller,
                                                                  const std::shared_ptr<BBXInternalReport>& report,
                                                                  std::function<void(bool submit)> completion)
{
    const auto current = delegate();
    std::shared_ptr<BBXReport> wrapped;
    if (current->blackboxDidDetectReportForLastExecution) {
        wrapped = std::make_shared<BBXReport>(report, true);
        os::DispatchQueue::main().async([current, wrapped] { current->blackboxDidDetectReportForLastExecution(wrapped); });
    }
    if (!reportingControllerMustInformDelegateOfReports(controller)) {
        completion(true);
        return;
    }
    if (!wrapped)
        wrapped = std::make_shared<BBXReport>(report);
    if (current->blackboxDidDetectReportForLastExecutionCompletionHandler)
        current->blackboxDidDetectReportForLastExecutionCompletionHandler(wrapped, std::move(completion));
    else
        completion(true);
    os::DispatchQueue::main().async([this, current, wrapped] {
        if (current->blackboxDidDetectCrashDuringPreviousExecutionWithReport)
            current->blackboxDidDetectCrashDuringPreviousExecutionWithReport(*this, wrapped);
        if (current->blackboxDidDetectCrashDuringPreviousExecution)
            current->blackboxDidDetectCrashDuringPreviousExecution(*this);
    });
}

void Blackbox::reportingControllerInternalDidDetectReportForLastExecution(
    BBXCrashReportingController&, const std::shared_ptr<BBXInternalReport>& report)
{
    // Only crash reports are passed to the analytics kit, with the report's creation date, which
    // may be empty, on the main queue.
    if (!report || !report->isCrash())
        return;
    const std::optional<os::Date> created = report->dateCreated();
    os::DispatchQueue::main().async([created] { Tally::logPreviousSessionCrashedOnDate(created); });
}

bool Blackbox::reportingControllerEnsureDeliveryOfUnixSignal(BBXCrashReportingController&, int signal)
{
    const auto current = delegate();
    // False unless the delegate implements the callback and returns true for this signal.
    return current->blackboxEnsureDeliveryOfUnixSignal && current->blackboxEnsureDeliveryOfUnixSignal(*this, signal);
}

std::optional<std::string> Blackbox::APIKeyForCrashReportingController(BBXCrashReportingController&)
{
    return APIKey();
}

std::string Blackbox::installIDForCrashReportingController(BBXCrashReportingController&) { return installID(); }

bool Blackbox::isFirstInstallForCrashReportingController(BBXCrashReportingController&) { return isFirstInstall(); }

BBXSettings Blackbox::settingsForCrashReportingController(BBXCrashReportingController&)
{
    // A new settings object on each call, built over the dictionary the platform holds at that
    // moment and read against the main bundle.
    return BBXSettings(Trestle::sharedSDK().settings());
}

std::optional<std::string> Blackbox::APIKeyForBetaController(BBXBetaController&) { return APIKey(); }

BBXSettings Blackbox::settingsForBetaController(BBXBetaController&)
{
    return BBXSettings(Trestle::sharedSDK().settings());
}
