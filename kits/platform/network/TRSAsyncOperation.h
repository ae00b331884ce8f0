#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "os/base/Error.h"
#include "os/base/Operation.h"

// The base of the kits' operations whose work ends after main() returns (the
// network requests): it keeps its own executing and finished flags under a
// recursive lock, announces their changes to the queue, and reports its
// outcome once through asyncCompletion. A subclass starts its work in main()
// and calls finishWithError() when it is over, from any thread.
class TRSAsyncOperation : public os::Operation {
public:
    // The kits' reverse-DNS prefix of lock names, queue labels and error
    // domains.
    static constexpr const char* kReverseDNSPrefix = "io.trestle.sdk.";

    using AsyncCompletion = std::function<void(const std::optional<os::Error>& error)>;

    TRSAsyncOperation();

    bool isConcurrent() const { return true; }
    bool isAsynchronous() const override;
    bool isExecuting() const override;
    bool isFinished() const override;

    // A cancelled operation goes straight to finished; otherwise it is marked
    // executing and main() runs. A second start is refused.
    void start() override;

    // Finishes a cancelled operation and says so.
    bool checkForCancellation();
    void markStarted();
    // Executing off and finished on, in one locked step; once.
    void markDone();
    // Hands `error` to asyncCompletion, then markDone(). Only the first call
    // reports: later ones do nothing.
    void finishWithError(const std::optional<os::Error>& error);

    AsyncCompletion asyncCompletion() const;
    void setAsyncCompletion(AsyncCompletion completion);

    // The will-change and did-change announcements of `key` around `block`.
    void changeValueForKey(std::string_view key, const std::function<void()>& block);
    // Runs `block` holding the flags' lock; it may call back into the
    // operation on this thread.
    void lock(const std::function<void()>& block) const;
    const std::string& lockName() const { return lockName_; }

protected:
    // For subclasses, which name their own lock.
    explicit TRSAsyncOperation(std::string_view className);

    void unlockedMarkStarted();
    void unlockedMarkComplete();
    void unlockedMarkFinished();

private:
    mutable std::recursive_mutex lock_;
    std::string lockName_;
    bool executing_ = false;
    bool finished_ = false;
    bool finishing_ = false; // finishWithError() has begun
    AsyncCompletion asyncCompletion_;
};
