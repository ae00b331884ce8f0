#pragma once

#include <memory>
#include <string>

#include "os/base/Date.h"
#include "os/base/Value.h"

// One analytics event: when it happened, a fresh identifier, and what the
// event log line carries (its name and payload). Immutable once built; shared
// between the recording thread and the engine's queue.
class TLYEvent {
public:
    static constexpr const char* kEventIdKey = "eventId";

    virtual ~TLYEvent() = default;

    // The time of the event; set at creation (a crash event answers the
    // crash's date).
    virtual os::Date timestamp() const { return timestamp_; }
    const std::string& identifier() const { return identifier_; }

    virtual std::string name() const { return "unknown"; }
    virtual os::Value::Dictionary dictionaryRepresentation() const { return {}; }
    // The JSON text of dictionaryRepresentation() appended to `out`; false
    // (and `out` as it was) when it has none.
    virtual bool appendPayloadJSON(std::string& out) const;
    virtual bool triggersFlush() const { return false; }
    virtual std::string description() const;

protected:
    TLYEvent();

private:
    os::Date timestamp_;
    std::string identifier_;
};

using TLYEventPointer = std::shared_ptr<const TLYEvent>;
