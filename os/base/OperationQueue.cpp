#include "os/base/OperationQueue.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <list>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "os/base/DispatchInternal.h"
#include "os/base/Log.h"

namespace os {

// The queue's operations wait in `entries`, in the order added. An
// announcement only marks its operation's entry dirty (listing it in
// `dirtyOperations`) and asks for a pass; one pass at a time asks the dirty
// operations for their state with no lock held, drops the finished ones and
// starts the ready ones that the maximum allows, lowest sequence number
// first. A pass costs what changed, not what waits: ready entries wait in a
// heap by sequence number, so a serial queue with thousands of operations
// behind the running one still finds the next in logarithmic time.
//
// A pass runs on the pool, with one exception that saves a serial queue two
// hand-overs per operation: what an operation of a serial queue asks for
// while its start() runs (its own finish, the operations it adds) is owed by
// the thread running it, which does the pass once start() has returned and,
// on the pool, runs the next operation in place, up to kInlineRuns in a row
// before it yields its worker. While the operation runs, the serial queue
// could start nothing else anyway, so what others ask for meanwhile waits
// for that pass too; only a wider maximum hands the owed pass to the pool at
// once.
struct OperationQueue::State final : detail::OperationListener, std::enable_shared_from_this<OperationQueue::State> {
    static constexpr int kInlineRuns = 64;

    struct Entry {
        std::shared_ptr<Operation> operation;
        std::uint64_t sequence = 0;
        bool started = false;
        bool dirty = true; // its state must be asked for again
        bool ready = false;
    };
    struct Probe {
        std::shared_ptr<Operation> operation;
        bool started;
        bool finished = false;
        bool ready = false;
    };
    // An entry found ready, by sequence number; stale once the entry has
    // started, gone or turned unready, and then skipped.
    struct ReadyItem {
        std::uint64_t sequence;
        const Operation* operation;
        bool operator<(const ReadyItem& other) const { return sequence > other.sequence; } // a min-heap
    };

    State(OperationQueue* owner_, std::string name_, DispatchQueue& runOn_, int maxConcurrent_)
        : runOn(runOn_), owner(owner_), maxConcurrent(maxConcurrent_), name(std::move(name_))
    {
    }

    DispatchQueue& runOn;
    std::atomic<OperationQueue*> owner;

    mutable std::mutex mutex;
    std::condition_variable emptied;
    std::list<Entry> entries;
    std::unordered_map<const Operation*, std::list<Entry>::iterator> index;
    std::vector<const Operation*> dirtyOperations; // each entry once while it is dirty
    std::vector<ReadyItem> readyHeap;
    std::uint64_t nextSequence = 0;
    int running = 0; // started and not seen finished yet
    int maxConcurrent;
    std::atomic<QualityOfService> quality{QualityOfService::Default};
    bool suspended = false;
    bool passScheduled = false;
    bool passRequested = false;
    bool passOwed = false; // the scheduled pass is the running operation's thread's to do
    std::string name;
    // Set once the queue object is gone, until its last operation finishes.
    std::shared_ptr<State> keepAlive;

    // The pass's own scratch (one pass at a time).
    std::vector<const Operation*> dirtyScratch;
    std::vector<Probe> probes;
    std::vector<std::shared_ptr<Operation>> released;
    std::vector<std::shared_ptr<Operation>> toStart;

    bool mayOwePassLocked() const { return tRunning == this && maxConcurrent == 1; }

    // With `untilSlot`, for news that cannot start anything while the queue
    // is full (an addition, readiness, a cancellation): then no pass is
    // scheduled for it alone, and the pass that the next finish asks for
    // finds its entry dirty. A pass already scheduled or under way always
    // goes round once more. True when the caller is to hand the pass to the
    // pool once it has released the lock (the worker woken for it would
    // otherwise find the lock still held).
    [[nodiscard]] bool requestPassLocked(bool untilSlot = false)
    {
        if (passScheduled) {
            passRequested = true;
            return false;
        }
        if (untilSlot && (suspended || (maxConcurrent >= 0 && running >= maxConcurrent)))
            return false;
        passScheduled = true;
        if (mayOwePassLocked()) {
            passOwed = true;
            return false;
        }
        return true;
    }

    void schedulePass()
    {
        detail::submitToPool(
            [self = shared_from_this()] {
                // The first operation it starts on the pool runs in this job.
                if (std::shared_ptr<Operation> next = self->pass(&self->runOn == &DispatchQueue::global()))
                    self->run(std::move(next));
            },
            quality.load(std::memory_order_relaxed));
    }

    void operationChanged(const Operation& operation, std::string_view key) override
    {
        markDirty(&operation, key != Operation::kIsFinishedKey);
    }

    void markDirty(const Operation* operation, bool untilSlot)
    {
        bool schedule = false;
        {
            std::lock_guard lock(mutex);
            auto found = index.find(operation);
            if (found == index.end())
                return;
            if (!found->second->dirty) {
                found->second->dirty = true;
                dirtyOperations.push_back(operation);
            }
            schedule = requestPassLocked(untilSlot);
        }
        if (schedule)
            schedulePass();
    }

