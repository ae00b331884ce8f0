#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "kits/crash/BBXSettings.h"

class BBXCrashReportingController;
class BBXInternalReport;

// What the crash-reporting controller asks of the kit's front (Blackbox).
class BBXCrashReportingControllerDelegate {
public:
    virtual ~BBXCrashReportingControllerDelegate() = default;
    virtual bool shouldInstallCrashCallback() = 0;
    // From the crash path, on the crashing thread.
    virtual void detectedCrash() = 0;
    virtual bool reportingControllerCanUseBackgroundSessions(BBXCrashReportingController& controller) = 0;
    virtual bool reportingControllerMustInformDelegateOfReports(BBXCrashReportingController& controller) = 0;
    // The decision on a report of an earlier launch: `completion` (callable
    // from any thread, once) says whether to submit it.
    virtual void reportingControllerDidDetectReportForLastExecution(
        BBXCrashReportingController& controller, const std::shared_ptr<BBXInternalReport>& report,
        std::function<void(bool submit)> completion) = 0;
    virtual void reportingControllerInternalDidDetectReportForLastExecution(
        BBXCrashReportingController& controller, const std::shared_ptr<BBXInternalReport>& report) = 0;
    // `signal` is this system's signal number.
    virtual bool reportingControllerEnsureDeliveryOfUnixSignal(BBXCrashReportingController& controller,
                                                               int signal) = 0;
    virtual std::optional<std::string> APIKeyForCrashReportingController(BBXCrashReportingController& controller) = 0;
    virtual std::string installIDForCrashReportingController(BBXCrashReportingController& controller) = 0;
    virtual bool isFirstInstallForCrashReportingController(BBXCrashReportingController& controller) = 0;
    virtual BBXSettings settingsForCrashReportingController(BBXCrashReportingController& controller) = 0;
};
