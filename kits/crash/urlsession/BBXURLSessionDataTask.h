#pragma once

#include <functional>

#include "kits/crash/urlsession/BBXURLSessionTask.h"
#include "os/base/Scheduler.h"
#include "os/base/URLConnection.h"

// A task that runs one URL connection and collects the body in memory.
class BBXURLSessionDataTask : public BBXURLSessionTask, public os::URLConnectionDelegate {
public:
    // Data is null when none arrived.
    using CompletionHandler = std::function<void(const std::optional<os::Value::Data>& data,
                                                 const std::optional<os::HTTPURLResponse>& response,
                                                 const std::optional<os::Error>& error)>;

    static std::shared_ptr<BBXURLSessionDataTask> task() { return std::make_shared<BBXURLSessionDataTask>(); }

    CompletionHandler completionHandler() const;
    void setCompletionHandler(CompletionHandler handler);
    std::string taskDescription() const;
    void setTaskDescription(std::string description);
    std::shared_ptr<os::URLConnection> connection() const;

    // Starts the connection once; later calls do nothing.
    void resume() override;
    // Stops the connection; the task completes with NSURLErrorCancelled
    // unless it has completed already.
    void cancel() override;
    // Stops the connection once the resource time-out has passed; the task
    // completes with NSURLErrorTimedOut unless it has completed already.
    void expire();

    // The connection's events. The response and the body are taken where
    // they arrive, on the loader thread (they are stored, and the session
    // hands them to a delegate on its own queue); failure and finish move onto
    // the task's event queue (its own, or the serial delegate queue), which
    // runs the completion. The trust challenge is answered at once.
    os::AuthChallengeDisposition willSendRequestForAuthenticationChallenge(os::URLConnection&,
                                                                         const os::ServerTrust& trust) override;
    void didReceiveResponse(os::URLConnection&, const os::HTTPURLResponse& response) override;
    void didReceiveData(os::URLConnection&, std::string_view data) override;
    void didFailWithError(os::URLConnection&, const os::Error& error) override;
    void didFinishLoading(os::URLConnection&) override;

protected:
    // On the loader thread, or on the task's queue where
    // receivesDataOnItsQueue() says so.
    virtual void receiveData(const os::Value::Data& data);
    // A task whose body handling must not run beside its completion (a file
    // it writes) takes each piece on its queue.
    virtual bool receivesDataOnItsQueue() const { return false; }
    // Completes once: later calls do nothing. On the task's event queue.
    void completeOnce();
    virtual void complete();

    std::optional<os::Value::Data> data_; // created at the first data
    std::atomic<bool> cancelled_{false};

private:
    std::shared_ptr<BBXURLSessionDataTask> self();
    // Stops the connection and completes with `error` unless completed already.
    void stop(os::Error error);

    CompletionHandler completionHandler_;
    std::string taskDescription_;
    std::shared_ptr<os::URLConnection> connection_;
    std::atomic<os::Scheduler::EntryId> deadline_{0}; // the resource time-out's, while pending
};
