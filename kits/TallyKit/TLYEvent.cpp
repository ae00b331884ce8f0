/*
 * Implements the event base and the custom, lifecycle and crash events. The base constructor
 * stamps each event with the current time and a new UUID string. Its appendPayloadJSON serializes
 * dictionaryRepresentation(). The custom event overrides that with a hand-built path for its
 * plain-text fields. Lifecycle events come from factory functions that map application
 * notifications to event names, and crash events map their numeric state to text.
 */
#include "kits/TallyKit/TLYEvent.h"

#include "kits/TallyKit/TLYCrashEvent.h"
#include "kits/TallyKit/TLYCustomEvent.h"
#include "kits/TallyKit/TLYLifecycleEvent.h"
#include "kits/platform/TRSEncoding.h"
#include "os/base/Result.h"

TLYEvent::TLYEvent() : timestamp_(os::Date::now()), identifier_(TRSCreateUUIDString()) {}

std::string TLYEvent::description() const { return "<" + name() + ">"; }

bool TLYEvent::appendPayloadJSON(std::string& out) const
{
    os::Result<std::string> json = dictionaryRepresentation().toJSON();
    // Nothing is appended before the JSON exists, so a failed encoding leaves `out` untouched.
    if (!json)
        return false;
    out += json.value();
    return true;
}

namespace {

// Text that JSON writes as it stands: printable ASCII without quote or
// backslash.
bool isPlainJSONText(const std::string& text)
{
    for (const char c : text) {
        // Bytes of 0x80 and above are rejected whether char is signed or not: as negatives by the
        // first test, or by the second.
        if (c < 0x20 || c > 0x7e || c == '"' || c == '\\')
            return false;
    }
    return true;
}

} // namespace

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

bool TLYCustomEvent::appendPayloadJSON(std::string& out) const
{
    // An identifier or name that would need escapes goes through the general dictionary path
    // instead.
    if (!isPlainJSONText(identifier()) || !isPlainJSONText(customEventName_))
        return TLYEvent::appendPayloadJSON(out);
    // The same text, in dictionaryRepresentation()'s order.
    os::Result<std::string> attributes = customAttributes_.dictionaryRepresentation().toJSON();
    if (!attributes)
        return false;
    out += "{\"";
    out += kEventIdKey;
    out += "\":\"";
    out += identifier();
    out += "\",\"";
    out += kCustomTypeKey;
    out += "\":\"";
    out += customEventName_;
    out += "\",\"";
    out += kCustomAttributesKey;
    out += "\":";
    out += attributes.value();
    out += '}';
    return true;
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
    // Notification names map to event names; only these three are recognized.
    static constexpr std::pair<const char*, const char*> kNames[] = {
        {kWillTerminateNotification, kTerminated},
        {kWillResignActiveNotification, kBecameInactive},
        {kDidBecomeActiveNotification, kBecameActive},
    };
    for (const auto& [notification, event] : kNames) {
        if (notificationName == notification)
            return std::make_shared<TLYLifecycleEvent>(event);
    }
    // Any other name, including an empty one, still yields an event.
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
    // Any state other than kForeground or kBackground, including kUnknown, is written as
    // "unknown".
    const char* state = crashState_ == kForeground ? "foreground" : crashState_ == kBackground ? "background" : "unknown";
    return {{kEventIdKey, identifier()}, {kCrashStateKey, state}};
}
