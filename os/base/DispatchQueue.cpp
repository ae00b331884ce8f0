#include "os/base/DispatchQueue.h"
#include "os/base/QueueLabel.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <sched.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

#include "os/base/DispatchInternal.h"
#include "os/base/Log.h"
#include "os/base/MainLoop.h"
#include "os/base/Scheduler.h"
#include "os/base/SignalStack.h"

namespace os {
namespace {

// The innermost CurrentScope of the calling thread; the scopes further out
// are chained through CurrentScope::previous_.
thread_local void* tInnermostScope = nullptr;

} // namespace

__thread const char* tRunningQueueLabel __attribute__((tls_model("initial-exec"))) = nullptr;

namespace {

// ---------------------------------------------------------------------------
// The global pool.
//
// It keeps one worker per core busy. Two rules keep blocks that wait on each
// other from deadlocking it:
//  - a worker entering a BlockingScope (sync, group wait, operation wait)
//    while work is queued and no worker is free starts another worker at once;
//  - a watchdog starts another worker when queued work has made no progress
//    for kStallThreshold while no worker was free (workers busy with long
//    blocks, or blocked in ways the pool cannot see).
// The pool grows to kMaximumWorkers (or twice the cores, if more) at most;
// workers beyond one per core retire after kRetireAfter without work.
//
// Background jobs: a worker whose last job was one waits for the next under
// SCHED_BATCH, which the kernel never lets preempt the thread that wakes it,
// and takes the normal policy back as soon as it runs. So every job runs
// under the normal policy (and so do the threads a job starts), and a job
// handed over with the default quality always wakes a normal worker: pushing
// one first returns the idle background workers to the normal policy.
class Pool {
public:
    static constexpr int kMaximumWorkers = 64;
    static constexpr auto kStallThreshold = std::chrono::milliseconds(50);
    static constexpr auto kWatchInterval = std::chrono::milliseconds(10);
    static constexpr auto kRetireAfter = std::chrono::seconds(2);

    static Pool& shared()
    {
        // Never destroyed: detached workers use it until the process ends.
        static Pool* pool = new Pool;
        return *pool;
    }

    void push(Block job, QualityOfService quality = QualityOfService::Default)
    {
        std::lock_guard lock(mutex_);
        if (jobs_.empty())
            lastProgress_ = std::chrono::steady_clock::now();
        const bool background = quality == QualityOfService::Background;
        jobs_.push_back(Job{std::move(job), background});
        if (!background && !idleBackground_.empty()) {
            for (Worker* worker : idleBackground_) {
                worker->background = false;
                setBackgroundPolicy(worker->thread, false);
            }
            idleBackground_.clear();
        }
        if (idle_ > 0)
            workAvailable_.notify_one();
        if (jobs_.size() > static_cast<std::size_t>(idle_) && threads_ - blocked_ < base_)
            spawnLocked();
        if (!watchdogStarted_) {
            watchdogStarted_ = true;
            startThread([this] { watch(); });
        } else if (watchdogParked_ && jobs_.size() > static_cast<std::size_t>(idle_)) {
            // Only work that no idle worker is there to take can stall; a job an
            // idle worker takes at once needs no watching (and no second wake-up).
            stalled_.notify_one();
        }
    }

    void willBlock()
    {
        std::lock_guard lock(mutex_);
        ++blocked_;
        if (jobs_.size() > static_cast<std::size_t>(idle_) && threads_ - blocked_ < base_)
            spawnLocked();
    }

    void didUnblock()
    {
        std::lock_guard lock(mutex_);
        --blocked_;
    }

    static bool isWorkerThread() { return tWorker; }

private:
    Pool()
        : base_(std::max(1, static_cast<int>(std::thread::hardware_concurrency()))),
          cap_(std::max(kMaximumWorkers, 2 * base_))
    {
    }

    static bool startThread(std::function<void()> body)
    {
        try {
            std::thread(std::move(body)).detach();
            return true;
        } catch (const std::system_error& error) {
            log(std::string("DispatchQueue: cannot start a worker thread: ") + error.what());
            return false;
        }
    }

    void spawnLocked()
    {
        if (threads_ >= cap_)
            return;
        if (startThread([this] { work(); }))
            ++threads_;
    }

    struct Job {
        Block block;
        bool background = false;
    };
    struct Worker {
        pid_t thread = 0;
        bool background = false; // under SCHED_BATCH; written under mutex_
    };

    static void setBackgroundPolicy(pid_t thread, bool background)
    {
        sched_param parameters{};
        // Failure (a sandbox refusing it) only leaves the thread as it was.
        (void)sched_setscheduler(thread, background ? SCHED_BATCH : SCHED_OTHER, &parameters);
    }

    void work();
    void watch();

