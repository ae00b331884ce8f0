/*
 * Drives report uploads. startUploadRequest either sends synchronously or, on the work queue,
 * checks the lazily made session's live tasks and the inFlight_ set before starting a task whose
 * description is the package's path relative to the store root. Completions reach the client
 * through SessionDelegate only while the client still exists, and the shared response handler then
 * chooses between retrying and finishing. restartTask schedules startNewUploadTask after a clamped
 * delay, and timeOutsInARow_ makes repeated time-outs back off exponentially. finishUpload clears
 * a package's entries and tells the delegate; mutex_ guards only session_, while the two maps are
 * touched only on the work queue.
 */
#include "kits/crash/BBXNetworkClient.h"

#include <algorithm>
#include <cmath>
#include <unistd.h>

#include <sys/stat.h>

#include "kits/crash/BBXFileManager.h"
#include "kits/crash/core/BBXSDKLog.h"
#include "kits/crash/core/BBXUtilities.h"
#include "kits/platform/Trestle.h"
#include "kits/platform/network/TRSNetworkResponseHandler.h"
#include "kits/platform/network/TRSKitRoots.h"
#include "os/base/Log.h"
#include "os/base/URLConnection.h"

namespace {

// True only for a regular file the process may read; directories, FIFOs and missing paths fail,
// and stat follows links, so a link to a regular file passes.
bool isReadableFile(const std::string& path)
{
    struct stat info {};
    return ::access(path.c_str(), R_OK) == 0 && ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// The session holds its delegate strongly; this one holds the client weakly,
// so the client can go while tasks are still being torn down.
class SessionDelegate final : public BBXURLSessionDelegate {
public:
    explicit SessionDelegate(std::weak_ptr<BBXNetworkClient> client) : client_(std::move(client)) {}

    void URLSessionDidReceiveChallenge(BBXURLSession& session, const os::ServerTrust& trust,
                                       const ChallengeCompletion& completion) override
    {
        // When the client is gone, the challenge is cancelled so that the completion is still
        // called and the request ends rather than waiting.
        if (std::shared_ptr<BBXNetworkClient> client = client_.lock()) {
            client->URLSessionDidReceiveChallenge(session, trust, completion);
            return;
        }
        completion(os::AuthChallengeDisposition::CancelAuthenticationChallenge);
    }
    void URLSessionTaskDidCompleteWithError(BBXURLSession&, BBXURLSessionTask& task,
                                            const std::optional<os::Error>& error) override
    {
        // Completions that arrive after the client is gone are dropped, and the delegate hears
        // nothing of them.
        if (std::shared_ptr<BBXNetworkClient> client = client_.lock())
            client->URLSessionTaskDidCompleteWithError(task, error);
    }

private:
    std::weak_ptr<BBXNetworkClient> client_;
};

} // namespace

BBXNetworkClient::BBXNetworkClient(std::shared_ptr<os::OperationQueue> queue, BBXFileManager* fileManager,
                                   BBXNetworkClientDelegate* delegate)
    : operationQueue_(std::move(queue)), fileManager_(fileManager), delegate_(delegate)
{
    // supportsBackgroundRequests returns false here, so this message is logged on every
    // construction.
    if (!supportsBackgroundRequests())
        TRSDebugLog("[Blackbox:Crash:Client] Background session uploading not supported, asynchronous uploading "
                    "will be used");
}

BBXNetworkClient::~BBXNetworkClient()
{
    // By the time the destructor runs, the delegate's weak pointer has expired, so completions
    // produced by the cancel are dropped.
    if (session_)
        session_->invalidateAndCancel();
}

TRSCertificatePinner BBXNetworkClient::pinner()
{
    return TRSCertificatePinner(TRSKitRoots());
}

os::AuthChallengeDisposition BBXNetworkClient::dispositionForTrust(const os::ServerTrust& trust)
{
    // In the platform's debug mode the system's default trust evaluation replaces pinning.
    if (Trestle::debug())
        return os::AuthChallengeDisposition::PerformDefaultHandling;
    return pinner().dispositionForTrust(trust);
}

std::shared_ptr<BBXURLSession> BBXNetworkClient::session()
{
    std::lock_guard lock(mutex_);
    // The background branch never runs because supportsBackgroundRequests is false, so the default
    // configuration is used. If creation fails, session_ stays null and the next call tries again.
    if (!session_) {
        std::shared_ptr<BBXURLSessionConfiguration> configuration;
        if (supportsBackgroundRequests())
            configuration =
                BBXURLSessionConfiguration::backgroundSessionConfigurationWithIdentifier(kBackgroundSessionIdentifier);
        if (!configuration)
            configuration = BBXURLSessionConfiguration::defaultSessionConfiguration();
        session_ = BBXURLSession::sessionWithConfiguration(
            configuration, std::make_shared<SessionDelegate>(weak_from_this()), operationQueue_);
        if (!session_)
            os::log("[Blackbox:Crash:Client] Failed to initialize");
    }
    return session_;
}

std::optional<std::string> BBXNetworkClient::relativeTaskPathForAbsolutePath(const std::string& path) const
{
    const std::string prefix = fileManager_->rootPath() + "/";
    // rfind at position 0 tests for a prefix. With root "/r", "/r/v3/prepared/x" gives
    // "v3/prepared/x", while "/rx/y" fails because the prefix includes the slash.
    if (path.rfind(prefix, 0) != 0) {
        BBX_LOG(BBXSDKLogLevelWarn, "WARN  [%s:%d] Error: path '%s' is not at the root '%s'\n", path.c_str(),
                fileManager_->rootPath().c_str());
        return std::nullopt;
    }
    return path.substr(prefix.size());
}

std::string BBXNetworkClient::absolutePathForRelativeTaskPath(const std::string& path) const
{
    // Rebuilds the absolute path from the current root; for example, "v3/prepared/x" becomes
    // "/r/v3/prepared/x".
    return fileManager_->rootPath() + "/" + path;
}

void BBXNetworkClient::attemptToReconnectBackgroundSessionWithCompletionBlock(const std::function<void()>& completion)
{
    // Without a background session there is nothing to reconnect to.
    if (completion)
        completion();
}

void BBXNetworkClient::startUploadRequest(const os::URLRequest& request, const std::string& filePath,
                                          bool immediately)
{
    // Immediate uploads skip the duplicate check and inFlight_, so one may overlap a queued task
    // for the same package.
    if (immediately) {
        startSynchronousUpload(request, filePath);
        return;
    }
    const std::optional<std::string> relative = relativeTaskPathForAbsolutePath(filePath);
    // A path outside the store root is logged and dropped, because no task description could name
    // it.
    if (!relative)
        return;
    std::weak_ptr<BBXNetworkClient> weak = weak_from_this();
    // Runs on the work queue. Inserting into inFlight_ before the task exists means a second
    // request that arrives in between is skipped.
    auto lookUp = [weak, request, filePath, relativePath = *relative](bool liveTask) {
        std::shared_ptr<BBXNetworkClient> self = weak.lock();
        if (!self)
            return;
        // A restart that is waiting has no live task, yet the package is
        // taken care of.
        if (liveTask || self->inFlight_.contains(relativePath)) {
            TRSDebugLog("[Blackbox:Crash:Client] A task currently exists for this upload, skipping");
            return;
        }
        self->inFlight_.insert(relativePath);
        self->startNewUploadTask(request, filePath);
    };
    // The session is only read here, never created: with no session there can be no live task, so
    // lookUp(false) runs at once.
    operationQueue_->addOperation([weak, lookUp, relativePath = *relative] {
        std::shared_ptr<BBXNetworkClient> self = weak.lock();
        if (!self)
            return;
        std::shared_ptr<BBXURLSession> current;
        {
            std::lock_guard lock(self->mutex_);
            current = self->session_;
        }
        if (!current) {
            lookUp(false);
            return;
        }
        // Upload tasks, then data tasks, then download tasks; the answer
        // comes on the work queue.
        current->getTasksWithCompletionHandler([lookUp, relativePath](const auto& dataTasks, const auto& uploadTasks,
                                                                      const auto& downloadTasks) {
            const auto described = [&relativePath](const auto& task) {
                return task->taskDescription() == relativePath;
            };
            // A task in any of the three lists whose description equals the relative path counts
            // as live.
            const bool live = std::any_of(uploadTasks.begin(), uploadTasks.end(), described) ||
                              std::any_of(dataTasks.begin(), dataTasks.end(), described) ||
                              std::any_of(downloadTasks.begin(), downloadTasks.end(), [&](const auto& task) {
                                  return task->taskDescription() == relativePath;
                              });
            lookUp(live);
        });
    });
}

void BBXNetworkClient::startSynchronousUpload(const os::URLRequest& request, const std::string& filePath)
{
    // The synchronous path checks readability itself and gives up without telling the delegate.
    if (!isReadableFile(filePath)) {
        BBX_LOG(BBXSDKLogLevelWarn, "WARN  [%s:%d] Error: file unreadable\n");
        return;
    }
    os::URLRequest sent = request;
    sent.setHTTPBodyFile(filePath);
    os::Result<os::URLConnection::Reply> reply = os::URLConnection::sendSynchronousRequest(sent, dispositionForTrust);
    if (!reply)
        return; // left for the next launch
    std::optional<os::HTTPURLResponse> response = reply->response;
    bool succeeded = false;
    // succeeded is set only when the handler classifies the response as a success; every other
    // outcome leaves the delegate uncalled.
    TRSNetworkResponseHandler::clientResponseType(
        response, [&succeeded](TRSNetworkResponseType type, int) { succeeded = type == TRSNetworkResponseTypeSuccess; });
    if (succeeded && delegate_)
        delegate_->networkClientDidFinishUploadWithPath(*this, filePath, std::nullopt);
}

void BBXNetworkClient::startNewUploadTask(const os::URLRequest& request, const std::string& filePath)
{
    const std::optional<std::string> relative = relativeTaskPathForAbsolutePath(filePath);
    if (!relative)
        return;
    // An unreadable file is finished with an error on the work queue rather than inline, so
    // inFlight_ is cleared there and the delegate is called after this method returns.
    if (!isReadableFile(filePath)) {
        std::weak_ptr<BBXNetworkClient> weak = weak_from_this();
        operationQueue_->addOperation([weak, filePath, relativePath = *relative] {
            if (std::shared_ptr<BBXNetworkClient> self = weak.lock())
                self->finishUpload(relativePath, filePath,
                                   os::Error(kErrorDomain, kErrorUnreadableFile,
                                             os::Value::Dictionary{{kErrorPathKey, filePath}}));
        });
        return;
    }
    std::shared_ptr<BBXURLSession> current = session();
    std::shared_ptr<BBXURLSessionUploadTask> task = current ? current->uploadTaskWithRequest(request, filePath) : nullptr;
    // With no session or no task, the in-flight mark is dropped so a later request can try again;
    // the delegate is not told.
    if (!task) {
        inFlight_.erase(*relative);
        return;
    }
    // startUploadRequest matches live tasks against this description, and the completion turns it
    // back into the absolute path.
    task->setTaskDescription(*relative);
    task->resume();
}

void BBXNetworkClient::URLSessionDidReceiveChallenge(BBXURLSession&, const os::ServerTrust& trust,
                                                     const BBXURLSessionDelegate::ChallengeCompletion& completion)
{
    completion(dispositionForTrust(trust));
}

void BBXNetworkClient::URLSessionTaskDidCompleteWithError(BBXURLSessionTask& task,
                                                          const std::optional<os::Error>& error)
{
    auto* dataTask = dynamic_cast<BBXURLSessionDataTask*>(&task);
    // Tasks that are not data tasks by dynamic type are ignored.
    if (!dataTask)
        return;
    const std::string relativePath = dataTask->taskDescription();
    const std::string absolutePath = absolutePathForRelativeTaskPath(relativePath);
    const os::URLRequest original = task.originalRequest();
    const std::optional<os::HTTPURLResponse> response = task.response();
    // Time-outs are singled out because they bring no response that could say when to retry.
    const bool timedOut = error && error->domain() == os::URLError::kDomain && error->code() == os::URLError::kTimedOut;
    TRSNetworkResponseHandler::handleCompletedResponse(
        response, original, error, [&](bool retry, const std::optional<os::Error>& outcome) {
            if (retry && timedOut) {
                // The count is per package: the 1st time-out waits 2 s and the 3rd waits 8 s. The
                // 10th would be 1024 s but is capped at 600 s, and restartTask's clamp leaves
                // these values unchanged.
                const unsigned inARow = ++timeOutsInARow_[relativePath];
                restartTask(original, relativePath,
                            std::min(std::pow(kTimedOutRestartBaseSeconds, inARow), kMaximumTimedOutRestartDelaySeconds));
                return;
            }
            if (retry) {
                // Any other retry ends the time-out streak and waits whatever the response asked
                // for, which restartTask then clamps.
                timeOutsInARow_.erase(relativePath);
                restartTask(original, relativePath, TRSNetworkResponseHandler::retryValueForResponse(response));
                return;
            }
            finishUpload(relativePath, absolutePath, outcome);
        });
}

void BBXNetworkClient::restartTask(const os::URLRequest& request, const std::string& relativePath,
                                   double delaySeconds)
{
    // For example, a retry value of 0 becomes 1 s and 7200 becomes 3600 s.
    const double delay = std::clamp(delaySeconds, kMinimumRestartDelaySeconds, kMaximumRestartDelaySeconds);
    TRSDebugLog("[Blackbox:Crash:Client] Restarting the upload of " + relativePath + " in " +
                std::to_string(delay) + " s");
    std::weak_ptr<BBXNetworkClient> weak = weak_from_this();
    BBXAddOperationAfterDelay(
        operationQueue_,
        [weak, request, relativePath] {
            // The relative path is resolved again when the delay ends. The package stays in
            // inFlight_ throughout, so startUploadRequest skips it meanwhile.
            if (std::shared_ptr<BBXNetworkClient> self = weak.lock())
                self->startNewUploadTask(request, self->absolutePathForRelativeTaskPath(relativePath));
        },
        delay);
}

void BBXNetworkClient::finishUpload(const std::string& relativePath, const std::string& absolutePath,
                                    const std::optional<os::Error>& error)
{
    // Both entries are cleared before the delegate runs, so a delegate that asks for the same
    // upload again is not skipped as a duplicate.
    inFlight_.erase(relativePath);
    timeOutsInARow_.erase(relativePath);
    if (delegate_)
        delegate_->networkClientDidFinishUploadWithPath(*this, absolutePath, error);
}
