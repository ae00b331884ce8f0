#include "os/base/NotificationCenter.h"

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <span>
#include <unordered_map>
#include <vector>

#include "os/base/DispatchQueue.h"
#include "os/base/ObserverGate.h"

namespace os {
namespace {

struct Observer {
    Observer(std::string_view name_, const void* object_, DispatchQueue* queue_, NotificationCenter::Handler block_)
        : name(name_), object(object_), queue(queue_), block(std::move(block_))
    {
    }

    const std::string name;
    const void* const object;
    DispatchQueue* const queue;
    NotificationCenter::Handler block; // released on removal
    std::uint64_t sequence = 0;        // registration order, set when published
    ObserverGate gate;
};

using ObserverPointer = std::shared_ptr<Observer>;

// The observers of one name (or of every name), in registration order. A list
// is never changed once published: adding or removing an observer publishes a
// new one, so a post walks its snapshot without holding a lock.
struct ObserverList {
    std::vector<ObserverPointer> observers;
    bool hasQueued = false; // a post then shares one copy of the notification with the queues
};

using ListPointer = std::shared_ptr<const ObserverList>;

ListPointer makeList(std::vector<ObserverPointer> observers)
{
    if (observers.empty())
        return nullptr;
    auto list = std::make_shared<ObserverList>();
    list->hasQueued = std::any_of(observers.begin(), observers.end(),
                                  [](const ObserverPointer& observer) { return observer->queue != nullptr; });
    list->observers = std::move(observers);
    return list;
}

std::span<const ObserverPointer> observersOf(const ListPointer& list)
{
    return list ? std::span<const ObserverPointer>(list->observers) : std::span<const ObserverPointer>();
}

} // namespace

struct NotificationCenter::State {
    // Guards the index only; no block runs under it.
    std::mutex mutex;
    std::unordered_map<std::string, ListPointer, Value::StringHash, std::equal_to<>> byName;
    ListPointer anyName;
    std::uint64_t nextSequence = 0;

    ListPointer& slotLocked(std::string_view name)
    {
        if (name.empty())
            return anyName;
        auto it = byName.find(name);
        if (it == byName.end())
            it = byName.emplace(std::string(name), nullptr).first;
        return it->second;
    }

    void add(const ObserverPointer& observer)
    {
        std::lock_guard lock(mutex);
        observer->sequence = nextSequence++;
        ListPointer& slot = slotLocked(observer->name);
        std::vector<ObserverPointer> observers;
        observers.reserve(observersOf(slot).size() + 1);
        observers.assign(observersOf(slot).begin(), observersOf(slot).end());
        observers.push_back(observer);
        slot = makeList(std::move(observers));
    }

    void unlink(const Observer& observer)
    {
        ListPointer retired; // released after the lock, with any observers it held last
        std::lock_guard lock(mutex);
        ListPointer& slot = slotLocked(observer.name);
        std::vector<ObserverPointer> observers;
        for (const ObserverPointer& each : observersOf(slot)) {
            if (each.get() != &observer)
                observers.push_back(each);
        }
        retired = std::exchange(slot, makeList(std::move(observers)));
        if (!slot && !observer.name.empty())
            byName.erase(observer.name);
    }

    class Registration final : public ObserverToken::Registration {
    public:
        Registration(std::weak_ptr<State> state, ObserverPointer observer)
            : state_(std::move(state)), observer_(std::move(observer))
        {
        }

        void remove() override
        {
            if (auto state = state_.lock())
                state->unlink(*observer_);
            // Runs still to come from queues or from posts that took their
            // snapshot before the unlink now find the gate closed.
            if (observer_->gate.close())
                observer_->block = nullptr;
        }

    private:
        std::weak_ptr<State> state_;
        ObserverPointer observer_;
    };
};

namespace {

void deliver(const ObserverPointer& observer, const Notification& notification,
             const std::shared_ptr<const Notification>& shared)
{
    if (observer->object != nullptr && observer->object != notification.object)
        return;
    if (observer->queue != nullptr && !observer->queue->isCurrent()) {
        observer->queue->async([observer, shared] {
            ObserverGate::Pass pass(observer->gate);
            if (pass.passed())
                observer->block(*shared);
        });
        return;
    }
    ObserverGate::Pass pass(observer->gate);
    if (pass.passed())
        observer->block(notification);
}

} // namespace

NotificationCenter::NotificationCenter() : state_(std::make_shared<State>()) {}

NotificationCenter::~NotificationCenter() = default;

NotificationCenter& NotificationCenter::defaultCenter()
{
    // Never destroyed, so that observers removed during exit still find it.
    static auto* center = new NotificationCenter;
    return *center;
}

void NotificationCenter::post(std::string_view name, const void* object, Value::Dictionary userInfo)
{
    ListPointer named;
    ListPointer any;
    {
        std::lock_guard lock(state_->mutex);
        if (auto it = state_->byName.find(name); it != state_->byName.end())
            named = it->second;
        any = state_->anyName;
    }
    if (!named && !any)
        return;

    // Observers on other queues share one immutable copy; otherwise the
    // notification stays on the stack.
    std::shared_ptr<const Notification> shared;
    Notification local;
    const Notification* notification = &local;
    if ((named && named->hasQueued) || (any && any->hasQueued)) {
        shared = std::make_shared<const Notification>(Notification{std::string(name), object, std::move(userInfo)});
        notification = shared.get();
    } else {
        local.name = name;
        local.object = object;
        local.userInfo = std::move(userInfo);
    }

    // Both lists are in registration order: merge them.
    auto first = observersOf(named);
    auto second = observersOf(any);
    auto a = first.begin();
    auto b = second.begin();
    while (a != first.end() || b != second.end()) {
        const bool takeFirst = b == second.end() || (a != first.end() && (*a)->sequence < (*b)->sequence);
        deliver(takeFirst ? *a++ : *b++, *notification, shared);
    }
}

ObserverToken NotificationCenter::addObserver(std::string_view name, const void* object, DispatchQueue* queue,
                                              Handler block)
{
    if (!block)
        return {};
    auto observer = std::make_shared<Observer>(name, object, queue, std::move(block));
    state_->add(observer);
    return ObserverToken(std::make_shared<State::Registration>(state_, std::move(observer)));
}

} // namespace os
