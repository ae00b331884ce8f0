#include "kits/TallyKit/TLYEvent.h"

#include "kits/TallyKit/TLYCrashEvent.h"
#include "kits/TallyKit/TLYCustomEvent.h"
#include "kits/TallyKit/TLYLifecycleEvent.h"
#include "kits/platform/TRSEncoding.h"

TLYEvent::TLYEvent() : timestamp_(os::Date::now()), identifier_(TRSCreateUUIDString()) {}

std::string TLYEvent::description() const { return "<" + name() + ">"; }

// Custom events.

TLYCustomEvent::TLYCustomEvent(std::string customEventName, const os::Value::Dictionary* customAttributes)
    : customEventName_(std::move(customEventName)), customAttributes_(customAttributes)
{
}

os::Value::Dictionary TLYCustomEvent::dictionaryRepresentation() const
{
    return {{kEventIdKey, identifier()},
            {kCustomTypeKey, customEventName_},
            {kCustomAttributesKey, customAttributes_.dictionaryRepresentation()}};
}

std::string TLYCustomEvent::description() const
{
    return "<TLYCustomEvent: " + customEventName_ + "\n" + customAttributes_.description() + ">";
}

// Lifecycle events.

TLYLifecycleEvent::TLYLifecycleEvent(std::string name) : name_(std::move(name)) {}

std::shared_ptr<TLYLifecycleEvent> TLYLifecycleEvent::installEvent()
{
    return std::make_shared<TLYLifecycleEvent>(kInstalled);
}

std::shared_ptr<TLYLifecycleEvent> TLYLifecycleEvent::appLaunchedEvent()
{
    return std::make_shared<TLYLifecycleEvent>(kLaunched);
}

std::shared_ptr<TLYLifecycleEvent> TLYLifecycleEvent::eventWithNotification(std::string_view notificationName)
{
    static constexpr std::pair<const char*, const char*> kNames[] = {
        {kWillTerminateNotification, kTerminated},
        {kWillResignActiveNotification, kBecameInactive},
        {kDidBecomeActiveNotification, kBecameActive},
    };
    for (const auto& [notification, event] : kNames) {
        if (notificationName == notification)
            return std::make_shared<TLYLifecycleEvent>(event);
    }
    return std::make_shared<TLYLifecycleEvent>(kUnknownNotification);
}

os::Value::Dictionary TLYLifecycleEvent::dictionaryRepresentation() const { return {{kEventIdKey, identifier()}}; }

bool TLYLifecycleEvent::triggersFlush() const
{
    return name_ == kBecameInactive || name_ == kBecameActive || name_ == kInstalled;
}

// Crash events.

TLYCrashEvent::TLYCrashEvent(os::Date crashTimestamp, std::uint64_t crashState)
    : crashTimestamp_(crashTimestamp), crashState_(crashState)
{
}

os::Value::Dictionary TLYCrashEvent::dictionaryRepresentation() const
{
    const char* state = crashState_ == kForeground ? "foreground" : crashState_ == kBackground ? "background" : "unknown";
    return {{kEventIdKey, identifier()}, {kCrashStateKey, state}};
}
