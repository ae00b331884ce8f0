#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kits/TallyKit/TLYEvent.h"

// Sampling by installation: with factor N only the installations whose
// identifier hashes to a multiple of N keep their sampled (lifecycle and
// crash) events. Custom, predefined and install events always pass, and so
// does everything while a beta token is set.
class TLYEventFilter {
public:
    // True (discard) for a null event.
    bool shouldDiscardEvent(const TLYEvent* event, const std::optional<std::string>& betaToken,
                            const std::optional<std::string>& installationID, std::int64_t factor) const;
    static bool samplingEnabledForEventType(std::string_view eventName);
    static bool shouldDiscardEventWithInstallationID(const std::optional<std::string>& installationID,
                                                     std::int64_t factor);
    // String.hashCode() of Java over the UTF-16 units.
    static std::int32_t javaHashCodeForString(std::string_view string);
};
