/*
 * Tests the operation queue and its operations: dependency order, cancellation, concurrency
 * limits, completion blocks, observers, teardown, quality-of-service scheduling and the main
 * queue. Journal records step names under a mutex, so a test can compare the order in which work
 * ran across worker threads. recording() builds a block operation that writes its name to a
 * Journal. FlaggedOperation and DelayedOperation finish on threads of their own after start or
 * main has returned, so the queue can only learn of their finish through their announcements.
 * Results settled on other threads are polled with eventually().
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <sched.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "os/base/DispatchGroup.h"
#include "os/base/DispatchQueue.h"
#include "os/base/MainLoop.h"
#include "os/base/Operation.h"
#include "os/base/OperationQueue.h"
#include "tests/support/Eventually.h"

namespace {

using kestrin::testing::eventually;

using namespace std::chrono_literals;

// A thread-safe record of which named steps ran, in order.
class Journal {
public:
    // Locked because operations on several worker threads append at once; the vector's order is
    // the order in which the lock was taken.
    void add(const std::string& step)
    {
        std::lock_guard lock(mutex_);
        steps_.push_back(step);
    }
    // Returns a copy taken under the lock, so callers compare a snapshot that workers cannot
    // change underneath them.
    std::vector<std::string> steps() const
    {
        std::lock_guard lock(mutex_);
        return steps_;
    }
    // Index of the first match in one snapshot; a step never recorded yields the snapshot's size,
    // so it compares as later than every recorded step.
    std::ptrdiff_t position(const std::string& step) const
    {
        auto all = steps();
        return std::find(all.begin(), all.end(), step) - all.begin();
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> steps_;
};

// The block holds the journal by reference and the step by value, so the journal must outlive the
// operation's run.
std::shared_ptr<os::BlockOperation> recording(Journal& journal, const std::string& step)
{
    auto operation = os::BlockOperation::create([&journal, step] { journal.add(step); });
    operation->setName(step);
    return operation;
}

// The kit pattern: an asynchronous operation with its own flags under a
// recursive lock, announcing their changes itself (also under that lock).
class FlaggedOperation final : public os::Operation {
public:
    explicit FlaggedOperation(Journal& journal) : journal_(journal) {}

    bool isAsynchronous() const override { return true; }
    bool isExecuting() const override
    {
        std::lock_guard lock(mutex_);
        return executing_;
    }
    bool isFinished() const override
    {
        std::lock_guard lock(mutex_);
        return finished_;
    }

    // The lock is held for the whole body while setFlags locks again, which only the recursive
    // mutex allows. If the operation was cancelled before it started, it goes straight to finished
    // without a worker. Otherwise the worker sleeps 5 ms, so start returns while the operation is
    // still executing and the queue must rely on the announcement made from the worker.
    void start() override
    {
        std::lock_guard lock(mutex_);
        if (isCancelled()) {
            setFlags(false, true);
            return;
        }
        setFlags(true, false);
        worker_ = std::thread([this] {
            std::this_thread::sleep_for(5ms);
            journal_.add("flagged");
            std::lock_guard workerLock(mutex_);
            setFlags(false, true);
        });
    }

    // Joined here because the worker's lambda uses this and may still be running after start
    // returned.
    ~FlaggedOperation() override
    {
        if (worker_.joinable())
            worker_.join();
    }

private:
    // Both will-change announcements come before either write and both did-change after, all under
    // the lock, so observers see executing and finished change as one step.
    void setFlags(bool executing, bool finished)
    {
        std::lock_guard lock(mutex_);
        willChangeValueForKey(kIsExecutingKey);
        willChangeValueForKey(kIsFinishedKey);
        executing_ = executing;
        finished_ = finished;
        didChangeValueForKey(kIsExecutingKey);
        didChangeValueForKey(kIsFinishedKey);
    }

    Journal& journal_;
    mutable std::recursive_mutex mutex_;
    bool executing_ = false;
    bool finished_ = false;
    std::thread worker_;
};

// Finishes from a thread of its own, some time after main() returned.
class DelayedOperation final : public os::AsyncOperation {
public:
    explicit DelayedOperation(Journal& journal) : journal_(journal) {}
    ~DelayedOperation() override
    {
        if (worker_.joinable())
            worker_.join();
    }

    // Assigning to a joinable std::thread calls std::terminate, so main must run at most once per
    // object; the destructor's join keeps the lambda's this valid.
    void main() override
    {
        worker_ = std::thread([this] {
            std::this_thread::sleep_for(5ms);
            journal_.add("delayed");
            finish();
        });
    }

private:
    Journal& journal_;
    std::thread worker_;
};

TEST(OperationQueue, RunsADiamondOfDependenciesInOrder)
{
    Journal journal;
    os::OperationQueue queue("diamond");
    auto top = recording(journal, "top");
    auto left = recording(journal, "left");
    auto right = recording(journal, "right");
    auto bottom = recording(journal, "bottom");
    left->addDependency(top);
    right->addDependency(top);
    bottom->addDependency(left);
    bottom->addDependency(right);
    EXPECT_FALSE(bottom->isReady());

    // Added in reverse order, so only the dependencies can put top first; passing true makes the
    // call return after all four finished, so the journal checks below do not race.
    queue.addOperations({bottom, right, left, top}, true);
    EXPECT_TRUE(bottom->isFinished());
    EXPECT_LT(journal.position("top"), journal.position("left"));
    EXPECT_LT(journal.position("top"), journal.position("right"));
    EXPECT_LT(journal.position("left"), journal.position("bottom"));
    EXPECT_LT(journal.position("right"), journal.position("bottom"));
    queue.waitUntilAllOperationsAreFinished();
    // Finished operations leave the queue, so the count drops to 0.
    EXPECT_EQ(queue.operationCount(), 0U);
}

TEST(OperationQueue, ALongChainOfDependenciesIsFreedWithoutExhaustingTheStack)
{
    // Each operation is the last holder of the one it depends on: freeing the
    // head frees the whole chain, far longer than a stack of destructors.
    constexpr int kLength = 100000;
    auto first = os::BlockOperation::create([] {});
    // Once first is reset, only the chain keeps this innermost operation alive, so its expiry
    // shows the whole chain was freed.
    const std::weak_ptr<os::Operation> tail = first;
    std::shared_ptr<os::Operation> head = first;
    first.reset();
    for (int i = 1; i < kLength; ++i) {
        auto next = os::BlockOperation::create([] {});
        next->addDependency(head);
        head = std::move(next);
    }
    const std::weak_ptr<os::Operation> weakHead = head;
    head.reset();
    EXPECT_TRUE(weakHead.expired());
    EXPECT_TRUE(tail.expired());
}

TEST(OperationQueue, CancelledOperationsFinishWithoutRunningAndSatisfyDependants)
{
    Journal journal;
    os::OperationQueue queue;
    queue.setSuspended(true);
    auto cancelled = recording(journal, "cancelled");
    auto dependant = recording(journal, "dependant");
    auto blocked = recording(journal, "never ready");
    dependant->addDependency(cancelled);
    blocked->addDependency(dependant);
    std::atomic<int> completions{0};
    cancelled->setCompletionBlock([&] { ++completions; });
    // blocked is never queued, so its readiness below can only come from dependant finishing.
    queue.addOperations({cancelled, dependant}, false);
    EXPECT_EQ(queue.operationCount(), 2U);

    cancelled->cancel();
    EXPECT_TRUE(cancelled->isReady());
    EXPECT_FALSE(cancelled->isFinished()); // suspended: not started yet
    // Once resumed, the cancelled operation finishes without running its block, so the journal
    // holds only "dependant", yet its completion block still runs once.
    queue.setSuspended(false);
    dependant->waitUntilFinished();
    EXPECT_TRUE(cancelled->isFinished());
    EXPECT_FALSE(cancelled->isExecuting());
    EXPECT_EQ(journal.steps(), std::vector<std::string>{"dependant"});
    EXPECT_TRUE(eventually([&] { return completions.load() == 1; }));
    EXPECT_TRUE(blocked->isReady());
}

TEST(OperationQueue, CancelDuringExecutionIsSeenByTheRunningOperation)
{
    os::OperationQueue queue;
    std::atomic<bool> running{false};
    auto operation = std::make_shared<os::BlockOperation>();
    std::weak_ptr<os::BlockOperation> weak = operation;
    // The block polls isCancelled every millisecond and stops once the operation is cancelled or
    // has been freed.
    operation->addExecutionBlock([&running, weak] {
        running = true;
        while (auto self = weak.lock()) {
            if (self->isCancelled())
                break;
            std::this_thread::sleep_for(1ms);
        }
    });
    queue.addOperation(operation);
    ASSERT_TRUE(eventually([&] { return running.load(); }));
    EXPECT_TRUE(operation->isExecuting());
    // Cancelling does not stop a running block; the block notices the flag and returns, and only
    // then can the wait below return.
    queue.cancelAllOperations();
    queue.waitUntilAllOperationsAreFinished();
    EXPECT_TRUE(operation->isCancelled());
    EXPECT_TRUE(operation->isFinished());
}

TEST(OperationQueue, MaxConcurrencyOneRunsOneAtATimeInOrder)
{
    os::OperationQueue queue("serial");
    queue.setMaxConcurrentOperationCount(1);
    Journal journal;
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    std::vector<std::string> expected;
    std::vector<std::shared_ptr<os::Operation>> operations;
    for (int i = 0; i < 40; ++i) {
        const std::string step = std::to_string(i);
        expected.push_back(step);
        // Positions 5, 15, 25 and 35 hold a DelayedOperation, whose journal entry is "delayed"
        // rather than its index.
        if (i % 10 == 5) {
            // An asynchronous one holds the queue until it finishes elsewhere.
            auto delayed = std::make_shared<DelayedOperation>(journal);
            operations.push_back(delayed);
            expected.back() = "delayed";
            continue;
        }
        operations.push_back(os::BlockOperation::create([&, step] {
            // fetch_add returns the count before this block entered, so a non-zero value means
            // another block was inside at the same time.
            if (inside.fetch_add(1) != 0)
                overlapped = true;
            journal.add(step);
            inside.fetch_sub(1);
        }));
    }
    // "delayed" comes 5 ms after its main returned; it can only sit at its index if the single
    // slot stayed taken until finish(), not until main returned.
    queue.addOperations(operations, true);
    EXPECT_EQ(journal.steps(), expected);
    EXPECT_FALSE(overlapped.load());
}

// A serial queue's running operation does the passes it asks for itself once
// it returns; widened meanwhile, the queue must start the next one at once.
TEST(OperationQueue, WidenedFromItsOwnOperationASerialQueueStartsTheNextAtOnce)
{
    os::OperationQueue queue("widened");
    queue.setMaxConcurrentOperationCount(1);
    std::atomic<bool> secondRan{false};
    bool seenWhileFirstRan = false;
    auto second = os::BlockOperation::create([&] { secondRan = true; });
    // This operation keeps the only slot while it widens the queue; second can run during the
    // eventually() only if the queue starts it at once rather than on the pass owed once this
    // block returns.
    queue.addOperation([&] {
        queue.addOperation(second);
        // A queued operation finished by hand: its news asks for a pass, owed
        // by this thread until it returns.
        auto byHand = os::BlockOperation::create([] {});
        queue.addOperation(byHand);
        byHand->start();
        queue.setMaxConcurrentOperationCount(2);
        seenWhileFirstRan = eventually([&] { return secondRan.load(); });
    });
    queue.waitUntilAllOperationsAreFinished();
    EXPECT_TRUE(seenWhileFirstRan);
}

// Readiness comes in any order; among the ready ones the one added first
// starts first.
TEST(OperationQueue, StartsTheReadyOperationAddedFirst)
{
    // gate is never queued and is started by hand; while suspended, second is ready at once and
    // first only after gate, and third waits for first.
    os::OperationQueue queue("order");
    queue.setMaxConcurrentOperationCount(1);
    queue.setSuspended(true);
    Journal journal;
    auto gate = os::BlockOperation::create([] {});
    auto first = recording(journal, "first");
    first->addDependency(gate);
    auto second = recording(journal, "second");
    auto third = recording(journal, "third");
    third->addDependency(first);
    queue.addOperations({first, second, third}, false);
    gate->start(); // `first` becomes ready after `second` was
    queue.setSuspended(false);
    queue.waitUntilAllOperationsAreFinished();
    EXPECT_EQ(journal.steps(), (std::vector<std::string>{"first", "second", "third"}));
}

TEST(OperationQueue, LearnsOfTheFinishOfASubclassWithItsOwnFlags)
{
    Journal journal;
    os::OperationQueue queue;
    auto flagged = std::make_shared<FlaggedOperation>(journal);
    auto after = recording(journal, "after");
    after->addDependency(flagged);
    std::atomic<int> completions{0};
    flagged->setCompletionBlock([&] { ++completions; });
    // after is queued before the operation it depends on, so the journal order shows the queue
    // learned of the finish from announcements made on the worker thread.
    queue.addOperation(after);
    queue.addOperation(flagged);
    queue.waitUntilAllOperationsAreFinished();
    EXPECT_EQ(journal.steps(), (std::vector<std::string>{"flagged", "after"}));
    EXPECT_TRUE(flagged->isFinished());
    EXPECT_TRUE(eventually([&] { return completions.load() == 1; }));
}

// Marks the thread while the operation's own start() runs.
thread_local bool tInsideStart = false;

// A completion block run on this thread from within start would see the thread-local flag still
// set.
class MarkedOperation final : public os::Operation {
public:
    void start() override
    {
        tInsideStart = true;
        os::Operation::start();
        tInsideStart = false;
    }
};

TEST(OperationQueue, CompletionBlocksRunOnceAfterTheOperationOutsideItsStart)
{
    os::OperationQueue queue;
    constexpr int kCount = 50;
    std::atomic<int> completions{0};
    std::atomic<int> misplaced{0};
    std::vector<std::shared_ptr<os::Operation>> operations;
    for (int i = 0; i < kCount; ++i) {
        auto operation = std::make_shared<MarkedOperation>();
        // The raw pointer stays valid because the operations vector holds every operation until
        // the test ends; misplaced counts a block run inside start or before its operation
        // reported finished.
        operation->setCompletionBlock([&, raw = operation.get()] {
            if (tInsideStart || !raw->isFinished())
                ++misplaced;
            ++completions;
        });
        operations.push_back(operation);
    }
    queue.addOperations(operations, true);
    EXPECT_TRUE(eventually([&] { return completions.load() == kCount; }));
    // Rechecking after a pause catches a completion block that ran more than once.
    std::this_thread::sleep_for(10ms);
    EXPECT_EQ(completions.load(), kCount);
    EXPECT_EQ(misplaced.load(), 0);
}

TEST(OperationQueue, CompletionBlocksAndObserversMayAddAndCancelOperations)
{
    os::OperationQueue queue;
    queue.setMaxConcurrentOperationCount(1);
    Journal journal;
    auto first = recording(journal, "first");
    auto doomed = recording(journal, "doomed");
    auto spare = recording(journal, "spare");
    // An observer that cancels another operation from inside the announcement.
    os::ObserverToken token = first->addObserver([&](os::Operation&, std::string_view key) {
        if (key == os::Operation::kIsExecutingKey)
            doomed->cancel();
    });
    // Adds an operation from inside a completion block.
    first->setCompletionBlock([&] { queue.addOperation(recording(journal, "added")); });
    queue.setSuspended(true); // all three are queued before the first can finish
    queue.addOperations({first, doomed, spare}, false);
    queue.setSuspended(false);
    // "added" is queued only when first's completion block runs, which may come after the queue
    // briefly empties, so waiting for three steps keeps the wait below from returning before it.
    ASSERT_TRUE(eventually([&] { return journal.steps().size() == 3; }));
    queue.waitUntilAllOperationsAreFinished();
    // With a limit of 1, doomed is cancelled before its turn, so it finishes without recording a
    // step.
    EXPECT_EQ(journal.steps(), (std::vector<std::string>{"first", "spare", "added"}));
    EXPECT_TRUE(doomed->isFinished());
}

TEST(OperationQueue, ReportsItselfAsCurrentAndItsOperations)
{
    os::OperationQueue queue("current");
    // No operation is running on the test thread, so there is no current queue.
    EXPECT_EQ(os::OperationQueue::current(), nullptr);
    std::atomic<os::OperationQueue*> seen{nullptr};
    queue.setSuspended(true);
    queue.addOperation([&] { seen = os::OperationQueue::current(); });
    EXPECT_EQ(queue.operationCount(), 1U);
    EXPECT_EQ(queue.operations().size(), 1U);
    queue.setSuspended(false);
    queue.waitUntilAllOperationsAreFinished();
    EXPECT_EQ(seen.load(), &queue);
    EXPECT_EQ(queue.name(), "current");
}

TEST(OperationQueue, RefusesAnOperationTwice)
{
    os::OperationQueue first;
    os::OperationQueue second;
    std::atomic<int> runs{0};
    auto operation = os::BlockOperation::create([&] { ++runs; });
    first.addOperation(operation);
    // The second queue and the repeated add are refused, so the operation stays with the first
    // queue and runs once.
    second.addOperation(operation);
    first.addOperation(operation);
    first.waitUntilAllOperationsAreFinished();
    EXPECT_EQ(second.operationCount(), 0U);
    EXPECT_EQ(runs.load(), 1);
}

// The queue is destroyed at the end of the inner scope while the test still holds waiting; the
// operation must end up cancelled and finished with its block never run, which may be reported
// from another thread, hence eventually().
TEST(OperationQueue, DestructionCancelsWhatHasNotRunAndLetsItFinish)
{
    // Held back by suspension, or by a maximum of 0.
    for (const bool suspend : {true, false}) {
        SCOPED_TRACE(suspend ? "suspended" : "maximum 0");
        std::atomic<int> runs{0};
        auto waiting = os::BlockOperation::create([&] { ++runs; });
        {
            os::OperationQueue queue;
            if (suspend)
                queue.setSuspended(true);
            else
                queue.setMaxConcurrentOperationCount(0);
            queue.addOperation(waiting);
        }
        EXPECT_TRUE(eventually([&] { return waiting->isFinished(); }));
        EXPECT_TRUE(waiting->isCancelled());
        EXPECT_EQ(runs.load(), 0);
    }
}

// A background queue's operations run under the normal policy (so do the
// threads they start); the worker they leave waits under SCHED_BATCH, which
// keeps its wake-up from preempting the thread handing it work, until work of
// the default quality is handed to the pool.
TEST(OperationQueue, BackgroundWorkLeavesItsWorkerWaitingAsBatchUntilDefaultWorkComes)
{
    os::OperationQueue queue("background");
    EXPECT_EQ(queue.qualityOfService(), os::QualityOfService::Default);
    queue.setQualityOfService(os::QualityOfService::Background);
    queue.setMaxConcurrentOperationCount(1);
    std::atomic<pid_t> worker{0};
    std::atomic<int> policies{0};
    std::atomic<bool> allNormal{true};
    for (int i = 0; i < 20; ++i) {
        queue.addOperation([&] {
            // Each operation overwrites the thread id, so idle below is the thread that ran the
            // last one.
            worker = ::gettid();
            allNormal = allNormal && sched_getscheduler(0) == SCHED_OTHER;
            ++policies;
        });
    }
    queue.waitUntilAllOperationsAreFinished();
    EXPECT_EQ(policies.load(), 20);
    EXPECT_TRUE(allNormal.load());
    const pid_t idle = worker.load();
    ASSERT_TRUE(eventually([&] { return sched_getscheduler(idle) == SCHED_BATCH; }));

    std::atomic<int> defaultPolicy{-1};
    // Handing default-quality work to the global queue must lift the idle worker back to
    // SCHED_OTHER.
    os::DispatchQueue::global().async([&] { defaultPolicy = sched_getscheduler(0); });
    ASSERT_TRUE(eventually([&] { return defaultPolicy.load() != -1; }));
    EXPECT_EQ(defaultPolicy.load(), SCHED_OTHER);
    EXPECT_EQ(sched_getscheduler(idle), SCHED_OTHER);
}

TEST(OperationQueue, MainQueueRunsOperationsOnTheMainQueue)
{
    os::OperationQueue& main = os::OperationQueue::main();
    std::vector<int> order;
    bool onMain = true;
    for (int i = 0; i < 5; ++i) {
        main.addOperation([&, i] {
            onMain = onMain && os::DispatchQueue::main().isCurrent() && os::OperationQueue::current() == &main;
            order.push_back(i);
        });
    }
    // The main queue's operations run only while the main loop is driven; runUntil drives it until
    // the queue is empty or 20 s pass.
    EXPECT_TRUE(os::MainLoop::shared().runUntil([&] { return main.operationCount() == 0; }, 20s));
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_TRUE(onMain);
}

TEST(Operation, StartedByHandAnnouncesItsStatesOnce)
{
    auto operation = std::make_shared<os::BlockOperation>([] {});
    std::vector<std::string> keys;
    os::ObserverToken token = operation->addObserver([&](os::Operation&, std::string_view key) {
        keys.emplace_back(key);
    });
    operation->start();
    operation->start(); // refused
    EXPECT_TRUE(operation->isFinished());
    // isExecuting is announced twice, going true and then false, then isFinished; the refused
    // second start announces nothing.
    EXPECT_EQ(keys, (std::vector<std::string>{"isExecuting", "isExecuting", "isFinished"}));
    token.reset();
    operation->cancel();
    // After the token is reset, cancel reaches no observer, so no key is added.
    EXPECT_EQ(keys.size(), 3U);
}

} // namespace
