#pragma once

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "kits/crash/urlsession/BBXURLSessionConfiguration.h"
#include "kits/crash/urlsession/BBXURLSessionDataTask.h"
#include "kits/crash/urlsession/BBXURLSessionDelegate.h"
#include "kits/crash/urlsession/BBXURLSessionDownloadTask.h"
#include "kits/crash/urlsession/BBXURLSessionUploadTask.h"
#include "os/base/DispatchQueue.h"
#include "os/base/OperationQueue.h"

// The kits' URL session: the factory every kit network client calls, and,
// since this platform has no system session of that kind, the look-alike it
// answers. Tasks run os::URLConnection; the loader thread drives them, so no
// main loop needs to run.
//
// The session holds its delegate strongly until it is invalidated: an owner
// that is also the delegate must invalidate the session to be freed.
class BBXURLSession : public BBXURLSessionDownloadDelegate, public std::enable_shared_from_this<BBXURLSession> {
public:
    static constexpr const char* kQueueLabel = "com.blackbox.URLSession";
    static constexpr const char* kClassName = "BBXURLSession";

    // No system URL session here.
    static bool NSURLSessionShouldBeUsed() { return false; }
    // Null for a null configuration. A delegate without a queue gets a new
    // default delegate queue.
    static std::shared_ptr<BBXURLSession> sessionWithConfiguration(std::shared_ptr<BBXURLSessionConfiguration> configuration,
                                                                   std::shared_ptr<BBXURLSessionDelegate> delegate,
                                                                   std::shared_ptr<os::OperationQueue> delegateQueue);
    static std::shared_ptr<BBXURLSession> sessionWithConfiguration(std::shared_ptr<BBXURLSessionConfiguration> configuration);
    // An operation queue named "BBXURLSession 0x..." that runs one operation at a time.
    static std::shared_ptr<os::OperationQueue> newDefaultDelegateQueue();

    ~BBXURLSession() override;

    std::shared_ptr<BBXURLSessionDelegate> delegate() const;
    const std::shared_ptr<os::OperationQueue>& delegateQueue() const { return delegateQueue_; }
    std::shared_ptr<BBXURLSessionConfiguration> configuration() const { return configuration_->copy(); }
    std::string sessionDescription() const;
    void setSessionDescription(std::string description);

    using DataHandler = BBXURLSessionDataTask::CompletionHandler;
    using DownloadHandler = BBXURLSessionDownloadTask::DownloadCompletionHandler;

    // Tasks are returned suspended. With a completion handler the task's
    // events go to the handler only (the trust challenge still goes to the
    // delegate).
    std::shared_ptr<BBXURLSessionDataTask> dataTaskWithRequest(const os::URLRequest& request, DataHandler handler);
    std::shared_ptr<BBXURLSessionDataTask> dataTaskWithRequest(const os::URLRequest& request);
    std::shared_ptr<BBXURLSessionUploadTask> uploadTaskWithRequest(const os::URLRequest& request,
                                                                   const os::files::Path& fromFile, DataHandler handler);
    std::shared_ptr<BBXURLSessionUploadTask> uploadTaskWithRequest(const os::URLRequest& request,
                                                                   const os::files::Path& fromFile);
    std::shared_ptr<BBXURLSessionDownloadTask> downloadTaskWithRequest(const os::URLRequest& request, DownloadHandler handler);
    std::shared_ptr<BBXURLSessionDownloadTask> downloadTaskWithRequest(const os::URLRequest& request);
    std::shared_ptr<BBXURLSessionDownloadTask> downloadTaskWithURL(const std::string& url);

    using TasksHandler = std::function<void(const std::vector<std::shared_ptr<BBXURLSessionDataTask>>& dataTasks,
                                            const std::vector<std::shared_ptr<BBXURLSessionUploadTask>>& uploadTasks,
                                            const std::vector<std::shared_ptr<BBXURLSessionDownloadTask>>& downloadTasks)>;
    // The tasks not completed yet, on the delegate queue (the global queue
    // without one).
    void getTasksWithCompletionHandler(TasksHandler handler);

    // Drops the delegate and cancels every task (each completes with
    // NSURLErrorCancelled, to its handler only).
    void invalidateAndCancel();
    // Lets running tasks complete (their delegate calls included), then drops
    // the delegate.
    void finishTasksAndInvalidate();

    // What the tasks tell the session.
    void taskWillPerformHTTPRedirection(BBXURLSessionTask& task, const os::HTTPURLResponse& response,
                                        const os::URLRequest& newRequest) override;
    void taskDidCompleteWithError(BBXURLSessionTask& task, const std::optional<os::Error>& error) override;
    os::AuthChallengeDisposition taskDidReceiveChallenge(BBXURLSessionTask& task, const os::ServerTrust& trust) override;
    void taskDidReceiveResponse(BBXURLSessionDataTask& task, const os::HTTPURLResponse& response) override;
    void taskDidReceiveData(BBXURLSessionDataTask& task, const os::Value::Data& data) override;
    void downloadTaskDidFinishDownloadingToURL(BBXURLSessionDownloadTask& task, const os::files::Path& location) override;

private:
    BBXURLSession(std::shared_ptr<BBXURLSessionConfiguration> configuration, std::shared_ptr<BBXURLSessionDelegate> delegate,
                  std::shared_ptr<os::OperationQueue> delegateQueue);

    // Adds the task to the set and the configuration's headers to the request.
    void configureTask(const std::shared_ptr<BBXURLSessionTask>& task, const os::URLRequest& request,
                       const std::function<void(os::URLRequest&)>& block);
    // Runs `call` with the delegate on the delegate queue when `task` invokes it.
    void forward(BBXURLSessionTask& task, std::function<void(BBXURLSessionDelegate&)> call);
    void dropDelegateLocked();

    std::shared_ptr<BBXURLSessionConfiguration> configuration_;
    std::shared_ptr<os::OperationQueue> delegateQueue_;
    std::shared_ptr<os::URLConnectionPool> pool_;
    std::shared_ptr<os::SerialQueue> queue_;

    mutable std::mutex mutex_;
    std::shared_ptr<BBXURLSessionDelegate> delegate_;
    std::string sessionDescription_;
    bool finishing_ = false;   // finishTasksAndInvalidate() waits for the set to empty
    bool invalidated_ = false; // no delegate decides trust any more: challenges are refused
    // The tasks not completed yet.
    std::vector<std::shared_ptr<BBXURLSessionTask>> tasks_;
};
