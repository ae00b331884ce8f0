#include "kits/crash/urlsession/BBXURLSessionTask.h"

BBXURLSessionTask::BBXURLSessionTask() = default;

BBXURLSessionTask::~BBXURLSessionTask()
{
    // The last reference often goes with a block of the task's own queue,
    // which must not destroy that queue: another thread lets go of it.
    if (queue_)
        os::DispatchQueue::global().async([queue = std::move(queue_)] {});
}

os::SerialQueue& BBXURLSessionTask::queue()
{
    // Most tasks of a delegate on a serial queue never need one.
    std::call_once(queueMade_, [this] { queue_ = std::make_shared<os::SerialQueue>(kQueueLabel); });
    return *queue_;
}

void BBXURLSessionTask::onEventQueue(os::Block work)
{
    if (eventQueue_)
        eventQueue_->addOperation(std::move(work));
    else
        queue().async(std::move(work));
}

os::URLRequest BBXURLSessionTask::originalRequest() const
{
    std::lock_guard lock(mutex_);
    return originalRequest_;
}

void BBXURLSessionTask::setOriginalRequest(os::URLRequest request)
{
    std::lock_guard lock(mutex_);
    currentRequest_ = request;
    originalRequest_ = std::move(request);
}

os::URLRequest BBXURLSessionTask::currentRequest() const
{
    std::lock_guard lock(mutex_);
    return currentRequest_;
}

std::optional<os::HTTPURLResponse> BBXURLSessionTask::response() const
{
    std::lock_guard lock(mutex_);
    return response_;
}

std::optional<os::Error> BBXURLSessionTask::error() const
{
    std::lock_guard lock(mutex_);
    return error_;
}
