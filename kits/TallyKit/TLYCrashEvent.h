#pragma once

#include <cstdint>

#include "kits/TallyKit/TLYEvent.h"

// The previous session's crash, reported on the next launch. Its time is the
// crash's, not the creation of the object.
class TLYCrashEvent final : public TLYEvent {
public:
    enum State : std::uint64_t { kUnknown = 0, kForeground = 1, kBackground = 2 };
    static constexpr const char* kName = "app_crashed";
    static constexpr const char* kCrashStateKey = "crash_state";

    TLYCrashEvent(os::Date crashTimestamp, std::uint64_t crashState);

    os::Date crashTimestamp() const { return crashTimestamp_; }
    std::uint64_t crashState() const { return crashState_; }

    os::Date timestamp() const override { return crashTimestamp_; }
    std::string name() const override { return kName; }
    os::Value::Dictionary dictionaryRepresentation() const override;

private:
    os::Date crashTimestamp_;
    std::uint64_t crashState_;
};
