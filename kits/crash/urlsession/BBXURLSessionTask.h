#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "kits/crash/urlsession/BBXURLSessionDelegate.h"
#include "os/base/DispatchQueue.h"
#include "os/base/URLRequest.h"

// One request of a look-alike URL session. A task is created suspended,
// runs from resume() and completes exactly once; its connection's events are
// handled on the task's own serial queue. The base class does nothing by
// itself: the data, upload and download tasks run connections.
class BBXURLSessionTask : public std::enable_shared_from_this<BBXURLSessionTask> {
public:
    static constexpr const char* kQueueLabel = "com.blackbox.URLSessionTask";

    BBXURLSessionTask();
    virtual ~BBXURLSessionTask();
    BBXURLSessionTask(const BBXURLSessionTask&) = delete;
    BBXURLSessionTask& operator=(const BBXURLSessionTask&) = delete;

    // The session; not retained.
    std::shared_ptr<BBXURLSessionDownloadDelegate> delegate() const { return delegate_.lock(); }
    void setDelegate(std::weak_ptr<BBXURLSessionDownloadDelegate> delegate) { delegate_ = std::move(delegate); }
    // The session's connections (they share open connections with no other session).
    void setConnectionPool(std::shared_ptr<os::URLConnectionPool> pool) { pool_ = std::move(pool); }

    os::URLRequest originalRequest() const;
    void setOriginalRequest(os::URLRequest request);
    os::URLRequest currentRequest() const;
    std::optional<os::HTTPURLResponse> response() const;
    std::optional<os::Error> error() const;

    // False for a task made with a completion handler: the session's delegate
    // hears nothing of it.
    bool invokesDelegate() const { return invokesDelegate_.load(); }
    void setInvokesDelegate(bool invokes) { invokesDelegate_.store(invokes); }

    // True once the task has completed (or was cancelled and completes now).
    bool isCompleted() const { return completed_.load(); }

    virtual void resume() {}
    virtual void cancel() {}
    virtual void cleanup() {}
    void start() {}

protected:
    os::SerialQueue& queue() { return *queue_; }

    mutable std::mutex mutex_;
    os::URLRequest originalRequest_;
    os::URLRequest currentRequest_;
    std::optional<os::HTTPURLResponse> response_;
    std::optional<os::Error> error_;
    std::shared_ptr<os::URLConnectionPool> pool_;
    std::atomic<bool> completed_{false};

private:
    std::weak_ptr<BBXURLSessionDownloadDelegate> delegate_;
    std::atomic<bool> invokesDelegate_{true};
    std::shared_ptr<os::SerialQueue> queue_;
};
