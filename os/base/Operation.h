#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "os/base/DispatchQueue.h"
#include "os/base/ObserverToken.h"

namespace os {

class Operation;
class OperationQueue;

namespace detail {
// What an OperationQueue hears of the operations it holds: every announced
// change but "isExecuting", on the announcing thread, after the observers.
// It must not block.
class OperationListener {
public:
    virtual void operationChanged(const Operation& operation, std::string_view key) = 0;

protected:
    ~OperationListener() = default;
};
} // namespace detail

// A unit of work with a life cycle (ready, executing, finished, cancelled),
// dependencies and a completion block, run by an OperationQueue or started
// by hand. Operations live in shared_ptr (std::make_shared).
//
// State changes are announced key-value style: whoever changes one of the
// four states calls willChangeValueForKey(key) before and
// didChangeValueForKey(key) after, and observers added with addObserver()
// hear each didChange, synchronously on the announcing thread. A subclass may
// keep its own flags (overriding isExecuting(), isFinished(), ...) as long as
// it announces their changes: an OperationQueue learns that an operation has
// finished only from its "isFinished" announcement.
//
// Announcements may come while the subclass holds a lock of its own. What
// they set off here never calls back into the operation from the announcing
// call: the queue, dependants and the completion block look at the new state
// later, on other threads.
class Operation : public std::enable_shared_from_this<Operation> {
public:
    static constexpr std::string_view kIsReadyKey = "isReady";
    static constexpr std::string_view kIsExecutingKey = "isExecuting";
    static constexpr std::string_view kIsFinishedKey = "isFinished";
    static constexpr std::string_view kIsCancelledKey = "isCancelled";

    // Called on the announcing thread with the operation and the key that
    // changed. It must not block; it may add operations to queues and cancel
    // operations.
    using Observer = std::function<void(Operation& operation, std::string_view key)>;

    Operation();
    virtual ~Operation();
    Operation(const Operation&) = delete;
    Operation& operator=(const Operation&) = delete;

    // Runs the operation on the calling thread. The default: a cancelled
    // operation goes straight to finished without calling main(); otherwise
    // executing, main(), finished. Starting it a second time does nothing.
    virtual void start();
    // The work; the default does nothing. main() of a cancelled operation
    // should return early when it notices isCancelled().
    virtual void main();
    // Marks the operation cancelled (once) and so ready: a queue then starts
    // it and it finishes at once. The work in progress is not interrupted.
    virtual void cancel();

    virtual bool isAsynchronous() const;
    // True when cancelled, or when every dependency has finished (cancelled
    // or not).
    virtual bool isReady() const;
    virtual bool isExecuting() const;
    virtual bool isFinished() const;
    virtual bool isCancelled() const;

    // The operation becomes ready only once `operation` has finished. Add
    // dependencies before the operation is queued or started.
    void addDependency(const std::shared_ptr<Operation>& operation);
    void removeDependency(const std::shared_ptr<Operation>& operation);
    std::vector<std::shared_ptr<Operation>> dependencies() const;

    // Runs once, on the global pool, after the operation has finished.
    void setCompletionBlock(Block block);
    // The block set and not yet run (empty once it has run), so that a
    // caller can chain its own after it.
    Block completionBlock() const;
    void setName(std::string name);
    std::string name() const;

    // Blocks until the operation has finished. Not from inside the operation.
    void waitUntilFinished();

    // The observer hears every didChangeValueForKey() until the token goes.
    [[nodiscard]] ObserverToken addObserver(Observer observer);

protected:
    // The announcements around a change of one of the four keys. Observers
    // hear the didChange; the willChange marks where the change begins.
    void willChangeValueForKey(std::string_view key);
    void didChangeValueForKey(std::string_view key);

    // For start() overrides: true the first time, when the operation may
    // start; a second start, or the start of an operation that is not ready,
    // is logged and refused.
    bool claimStart();
    // The common opening of start(): claims the start, finishes a cancelled
    // operation at once (false), else marks it executing (true).
    bool beginExecution();
    // The base's own flags, with their announcements; for start() overrides
    // that keep no flags of their own (AsyncOperation). markFinished() does
    // its work once.
    void markExecuting();
    void markFinished();

private:
    friend class OperationQueue;
    struct Observers;
    struct Dependency {
        std::shared_ptr<Operation> operation;
        ObserverToken token;
    };

    void announce(std::string_view key);
    void finishAnnounced();
    void runCompletionBlock();
    // The queue's hook, set once when the operation is added to it and
    // dropped when the queue has let it go.
    void setListener(std::weak_ptr<detail::OperationListener> listener);

    std::atomic<bool> executing_{false};
    std::atomic<bool> finished_{false};
    std::atomic<bool> cancelled_{false};
    std::atomic<bool> started_{false};
    std::atomic<bool> finishMarked_{false};
    std::atomic<bool> queued_{false}; // in an OperationQueue, once

    mutable std::mutex mutex_;
    std::string name_;
    Block completionBlock_;
    std::vector<Dependency> dependencies_;
    std::condition_variable finishAnnouncement_;
    std::uint64_t finishAnnouncements_ = 0;

    std::shared_ptr<Observers> observers_;
};

// An operation whose work is one block or several: main() runs them all
// (the extra ones concurrently on the global pool) and returns when each has
// returned.
class BlockOperation : public Operation {
public:
    explicit BlockOperation(Block block = {});
    static std::shared_ptr<BlockOperation> create(Block block);

    // Before the operation starts.
    void addExecutionBlock(Block block);
    std::vector<Block> executionBlocks() const;

    void main() override;

private:
    mutable std::mutex blocksMutex_;
    std::vector<Block> blocks_;
    bool running_ = false; // main() has begun: the blocks no longer change
};

// The base of operations whose work outlives main(): start() marks the
// operation executing and calls main(), which starts the work; the operation
// stays executing until the subclass calls finish(), from any thread. A
// cancelled operation finishes at once without main().
class AsyncOperation : public Operation {
public:
    bool isAsynchronous() const override;
    void start() override;

protected:
    // Ends the operation; calls after the first do nothing. Call it also
    // when the work stops because the operation was cancelled.
    void finish();
};

} // namespace os
