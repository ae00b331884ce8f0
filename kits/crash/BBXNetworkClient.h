#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "kits/crash/urlsession/BBXURLSession.h"
#include "kits/platform/network/TRSCertificatePinner.h"
#include "os/base/Error.h"
#include "os/base/OperationQueue.h"
#include "os/base/ServerTrust.h"

class BBXFileManager;
class BBXNetworkClient;

class BBXNetworkClientDelegate {
public:
    virtual ~BBXNetworkClientDelegate() = default;
    virtual bool networkClientCanUseBackgroundSessions(BBXNetworkClient& client) = 0;
    virtual void networkClientDidFinishUploadWithPath(BBXNetworkClient& client, const std::string& path,
                                                      const std::optional<os::Error>& error) = 0;
};

// Uploads report packages from their files. This platform has no background
// session, so an upload is an upload task of a kit URL session of the
// default configuration whose delegate queue is the crash kit's work queue,
// and an urgent upload is a synchronous request. Each task's description is
// the package's path below the store's root ("v3/prepared/<name>"): a
// package that already has a task, or waits for the restart the service
// asked for, is not started twice. Restarts wait on the work queue through
// the os scheduler, so a ManualClock drives them.
//
// Make it with std::make_shared: the session's delegate holds it weakly.
class BBXNetworkClient : public std::enable_shared_from_this<BBXNetworkClient> {
public:
    static constexpr const char* kErrorDomain = "BBXNetworkError";
    static constexpr std::int64_t kErrorUnreadableFile = -2;
    static constexpr const char* kErrorPathKey = "path";
    static constexpr const char* kBackgroundSessionIdentifier = "com.vorlane.blackbox.mac.crash.background-session";
    // A restart waits what the service asked for, within these bounds: a
    // "Retry-After: 0" must not send the package again in a tight loop.
    static constexpr double kMinimumRestartDelaySeconds = 1.0;
    static constexpr double kMaximumRestartDelaySeconds = 3600.0;
    // A request that timed out had no answer to say when to come again: the
    // n-th time-out in a row of a package waits 2^n seconds, at most the
    // crash kit's pace of retrying a failed upload (600 s), so a server that
    // takes connections and never answers is not sent the package every
    // 12 seconds for the life of the process. Any answer starts the count
    // again.
    static constexpr double kTimedOutRestartBaseSeconds = 2.0;
    static constexpr double kMaximumTimedOutRestartDelaySeconds = 600.0;

    BBXNetworkClient(std::shared_ptr<os::OperationQueue> queue, BBXFileManager* fileManager,
                     BBXNetworkClientDelegate* delegate);
    ~BBXNetworkClient();
    BBXNetworkClient(const BBXNetworkClient&) = delete;
    BBXNetworkClient& operator=(const BBXNetworkClient&) = delete;

    // The pinner over the roots every kit request is pinned to (TRSKitRoots).
    static TRSCertificatePinner pinner();
    // How a server's trust is decided, for the session and the synchronous
    // upload alike: the system's roots in the platform's debug mode, else
    // the pinner.
    static os::AuthChallengeDisposition dispositionForTrust(const os::ServerTrust& trust);

    // `filePath` is the package's absolute path. Immediately: the request is
    // sent synchronously and only a success is reported. Otherwise an upload
    // task is started on the work queue unless the package has one.
    void startUploadRequest(const os::URLRequest& request, const std::string& filePath, bool immediately);
    void attemptToReconnectBackgroundSessionWithCompletionBlock(const std::function<void()>& completion);
    // No background session here.
    bool supportsBackgroundRequests() const { return false; }
    // The session, made on first use.
    std::shared_ptr<BBXURLSession> session();

    std::optional<std::string> relativeTaskPathForAbsolutePath(const std::string& path) const;
    std::string absolutePathForRelativeTaskPath(const std::string& path) const;

    BBXFileManager* fileManager() const { return fileManager_; }
    BBXNetworkClientDelegate* delegate() const { return delegate_; }
    const std::shared_ptr<os::OperationQueue>& operationQueue() const { return operationQueue_; }

    // What the session tells its delegate, on the work queue (the challenge
    // on the loader thread).
    void URLSessionDidReceiveChallenge(BBXURLSession& session, const os::ServerTrust& trust,
                                       const BBXURLSessionDelegate::ChallengeCompletion& completion);
    void URLSessionTaskDidCompleteWithError(BBXURLSessionTask& task, const std::optional<os::Error>& error);

private:
    void startSynchronousUpload(const os::URLRequest& request, const std::string& filePath);
    // On the work queue, without the duplicate check.
    void startNewUploadTask(const os::URLRequest& request, const std::string& filePath);
    void restartTask(const os::URLRequest& request, const std::string& relativePath, double delaySeconds);
    void finishUpload(const std::string& relativePath, const std::string& absolutePath,
                      const std::optional<os::Error>& error);

    std::shared_ptr<os::OperationQueue> operationQueue_;
    BBXFileManager* fileManager_;
    BBXNetworkClientDelegate* delegate_;

    std::mutex mutex_;
    std::shared_ptr<BBXURLSession> session_;
    // Relative paths with a task running or a restart waiting (work queue only).
    std::set<std::string> inFlight_;
    // Time-outs in a row by relative path (work queue only).
    std::map<std::string, unsigned> timeOutsInARow_;
};
