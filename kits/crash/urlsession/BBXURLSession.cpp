/*
 * Creates data, upload and download tasks, registers them in tasks_, and acts as each task's own
 * delegate, relaying what the tasks report to the user's delegate on the delegate queue. Task
 * events arrive in the task* methods; forward() decides whether an event reaches the delegate and
 * on which thread. mutex_ guards the delegate, the description, the finishing_ and invalidated_
 * flags and the task list. Invalidation runs on the serial queue_. With finishTasksAndInvalidate()
 * the delegate is dropped only when taskDidCompleteWithError() removes the last task.
 */
#include "kits/crash/urlsession/BBXURLSession.h"

#include <algorithm>

#include "os/base/Format.h"

// All tasks of this session share one connection pool.
BBXURLSession::BBXURLSession(std::shared_ptr<BBXURLSessionConfiguration> configuration,
                             std::shared_ptr<BBXURLSessionDelegate> delegate,
                             std::shared_ptr<os::OperationQueue> delegateQueue)
    : configuration_(std::move(configuration)),
      delegateQueue_(std::move(delegateQueue)),
      pool_(os::URLConnectionPool::make()),
      queue_(std::make_shared<os::SerialQueue>(kQueueLabel)),
      delegate_(std::move(delegate))
{
}

// The empty global block holds the last queue reference, so the queue is destroyed there and not
// while it is running the block that released the session.
BBXURLSession::~BBXURLSession()
{
    // The last reference may go inside a block of the session's own queue.
    os::DispatchQueue::global().async([queue = std::move(queue_)] {});
}

// Built with new because the constructor is private, which make_shared cannot reach.
std::shared_ptr<BBXURLSession> BBXURLSession::sessionWithConfiguration(std::shared_ptr<BBXURLSessionConfiguration> configuration,
                                                                       std::shared_ptr<BBXURLSessionDelegate> delegate,
                                                                       std::shared_ptr<os::OperationQueue> delegateQueue)
{
    if (!configuration)
        return nullptr;
    // A queue given without a delegate is kept as it is.
    if (delegate && !delegateQueue)
        delegateQueue = newDefaultDelegateQueue();
    return std::shared_ptr<BBXURLSession>(new BBXURLSession(std::move(configuration), std::move(delegate),
                                                            std::move(delegateQueue)));
}

std::shared_ptr<BBXURLSession> BBXURLSession::sessionWithConfiguration(std::shared_ptr<BBXURLSessionConfiguration> configuration)
{
    return sessionWithConfiguration(std::move(configuration), nullptr, nullptr);
}

std::shared_ptr<os::OperationQueue> BBXURLSession::newDefaultDelegateQueue()
{
    static const char classObject = 0; // the class's address in the name
    // The address is the same for every default queue in a process, so all of them share one name.
    auto queue = std::make_shared<os::OperationQueue>(
        os::format("%@ %p", kClassName, static_cast<const void*>(&classObject)));
    // One operation at a time makes the queue serial, which configureTask() requires before it
    // lets a task complete on it.
    queue->setMaxConcurrentOperationCount(1);
    return queue;
}

// Locked because invalidation clears delegate_ from queue_ while other threads read it.
std::shared_ptr<BBXURLSessionDelegate> BBXURLSession::delegate() const
{
    std::lock_guard lock(mutex_);
    return delegate_;
}

std::string BBXURLSession::sessionDescription() const
{
    std::lock_guard lock(mutex_);
    return sessionDescription_;
}

void BBXURLSession::setSessionDescription(std::string description)
{
    std::lock_guard lock(mutex_);
    sessionDescription_ = std::move(description);
}