    const int base_;
    const int cap_;
    std::mutex mutex_;
    std::condition_variable workAvailable_;
    std::condition_variable stalled_;
    std::deque<Job> jobs_;
    std::vector<Worker*> idleBackground_; // idle workers under SCHED_BATCH
    int threads_ = 0;
    int idle_ = 0;    // workers waiting for a job
    int blocked_ = 0; // workers inside a BlockingScope
    bool watchdogStarted_ = false;
    bool watchdogParked_ = false; // waiting until queued work may stall
    std::chrono::steady_clock::time_point lastProgress_; // a job was taken, or the queue filled

    static thread_local bool tWorker;
};

thread_local bool Pool::tWorker = false;

void runPoolJob(Block& job) noexcept;

void Pool::work()
{
    tWorker = true;
    // A block that overflows this worker's stack is still reported.
    const SignalStack signalStack;
    Worker self{static_cast<pid_t>(::gettid())};
    bool ranBackground = false;
    std::unique_lock lock(mutex_);
    for (;;) {
        if (jobs_.empty()) {
            if (ranBackground && !self.background) {
                // Under the lock, as a push switches it back: whoever sees the
                // policy sees the worker idle too.
                self.background = true;
                setBackgroundPolicy(self.thread, true);
            }
            ++idle_;
            if (self.background)
                idleBackground_.push_back(&self);
            const bool woken = workAvailable_.wait_for(lock, kRetireAfter, [this] { return !jobs_.empty(); });
            --idle_;
            if (self.background)
                idleBackground_.erase(std::find(idleBackground_.begin(), idleBackground_.end(), &self));
            if (!woken) {
                if (threads_ > base_) {
                    --threads_;
                    return;
                }
                continue;
            }
        }
        Block job = std::move(jobs_.front().block);
        ranBackground = jobs_.front().background;
        jobs_.pop_front();
        lastProgress_ = std::chrono::steady_clock::now();
        const bool leaveBackground = std::exchange(self.background, false);
        lock.unlock();
        if (leaveBackground)
            setBackgroundPolicy(self.thread, false);
        runPoolJob(job);
        job = nullptr; // its captures are released outside the lock
        lock.lock();
    }
}

void Pool::watch()
{
    std::unique_lock lock(mutex_);
    for (;;) {
        if (jobs_.size() <= static_cast<std::size_t>(idle_)) {
            watchdogParked_ = true;
            stalled_.wait(lock);
            watchdogParked_ = false;
            continue;
        }
        stalled_.wait_for(lock, kWatchInterval);
        const auto now = std::chrono::steady_clock::now();
        if (!jobs_.empty() && idle_ == 0 && now - lastProgress_ >= kStallThreshold) {
            spawnLocked();
            lastProgress_ = now;
        }
    }
}

// ---------------------------------------------------------------------------
// The global queue and the main queue.

class GlobalQueue final : public DispatchQueue {
public:
    GlobalQueue() : DispatchQueue("global") {}

    void async(Block work) override { Pool::shared().push(std::move(work)); }

    static void runJob(Block& job)
    {
        CurrentScope scope(&DispatchQueue::global());
        job();
    }

private:
    struct Core final : detail::QueueCore {
        void submit(Block work) override { Pool::shared().push(std::move(work)); }
    };

    std::shared_ptr<detail::QueueCore> core() override
    {
        static auto* core = new std::shared_ptr<detail::QueueCore>(std::make_shared<Core>());
        return *core;
    }

    // A concurrent queue excludes nothing: the work runs on the calling thread.
    void dispatchSync(const Block& work) override
    {
        CurrentScope scope(this);
        work();
    }
};

void runPoolJob(Block& job) noexcept
{
    GlobalQueue::runJob(job);
}

struct MainExecutorSlot {
    std::mutex mutex;
    std::shared_ptr<MainExecutor> executor;
    std::atomic<bool> installed{false};

    static MainExecutorSlot& shared()
    {
        static MainExecutorSlot* slot = new MainExecutorSlot;
        return *slot;
    }
};

class MainQueue final : public DispatchQueue {
public:
    MainQueue() : DispatchQueue("main") {}

    void async(Block work) override
    {
        MainExecutorSlot& slot = MainExecutorSlot::shared();
        if (!slot.installed.load(std::memory_order_acquire)) {
            MainLoop::shared().post(std::move(work)); // the loop runs it as a main-queue block
            return;
        }
        std::shared_ptr<MainExecutor> executor;
        {
            std::lock_guard lock(slot.mutex);
            executor = slot.executor;
        }
        if (!executor) {
            MainLoop::shared().post(std::move(work));
            return;
        }
        executor->post([work = std::move(work)] { runAsMain(work); });
    }

