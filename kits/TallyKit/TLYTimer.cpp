#include "kits/TallyKit/TLYTimer.h"

TLYTimer::TLYTimer(double timeInterval, os::OperationQueue& queue, std::string timerIdentifier,
                   std::function<void()> block)
    : timerIdentifier_(std::move(timerIdentifier)), timeInterval_(timeInterval), timerBlock_(std::move(block)),
      queue_(queue)
{
    // The timer is destroyed (and waits for a running handler) before this
    // object goes, so the handler may use `this`.
    timerSource_ = std::make_unique<os::Timer>(os::DispatchQueue::global(), os::Seconds(timeInterval_),
                                               [this] { executeBlock(); }, os::Seconds(tolerance()));
    timerSource_->start();
}

TLYTimer::~TLYTimer() { timerSource_.reset(); }

void TLYTimer::executeBlock()
{
    if (timerBlock_)
        queue_.addOperation(timerBlock_);
}
