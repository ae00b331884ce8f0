/*
 * Tests TRSAsyncOperation and TRSCompoundOperation on os::OperationQueue. ManualOperation is an
 * asynchronous operation whose main either finishes at once with a preset error or stays executing
 * until release(). Outcome records every async-completion report and Announcements records every
 * announced key; both lock a mutex because the callbacks run on queue threads. The compound tests
 * check that a compound reports exactly once when its children succeed or fail, and at most once
 * when it is cancelled while running, before it starts, after it has finished, or racing its
 * start. They also check that the children's own hooks still run.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kits/platform/network/TRSCompoundOperation.h"
#include "os/base/OperationQueue.h"
#include "tests/support/Eventually.h"
#include "tests/support/LogCapture.h"

namespace {

using ::testing::ElementsAre;

// An operation whose work finishes when the test says so, with the error it
// was given.
class ManualOperation : public TRSAsyncOperation {
public:
    // The defaults make an operation that succeeds and finishes as soon as its main runs.
    explicit ManualOperation(std::optional<os::Error> error = std::nullopt, bool finishAtOnce = true)
        : error_(std::move(error)), finishAtOnce_(finishAtOnce)
    {
    }

    // running_ is set after the optional finish, so waitUntilRunning returns even for an operation
    // that has already finished.
    void main() override
    {
        mainCalls.fetch_add(1);
        if (finishAtOnce_)
            finishWithError(error_);
        std::lock_guard lock(mutex_);
        running_ = true;
        cv_.notify_all();
    }
    // Blocks until main has run, so a test can act on an operation it knows has started.
    void waitUntilRunning()
    {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return running_; });
    }
    // May be called more than once; the life-cycle test expects a second call to report nothing.
    void release() { finishWithError(error_); }

    std::atomic<int> mainCalls{0};

private:
    std::optional<os::Error> error_;
    bool finishAtOnce_;
    std::mutex mutex_;
    std::condition_variable cv_;
    bool running_ = false;
};

// Counts what the operation reports, from any thread.
struct Outcome {
    void attach(TRSAsyncOperation& operation)
    {
        // The callback can run on a queue thread, so the append is done under the lock.
        operation.setAsyncCompletion([this](const std::optional<os::Error>& error) {
            std::lock_guard lock(mutex);
            errors.push_back(error);
        });
    }
    // Returns a copy taken under the lock, so the test compares a consistent snapshot.
    std::vector<std::optional<os::Error>> reports()
    {
        std::lock_guard lock(mutex);
        return errors;
    }

    std::mutex mutex;
    std::vector<std::optional<os::Error>> errors;
};

// Records the keys an operation announces.
struct Announcements {
    // token is declared after mutex and keys, and members are initialised in declaration order, so
    // both exist before the observer is registered.
    explicit Announcements(os::Operation& operation)
        : token(operation.addObserver([this](os::Operation&, std::string_view key) {
              std::lock_guard lock(mutex);
              keys.emplace_back(key);
          }))
    {
    }
    std::vector<std::string> get()
    {
        std::lock_guard lock(mutex);
        return keys;
    }

    std::mutex mutex;
    std::vector<std::string> keys;
    os::ObserverToken token;
};

const os::Error kChildError("test", 7, std::string("child failed"));

// The name "upload" is what appears in the cancellation description, "upload cancelled".
std::shared_ptr<TRSCompoundOperation> compoundOf(std::vector<std::shared_ptr<os::Operation>> children)
{
    auto compound = std::make_shared<TRSCompoundOperation>();
    compound->setName("upload");
    compound->setOperations(std::move(children));
    return compound;
}

TEST(TRSAsyncOperation, LifeCycleOnAQueue)
{
    // It fails with kChildError, but only when the test calls release().
    auto operation = std::make_shared<ManualOperation>(kChildError, false);
    EXPECT_TRUE(operation->isAsynchronous());
    EXPECT_EQ(operation->lockName(), "io.trestle.sdk.TRSAsyncOperation-lock");
    Outcome outcome;
    outcome.attach(*operation);
    Announcements announced(*operation);
    std::atomic<bool> completionBlockRan{false};
    operation->setCompletionBlock([&] { completionBlockRan = true; });

    os::OperationQueue queue("test");
    queue.addOperation(operation);
    operation->waitUntilRunning();
    EXPECT_TRUE(operation->isExecuting());
    EXPECT_FALSE(operation->isFinished());

    operation->release();
    operation->release(); // a second finish reports nothing
    queue.waitUntilAllOperationsAreFinished();
    EXPECT_FALSE(operation->isExecuting());
    EXPECT_TRUE(operation->isFinished());
    EXPECT_THAT(outcome.reports(), ElementsAre(kChildError));
    // Executing is announced when the operation starts; executing and finished are announced at
    // the first release, and the second release adds nothing.
    EXPECT_THAT(announced.get(), ElementsAre("isExecuting", "isExecuting", "isFinished"));
    // The completion block can run after the queue reports finished, hence the polling.
    EXPECT_TRUE(kestrin::testing::eventually([&] { return completionBlockRan.load(); }));
    EXPECT_EQ(operation->mainCalls, 1);
}

TEST(TRSAsyncOperation, ACancelledOperationFinishesWithoutRunning)
{
    auto operation = std::make_shared<ManualOperation>();
    Outcome outcome;
    outcome.attach(*operation);
    operation->cancel();
    // Attached after cancel(), so only the announcements made by start() are recorded.
    Announcements announced(*operation);
    operation->start();
    EXPECT_TRUE(operation->isFinished());
    EXPECT_FALSE(operation->isExecuting());
    EXPECT_EQ(operation->mainCalls, 0);
    // Starting a cancelled operation announces both keys without calling main and without an async
    // report.
    EXPECT_THAT(announced.get(), ElementsAre("isExecuting", "isFinished"));
    EXPECT_TRUE(outcome.reports().empty());
}

TEST(TRSCompoundOperation, FinishesOnceWithTheChildrensOutcome)
{
    struct Case {
        const char* what;
        std::vector<std::optional<os::Error>> childErrors;
    };
    const Case cases[] = {
        {"all succeed", {std::nullopt, std::nullopt, std::nullopt}},
        {"one fails", {std::nullopt, kChildError}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::shared_ptr<os::Operation>> children;
        std::atomic<int> ownCompletions{0};
        std::atomic<int> ownCompletionBlocks{0};
        for (const auto& error : c.childErrors) {
            auto child = std::make_shared<ManualOperation>(error);
            // The counters are captured by reference; the waits below keep them alive until every
            // child has finished.
            child->setAsyncCompletion([&](const std::optional<os::Error>&) { ++ownCompletions; });
            child->setCompletionBlock([&] { ++ownCompletionBlocks; });
            children.push_back(child);
        }
        auto compound = compoundOf(children);
        Outcome outcome;
        outcome.attach(*compound);
        os::OperationQueue queue("test");
        queue.addOperation(compound);
        compound->waitUntilFinished();
        // Waiting on the compound's internal queue as well ensures every child's hooks have had
        // their turn.
        compound->compoundQueue().waitUntilAllOperationsAreFinished();

        // The children's own hooks still run, and the counts add up.
        EXPECT_TRUE(kestrin::testing::eventually([&] { return ownCompletionBlocks == int(children.size()); }));
        EXPECT_EQ(ownCompletions, int(children.size()));
        // For "one fails", 2 children with 1 failure give 1 completed operation and 1 error.
        const std::size_t failures = std::count(c.childErrors.begin(), c.childErrors.end(), kChildError);
        EXPECT_EQ(compound->completedOperations(), children.size() - failures);
        EXPECT_EQ(compound->errors().size(), failures);

        const auto reports = outcome.reports();
        ASSERT_EQ(reports.size(), 1u);
        if (failures == 0) {
            EXPECT_EQ(reports[0], std::nullopt);
            continue;
        }
        ASSERT_TRUE(reports[0]);
        EXPECT_EQ(reports[0]->domain(), "io.trestle.sdk.TRSCompoundOperation.error");
        EXPECT_EQ(reports[0]->code(), 4294967293);
        // The underlying-errors entry holds one wrapped os::Error per failed child.
        const os::Value& underlying =
            reports[0]->userInfo()["io.trestle.sdk.TRSCompoundOperation.error.user-info-key.underlying-errors"];
        ASSERT_EQ(underlying.count(), 1u);
        EXPECT_EQ(*underlying[0].asObject()->get<os::Error>(), kChildError);
    }
}

TEST(TRSCompoundOperation, CancellingARunningCompoundFinishesItOnceWithTheCancellationError)
{
    auto running = std::make_shared<ManualOperation>(std::nullopt, false);
    auto waiting = std::make_shared<ManualOperation>();
    // The dependency keeps waiting queued while running is executing, so the cancel finds one
    // child started and one not.
    waiting->addDependency(running); // queued, not started
    auto compound = compoundOf({running, waiting});
    Outcome outcome;
    outcome.attach(*compound);
    os::OperationQueue queue("test");
    queue.addOperation(compound);
    running->waitUntilRunning();

    compound->cancel();
    compound->waitUntilFinished();
    const auto reports = outcome.reports();
    ASSERT_EQ(reports.size(), 1u);
    ASSERT_TRUE(reports[0]);
    EXPECT_EQ(reports[0]->code(), 4294967294);
    EXPECT_EQ(reports[0]->localizedDescription(), "upload cancelled");
    // Cancelling the compound also marks its running child cancelled.
    EXPECT_TRUE(running->isCancelled());

    // The child still running ends later; that reports nothing more.
    running->release();
    compound->compoundQueue().waitUntilAllOperationsAreFinished();
    // The waiting child finishes without its main ever running.
    EXPECT_EQ(waiting->mainCalls, 0);
    EXPECT_TRUE(waiting->isFinished());
    EXPECT_EQ(outcome.reports().size(), 1u);
}

TEST(TRSCompoundOperation, CancellingBeforeOrAfterTheChildrenRanNeverHangsNorRequeues)
{
    // Captured across both blocks, so the final check covers both scenarios.
    kestrin::testing::LogCapture log;
    {
        // Before it starts: the children finish without running, and so
        // does the compound operation once its queue starts it.
        auto child = std::make_shared<ManualOperation>();
        auto compound = compoundOf({child});
        compound->cancel();
        os::OperationQueue queue("test");
        queue.addOperation(compound);
        compound->waitUntilFinished();
        child->waitUntilFinished();
        EXPECT_EQ(child->mainCalls, 0);
    }
    {
        // After it has finished: nothing is queued again and nothing reported.
        auto child = std::make_shared<ManualOperation>();
        auto compound = compoundOf({child});
        Outcome outcome;
        outcome.attach(*compound);
        // Started directly on this thread, with no outer queue.
        compound->start();
        compound->waitUntilFinished();
        compound->compoundQueue().waitUntilAllOperationsAreFinished();
        // Cancelling after the finish adds no second report, and the child's main ran once.
        compound->cancel();
        EXPECT_THAT(outcome.reports(), ElementsAre(std::nullopt));
        EXPECT_EQ(child->mainCalls, 1);
    }
    EXPECT_FALSE(log.contains("OperationQueue")) << ::testing::PrintToString(log.lines());
}

TEST(TRSCompoundOperation, CancelRacingTheStartFinishesExactlyOnce)
{
    os::OperationQueue queue("test");
    // Fifty rounds vary whether cancel() lands before or after the queue starts the compound.
    for (int round = 0; round < 50; ++round) {
        SCOPED_TRACE(round);
        auto compound = compoundOf({std::make_shared<ManualOperation>(), std::make_shared<ManualOperation>()});
        Outcome outcome;
        outcome.attach(*compound);
        queue.addOperation(compound);
        compound->cancel();
        compound->waitUntilFinished();
        compound->compoundQueue().waitUntilAllOperationsAreFinished();
        // Cancelled before it started, it finishes silently; otherwise it
        // reports exactly once.
        EXPECT_LE(outcome.reports().size(), 1u);
    }
}

TEST(TRSCompoundOperation, WithoutChildrenItFinishesAtOnce)
{
    auto compound = compoundOf({});
    Outcome outcome;
    outcome.attach(*compound);
    // With no children, start() finishes synchronously and reports success.
    compound->start();
    EXPECT_TRUE(compound->isFinished());
    EXPECT_THAT(outcome.reports(), ElementsAre(std::nullopt));
}

} // namespace
