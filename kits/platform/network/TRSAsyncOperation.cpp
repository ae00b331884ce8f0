/*
 * Runs an operation whose work ends after main() returns. start() returns early when claimStart()
 * refuses it, finishes at once if the operation is already cancelled, and otherwise marks it
 * executing and calls main(). finishWithError() reports through the completion only once and then
 * calls markDone(), which turns executing off and finished on. Every flag is read and written
 * under the recursive lock, and each change is wrapped in will-change and did-change
 * announcements.
 */
#include "kits/platform/network/TRSAsyncOperation.h"

#include <utility>

TRSAsyncOperation::TRSAsyncOperation() : TRSAsyncOperation("TRSAsyncOperation") {}

TRSAsyncOperation::TRSAsyncOperation(std::string_view className)
    : lockName_(std::string(kReverseDNSPrefix) + std::string(className) + "-lock")
{
}

bool TRSAsyncOperation::isAsynchronous() const
{
    return true;
}

bool TRSAsyncOperation::isExecuting() const
{
    std::lock_guard guard(lock_);
    return executing_;
}

bool TRSAsyncOperation::isFinished() const
{
    std::lock_guard guard(lock_);
    return finished_;
}

void TRSAsyncOperation::start()
{
    if (!claimStart())
        return;
    if (checkForCancellation())
        return;
    markStarted();
    main();
}

bool TRSAsyncOperation::checkForCancellation()
{
    if (!isCancelled())
        return false;
    markDone();
    return true;
}

void TRSAsyncOperation::markStarted()
{
    // The flag change and its announcements happen together under the lock. Every unlocked* helper
    // expects its caller to hold the lock already.
    lock([this] { unlockedMarkStarted(); });
}

void TRSAsyncOperation::markDone()
{
    lock([this] {
        // A second markDone(), such as after checkForCancellation(), returns here and sends no
        // announcement again.
        if (finished_)
            return;
        unlockedMarkComplete();
        unlockedMarkFinished();
    });
}

void TRSAsyncOperation::finishWithError(const std::optional<os::Error>& error)
{
    AsyncCompletion completion;
    {
        std::lock_guard guard(lock_);
        if (finishing_ || finished_)
            return;
        // finishing_ is set before the completion runs. A concurrent or re-entrant second call
        // then returns at the check above instead of reporting twice.
        finishing_ = true;
        completion = asyncCompletion_;
    }
    // The completion is a copy taken under the lock, and it is called after the lock is released.
    if (completion)
        completion(error);
    markDone();
}

TRSAsyncOperation::AsyncCompletion TRSAsyncOperation::asyncCompletion() const
{
    std::lock_guard guard(lock_);
    return asyncCompletion_;
}

void TRSAsyncOperation::setAsyncCompletion(AsyncCompletion completion)
{
    std::lock_guard guard(lock_);
    asyncCompletion_ = std::move(completion);
}

void TRSAsyncOperation::changeValueForKey(std::string_view key, const std::function<void()>& block)
{
    willChangeValueForKey(key);
    block();
    didChangeValueForKey(key);
}

void TRSAsyncOperation::lock(const std::function<void()>& block) const
{
    std::lock_guard guard(lock_);
    block();
}

void TRSAsyncOperation::unlockedMarkStarted()
{
    changeValueForKey(kIsExecutingKey, [this] { executing_ = true; });
}

void TRSAsyncOperation::unlockedMarkComplete()
{
    changeValueForKey(kIsExecutingKey, [this] { executing_ = false; });
}

void TRSAsyncOperation::unlockedMarkFinished()
{
    changeValueForKey(kIsFinishedKey, [this] { finished_ = true; });
}