    static void runAsMain(const Block& work)
    {
        CurrentScope scope(&DispatchQueue::main());
        work();
    }

private:
    struct Core final : detail::QueueCore {
        void submit(Block work) override { DispatchQueue::main().async(std::move(work)); }
    };

    std::shared_ptr<detail::QueueCore> core() override
    {
        static auto* core = new std::shared_ptr<detail::QueueCore>(std::make_shared<Core>());
        return *core;
    }
};

} // namespace

// ---------------------------------------------------------------------------
// DispatchQueue

DispatchQueue::CurrentScope::CurrentScope(DispatchQueue* queue)
    : queue_(queue), previous_(static_cast<CurrentScope*>(tInnermostScope))
{
    tInnermostScope = this;
    tRunningQueueLabel = queue != nullptr ? queue->label().c_str() : nullptr;
}

DispatchQueue::CurrentScope::~CurrentScope()
{
    tInnermostScope = previous_;
    tRunningQueueLabel = previous_ != nullptr && previous_->queue_ != nullptr ? previous_->queue_->label().c_str() : nullptr;
}

DispatchQueue* DispatchQueue::current()
{
    const auto* scope = static_cast<const CurrentScope*>(tInnermostScope);
    return scope != nullptr ? scope->queue_ : nullptr;
}

bool DispatchQueue::enteredOnThisThread(const DispatchQueue* queue)
{
    for (const auto* scope = static_cast<const CurrentScope*>(tInnermostScope); scope != nullptr;
         scope = scope->previous_) {
        if (scope->queue_ == queue)
            return true;
    }
    return false;
}

DispatchQueue& DispatchQueue::main()
{
    static MainQueue* queue = new MainQueue;
    return *queue;
}

DispatchQueue& DispatchQueue::global()
{
    static GlobalQueue* queue = new GlobalQueue;
    return *queue;
}

void DispatchQueue::sync(const Block& work)
{
    if (enteredOnThisThread(this)) {
        CurrentScope scope(this);
        work();
        return;
    }
    dispatchSync(work);
}

void DispatchQueue::dispatchSync(const Block& work)
{
    // Signalled when the wrapper has run, or when the queue drops it unrun
    // (an executor whose application is gone): the caller never waits forever.
    struct Completion {
        std::mutex mutex;
        std::condition_variable done;
        bool finished = false;

        void signal()
        {
            std::lock_guard lock(mutex);
            finished = true;
            done.notify_all();
        }
    };
    struct Signaller {
        explicit Signaller(std::shared_ptr<Completion> completion_) : completion(std::move(completion_)) {}
        Signaller(const Signaller&) = delete;
        Signaller& operator=(const Signaller&) = delete;
        ~Signaller() { completion->signal(); }
        const std::shared_ptr<Completion> completion;
    };

    auto completion = std::make_shared<Completion>();
    auto signaller = std::make_shared<Signaller>(completion);
    async([&work, signaller] {
        work();
        signaller->completion->signal();
    });
    signaller.reset();

    detail::BlockingScope blocking;
    std::unique_lock lock(completion->mutex);
    completion->done.wait(lock, [&] { return completion->finished; });
}

void DispatchQueue::after(Seconds delay, Block work)
{
    const MonotonicTime wait = monotonicDuration(delay);
    if (wait <= MonotonicTime::zero()) {
        async(std::move(work));
        return;
    }
    std::weak_ptr<detail::QueueCore> target = core();
    Scheduler::shared().schedule(monotonicNow() + wait, MonotonicTime::zero(),
                                 [target = std::move(target), work = std::move(work)](MonotonicTime) mutable {
                                     if (auto queue = target.lock())
                                         queue->submit(std::move(work));
                                 });
}

void setMainExecutor(std::shared_ptr<MainExecutor> executor)
{
    MainExecutorSlot& slot = MainExecutorSlot::shared();
    std::shared_ptr<MainExecutor> previous;
    std::lock_guard lock(slot.mutex);
    slot.installed.store(executor != nullptr, std::memory_order_release);
    previous = std::exchange(slot.executor, std::move(executor));
}

// ---------------------------------------------------------------------------
// SerialQueue
//
// The queue's blocks wait in `items`. While any are queued (or a sync caller
// holds the queue) `scheduled` is true and exactly one owner drains them: a
// drain job on the pool, or the sync caller that was handed the queue. A
// drain job runs up to kDrainBatch blocks, then yields the worker to other
// queues by putting itself at the back of the pool.

struct SerialQueue::State final : detail::QueueCore, std::enable_shared_from_this<SerialQueue::State> {
    static constexpr int kDrainBatch = 64;

    // A sync() caller waiting for its turn.
    struct Ticket {
        std::condition_variable turn;
        bool granted = false;
        bool dropped = false; // the queue was torn down first
    };
    struct Item {
        Block work;
        Ticket* ticket = nullptr;
    };

