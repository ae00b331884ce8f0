/*
 * Carries a report from its directory to an upload. prepareAndSubmitReport holds a process
 * activity while prepareAndSubmit works. prepareAndSubmit optionally moves the directory into the
 * processing path and runs the installed processor. It then packages the report on this thread,
 * deletes the directory, and hands the package to uploadPackagedReportAtPath. That method builds a
 * POST request sized from the package file and passes it to the network client. reportUploadAtPath
 * later removes the package on success and tells the delegate. The processor and the call observer
 * live in process-wide slots, each with its own mutex. Each is copied out before it is called, so
 * no lock is held during the call.
 */
#include "kits/crash/BBXReportsController.h"

#include "kits/crash/BBXFileManager.h"
#include "kits/crash/BBXInternalReport.h"
#include "kits/crash/BBXNetworkClient.h"
#include "kits/crash/BBXPackageReportOperation.h"
#include "kits/crash/Blackbox.h"
#include "kits/platform/Trestle.h"
#include "kits/platform/network/TRSMultipartMimeStreamEncoder.h"
#include "kits/platform/network/TRSNetworkOperation.h"
#include "kits/platform/network/TRSURLBuilder.h"
#include "os/base/Log.h"
#include "os/base/ProcessActivity.h"
#include "os/base/Strings.h"

namespace {

std::mutex observerMutex;

// A function-local static, shared by every controller in the process and guarded by observerMutex.
BBXReportsController::CallObserver& observerSlot()
{
    static BBXReportsController::CallObserver observer;
    return observer;
}

std::mutex processorMutex;

// Shared by every controller in the process and guarded by processorMutex.
BBXReportsController::ReportProcessor& processorSlot()
{
    static BBXReportsController::ReportProcessor processor;
    return processor;
}

} // namespace

BBXReportsController::BBXReportsController(std::shared_ptr<os::OperationQueue> queue,
                                           BBXReportsControllerDelegate* delegate,
                                           std::shared_ptr<BBXNetworkClient> client, BBXFileManager* fileManager)
    : operationQueue_(std::move(queue)), delegate_(delegate), networkClient_(std::move(client)),
      fileManager_(fileManager)
{
}

void BBXReportsController::setReportProcessor(ReportProcessor processor)
{
    std::lock_guard lock(processorMutex);
    // A processor already copied out by a running prepareAndSubmit keeps running; the new one is
    // used from the next report.
    processorSlot() = std::move(processor);
}

// The delegate is asked again on each call. reportURL, submissionEnabled and packagingEnabled
// therefore follow its current answer.
BBXSettings BBXReportsController::settings() { return delegate_->settingsForReportsController(*this); }

std::string BBXReportsController::appBundleIdentifier()
{
    // Slashes become underscores, so the identifier stays one URL component: "com/app" gives
    // "com_app".
    return os::replacingAll(delegate_->bundleIdentifierForReportsController(*this), "/", "_");
}

std::string BBXReportsController::reportEndpoint() { return settings().reportsEndpoint(); }

std::string BBXReportsController::reportURL()
{
    // The components are appended in this order after the endpoint: the fixed path, platform
    // "mac", the sanitised identifier, then "/reports".
    TRSURLBuilder builder = TRSURLBuilder::URLWithBase(reportEndpoint());
    builder.appendComponent("/sdk-api/v1/platforms/");
    builder.appendComponent(kPlatform);
    builder.appendComponent("/apps/");
    builder.appendComponent(appBundleIdentifier());
    builder.appendComponent("/reports");
    return builder.URLString();
}

bool BBXReportsController::submissionEnabled() { return settings().shouldSubmitReports(); }

bool BBXReportsController::packagingEnabled() { return settings().shouldPackageReports(); }

std::string BBXReportsController::localeIdentifier() { return TRSNetworkOperation::localeIdentifier(); }