void BBXURLSession::configureTask(const std::shared_ptr<BBXURLSessionTask>& task, const os::URLRequest& original,
                                  const std::function<void(os::URLRequest&)>& block)
{
    // A copy, so the caller's request is left unchanged.
    os::URLRequest request = original;
    {
        std::lock_guard lock(mutex_);
        // Registered before setup, so getTasksWithCompletionHandler() and invalidation see the
        // task at once.
        tasks_.push_back(task);
    }
    for (const auto& [name, value] : configuration_->HTTPAdditionalHeaders()) {
        const std::string* text = value.asString();
        // Headers are added to the ones the request already has; a value that is not a string is
        // written as its description().
        request.addValue(text ? *text : value.description(), name);
    }
    if (block)
        block(request);
    task->setOriginalRequest(std::move(request));
    // The session becomes the task's delegate, so all task events come back through the methods
    // below.
    task->setDelegate(std::static_pointer_cast<BBXURLSessionDownloadDelegate>(shared_from_this()));
    task->setConnectionPool(pool_);
    task->setResourceTimeout(configuration_->timeoutIntervalForResource());
    // A task that tells only the delegate, on a serial queue, completes on
    // that queue: the loader's end reaches the delegate in one hop, after the
    // response and data it queued there before. A download task keeps its
    // own queue for the file it writes before its own delegate call.
    if (task->invokesDelegate() && delegateQueue_ && delegateQueue_->maxConcurrentOperationCount() == 1 &&
        delegate() && !std::dynamic_pointer_cast<BBXURLSessionDownloadTask>(task))
        task->setEventQueue(delegateQueue_);
}

std::shared_ptr<BBXURLSessionDataTask> BBXURLSession::dataTaskWithRequest(const os::URLRequest& request, DataHandler handler)
{
    auto task = BBXURLSessionDataTask::task();
    if (handler) {
        task->setCompletionHandler(std::move(handler));
        // Without this, forward() would also pass the task's events to the session delegate.
        task->setInvokesDelegate(false);
    }
    configureTask(task, request, nullptr);
    return task;
}

std::shared_ptr<BBXURLSessionDataTask> BBXURLSession::dataTaskWithRequest(const os::URLRequest& request)
{
    return dataTaskWithRequest(request, nullptr);
}

std::shared_ptr<BBXURLSessionUploadTask> BBXURLSession::uploadTaskWithRequest(const os::URLRequest& request,
                                                                              const os::files::Path& fromFile,
                                                                              DataHandler handler)
{
    auto task = BBXURLSessionUploadTask::task();
    if (handler) {
        task->setCompletionHandler(std::move(handler));
        task->setInvokesDelegate(false);
    }
    configureTask(task, request, [&](os::URLRequest& mutableRequest) { mutableRequest.setHTTPBodyFile(fromFile); });
    return task;
}

std::shared_ptr<BBXURLSessionUploadTask> BBXURLSession::uploadTaskWithRequest(const os::URLRequest& request,
                                                                              const os::files::Path& fromFile)
{
    return uploadTaskWithRequest(request, fromFile, nullptr);
}

std::shared_ptr<BBXURLSessionDownloadTask> BBXURLSession::downloadTaskWithRequest(const os::URLRequest& request,
                                                                                  DownloadHandler handler)
{
    auto task = BBXURLSessionDownloadTask::task();
    if (handler) {
        task->setDownloadCompletionHandler(std::move(handler));
        task->setInvokesDelegate(false);
    }
    configureTask(task, request, nullptr);
    return task;
}

std::shared_ptr<BBXURLSessionDownloadTask> BBXURLSession::downloadTaskWithRequest(const os::URLRequest& request)
{
    return downloadTaskWithRequest(request, nullptr);
}

std::shared_ptr<BBXURLSessionDownloadTask> BBXURLSession::downloadTaskWithURL(const std::string& url)
{
    return downloadTaskWithRequest(os::URLRequest(url));
}

