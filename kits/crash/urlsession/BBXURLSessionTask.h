#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "kits/crash/urlsession/BBXURLSessionDelegate.h"
#include "os/base/DispatchQueue.h"
#include "os/base/OperationQueue.h"
#include "os/base/URLRequest.h"

// One request of a look-alike URL session. A task is created suspended,
// runs from resume() and completes exactly once; its connection's events are
// handled on the task's own serial queue (made when it is resumed), or, for a
// task whose only listener is a delegate on a serial queue, on that queue,
// which then runs the completion and the delegate's call in one hop. The base
// class does nothing by itself: the data, upload and download tasks run
// connections.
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

    // The session's resource time-out in seconds (0: none), counted from
    // resume(). Set before resume().
    void setResourceTimeout(double seconds) { resourceTimeout_ = seconds; }
    double resourceTimeout() const { return resourceTimeout_; }

    // The serial delegate queue that runs this task's connection events in
    // place of its own queue; null keeps them on its own. Set before resume().
    void setEventQueue(std::shared_ptr<os::OperationQueue> queue) { eventQueue_ = std::move(queue); }
    bool runsEventsOnDelegateQueue() const { return eventQueue_ != nullptr; }

protected:
    // Runs `work` where the task handles its connection's events, one at a
    // time and in the order given.
    void onEventQueue(os::Block work);
    os::SerialQueue& queue();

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
    std::shared_ptr<os::OperationQueue> eventQueue_;
    double resourceTimeout_ = 0;
    std::once_flag queueMade_;
    std::shared_ptr<os::SerialQueue> queue_;
};
