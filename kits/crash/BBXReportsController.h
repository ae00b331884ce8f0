#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kits/crash/BBXSettings.h"
#include "os/base/Error.h"
#include "os/base/OperationQueue.h"
#include "os/base/URLRequest.h"

class BBXFileManager;
class BBXInternalReport;
class BBXNetworkClient;
class BBXReportsController;

// What the reports controller asks of the crash-reporting controller.
class BBXReportsControllerDelegate {
public:
    virtual ~BBXReportsControllerDelegate() = default;
    virtual BBXSettings settingsForReportsController(BBXReportsController& controller) = 0;
    virtual std::optional<std::string> APIKeyForReportsController(BBXReportsController& controller) = 0;
    virtual std::string bundleIdentifierForReportsController(BBXReportsController& controller) = 0;
    virtual void reportsControllerDidCompletePackageSubmission(BBXReportsController& controller,
                                                               const std::string& packagePath,
                                                               const std::optional<os::Error>& error) = 0;
    virtual void reportsControllerDidCompleteAllSubmissions(BBXReportsController& controller) = 0;
};

// Turns a report directory into a package and uploads it, on the crash
// kit's work queue: the directory moves to "processing" and is symbolicated
// (when asked, by the processor installed for the process), is packaged into
// "prepared", is deleted, and the package is posted to the reports service.
// A report that could not be packaged stays in "processing" for the next
// launch; a package stays in "prepared" until the service has accepted it.
class BBXReportsController {
public:
    static constexpr const char* kUserAgent = "Blackbox Mac SDK/3.8.4";
    static constexpr const char* kPlatform = "mac";
    static constexpr double kUploadTimeoutSeconds = 10.0;
    // An urgent upload without background requests holds the work queue.
    static constexpr double kUrgentUploadTimeoutSeconds = 2.0;
    static constexpr std::uint64_t kProcessingActivityOptions = 0xC000;
    static constexpr const char* kProcessingActivityReason = "Blackbox Crash Report Processing";

    // One call the controller received (test builds tell their observer).
    struct Call {
        std::string operation; // "prepareAndSubmitReport" or "uploadPackagedReportAtPath"
        std::string path;      // the report directory or the package
        std::string identifier; // the report's, for prepareAndSubmitReport
        bool asUrgent = false;
        bool withProcessing = false;
    };
    using CallObserver = std::function<void(const Call& call)>;
    // Symbolicates a report in "processing", on the caller's thread.
    using ReportProcessor = std::function<void(const std::shared_ptr<BBXInternalReport>& report)>;

    BBXReportsController(std::shared_ptr<os::OperationQueue> queue, BBXReportsControllerDelegate* delegate,
                         std::shared_ptr<BBXNetworkClient> client, BBXFileManager* fileManager);

    // True when an upload was started.
    bool prepareAndSubmitReport(const std::shared_ptr<BBXInternalReport>& report, bool asUrgent, bool withProcessing);
    bool uploadPackagedReportAtPath(const std::string& path, bool asUrgent);
    bool submitPackageMultipartMimeAtPath(const std::string& path, bool synchronously);
    // The upload of `path` ended: without an error the package goes.
    void reportUploadAtPath(const std::string& path, const std::optional<os::Error>& error);

    // The request of a package, without its body (the upload sends the file);
    // nullopt when the package's size is unknown.
    std::optional<os::URLRequest> requestForPackageAtPath(const std::string& path, bool synchronously);

    BBXSettings settings();
    std::string appBundleIdentifier();
    std::string reportEndpoint();
    std::string reportURL();
    bool submissionEnabled();
    bool packagingEnabled();
    static std::string localeIdentifier();
    std::optional<std::string> APIKey();
    // The header fields every request of the crash kit carries, from
    // "User-Agent" to the client's build version (the API key is the
    // caller's).
    static void setKitHeaderFields(os::URLRequest& request);

    BBXFileManager* fileManager() const { return fileManager_; }
    const std::shared_ptr<BBXNetworkClient>& networkClient() const { return networkClient_; }

    // The symbolication run on each report moved to "processing"; whoever
    // links it installs it (the application, a test). Without one a report
    // is packaged as it was recorded.
    static void setReportProcessor(ReportProcessor processor);

    // In a test build every controller's calls go to this observer (tests
    // and the children they start), from the thread that made them; nothing
    // is kept. Elsewhere it is never called.
    static CallObserver setCallObserver(CallObserver observer);

private:
    void record(const Call& call);
    bool prepareAndSubmit(const std::shared_ptr<BBXInternalReport>& report, bool asUrgent, bool withProcessing);

    std::shared_ptr<os::OperationQueue> operationQueue_;
    BBXReportsControllerDelegate* delegate_;
    std::shared_ptr<BBXNetworkClient> networkClient_;
    BBXFileManager* fileManager_;
};
