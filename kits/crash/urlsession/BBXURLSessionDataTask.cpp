/*
 * Runs one URL connection per task and gathers the body in memory. resume() creates the connection
 * under mutex_, makes the task's own queue when no delegate queue is set, arms an optional
 * resource time-out on the shared scheduler, then starts the connection. The response, and body
 * pieces for a plain data task, are stored on the loader thread as they arrive. Failure, finish,
 * cancel and time-out are posted to the event queue, where completeOnce() lets only the first
 * completion call the handler and then the delegate. The atomics cancelled_ and completed_
 * coordinate the threads, while mutex_ guards the stored fields.
 */
#include "kits/crash/urlsession/BBXURLSessionDataTask.h"

namespace {

// Builds an error in the URL error domain whose user info carries the given description and the
// failing URL string.
os::Error urlError(std::int64_t code, const char* description, const std::string& url)
{
    os::Value::Dictionary userInfo;
    userInfo.set(os::Error::kLocalizedDescriptionKey, description);
    userInfo.set(os::URLError::kFailingURLStringKey, url);
    return os::Error(os::URLError::kDomain, code, std::move(userInfo));
}

} // namespace

std::shared_ptr<BBXURLSessionDataTask> BBXURLSessionDataTask::self()
{
    // shared_from_this() requires the task to be owned by a shared_ptr, as task() makes it; the
    // cast holds because the object is a BBXURLSessionDataTask.
    return std::static_pointer_cast<BBXURLSessionDataTask>(shared_from_this());
}

BBXURLSessionDataTask::CompletionHandler BBXURLSessionDataTask::completionHandler() const
{
    std::lock_guard lock(mutex_);
    return completionHandler_;
}

void BBXURLSessionDataTask::setCompletionHandler(CompletionHandler handler)
{
    std::lock_guard lock(mutex_);
    completionHandler_ = std::move(handler);
}

std::string BBXURLSessionDataTask::taskDescription() const
{
    std::lock_guard lock(mutex_);
    return taskDescription_;
}

void BBXURLSessionDataTask::setTaskDescription(std::string description)
{
    std::lock_guard lock(mutex_);
    taskDescription_ = std::move(description);
}

std::shared_ptr<os::URLConnection> BBXURLSessionDataTask::connection() const
{
    std::lock_guard lock(mutex_);
    return connection_;
}

void BBXURLSessionDataTask::resume()
{
    // Starting a connection only hands it to the loader thread, so it is
    // done in place rather than through the task's queue.
    std::shared_ptr<os::URLConnection> connection;
    {
        std::lock_guard lock(mutex_);
        // Any one of these makes resume() do nothing: the task was already started, was stopped by
        // cancel() or expire(), or has completed.
        if (connection_ || cancelled_ || completed_)
            return;
        // The task passes itself as the connection's delegate, so the connection's events come
        // back to the methods below.
        connection_ = os::URLConnection::make(originalRequest_, self(), pool_);
        connection = connection_;
    }
    // A queue the task's events will need is made here rather than by the
    // loader thread, which drives every other connection meanwhile.
    if (!runsEventsOnDelegateQueue())
        (void)queue();
    if (resourceTimeout() > 0) {
        // The scheduled block holds only a weak pointer, so a pending deadline never keeps the
        // task alive. For example, a 30-second time-out calls expire() 30 seconds after resume(),
        // unless completeOnce() cancels the entry first.
        std::weak_ptr<BBXURLSessionDataTask> weak = self();
        deadline_ = os::Scheduler::shared().schedule(
            os::monotonicNow() + os::monotonicDuration(os::Seconds(resourceTimeout())), os::MonotonicTime(0),
            [weak](os::MonotonicTime) {
                if (std::shared_ptr<BBXURLSessionDataTask> task = weak.lock())
                    task->expire();
            });
    }
    // Called outside mutex_, which the event methods also take.
    connection->start();
}

void BBXURLSessionDataTask::cancel()
{
    stop(urlError(os::URLError::kCancelled, "cancelled", originalRequest().url()));
}

void BBXURLSessionDataTask::expire()
{
    if (completed_)
        return;
    stop(urlError(os::URLError::kTimedOut, "The request timed out.", originalRequest().url()));
}