void BBXURLSession::getTasksWithCompletionHandler(TasksHandler handler)
{
    // A null handler makes the call do nothing.
    if (!handler)
        return;
    std::vector<std::shared_ptr<BBXURLSessionDataTask>> dataTasks;
    std::vector<std::shared_ptr<BBXURLSessionUploadTask>> uploadTasks;
    std::vector<std::shared_ptr<BBXURLSessionDownloadTask>> downloadTasks;
    {
        std::lock_guard lock(mutex_);
        for (const std::shared_ptr<BBXURLSessionTask>& task : tasks_) {
            if (task->isCompleted()) // its removal is on the way
                continue;
            // Each task goes into the first list whose type it casts to, tested as download, then
            // upload, then data; a task of none of these types is left out.
            if (auto download = std::dynamic_pointer_cast<BBXURLSessionDownloadTask>(task))
                downloadTasks.push_back(std::move(download));
            else if (auto upload = std::dynamic_pointer_cast<BBXURLSessionUploadTask>(task))
                uploadTasks.push_back(std::move(upload));
            else if (auto data = std::dynamic_pointer_cast<BBXURLSessionDataTask>(task))
                dataTasks.push_back(std::move(data));
        }
    }
    // The lists are copied into the block, so the handler sees the snapshot taken under the lock,
    // not the task list at the time it runs.
    auto answer = [handler = std::move(handler), dataTasks, uploadTasks, downloadTasks] {
        handler(dataTasks, uploadTasks, downloadTasks);
    };
    if (delegateQueue_)
        delegateQueue_->addOperation(std::move(answer));
    else
        os::DispatchQueue::global().async(std::move(answer));
}

// Caller holds mutex_. invalidated_ makes later trust challenges fail, and clearing finishing_
// keeps a later completion from dropping the delegate a second time.
void BBXURLSession::dropDelegateLocked()
{
    invalidated_ = true;
    finishing_ = false;
    // Released outside the lock by the caller's scope: the delegate may own us.
    std::shared_ptr<BBXURLSessionDelegate> released = std::move(delegate_);
    os::DispatchQueue::global().async([released = std::move(released)] {});
}

void BBXURLSession::invalidateAndCancel()
{
    // self keeps the session alive until the block runs on queue_, and the block runs in order
    // with finishTasksAndInvalidate().
    queue_->async([self = shared_from_this()] {
        // The delegate goes first, so the cancelled tasks' completions reach
        // their handlers only.
        std::vector<std::shared_ptr<BBXURLSessionTask>> tasks;
        {
            std::lock_guard lock(self->mutex_);
            self->dropDelegateLocked();
            tasks = self->tasks_;
        }
        // Cancelled outside the lock: a completion that re-enters taskDidCompleteWithError() takes
        // mutex_, which is not recursive.
        for (const std::shared_ptr<BBXURLSessionTask>& task : tasks)
            task->cancel();
    });
}

void BBXURLSession::finishTasksAndInvalidate()
{
    queue_->async([self = shared_from_this()] {
        std::lock_guard lock(self->mutex_);
        // With no tasks the delegate goes at once; otherwise the last completion drops it.
        if (self->tasks_.empty())
            self->dropDelegateLocked();
        else
            self->finishing_ = true;
    });
}

void BBXURLSession::forward(BBXURLSessionTask& task, std::function<void(BBXURLSessionDelegate&)> call)
{
    // Tasks with completion handlers, and any event after the delegate is dropped, reach no
    // delegate.
    if (!task.invokesDelegate())
        return;
    std::shared_ptr<BBXURLSessionDelegate> target = delegate();
    if (!target || !delegateQueue_)
        return;
    // A task completing on the delegate queue is there already, and what it
    // queued before has run.
    if (task.runsEventsOnDelegateQueue() && os::OperationQueue::current() == delegateQueue_.get()) {
        call(*target);
        return;
    }
    // Queued events reach the delegate in the order they were forwarded.
    delegateQueue_->addOperation([target, call = std::move(call)] { call(*target); });
}

void BBXURLSession::taskWillPerformHTTPRedirection(BBXURLSessionTask&, const os::HTTPURLResponse&, const os::URLRequest&)
{
    // The new request is accepted as it is.
}

