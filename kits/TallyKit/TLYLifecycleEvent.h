#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "kits/TallyKit/TLYEvent.h"

// An event of the application's life: installed, launched, active, inactive,
// terminated. Payload: the event identifier only.
class TLYLifecycleEvent final : public TLYEvent {
public:
    static constexpr const char* kInstalled = "app_installed";
    static constexpr const char* kLaunched = "app_launched";
    static constexpr const char* kTerminated = "app_terminated";
    static constexpr const char* kBecameInactive = "app_became_inactive";
    static constexpr const char* kBecameActive = "app_became_active";
    static constexpr const char* kUnknownNotification = "unknown-notification";

    static constexpr const char* kWillTerminateNotification = "NSApplicationWillTerminateNotification";
    static constexpr const char* kWillResignActiveNotification = "NSApplicationWillResignActiveNotification";
    static constexpr const char* kDidBecomeActiveNotification = "NSApplicationDidBecomeActiveNotification";

    explicit TLYLifecycleEvent(std::string name);

    static std::shared_ptr<TLYLifecycleEvent> installEvent();
    static std::shared_ptr<TLYLifecycleEvent> appLaunchedEvent();
    // Named after the application notification; any other name is
    // "unknown-notification".
    static std::shared_ptr<TLYLifecycleEvent> eventWithNotification(std::string_view notificationName);

    std::string name() const override { return name_; }
    os::Value::Dictionary dictionaryRepresentation() const override;
    // Becoming active or inactive and the install send the log at once.
    bool triggersFlush() const override;

private:
    std::string name_;
};