void BBXReportsController::setKitHeaderFields(os::URLRequest& request)
{
    // Read once and sent as both the accepted and the content language.
    const std::string locale = localeIdentifier();
    request.setValue(kUserAgent, "User-Agent");
    request.setValue("application/json", "Accept");
    request.setValue("utf-8", "Accept-Charset");
    request.setValue(locale, "Accept-Language");
    request.setValue(locale, "Content-Language");
    request.setValue(TRSNetworkOperation::kDeveloperToken, "X-Blackbox-Developer-Token");
    request.setValue(Blackbox::kBundleIdentifier, "X-Blackbox-API-Client-Id");
    request.setValue(Blackbox::kKitDisplayVersion, "X-Blackbox-API-Client-Display-Version");
    request.setValue(Blackbox::kKitBuildVersion, "X-Blackbox-API-Client-Build-Version");
}

std::optional<std::string> BBXReportsController::APIKey() { return delegate_->APIKeyForReportsController(*this); }

bool BBXReportsController::prepareAndSubmitReport(const std::shared_ptr<BBXInternalReport>& report, bool asUrgent,
                                                  bool withProcessing)
{
    // A null report is refused before anything is recorded or begun.
    if (!report)
        return false;
    record({"prepareAndSubmitReport", report->path(), report->identifier(), asUrgent, withProcessing});
    // The package must reach the disk before the process may end.
    std::shared_ptr<os::activity::Token> activity =
        os::activity::beginActivity(kProcessingActivityOptions, kProcessingActivityReason);
    // The activity covers moving, processing, packaging and starting the upload. It ends once
    // prepareAndSubmit returns, on every path.
    const bool started = prepareAndSubmit(report, asUrgent, withProcessing);
    activity->end();
    return started;
}

bool BBXReportsController::prepareAndSubmit(const std::shared_ptr<BBXInternalReport>& report, bool asUrgent,
                                            bool withProcessing)
{
    if (withProcessing) {
        // moveItemAtPath gives the new location. On failure the report stays where it was and
        // nothing is packaged.
        const std::optional<std::string> moved = fileManager_->moveItemAtPath(report->path(), fileManager_->processingPath());
        if (!moved) {
            os::log("[Blackbox:Crash:Reports] Unable to move report for processing");
            return false;
        }
        // The new path is set before the processor and packaging run, so both see the processing
        // location.
        report->setPath(*moved);
        ReportProcessor processor;
        {
            std::lock_guard lock(processorMutex);
            // Copied under the lock, so the processor runs unlocked and another thread may replace
            // it meanwhile.
            processor = processorSlot();
        }
        if (processor)
            processor(report);
    }
    // With packaging off, the report stays where it is now (in processing if it was moved), and
    // false means no upload.
    if (!packagingEnabled()) {
        os::log("[Blackbox:Crash:Reports] Report packaging disabled");
        return false;
    }
    BBXPackageReportOperation packaging(report, fileManager_);
    // start() runs main() on this thread, so finalPath() is settled when it returns.
    packaging.start();
    if (!packaging.finalPath()) {
        os::log("[Blackbox:Crash:Reports] Unable to package report");
        return false;
    }
    // The directory is removed only after a complete package exists. A failed removal is only
    // logged, and the upload still goes ahead.
    if (!fileManager_->removeItemAtPath(report->path()))
        os::log("[Blackbox:Crash:Reports] Unable to remove a processing item");
    os::log("[Blackbox:Crash:Reports] Packaged report with id '" + report->identifier() + "' for submission");
    return uploadPackagedReportAtPath(*packaging.finalPath(), asUrgent);
}

bool BBXReportsController::uploadPackagedReportAtPath(const std::string& path, bool asUrgent)
{
    record({"uploadPackagedReportAtPath", path, {}, asUrgent, false});
    if (!submissionEnabled()) {
        os::log("[Blackbox:Crash:Reports] Submission disabled");
        return false;
    }
    TRSDebugLog(std::string("[Blackbox:Crash:Reports] Submitting report") + (asUrgent ? " as urgent" : ""));
    // asUrgent becomes the synchronous flag of the upload.
    return submitPackageMultipartMimeAtPath(path, asUrgent);
}

