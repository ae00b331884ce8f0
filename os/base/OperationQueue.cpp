#include "os/base/OperationQueue.h"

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
// `dirtyOperations`) and asks for a pass; one pass at a time runs on the
// pool, asks the dirty operations for their state with no lock held, drops
// the finished ones and starts the ready ones that the maximum allows. A pass
// costs what changed, not what waits: a serial queue with thousands of
// operations behind the running one still starts the next in constant time.
struct OperationQueue::State : std::enable_shared_from_this<OperationQueue::State> {
    struct Entry {
        std::shared_ptr<Operation> operation;
        ObserverToken token;
        bool started = false;
        bool dirty = true; // its state must be asked for again
        bool ready = false;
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
    int running = 0; // started and not seen finished yet
    int maxConcurrent;
    bool suspended = false;
    bool passScheduled = false;
    bool passRequested = false;
    std::string name;
    // Set once the queue object is gone, until its last operation finishes.
    std::shared_ptr<State> keepAlive;

    void requestPassLocked()
    {
        if (passScheduled) {
            passRequested = true;
            return;
        }
        passScheduled = true;
        DispatchQueue::global().async([self = shared_from_this()] { self->pass(); });
    }

    // A change of the queue's settings needs a pass only for operations that
    // wait; an empty queue (one just made, or being destroyed) costs no job.
    void requestPassIfQueuedLocked()
    {
        if (!entries.empty())
            requestPassLocked();
    }

    void markDirty(const Operation* operation)
    {
        std::lock_guard lock(mutex);
        auto found = index.find(operation);
        if (found == index.end())
            return;
        if (!found->second->dirty) {
            found->second->dirty = true;
            dirtyOperations.push_back(operation);
        }
        requestPassLocked();
    }

    void pass();
    void run(Operation& operation);

    // The queue state whose operation the calling thread is starting.
    static thread_local State* tCurrent;
};

thread_local OperationQueue::State* OperationQueue::State::tCurrent = nullptr;

void OperationQueue::State::pass()
{
    struct Probe {
        std::shared_ptr<Operation> operation;
        bool started;
        bool finished = false;
        bool ready = false;
    };

    std::unique_lock lock(mutex);
    for (;;) {
        passRequested = false;
        std::vector<Probe> probes;
        std::vector<const Operation*> dirty;
        dirty.swap(dirtyOperations);
        probes.reserve(dirty.size());
        for (const Operation* operation : dirty) {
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

        std::vector<ObserverToken> retired;
        std::vector<std::shared_ptr<Operation>> released;
        std::vector<std::shared_ptr<Operation>> toStart;
        for (Probe& probe : probes) {
            auto found = index.find(probe.operation.get());
            if (found == index.end())
                continue;
            auto it = found->second;
            if (probe.finished) {
                if (it->started)
                    --running;
                retired.push_back(std::move(it->token));
                released.push_back(std::move(it->operation));
                index.erase(found);
                entries.erase(it);
            } else if (!it->started) {
                it->ready = probe.ready;
            }
        }
        if (!suspended) {
            for (Entry& entry : entries) {
                if (maxConcurrent >= 0 && running >= maxConcurrent)
                    break;
                if (!entry.started && entry.ready) {
                    entry.started = true;
                    ++running;
                    toStart.push_back(entry.operation);
                }
            }
        }
        std::shared_ptr<State> lastReference;
        if (entries.empty()) {
            emptied.notify_all();
            lastReference = std::move(keepAlive);
        }
        const bool again = passRequested;
        if (!again)
            passScheduled = false;
        lock.unlock();

        // Observer removal may wait for an announcement in progress, which
        // needs the lock: only now, with the lock released.
        retired.clear();
        released.clear();
        for (std::shared_ptr<Operation>& operation : toStart) {
            runOn.async([self = shared_from_this(), operation = std::move(operation)] { self->run(*operation); });
        }
        if (!again)
            return; // the job running this pass still holds the state
        lock.lock();
    }
}

void OperationQueue::State::run(Operation& operation)
{
    State* outer = std::exchange(tCurrent, this);
    operation.start();
    tCurrent = outer;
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
    std::lock_guard lock(state_->mutex);
    if (!state_->entries.empty())
        state_->keepAlive = state_;
    // Only now, with all of them cancelled: they must still start to finish.
    state_->suspended = false;
    if (state_->maxConcurrent == 0)
        state_->maxConcurrent = kDefaultMaxConcurrentOperationCount;
    state_->requestPassIfQueuedLocked();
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
    std::weak_ptr<State> weak = state_;
    ObserverToken token = operation->addObserver([weak](Operation& changed, std::string_view key) {
        if (key == Operation::kIsExecutingKey)
            return;
        if (auto state = weak.lock())
            state->markDirty(&changed);
    });
    std::lock_guard lock(state_->mutex);
    const Operation* key = operation.get();
    state_->entries.push_back(State::Entry{std::move(operation), std::move(token)});
    state_->index.emplace(key, std::prev(state_->entries.end()));
    state_->dirtyOperations.push_back(key);
    state_->requestPassLocked();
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
    std::lock_guard lock(state_->mutex);
    state_->maxConcurrent = count < 0 ? kDefaultMaxConcurrentOperationCount : count;
    state_->requestPassIfQueuedLocked();
}

int OperationQueue::maxConcurrentOperationCount() const
{
    std::lock_guard lock(state_->mutex);
    return state_->maxConcurrent;
}

void OperationQueue::setSuspended(bool suspended)
{
    std::lock_guard lock(state_->mutex);
    state_->suspended = suspended;
    if (!suspended)
        state_->requestPassIfQueuedLocked();
}

bool OperationQueue::isSuspended() const
{
    std::lock_guard lock(state_->mutex);
    return state_->suspended;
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
