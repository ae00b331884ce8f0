#pragma once

#include <atomic>
#include <stdexcept>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kits/crash/BBXBetaController.h"
#include "kits/crash/BBXCrashReportingControllerDelegate.h"
#include "kits/crash/BBXStackFrame.h"
#include "kits/crash/BlackboxDelegate.h"
#include "kits/platform/TRSKit.h"
#include "os/base/Error.h"
#include "os/base/Value.h"

class BBXCrashReportingController;
class BBXWebViewConfiguration;

// The crash kit's front: the one object the kit registry starts, that holds
// the application's delegate and through which the application sets user
// information and keys, records errors and custom exceptions, and logs
// analytics events. Start builds the report store, the beta checker (for a
// build signed for distribution) and the crash-reporting controller, and then
// starts the analytics kit.
class Blackbox final : public BBXCrashReportingControllerDelegate, public BBXBetaControllerDelegate {
public:
    static constexpr const char* kClassName = "Blackbox";
    static constexpr const char* kBundleIdentifier = "com.vorlane.blackbox.mac";
    static constexpr const char* kKitDisplayVersion = "3.8.4";
    static constexpr const char* kKitBuildVersion = "121";
    static constexpr const char* kUserIdentifierKey = "com.blackbox.user-id";
    static constexpr const char* kUserNameKey = "com.blackbox.user-name";
    static constexpr const char* kUserEmailKey = "com.blackbox.user-email";
    static constexpr const char* kDevelopmentPlatformNameKey = "com.blackbox.development-platform-name";
    static constexpr const char* kDevelopmentPlatformVersionKey = "com.blackbox.development-platform-version";
    static constexpr const char* kScriptMessageHandlerName = "blackbox";
    static constexpr const char* kTestExceptionName = "BlackboxTestException";
    static constexpr const char* kTestExceptionReason = "This is an Objective-C exception using for testing.";

    // The kit class "Blackbox" for Trestle::with, registered on first use.
    // The application calls it: a registering static object in a static
    // library would be dropped by the linker.
    static const TRSKitClass& kitClass();
    static Blackbox& sharedInstance();
    static void initializeIfNeeded() { sharedInstance().start(); }

    std::string version() const { return kKitDisplayVersion; }
    std::string bundleIdentifier() const { return kBundleIdentifier; }

    // The older start: hands the key to the registry and starts it with this
    // kit. `delegate` replaces the current one when given.
    static Blackbox& startWithAPIKey(const std::string& APIKey, std::shared_ptr<BlackboxDelegate> delegate = nullptr);
    // Deprecated: the delay is ignored.
    static Blackbox& startWithAPIKey(const std::string& APIKey, std::shared_ptr<BlackboxDelegate> delegate,
                                     double afterDelay);

    // At most once per process, on the thread of the registry's start.
    void start();
    bool isBlackboxStarted() const { return crashReportingController() != nullptr; }
    std::shared_ptr<BBXCrashReportingController> crashReportingController() const;
    // Null unless beta is supported (BBXBetaController::isBetaSupported).
    std::shared_ptr<BBXBetaController> betaController() const;

    std::optional<std::string> APIKey() const;
    std::string installID() const;
    bool isFirstInstall() const;
    bool debugMode() const;
    // YES switches the platform's debug mode on; NO leaves it as it is.
    void setDebugMode(bool debugMode);

    std::shared_ptr<const BlackboxDelegate> delegate() const;
    void setDelegate(std::shared_ptr<BlackboxDelegate> delegate);

    void setUserIdentifier(const os::Value& identifier);
    void setUserName(const os::Value& name);
    void setUserEmail(const os::Value& email);
    void setDevelopmentPlatformName(const os::Value& name);
    void setDevelopmentPlatformVersion(const os::Value& version);
    // Write-only: logged, nullopt.
    std::optional<std::string> developmentPlatformName() const;
    std::optional<std::string> developmentPlatformVersion() const;

    void setObjectValue(const os::Value& value, const std::string& key);
    void setIntValue(int value, const std::string& key) { setObjectValue(os::Value(value), key); }
    void setBoolValue(bool value, const std::string& key) { setObjectValue(os::Value(value), key); }
    void setFloatValue(float value, const std::string& key) { setObjectValue(os::Value(value), key); }

    void recordError(const os::Error& error, const os::Value::Dictionary* additionalUserInfo = nullptr);
    void recordCustomExceptionName(const std::string& name, const std::string& reason,
                                   const std::vector<BBXStackFrame>& frameArray);
    void logEvent(const std::string& name, const os::Value::Dictionary& attributes = {});

    // An illegal-instruction trap that the crash handlers record.
    [[noreturn]] void crash();
    // Throws the kit's test exception.
    [[noreturn]] void throwException();

    // Reports the script errors of the pages of a web view with this
    // configuration as exceptions of type "javascript".
    void monitorErrorsForWKWebViewConfiguration(BBXWebViewConfiguration& configuration);
    // A script message of the monitor (its body as the page posted it).
    void userContentControllerDidReceiveScriptMessage(const os::Value& body);

    // BBXCrashReportingControllerDelegate
    bool shouldInstallCrashCallback() override;
    void detectedCrash() override;
    bool reportingControllerCanUseBackgroundSessions(BBXCrashReportingController& controller) override;
    bool reportingControllerMustInformDelegateOfReports(BBXCrashReportingController& controller) override;
    void reportingControllerDidDetectReportForLastExecution(BBXCrashReportingController& controller,
                                                            const std::shared_ptr<BBXInternalReport>& report,
                                                            std::function<void(bool submit)> completion) override;
    void reportingControllerInternalDidDetectReportForLastExecution(
        BBXCrashReportingController& controller, const std::shared_ptr<BBXInternalReport>& report) override;
    bool reportingControllerEnsureDeliveryOfUnixSignal(BBXCrashReportingController& controller,
                                                       int signal) override;
    std::optional<std::string> APIKeyForCrashReportingController(BBXCrashReportingController& controller) override;
    std::string installIDForCrashReportingController(BBXCrashReportingController& controller) override;
    bool isFirstInstallForCrashReportingController(BBXCrashReportingController& controller) override;
    BBXSettings settingsForCrashReportingController(BBXCrashReportingController& controller) override;

    // BBXBetaControllerDelegate
    std::optional<std::string> APIKeyForBetaController(BBXBetaController& controller) override;
    BBXSettings settingsForBetaController(BBXBetaController& controller) override;

private:
    Blackbox() = default;
    void runDelegateWarnings();

    // Read without a lock (the crash path reads it): every delegate ever set
    // is kept for the life of the process.
    std::atomic<const BlackboxDelegate*> delegate_{nullptr};
    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<const BlackboxDelegate>> delegates_;
    std::shared_ptr<BBXCrashReportingController> crashReportingController_;
    std::shared_ptr<BBXBetaController> betaController_;
    std::atomic<bool> startRequested_{false};
};

// The kit's test exception (throwException).
class BlackboxTestException : public std::runtime_error {
public:
    BlackboxTestException() : std::runtime_error(Blackbox::kTestExceptionReason) {}
    const char* name() const { return Blackbox::kTestExceptionName; }
};
