/*
 * Runs the operation life cycle: start() claims the single start, checks readiness and
 * cancellation, then moves through executing to finished, announcing each change with
 * willChange/didChange. An announcement goes first to a copy-on-write list of observers, each
 * entry called only through its gate, and then to the queue's listener. A dependency is kept as
 * the operation plus an observer token, and that observer turns the dependency's finish into an
 * isReady announcement here. A finish announcement also wakes waitUntilFinished() through a
 * counter and condition variable, and sends the completion block to the global pool.
 * BlockOperation runs its blocks in main(); AsyncOperation leaves finishing to finish().
 */
#include "os/base/Operation.h"

#include <algorithm>
#include <iterator>
#include <utility>

#include "os/base/DispatchGroup.h"
#include "os/base/DispatchInternal.h"
#include "os/base/Log.h"
#include "os/base/ObserverGate.h"

namespace os {

// The observers of one operation. Registrations hold the list weakly, so a
// token may outlive its operation.
struct Operation::Observers {
    // Shared by the list and its Registration, so remove() can find the entry by pointer identity
    // and close the same gate that announce() passes.
    struct Entry {
        explicit Entry(Observer observer_) : observer(std::move(observer_)) {}
        const Observer observer;
        ObserverGate gate;
    };

    class Registration final : public ObserverToken::Registration {
    public:
        Registration(std::weak_ptr<Observers> list, std::shared_ptr<Entry> entry)
            : list_(std::move(list)), entry_(std::move(entry))
        {
        }

        // The list is replaced, not edited, so an announcement already walking an older snapshot
        // is undisturbed. The gate is closed even when the list is gone, so a token that outlives
        // its operation still shuts its entry.
        void remove() override
        {
            if (auto list = list_.lock()) {
                std::lock_guard lock(list->mutex);
                if (list->entries->size() == 1 && list->entries->front() == entry_) {
                    list->entries = emptyList(); // the common case: the last one goes
                } else {
                    auto remaining = std::make_shared<EntryList>(*list->entries);
                    std::erase(*remaining, entry_);
                    list->entries = std::move(remaining);
                }
            }
            entry_->gate.close();
        }

    private:
        std::weak_ptr<Observers> list_;
        std::shared_ptr<Entry> entry_;
    };

    using EntryList = std::vector<std::shared_ptr<Entry>>;

    std::mutex mutex;
    // Replaced, never changed in place: an announcement takes the list as it
    // stands with one reference count, not a copy.
    std::shared_ptr<const EntryList> entries = emptyList();
    // The queue's listener, held weakly; announce() locks it under the mutex and calls it after
    // the observers.
    std::weak_ptr<detail::OperationListener> listener;

