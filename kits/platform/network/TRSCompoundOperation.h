#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "kits/platform/network/TRSAsyncOperation.h"
#include "os/base/DispatchQueue.h"
#include "os/base/OperationQueue.h"

// Runs its child operations on a queue of its own and finishes once every
// child has reported, with no error when all succeeded, or with one error
// that carries the children's errors. Children report by finishing through
// TRSAsyncOperation::finishWithError(); a child of any other kind never
// counts itself and so keeps the compound operation from finishing.
//
// Make it with std::make_shared: the hooks it puts on its children hold it
// weakly, so children never keep it alive.
class TRSCompoundOperation : public TRSAsyncOperation {
public:
    static constexpr const char* kErrorDomain = "io.trestle.sdk.TRSCompoundOperation.error";
    static constexpr const char* kUnderlyingErrorsKey =
        "io.trestle.sdk.TRSCompoundOperation.error.user-info-key.underlying-errors";
    static constexpr const char* kCountingQueueLabel =
        "io.trestle.sdk.TRSCompoundOperation.dispatch-queue.counting-queue";
    // The 32-bit patterns of -2 and -3, read as unsigned 64-bit numbers.
    static constexpr std::int64_t kCancelledErrorCode = 4294967294;
    static constexpr std::int64_t kUnderlyingErrorsErrorCode = 4294967293;

    TRSCompoundOperation();

    // Set before the operation starts.
    void setOperations(std::vector<std::shared_ptr<os::Operation>> operations);
    std::vector<std::shared_ptr<os::Operation>> operations() const;
    os::OperationQueue& compoundQueue() { return compoundQueue_; }

    // Children that finished without an error, and the errors of the others.
    std::uint64_t completedOperations() const;
    std::vector<os::Error> errors() const;

    // Puts the counting hooks on every child and queues them.
    void main() override;
    // Cancels the children; a child that has finished is never queued again.
    // Once the operation has started, it finishes with the cancellation error,
    // reported exactly once. Cancelled before it starts, it finishes without
    // running and without calling asyncCompletion, as every TRSAsyncOperation
    // does: whoever cancels it knows.
    void cancel() override;

    void injectCompoundAsyncCompletionInOperation(const std::shared_ptr<TRSAsyncOperation>& operation);
    void injectCompoundSyncCompletionInOperation(const std::shared_ptr<os::Operation>& operation);
    void updateCompletionCountsWithError(const std::optional<os::Error>& error);
    // Finishes when cancelled or when every child has reported; runs on the
    // counting queue.
    void attemptCompoundCompletion();

    // "<name> cancelled", and the error carrying the children's errors.
    os::Error cancellationError() const;
    static os::Error underlyingErrorsError(const std::vector<os::Error>& errors);

private:
    std::weak_ptr<TRSCompoundOperation> weakSelf();

    os::OperationQueue compoundQueue_;
    mutable os::SerialQueue countingQueue_{kCountingQueueLabel};

    // The children, and whether main() has handed them to the queue; cancel()
    // decides by it whether it must finish them itself.
    mutable std::mutex childrenMutex_;
    std::vector<std::shared_ptr<os::Operation>> operations_;
    bool childrenQueued_ = false;

    // Touched only on the counting queue.
    std::uint64_t completedOperations_ = 0;
    std::vector<os::Error> errors_;
    bool completionAttempted_ = false; // the outcome has been reported
};
