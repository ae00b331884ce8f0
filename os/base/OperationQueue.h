#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "os/base/DispatchQueue.h"
#include "os/base/Operation.h"

namespace os {

// Runs operations once they are ready, as many at a time as its maximum
// allows, on the global pool (the main queue for main()). Among ready
// operations the one added first starts first. The queue keeps each
// operation alive until it has finished.
//
// The queue looks at its operations' states only from its own pass over
// them, which runs on the pool with no lock held, after an operation's
// announcement (see Operation): so announcements, observers and completion
// blocks may add operations or cancel them without deadlock.
//
// Destroying the queue cancels its operations and does not wait: those
// executing finish in the background, the others start (even if the queue
// was suspended) and finish at once without running. Call
// waitUntilAllOperationsAreFinished() first where they use what is about to
// be destroyed.
class OperationQueue {
public:
    // As wide as the pool.
    static constexpr int kDefaultMaxConcurrentOperationCount = -1;

    explicit OperationQueue(std::string name = {});
    ~OperationQueue();
    OperationQueue(const OperationQueue&) = delete;
    OperationQueue& operator=(const OperationQueue&) = delete;

    // Adding an operation that is already in a queue, executing or finished
    // is logged and ignored.
    void addOperation(std::shared_ptr<Operation> operation);
    void addOperation(Block block);
    // With `waitUntilFinished`, returns once all of `operations` have finished.
    void addOperations(const std::vector<std::shared_ptr<Operation>>& operations, bool waitUntilFinished);

    void cancelAllOperations();
    // Blocks until the queue holds no operation. Called from one of the
    // queue's own operations (or for main(), from the main queue) it would
    // never return: that is logged and it returns at once.
    void waitUntilAllOperationsAreFinished();

    // The operations not finished yet, in the order they were added.
    std::vector<std::shared_ptr<Operation>> operations() const;
    std::size_t operationCount() const;

    // 1 makes the queue serial; -1 (the default) as wide as the pool; 0 runs
    // nothing until raised. Other negative values count as -1.
    void setMaxConcurrentOperationCount(int count);
    int maxConcurrentOperationCount() const;

    // A suspended queue starts no operation; those executing go on.
    void setSuspended(bool suspended);
    bool isSuspended() const;

    // The quality at which the queue's passes and operations run on the global
    // pool (see QualityOfService); Default unless set. The operations of
    // main() run on the main queue whatever it is.
    void setQualityOfService(QualityOfService quality);
    QualityOfService qualityOfService() const;

    void setName(std::string name);
    std::string name() const;

    // The queue whose operation the calling thread runs, or null.
    static OperationQueue* current();
    // The queue of the main thread: serial, running its operations on the
    // main queue.
    static OperationQueue& main();

private:
    struct State;
    OperationQueue(std::string name, DispatchQueue& runOn, int maxConcurrent);

    std::shared_ptr<State> state_;
};

} // namespace os