    // With `keepOne`, the first operation the pass starts is returned for the
    // caller to run instead of being handed to `runOn`.
    std::shared_ptr<Operation> pass(bool keepOne);
    void run(std::shared_ptr<Operation> operation);

    // The queue state whose operation the calling thread is starting.
    static thread_local State* tCurrent;
    // The queue state whose operation the calling thread runs in run().
    static thread_local State* tRunning;
};

thread_local OperationQueue::State* OperationQueue::State::tCurrent = nullptr;
thread_local OperationQueue::State* OperationQueue::State::tRunning = nullptr;

std::shared_ptr<Operation> OperationQueue::State::pass(bool keepOne)
{
    std::shared_ptr<Operation> kept;
    std::unique_lock lock(mutex);
    for (;;) {
        passRequested = false;
        probes.clear();
        dirtyScratch.clear();
        dirtyScratch.swap(dirtyOperations);
        for (const Operation* operation : dirtyScratch) {
            auto found = index.find(operation);
            if (found == index.end() || !found->second->dirty)
                continue;
            Entry& entry = *found->second;
            entry.dirty = false;
            probes.push_back(Probe{entry.operation, entry.started});
        }
        lock.unlock();
        for (Probe& probe : probes) {
            probe.finished = probe.operation->isFinished();
            if (!probe.started && !probe.finished)
                probe.ready = probe.operation->isReady();
        }
        lock.lock();

        for (Probe& probe : probes) {
            auto found = index.find(probe.operation.get());
            if (found == index.end())
                continue;
            auto it = found->second;
            if (probe.finished) {
                if (it->started)
                    --running;
                released.push_back(std::move(it->operation));
                index.erase(found);
                entries.erase(it);
            } else if (!it->started) {
                it->ready = probe.ready;
                if (probe.ready) {
                    readyHeap.push_back(ReadyItem{it->sequence, probe.operation.get()});
                    std::push_heap(readyHeap.begin(), readyHeap.end());
                }
            }
        }
        probes.clear();
        if (!suspended) {
            while (!readyHeap.empty() && !(maxConcurrent >= 0 && running >= maxConcurrent)) {
                std::pop_heap(readyHeap.begin(), readyHeap.end());
                const ReadyItem item = readyHeap.back();
                readyHeap.pop_back();
                auto found = index.find(item.operation);
                if (found == index.end())
                    continue;
                Entry& entry = *found->second;
                if (entry.sequence != item.sequence || entry.started || !entry.ready)
                    continue;
                entry.started = true;
                ++running;
                toStart.push_back(entry.operation);
            }
        }
        std::shared_ptr<State> lastReference;
        if (entries.empty()) {
            emptied.notify_all();
            lastReference = std::move(keepAlive);
        }
        lock.unlock();

        // The released operations are let go of with the lock released: their
        // destructors may announce, which needs it. The pass is still
        // scheduled, so the scratch vectors are still this pass's own.
        for (const auto& operation : released)
            operation->setListener({});
        released.clear();
        for (std::shared_ptr<Operation>& operation : toStart) {
            if (keepOne && !kept) {
                kept = std::move(operation);
                continue;
            }
            Block job = [self = shared_from_this(), operation = std::move(operation)]() mutable {
                self->run(std::move(operation));
            };
            if (&runOn == &DispatchQueue::global())
                detail::submitToPool(std::move(job), quality.load(std::memory_order_relaxed));
            else
                runOn.async(std::move(job));
        }
        toStart.clear();
        lock.lock();
        if (!passRequested) {
            passScheduled = false;
            return kept; // the job running this pass still holds the state
        }
    }
}

void OperationQueue::State::run(std::shared_ptr<Operation> operation)
{
    // The job that runs this holds the state.
    const bool onPool = &runOn == &DispatchQueue::global();
    for (int ran = 1; operation; ++ran) {
        State* outerCurrent = std::exchange(tCurrent, this);
        State* outerRunning = std::exchange(tRunning, this);
        operation->start();
        tRunning = outerRunning;
        tCurrent = outerCurrent;
        operation.reset();
        {
            std::lock_guard lock(mutex);
            if (!std::exchange(passOwed, false))
                return;
        }
        operation = pass(onPool && ran < kInlineRuns);
    }
}

OperationQueue::OperationQueue(std::string name)
    : OperationQueue(std::move(name), DispatchQueue::global(), kDefaultMaxConcurrentOperationCount)
{
}

OperationQueue::OperationQueue(std::string name, DispatchQueue& runOn, int maxConcurrent)
    : state_(std::make_shared<State>(this, std::move(name), runOn, maxConcurrent))
{
}

OperationQueue::~OperationQueue()
{
    state_->owner.store(nullptr);
    for (const auto& operation : operations())
        operation->cancel();
    bool schedule = false;
    {
        std::lock_guard lock(state_->mutex);
        if (!state_->entries.empty())
            state_->keepAlive = state_;
        // Only now, with all of them cancelled: they must still start to finish.
        state_->suspended = false;
        if (state_->maxConcurrent == 0)
            state_->maxConcurrent = kDefaultMaxConcurrentOperationCount;
        schedule = state_->requestPassLocked();
    }
    if (schedule)
        state_->schedulePass();
}

void OperationQueue::addOperation(std::shared_ptr<Operation> operation)
{
    if (!operation)
        return;
    if (operation->queued_.exchange(true)) {
        log("OperationQueue \"" + name() + "\": operation \"" + operation->name() +
            "\" is already in a queue; not added");
        return;
    }
    if (operation->isExecuting() || operation->isFinished()) {
        log("OperationQueue \"" + name() + "\": operation \"" + operation->name() +
            "\" has already started; not added");
        return;
    }
    operation->setListener(std::weak_ptr<State>(state_));
    bool schedule = false;
    {
        std::lock_guard lock(state_->mutex);
        const Operation* key = operation.get();
        state_->entries.push_back(State::Entry{std::move(operation), state_->nextSequence++});
        state_->index.emplace(key, std::prev(state_->entries.end()));
        state_->dirtyOperations.push_back(key);
        schedule = state_->requestPassLocked(true);
    }
    if (schedule)
        state_->schedulePass();
}

void OperationQueue::addOperation(Block block)
{
    addOperation(BlockOperation::create(std::move(block)));
}

void OperationQueue::addOperations(const std::vector<std::shared_ptr<Operation>>& operations, bool waitUntilFinished)
{
    for (const auto& operation : operations)
        addOperation(operation);
    if (!waitUntilFinished)
        return;
    for (const auto& operation : operations) {
        if (operation)
            operation->waitUntilFinished();
    }
}

void OperationQueue::cancelAllOperations()
{
    for (const auto& operation : operations())
        operation->cancel();
}

void OperationQueue::waitUntilAllOperationsAreFinished()
{
    const bool onOwnThread = current() == this;
    const bool onMainQueue = &state_->runOn == &DispatchQueue::main() && DispatchQueue::main().isCurrent();
    if (onOwnThread || onMainQueue) {
        log("OperationQueue \"" + name() +
            "\": waitUntilAllOperationsAreFinished() from the queue's own thread would never return; ignored");
        return;
    }
    detail::BlockingScope blocking;
    std::unique_lock lock(state_->mutex);
    state_->emptied.wait(lock, [this] { return state_->entries.empty(); });
}

std::vector<std::shared_ptr<Operation>> OperationQueue::operations() const
{
    std::vector<std::shared_ptr<Operation>> result;
    std::lock_guard lock(state_->mutex);
    result.reserve(state_->entries.size());
    for (const State::Entry& entry : state_->entries)
        result.push_back(entry.operation);
    return result;
}

std::size_t OperationQueue::operationCount() const
{
    std::lock_guard lock(state_->mutex);
    return state_->entries.size();
}

void OperationQueue::setMaxConcurrentOperationCount(int count)
{
    bool schedule = false;
    {
        std::lock_guard lock(state_->mutex);
        state_->maxConcurrent = count < 0 ? kDefaultMaxConcurrentOperationCount : count;
        if (state_->passOwed && state_->maxConcurrent != 1) {
            state_->passOwed = false; // still scheduled: now on the pool
            schedule = true;
        }
        schedule = state_->requestPassLocked() || schedule;
    }
    if (schedule)
        state_->schedulePass();
}

int OperationQueue::maxConcurrentOperationCount() const
{
    std::lock_guard lock(state_->mutex);
    return state_->maxConcurrent;
}

void OperationQueue::setSuspended(bool suspended)
{
    bool schedule = false;
    {
        std::lock_guard lock(state_->mutex);
        state_->suspended = suspended;
        if (!suspended)
            schedule = state_->requestPassLocked();
    }
    if (schedule)
        state_->schedulePass();
}

bool OperationQueue::isSuspended() const
{
    std::lock_guard lock(state_->mutex);
    return state_->suspended;
}

void OperationQueue::setQualityOfService(QualityOfService quality)
{
    state_->quality.store(quality, std::memory_order_relaxed);
}

QualityOfService OperationQueue::qualityOfService() const
{
    return state_->quality.load(std::memory_order_relaxed);
}

void OperationQueue::setName(std::string name)
{
    std::lock_guard lock(state_->mutex);
    state_->name = std::move(name);
}

std::string OperationQueue::name() const
{
    std::lock_guard lock(state_->mutex);
    return state_->name;
}

OperationQueue* OperationQueue::current()
{
    return State::tCurrent != nullptr ? State::tCurrent->owner.load() : nullptr;
}

OperationQueue& OperationQueue::main()
{
    static OperationQueue* queue = new OperationQueue("main", DispatchQueue::main(), 1);
    return *queue;
}

} // namespace os
