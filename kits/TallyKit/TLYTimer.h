#pragma once

#include <functional>
#include <memory>
#include <string>

#include "os/base/OperationQueue.h"
#include "os/base/Timer.h"

// A repeating timer that hands its block to an operation queue: every
// interval, on the global queue with a tenth of the interval as leeway, it
// adds the block to the queue as an operation. Runs from creation until it
// is destroyed.
class TLYTimer {
public:
    TLYTimer(double timeInterval, os::OperationQueue& queue, std::string timerIdentifier, std::function<void()> block);
    ~TLYTimer();
    TLYTimer(const TLYTimer&) = delete;
    TLYTimer& operator=(const TLYTimer&) = delete;

    const std::string& timerIdentifier() const { return timerIdentifier_; }
    double timeInterval() const { return timeInterval_; }
    double tolerance() const { return timeInterval_ / 10; }
    os::OperationQueue& queue() const { return queue_; }
    const os::Timer& timerSource() const { return *timerSource_; }

    void executeBlock();

private:
    std::string timerIdentifier_;
    double timeInterval_;
    std::function<void()> timerBlock_;
    os::OperationQueue& queue_;
    std::unique_ptr<os::Timer> timerSource_;
};