    explicit State(SerialQueue* queue) : owner(queue) {}

    SerialQueue* const owner;
    std::mutex mutex;
    std::condition_variable idle;
    std::deque<Item> items;
    bool scheduled = false;
    bool closing = false; // being destroyed: late submissions are dropped
    bool closed = false;  // destroyed from one of its own blocks: everything is dropped

    void submit(Block work) override { push(std::move(work), true); }

    void push(Block work, bool late)
    {
        bool startDrain = false;
        {
            std::lock_guard lock(mutex);
            if (closed || (late && closing))
                return; // `work` is released after the lock
            items.push_back(Item{std::move(work), nullptr});
            startDrain = !std::exchange(scheduled, true);
        }
        if (startDrain)
            submitDrain();
    }

    void submitDrain()
    {
        Pool::shared().push([self = shared_from_this()] { self->drain(); });
    }

    void drain()
    {
        CurrentScope scope(owner);
        for (int ran = 0;; ++ran) {
            Item item;
            {
                std::lock_guard lock(mutex);
                if (closed || items.empty()) {
                    scheduled = false;
                    idle.notify_all();
                    return;
                }
                if (ran == kDrainBatch)
                    break;
                item = std::move(items.front());
                items.pop_front();
                if (item.ticket != nullptr) {
                    // The sync caller owns the queue from here; `scheduled` stays set.
                    item.ticket->granted = true;
                    item.ticket->turn.notify_one();
                    return;
                }
            }
            item.work();
        }
        submitDrain();
    }

    // Ends a sync caller's turn.
    void release()
    {
        bool startDrain = false;
        {
            std::lock_guard lock(mutex);
            if (closed || items.empty()) {
                scheduled = false;
                idle.notify_all();
            } else {
                startDrain = true;
            }
        }
        if (startDrain)
            submitDrain();
    }

    // Called by the destructor running on one of the queue's own blocks.
    std::deque<Item> closeLocked()
    {
        closed = true;
        std::deque<Item> dropped = std::move(items);
        items.clear();
        for (Item& item : dropped) {
            if (item.ticket != nullptr) {
                item.ticket->dropped = true;
                item.ticket->turn.notify_one();
            }
        }
        return dropped;
    }
};

SerialQueue::SerialQueue(std::string label)
    : DispatchQueue(std::move(label)), state_(std::make_shared<State>(this))
{
}

SerialQueue::~SerialQueue()
{
    std::deque<State::Item> dropped;
    std::unique_lock lock(state_->mutex);
    state_->closing = true;
    if (enteredOnThisThread(this)) {
        log("SerialQueue \"" + label() + "\" destroyed from one of its own blocks; its remaining blocks are dropped");
        dropped = state_->closeLocked();
        lock.unlock();
        return;
    }
    const auto drained = [this] { return !state_->scheduled && state_->items.empty(); };
    if (drained())
        return; // nothing to wait for: the pool need not know
    detail::BlockingScope blocking;
    state_->idle.wait(lock, drained);
}

void SerialQueue::async(Block work)
{
    state_->push(std::move(work), false);
}

std::shared_ptr<detail::QueueCore> SerialQueue::core()
{
    return state_;
}

void SerialQueue::dispatchSync(const Block& work)
{
    // Held for the whole call: `work` may destroy the queue (see the class).
    const std::shared_ptr<State> state = state_;
    {
        std::unique_lock lock(state->mutex);
        if (state->closed)
            return;
        if (std::exchange(state->scheduled, true)) {
            State::Ticket ticket;
            state->items.push_back(State::Item{nullptr, &ticket});
            detail::BlockingScope blocking;
            ticket.turn.wait(lock, [&] { return ticket.granted || ticket.dropped; });
            if (ticket.dropped)
                return;
        }
    }
    {
        CurrentScope scope(this);
        work();
    }
    state->release();
}

// ---------------------------------------------------------------------------
// Internals

namespace detail {

std::shared_ptr<QueueCore> coreOf(DispatchQueue& queue)
{
    return queue.core();
}

void submitToPool(Block work, QualityOfService quality)
{
    Pool::shared().push(std::move(work), quality);
}

BlockingScope::BlockingScope() : counted_(Pool::isWorkerThread())
{
    if (counted_)
        Pool::shared().willBlock();
}

BlockingScope::~BlockingScope()
{
    if (counted_)
        Pool::shared().didUnblock();
}

void runAsMainQueue(const Block& work)
{
    MainQueue::runAsMain(work);
}

bool mainQueueUsesMainLoop()
{
    MainExecutorSlot& slot = MainExecutorSlot::shared();
    return !slot.installed.load(std::memory_order_acquire);
}

} // namespace detail
} // namespace os