    static const std::shared_ptr<const EntryList>& emptyList()
    {
        // Allocated once and never deleted, so every operation without observers shares one list,
        // and it stays valid during static destruction.
        static const auto* empty = new std::shared_ptr<const EntryList>(std::make_shared<const EntryList>());
        return *empty;
    }
};

Operation::Operation() : observers_(std::make_shared<Observers>()) {}

namespace {

// Dependencies let go by the operations being destroyed on this thread, while
// the outermost destructor releases them one after the other: a chain of
// dependencies, each the last holder of the one before, goes without a
// destructor's frame for every link.
thread_local std::vector<std::shared_ptr<Operation>>* tReleasing = nullptr;

} // namespace

// The observer tokens are dropped before any dependency is released. Example: C depends on B,
// which depends on A, and each holds the only reference. ~C puts B in `held` and resets it there.
// ~B finds tReleasing set, appends A to that list and returns. The loop then resets A, so the
// destructors never nest more than one deep.
Operation::~Operation()
{
    std::vector<Dependency> dependencies;
    {
        std::lock_guard lock(mutex_);
        dependencies.swap(dependencies_);
    }
    std::vector<std::shared_ptr<Operation>> held;
    held.reserve(dependencies.size());
    for (Dependency& dependency : dependencies)
        held.push_back(std::move(dependency.operation));
    // The dependencies' observers point at this operation: they go now, while
    // it lives (waiting for a run in progress elsewhere).
    dependencies.clear();
    if (tReleasing != nullptr) {
        std::move(held.begin(), held.end(), std::back_inserter(*tReleasing));
        return;
    }
    tReleasing = &held;
    // `held` can grow while this loop runs, as nested destructors append their dependencies. The
    // loop ends only when it is empty.
    while (!held.empty()) {
        std::shared_ptr<Operation> next = std::move(held.back());
        held.pop_back();
        next.reset();
    }
    tReleasing = nullptr;
}

bool Operation::claimStart()
{
    // The exchange lets exactly one caller through. A refusal for readiness clears the flag again,
    // so start() can succeed once the operation is ready.
    if (started_.exchange(true)) {
        log("Operation \"" + name() + "\": start() called again; ignored");
        return false;
    }
    if (!isReady()) {
        started_.store(false);
        log("Operation \"" + name() + "\": start() called before it is ready; ignored");
        return false;
    }
    return true;
}

bool Operation::beginExecution()
{
    if (!claimStart())
        return false;
    // executing_ is still false here, so markFinished() announces only isFinished.
    if (isCancelled()) {
        markFinished();
        return false;
    }
    markExecuting();
    return true;
}

void Operation::start()
{
    if (!beginExecution())
        return;
    main();
    markFinished();
}

void Operation::main() {}

void Operation::cancel()
{
    // Only the first call announces. isReady() returns true for a cancelled operation, so the
    // second pair lets the queue start it.
    if (cancelled_.exchange(true))
        return;
    willChangeValueForKey(kIsCancelledKey);
    didChangeValueForKey(kIsCancelledKey);
    // A cancelled operation is ready whatever its dependencies do.
    willChangeValueForKey(kIsReadyKey);
    didChangeValueForKey(kIsReadyKey);
}

bool Operation::isAsynchronous() const
{
    return false;
}

bool Operation::isReady() const
{
    if (isCancelled())
        return true;
    // The dependencies are asked with the lock released; a few fit on the
    // stack (this is asked on every pass over the operation).
    constexpr std::size_t kOnStack = 4;
    // The shared_ptrs are copied under the lock, and isFinished() is asked without it, since an
    // override may take locks of its own. With three dependencies the array is used; with six, the
    // vector. With none, all_of over the empty range gives true.
    std::shared_ptr<Operation> few[kOnStack];
    std::vector<std::shared_ptr<Operation>> many;
    std::size_t count = 0;
    {
        std::lock_guard lock(mutex_);
        count = dependencies_.size();
        if (count <= kOnStack) {
            for (std::size_t i = 0; i < count; ++i)
                few[i] = dependencies_[i].operation;
        } else {
            many.reserve(count);
            for (const Dependency& dependency : dependencies_)
                many.push_back(dependency.operation);
        }
    }
    const std::shared_ptr<Operation>* first = count <= kOnStack ? few : many.data();
    return std::all_of(first, first + count,
                       [](const std::shared_ptr<Operation>& dependency) { return dependency->isFinished(); });
}

bool Operation::isExecuting() const
{
    return executing_.load();
}

bool Operation::isFinished() const
{
    return finished_.load();
}

bool Operation::isCancelled() const
{
    return cancelled_.load();
}

void Operation::addDependency(const std::shared_ptr<Operation>& operation)
{
    // Null, self and a dependency already present are ignored.
    if (!operation || operation.get() == this)
        return;
    {
        std::lock_guard lock(mutex_);
        for (const Dependency& dependency : dependencies_) {
            if (dependency.operation == operation)
                return;
        }
    }
    // `this` is safe to capture: the destructor removes the observer before
    // anything of this operation goes.
    ObserverToken token = operation->addObserver([this](Operation&, std::string_view key) {
        if (key == kIsFinishedKey) {
            willChangeValueForKey(kIsReadyKey);
            didChangeValueForKey(kIsReadyKey);
        }
    });
    {
        std::lock_guard lock(mutex_);
        dependencies_.push_back(Dependency{operation, std::move(token)});
    }
    // Adding an unfinished dependency can make this operation unready, so readiness is announced
    // even though no flag changed.
    willChangeValueForKey(kIsReadyKey);
    didChangeValueForKey(kIsReadyKey);
}

void Operation::removeDependency(const std::shared_ptr<Operation>& operation)
{
    Dependency removed;
    {
        std::lock_guard lock(mutex_);
        auto it = std::find_if(dependencies_.begin(), dependencies_.end(),
                               [&](const Dependency& dependency) { return dependency.operation == operation; });
        if (it == dependencies_.end())
            return;
        removed = std::move(*it);
        dependencies_.erase(it);
    }
    // The observer token is dropped after the lock is released.
    removed.token.reset();
    willChangeValueForKey(kIsReadyKey);
    didChangeValueForKey(kIsReadyKey);
}

std::vector<std::shared_ptr<Operation>> Operation::dependencies() const
{
    std::vector<std::shared_ptr<Operation>> result;
    std::lock_guard lock(mutex_);
    result.reserve(dependencies_.size());
    for (const Dependency& dependency : dependencies_)
        result.push_back(dependency.operation);
    return result;
}

void Operation::setCompletionBlock(Block block)
{
    // `previous` is declared before the lock, so the old block is destroyed after the mutex is
    // released.
    Block previous;
    std::lock_guard lock(mutex_);
    previous = std::exchange(completionBlock_, std::move(block));
}

Block Operation::completionBlock() const
{
    std::lock_guard lock(mutex_);
    return completionBlock_;
}

void Operation::setName(std::string name)
{
    std::lock_guard lock(mutex_);
    name_ = std::move(name);
}

std::string Operation::name() const
{
    std::lock_guard lock(mutex_);
    return name_;
}

void Operation::waitUntilFinished()
{
    // The counter is read before isFinished() is checked, so a finish announced between the check
    // and the wait still changes it and ends the wait. Each wake checks isFinished() again.
    for (;;) {
        std::uint64_t seen = 0;
        {
            std::lock_guard lock(mutex_);
            seen = finishAnnouncements_;
        }
        if (isFinished())
            return;
        detail::BlockingScope blocking;
        std::unique_lock lock(mutex_);
        finishAnnouncement_.wait(lock, [&] { return finishAnnouncements_ != seen; });
    }
}

ObserverToken Operation::addObserver(Observer observer)
{
    // The entry list is copied with the new entry added and then swapped in. The registration
    // holds the list weakly, so the token does not keep the list alive.
    auto entry = std::make_shared<Observers::Entry>(std::move(observer));
    {
        std::lock_guard lock(observers_->mutex);
        auto entries = std::make_shared<Observers::EntryList>(*observers_->entries);
        entries->push_back(entry);
        observers_->entries = std::move(entries);
    }
    return ObserverToken(std::make_shared<Observers::Registration>(observers_, std::move(entry)));
}

void Operation::willChangeValueForKey(std::string_view) {}

void Operation::didChangeValueForKey(std::string_view key)
{
    // Observers and the listener hear the key first; the isFinished bookkeeping comes after.
    announce(key);
    if (key == kIsFinishedKey)
        finishAnnounced();
}

void Operation::markExecuting()
{
    willChangeValueForKey(kIsExecutingKey);
    executing_.store(true);
    didChangeValueForKey(kIsExecutingKey);
}

void Operation::markFinished()
{
    if (finishMarked_.exchange(true))
        return;
    // Both willChange calls come before either store and both didChange calls after. isExecuting
    // is announced only when it actually changes.
    const bool wasExecuting = executing_.load();
    if (wasExecuting)
        willChangeValueForKey(kIsExecutingKey);
    willChangeValueForKey(kIsFinishedKey);
    executing_.store(false);
    finished_.store(true);
    if (wasExecuting)
        didChangeValueForKey(kIsExecutingKey);
    didChangeValueForKey(kIsFinishedKey);
}

void Operation::announce(std::string_view key)
{
    std::shared_ptr<const Observers::EntryList> snapshot;
    std::shared_ptr<detail::OperationListener> listener;
    {
        std::lock_guard lock(observers_->mutex);
        // Taking the snapshot costs one reference count. Observers run with no lock held, so they
        // may add or remove observers. isExecuting never reaches the listener.
        snapshot = observers_->entries;
        if (key != kIsExecutingKey)
            listener = observers_->listener.lock();
    }
    for (const auto& entry : *snapshot) {
        ObserverGate::Pass pass(entry->gate);
        // The entry is called only if its gate lets this pass through; remove() closes the gate.
        if (pass.passed())
            entry->observer(*this, key);
    }
    if (listener)
        listener->operationChanged(*this, key);
}

void Operation::setListener(std::weak_ptr<detail::OperationListener> listener)
{
    std::weak_ptr<detail::OperationListener> previous;
    std::lock_guard lock(observers_->mutex);
    previous = std::exchange(observers_->listener, std::move(listener));
}

// The announcement may come under the subclass's own lock: the completion
// block is looked after on the pool, where asking isFinished() is safe.
void Operation::finishAnnounced()
{
    bool hasCompletion = false;
    {
        std::lock_guard lock(mutex_);
        // Counted for every isFinished announcement, even one from a subclass flag, and every
        // waiter is woken to re-check.
        ++finishAnnouncements_;
        finishAnnouncement_.notify_all();
        hasCompletion = static_cast<bool>(completionBlock_);
    }
    if (!hasCompletion)
        return;
    if (auto self = weak_from_this().lock()) {
        DispatchQueue::global().async([self = std::move(self)] {
            // The job checks isFinished() again before running the block. runCompletionBlock()
            // empties the block, so several queued jobs run it at most once.
            if (self->isFinished())
                self->runCompletionBlock();
        });
    } else if (isFinished()) {
        // Not owned by a shared_ptr: nothing could keep it alive on the pool.
        runCompletionBlock();
    }
}

void Operation::runCompletionBlock()
{
    Block block;
    {
        std::lock_guard lock(mutex_);
        // Moving the block out and then clearing it leaves completionBlock_ empty, so
        // completionBlock() reports it as run.
        block = std::move(completionBlock_);
        completionBlock_ = nullptr;
    }
    if (block)
        block();
}

// ---------------------------------------------------------------------------

BlockOperation::BlockOperation(Block block)
{
    // An empty block is not stored, so blocks_ holds only callable blocks.
    if (block)
        blocks_.push_back(std::move(block));
}

std::shared_ptr<BlockOperation> BlockOperation::create(Block block)
{
    return std::make_shared<BlockOperation>(std::move(block));
}

void BlockOperation::addExecutionBlock(Block block)
{
    if (!block)
        return;
    {
        std::lock_guard lock(blocksMutex_);
        // Refused once main() has begun or the operation is executing or finished.
        if (!running_ && !isExecuting() && !isFinished()) {
            blocks_.push_back(std::move(block));
            return;
        }
    }
    log("BlockOperation \"" + name() + "\": addExecutionBlock() after start ignored");
}

std::vector<Block> BlockOperation::executionBlocks() const
{
    std::lock_guard lock(blocksMutex_);
    return blocks_;
}

void BlockOperation::main()
{
    // From here on addExecutionBlock() refuses: the blocks are read in place.
    {
        std::lock_guard lock(blocksMutex_);
        running_ = true;
    }
    // blocks_ is read without the lock, since running_ now stops additions. With three blocks, the
    // second and third go to the pool in the group, the first runs here, and group.wait() returns
    // once both have returned.
    if (blocks_.empty())
        return;
    if (blocks_.size() == 1) {
        blocks_.front()();
        return;
    }
    DispatchGroup group;
    for (std::size_t i = 1; i < blocks_.size(); ++i)
        group.async(DispatchQueue::global(), blocks_[i]);
    blocks_.front()();
    group.wait();
}

// ---------------------------------------------------------------------------

bool AsyncOperation::isAsynchronous() const
{
    return true;
}

void AsyncOperation::start()
{
    // There is no markFinished() after main(): the operation stays executing until finish(). A
    // cancelled one is already finished by beginExecution().
    if (beginExecution())
        main();
}

void AsyncOperation::finish()
{
    markFinished();
}

} // namespace os
