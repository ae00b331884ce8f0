#include "kits/crash/BBXReportsController.h"

#include "kits/crash/BBXInternalReport.h"
#include "kits/platform/Trestle.h"

namespace {

std::mutex observerMutex;

BBXReportsController::CallObserver& observerSlot()
{
    static BBXReportsController::CallObserver observer;
    return observer;
}

} // namespace

BBXReportsController::BBXReportsController(std::shared_ptr<os::OperationQueue> queue,
                                           BBXReportsControllerDelegate* delegate,
                                           std::shared_ptr<BBXNetworkClient> client, BBXFileManager* fileManager)
    : operationQueue_(std::move(queue)), delegate_(delegate), networkClient_(std::move(client)),
      fileManager_(fileManager)
{
}

bool BBXReportsController::prepareAndSubmitReport(const std::shared_ptr<BBXInternalReport>& report, bool asUrgent,
                                                  bool withProcessing)
{
    if (!report)
        return false;
    record({"prepareAndSubmitReport", report->path(), report->identifier(), asUrgent, withProcessing});
    return false;
}

bool BBXReportsController::uploadPackagedReportAtPath(const std::string& path, bool asUrgent)
{
    record({"uploadPackagedReportAtPath", path, {}, asUrgent, false});
    return false;
}

void BBXReportsController::reportUploadAtPath(const std::string& path, const std::optional<os::Error>& error)
{
    if (delegate_)
        delegate_->reportsControllerDidCompletePackageSubmission(*this, path, error);
}

std::vector<BBXReportsController::Call> BBXReportsController::calls() const
{
    std::lock_guard lock(mutex_);
    return calls_;
}

BBXReportsController::CallObserver BBXReportsController::setCallObserver(CallObserver observer)
{
    std::lock_guard lock(observerMutex);
    CallObserver previous = std::move(observerSlot());
    observerSlot() = std::move(observer);
    return previous;
}

void BBXReportsController::record(Call call)
{
    TRSDebugLog("[Blackbox:Crash:Reports] " + call.operation + " " + call.path + " (not built here yet)");
    CallObserver observer;
    {
        std::lock_guard lock(observerMutex);
        observer = observerSlot();
    }
    {
        std::lock_guard lock(mutex_);
        calls_.push_back(call);
    }
    if (observer)
        observer(call);
}