void BBXURLSessionDataTask::stop(os::Error error)
{
    // exchange() lets stop() act once: a second cancel(), or an expire() after a cancel(), returns
    // here, and the first error wins.
    if (cancelled_.exchange(true))
        return;
    if (std::shared_ptr<os::URLConnection> running = connection())
        running->cancel();
    // Posting keeps the order of events. A finish queued before this block completes normally, and
    // the block then sees completed_ and does nothing.
    onEventQueue([task = self(), error = std::move(error)] {
        if (task->completed_)
            return;
        {
            std::lock_guard lock(task->mutex_);
            if (!task->error_)
                task->error_ = error;
        }
        task->completeOnce();
    });
}

os::AuthChallengeDisposition BBXURLSessionDataTask::willSendRequestForAuthenticationChallenge(os::URLConnection&,
                                                                                            const os::ServerTrust& trust)
{
    if (std::shared_ptr<BBXURLSessionDownloadDelegate> session = delegate())
        return session->taskDidReceiveChallenge(*this, trust);
    return os::AuthChallengeDisposition::PerformDefaultHandling;
}

// The response and the body stay on the loader thread: storing them and
// handing them to the session (which queues them for a delegate) is all there
// is to do, and the completion that reads them is queued after them.
void BBXURLSessionDataTask::didReceiveResponse(os::URLConnection&, const os::HTTPURLResponse& response)
{
    // A response arriving after completion is dropped; the session hears of it before it is
    // stored.
    if (completed_)
        return;
    if (std::shared_ptr<BBXURLSessionDownloadDelegate> session = delegate())
        session->taskDidReceiveResponse(*this, response);
    std::lock_guard lock(mutex_);
    response_ = response;
}

void BBXURLSessionDataTask::didReceiveData(os::URLConnection&, std::string_view data)
{
    if (receivesDataOnItsQueue()) {
        // The bytes are copied into Data here, because the string_view is only valid for the
        // duration of this call.
        onEventQueue([task = self(), bytes = os::Value::Data(data.begin(), data.end())] {
            if (!task->completed_)
                task->receiveData(bytes);
        });
        return;
    }
    if (!completed_)
        receiveData(os::Value::Data(data.begin(), data.end()));
}

void BBXURLSessionDataTask::receiveData(const os::Value::Data& data)
{
    {
        std::lock_guard lock(mutex_);
        if (!data_)
            data_.emplace();
        data_->insert(data_->end(), data.begin(), data.end());
    }
    if (std::shared_ptr<BBXURLSessionDownloadDelegate> session = delegate())
        session->taskDidReceiveData(*this, data);
}

void BBXURLSessionDataTask::didFailWithError(os::URLConnection&, const os::Error& error)
{
    // Queued like finish, so the completion runs after every event already posted; an error stored
    // earlier, such as a cancel's, is kept.
    onEventQueue([task = self(), error] {
        {
            std::lock_guard lock(task->mutex_);
            if (!task->error_)
                task->error_ = error;
        }
        task->completeOnce();
    });
}

void BBXURLSessionDataTask::didFinishLoading(os::URLConnection&)
{
    onEventQueue([task = self()] { task->completeOnce(); });
}

void BBXURLSessionDataTask::completeOnce()
{
    if (completed_.exchange(true))
        return;
    // Swapping in 0 takes the pending deadline at most once; 0 means no time-out is pending.
    if (const os::Scheduler::EntryId deadline = deadline_.exchange(0))
        os::Scheduler::shared().cancel(deadline);
    complete();
    std::lock_guard lock(mutex_);
    completionHandler_ = nullptr; // what the handler holds goes with it
}

void BBXURLSessionDataTask::complete()
{
    CompletionHandler handler;
    std::optional<os::Value::Data> data;
    std::optional<os::HTTPURLResponse> response;
    std::optional<os::Error> error;
    {
        // Values are copied under the lock and the handler is called outside it, so the handler
        // can call the task's getters, which take the same non-recursive mutex.
        std::lock_guard lock(mutex_);
        handler = completionHandler_;
        data = data_;
        response = response_;
        error = error_;
    }
    if (handler)
        handler(data, response, error);
    if (std::shared_ptr<BBXURLSessionDownloadDelegate> session = delegate())
        session->taskDidCompleteWithError(*this, error);
}