void BBXURLSession::taskDidCompleteWithError(BBXURLSessionTask& task, const std::optional<os::Error>& error)
{
    // Keeps the task alive for the queued delegate call.
    std::shared_ptr<BBXURLSessionTask> completed = task.shared_from_this();
    // Forwarded before the lock is taken, since delegate() locks mutex_ itself. It also runs
    // before the erase below can drop the delegate, so during finishTasksAndInvalidate() the last
    // task's completion still reaches the delegate.
    forward(task, [self = shared_from_this(), completed, error](BBXURLSessionDelegate& target) {
        target.URLSessionTaskDidCompleteWithError(*self, *completed, error);
    });
    std::lock_guard lock(mutex_);
    // Removes every copy of this task's pointer from the list.
    std::erase(tasks_, completed);
    if (finishing_ && tasks_.empty())
        dropDelegateLocked();
}

os::AuthChallengeDisposition BBXURLSession::taskDidReceiveChallenge(BBXURLSessionTask&, const os::ServerTrust& trust)
{
    std::shared_ptr<BBXURLSessionDelegate> target;
    {
        std::lock_guard lock(mutex_);
        // Once the flag is set, challenges are cancelled rather than given default handling, even
        // though delegate_ is null too.
        if (invalidated_) // whoever decided trust for this session is gone
            return os::AuthChallengeDisposition::CancelAuthenticationChallenge;
        target = delegate_;
    }
    // A session created without a delegate gets default handling.
    if (!target)
        return os::AuthChallengeDisposition::PerformDefaultHandling;
    std::optional<os::AuthChallengeDisposition> answer;
    // The delegate is called on this thread, and it must answer before it returns. Only the first
    // disposition counts: with Cancel then PerformDefault, the result is Cancel. With no answer at
    // all, the challenge is cancelled.
    target->URLSessionDidReceiveChallenge(*this, trust, [&answer](os::AuthChallengeDisposition disposition) {
        if (!answer)
            answer = disposition;
    });
    return answer.value_or(os::AuthChallengeDisposition::CancelAuthenticationChallenge);
}

void BBXURLSession::taskDidReceiveResponse(BBXURLSessionDataTask& task, const os::HTTPURLResponse& response)
{
    auto dataTask = std::static_pointer_cast<BBXURLSessionDataTask>(task.shared_from_this());
    forward(task, [self = shared_from_this(), dataTask, response](BBXURLSessionDelegate& target) {
        // Whatever value the delegate passes to this handler is discarded.
        target.URLSessionDataTaskDidReceiveResponse(*self, *dataTask, response, [](int) {});
    });
}

void BBXURLSession::taskDidReceiveData(BBXURLSessionDataTask& task, const os::Value::Data& data)
{
    auto dataTask = std::static_pointer_cast<BBXURLSessionDataTask>(task.shared_from_this());
    forward(task, [self = shared_from_this(), dataTask, data](BBXURLSessionDelegate& target) {
        target.URLSessionDataTaskDidReceiveData(*self, *dataTask, data);
    });
}

void BBXURLSession::downloadTaskDidFinishDownloadingToURL(BBXURLSessionDownloadTask& task, const os::files::Path& location)
{
    auto downloadTask = std::static_pointer_cast<BBXURLSessionDownloadTask>(task.shared_from_this());
    std::shared_ptr<BBXURLSessionDelegate> target = delegate();
    // Without a delegate to receive the file, the task cleans up at once.
    if (!task.invokesDelegate() || !target || !delegateQueue_) {
        task.cleanup();
        return;
    }
    delegateQueue_->addOperation([self = shared_from_this(), target, downloadTask, location] {
        target->URLSessionDownloadTaskDidFinishDownloadingToURL(*self, *downloadTask, location);
        // Cleanup waits until the delegate call has returned, so the location stays valid during
        // that call.
        downloadTask->cleanup();
    });
}
