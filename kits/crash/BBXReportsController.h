#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "os/base/Error.h"
#include "os/base/OperationQueue.h"

class BBXFileManager;
class BBXInternalReport;
class BBXNetworkClient;
class BBXSettings;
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

// Turns a report directory into a package and uploads it. Packaging and
// upload come later: for now each call is recorded and answered false, and
// the report stays where it is for the next launch.
class BBXReportsController {
public:
    // One call the controller received.
    struct Call {
        std::string operation; // "prepareAndSubmitReport" or "uploadPackagedReportAtPath"
        std::string path;      // the report directory or the package
        std::string identifier; // the report's, for prepareAndSubmitReport
        bool asUrgent = false;
        bool withProcessing = false;
    };
    using CallObserver = std::function<void(const Call& call)>;

    BBXReportsController(std::shared_ptr<os::OperationQueue> queue, BBXReportsControllerDelegate* delegate,
                         std::shared_ptr<BBXNetworkClient> client, BBXFileManager* fileManager);

    bool prepareAndSubmitReport(const std::shared_ptr<BBXInternalReport>& report, bool asUrgent, bool withProcessing);
    bool uploadPackagedReportAtPath(const std::string& path, bool asUrgent);
    void reportUploadAtPath(const std::string& path, const std::optional<os::Error>& error);

    BBXFileManager* fileManager() const { return fileManager_; }
    const std::shared_ptr<BBXNetworkClient>& networkClient() const { return networkClient_; }

    std::vector<Call> calls() const;
    // Every controller's calls also go to this observer (tests and the
    // children they start), from the thread that made them.
    static CallObserver setCallObserver(CallObserver observer);

private:
    void record(Call call);

    std::shared_ptr<os::OperationQueue> operationQueue_;
    BBXReportsControllerDelegate* delegate_;
    std::shared_ptr<BBXNetworkClient> networkClient_;
    BBXFileManager* fileManager_;
    mutable std::mutex mutex_;
    std::vector<Call> calls_;
};