std::optional<os::URLRequest> BBXReportsController::requestForPackageAtPath(const std::string& path,
                                                                            bool synchronously)
{
    const std::optional<std::uint64_t> size = fileManager_->fileSizeAtPath(path);
    if (!size) {
        os::log("[Blackbox:Crash:Reports] Could not determine size of multipart mime file");
        return std::nullopt;
    }
    // The short timeout applies only to a synchronous upload on a client without background
    // requests. A synchronous upload with background support still gets 10 seconds.
    const double timeout = synchronously && !networkClient_->supportsBackgroundRequests() ? kUrgentUploadTimeoutSeconds
                                                                                          : kUploadTimeoutSeconds;
    os::URLRequest request(reportURL());
    request.setCachePolicy(os::URLRequest::CachePolicy::ReloadIgnoringLocalCacheData);
    request.setTimeoutInterval(os::Seconds(timeout));
    request.setHTTPMethod("POST");
    setKitHeaderFields(request);
    // Without an API key the header is sent empty.
    request.setValue(APIKey().value_or(""), "X-Blackbox-API-Key");
    // The boundary is the package's file stem: "prepared/abc.multipartmime" gives "abc", the
    // boundary the package was written with.
    const std::string boundary = std::filesystem::path(path).stem().string();
    request.setValue(TRSMultipartMimeStreamEncoder::contentTypeHTTPHeaderValueWithBoundary(boundary), "Content-Type");
    // The body is the file, streamed by the upload, so its size on disk is the content length.
    request.setValue(std::to_string(*size), "Content-Length");
    return request;
}

bool BBXReportsController::submitPackageMultipartMimeAtPath(const std::string& path, bool synchronously)
{
    TRSDebugLog(std::string("[Blackbox:Crash:Reports] Submitting ") + (synchronously ? "sync" : "async") + " " + path);
    // A missing or empty package is taken as already submitted and not sent.
    const std::optional<std::uint64_t> size = fileManager_->fileExistsAtPath(path) ? fileManager_->fileSizeAtPath(path)
                                                                                    : std::nullopt;
    if (!size || *size == 0) {
        TRSDebugLog("[Blackbox:Crash:Reports] Already-submitted report being ignored");
        return false;
    }
    // requestForPackageAtPath reads the size again and returns nullopt if that fails.
    std::optional<os::URLRequest> request = requestForPackageAtPath(path, synchronously);
    if (!request)
        return false;
    // True means only that the upload began. Its outcome arrives through reportUploadAtPath.
    networkClient_->startUploadRequest(*request, path, synchronously);
    return true;
}

void BBXReportsController::reportUploadAtPath(const std::string& path, const std::optional<os::Error>& error)
{
    TRSDebugLog("[Blackbox:Crash:Reports] completed submission of " + path);
    // After an error the package is kept for another attempt. The delegate, if set, hears of
    // success and failure alike.
    if (!error && !fileManager_->removeItemAtPath(path))
        os::log("[Blackbox:Crash:Reports] Unable to remove packaged submission");
    if (delegate_)
        delegate_->reportsControllerDidCompletePackageSubmission(*this, path, error);
}

BBXReportsController::CallObserver BBXReportsController::setCallObserver(CallObserver observer)
{
    std::lock_guard lock(observerMutex);
    // The previous observer is handed back so the caller can restore it.
    CallObserver previous = std::move(observerSlot());
    observerSlot() = std::move(observer);
    return previous;
}

void BBXReportsController::record([[maybe_unused]] const Call& call)
{
#ifdef KESTRIN_TEST_HOOKS
    // Without KESTRIN_TEST_HOOKS this method does nothing, hence the maybe_unused parameter.
    CallObserver observer;
    {
        std::lock_guard lock(observerMutex);
        observer = observerSlot();
    }
    if (observer)
        observer(call);
#endif
}
