#include "kits/platform/network/TRSCompoundOperation.h"

#include "os/base/Format.h"

namespace {

constexpr const char* kCancelledDescription = "%@ cancelled";

} // namespace

TRSCompoundOperation::TRSCompoundOperation() : TRSAsyncOperation("TRSCompoundOperation") {}

void TRSCompoundOperation::setOperations(std::vector<std::shared_ptr<os::Operation>> operations)
{
    std::lock_guard lock(childrenMutex_);
    operations_ = std::move(operations);
}

std::vector<std::shared_ptr<os::Operation>> TRSCompoundOperation::operations() const
{
    std::lock_guard lock(childrenMutex_);
    return operations_;
}

std::uint64_t TRSCompoundOperation::completedOperations() const
{
    std::uint64_t count = 0;
    countingQueue_.sync([&] { count = completedOperations_; });
    return count;
}

std::vector<os::Error> TRSCompoundOperation::errors() const
{
    std::vector<os::Error> copy;
    countingQueue_.sync([&] { copy = errors_; });
    return copy;
}

std::weak_ptr<TRSCompoundOperation> TRSCompoundOperation::weakSelf()
{
    return std::static_pointer_cast<TRSCompoundOperation>(shared_from_this());
}

void TRSCompoundOperation::main()
{
    bool queued = false;
    {
        // Under the same lock as cancel(), so that the children are either
        // queued here with their hooks or, once the operation is cancelled,
        // left to cancel(). They are added to the queue under it too: a
        // cancel() that comes meanwhile finishes the operation only once all
        // of them are in the queue, so the queue cannot run empty while a
        // child is still to be added.
        std::lock_guard lock(childrenMutex_);
        if (!isCancelled()) {
            for (const auto& child : operations_) {
                if (auto async = std::dynamic_pointer_cast<TRSAsyncOperation>(child))
                    injectCompoundAsyncCompletionInOperation(async);
                injectCompoundSyncCompletionInOperation(child);
            }
            childrenQueued_ = true;
            compoundQueue_.addOperations(operations_, false);
            queued = !operations_.empty();
        }
    }
    if (!queued) {
        // Cancelled before the children were queued, or no children at all:
        // nothing will report, so the outcome is decided now.
        countingQueue_.sync([this] { attemptCompoundCompletion(); });
    }
}

void TRSCompoundOperation::cancel()
{
    // The flag comes first: every completion test from here on sees it.
    TRSAsyncOperation::cancel();
    std::vector<std::shared_ptr<os::Operation>> children;
    bool queued = false;
    {
        std::lock_guard lock(childrenMutex_);
        children = operations_;
        queued = childrenQueued_;
    }
    for (const auto& child : children) {
        if (!child->isFinished())
            child->cancel();
    }
    if (!queued) {
        // main() has not queued them and now never will: they run here,
        // cancelled, so they finish at once. A finished child stays out.
        for (const auto& child : children) {
            if (!child->isFinished() && !child->isExecuting())
                compoundQueue_.addOperation(child);
        }
        return;
    }
    countingQueue_.sync([this] { attemptCompoundCompletion(); });
}

void TRSCompoundOperation::injectCompoundAsyncCompletionInOperation(const std::shared_ptr<TRSAsyncOperation>& operation)
{
    AsyncCompletion previous = operation->asyncCompletion();
    std::weak_ptr<TRSCompoundOperation> weak = weakSelf();
    operation->setAsyncCompletion([weak, previous](const std::optional<os::Error>& error) {
        auto self = weak.lock();
        if (!self) {
            if (previous)
                previous(error);
            return;
        }
        if (previous)
            self->countingQueue_.sync([&] { previous(error); });
        self->updateCompletionCountsWithError(error);
    });
}

void TRSCompoundOperation::injectCompoundSyncCompletionInOperation(const std::shared_ptr<os::Operation>& operation)
{
    os::Block previous = operation->completionBlock();
    std::weak_ptr<TRSCompoundOperation> weak = weakSelf();
    operation->setCompletionBlock([weak, previous] {
        auto self = weak.lock();
        if (!self) {
            if (previous)
                previous();
            return;
        }
        if (previous)
            self->countingQueue_.sync(previous);
        self->countingQueue_.sync([&] { self->attemptCompoundCompletion(); });
    });
}

void TRSCompoundOperation::updateCompletionCountsWithError(const std::optional<os::Error>& error)
{
    countingQueue_.sync([&] {
        if (error)
            errors_.push_back(*error);
        else
            ++completedOperations_;
    });
}

void TRSCompoundOperation::attemptCompoundCompletion()
{
    if (completionAttempted_)
        return;
    if (isCancelled()) {
        completionAttempted_ = true;
        finishWithError(cancellationError());
        setAsyncCompletion(nullptr);
        return;
    }
    std::size_t childCount = 0;
    {
        std::lock_guard lock(childrenMutex_);
        childCount = operations_.size();
    }
    if (completedOperations_ + errors_.size() != childCount)
        return;
    completionAttempted_ = true;
    if (errors_.empty())
        finishWithError(std::nullopt);
    else
        finishWithError(underlyingErrorsError(errors_));
}

os::Error TRSCompoundOperation::cancellationError() const
{
    return os::Error(kErrorDomain, kCancelledErrorCode, os::format(kCancelledDescription, name()));
}

os::Error TRSCompoundOperation::underlyingErrorsError(const std::vector<os::Error>& errors)
{
    os::Value::Array underlying;
    underlying.reserve(errors.size());
    for (const os::Error& error : errors)
        underlying.push_back(os::Value::object(std::make_shared<os::Error>(error)));
    return os::Error(kErrorDomain, kUnderlyingErrorsErrorCode, os::Value::Dictionary{{kUnderlyingErrorsKey, underlying}});
}
