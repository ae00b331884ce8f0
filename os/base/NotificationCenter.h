#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "os/base/ObserverToken.h"
#include "os/base/Value.h"

namespace os {

class DispatchQueue;

// What a post hands to each observer.
struct Notification {
    std::string name;
    // The poster's identity, compared by address only and never dereferenced.
    const void* object = nullptr;
    Value::Dictionary userInfo;
};

// Delivers notifications by name within the process. Posting is safe from any
// thread at once, and observers may post, add or remove observers (themselves
// included) while a notification is being delivered: a post reaches the
// observers registered when it started, in registration order, skipping those
// removed meanwhile; an observer added during a delivery gets later posts only.
class NotificationCenter {
public:
    using Handler = std::function<void(const Notification&)>;

    NotificationCenter();
    ~NotificationCenter();
    NotificationCenter(const NotificationCenter&) = delete;
    NotificationCenter& operator=(const NotificationCenter&) = delete;

    // The process's centre; never destroyed.
    static NotificationCenter& defaultCenter();

    // Delivers to the matching observers before returning, except to those
    // with a queue that is not the current one, which get it later on their
    // queue. A post that no observer matches costs one hashed lookup.
    void post(std::string_view name, const void* object = nullptr, Value::Dictionary userInfo = {});

    // Registers `block` for the notifications called `name` (every name when
    // empty) posted with `object` (any object when null). Without a queue the
    // block runs on the posting thread; with one, it is handed to that queue
    // (and run at once when the poster is already on it). The queue must
    // outlive the observer. The observer stays registered while the returned
    // token lives, and may outlive the centre harmlessly. A null block
    // registers nothing and yields an empty token.
    [[nodiscard]] ObserverToken addObserver(std::string_view name, const void* object, DispatchQueue* queue,
                                            Handler block);

private:
    struct State;
    std::shared_ptr<State> state_;
};

} // namespace os
