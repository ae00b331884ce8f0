/*
 * Decides per event whether installation-based sampling drops it. Null events are dropped, and
 * events under a beta token or outside the sampled list are kept. The rest depend on the
 * installation identifier's Java-style hash.
 */
#include "kits/TallyKit/TLYEventFilter.h"

#include <array>

#include "kits/TallyKit/TLYUTF16.h"

bool TLYEventFilter::shouldDiscardEvent(const TLYEvent* event, const std::optional<std::string>& betaToken,
                                        const std::optional<std::string>& installationID, std::int64_t factor) const
{
    if (!event)
        return true;
    if (betaToken || !samplingEnabledForEventType(event->name()))
        return false;
    return shouldDiscardEventWithInstallationID(installationID, factor);
}

bool TLYEventFilter::samplingEnabledForEventType(std::string_view eventName)
{
    static constexpr std::array<std::string_view, 8> kSampled = {
        "app_launched",          "app_terminated",         "app_crashed",         "app_memory_warning",
        "app_entered_background", "app_entered_foreground", "app_became_inactive", "app_became_active",
    };
    for (std::string_view name : kSampled) {
        if (name == eventName)
            return true;
    }
    return false;
}

bool TLYEventFilter::shouldDiscardEventWithInstallationID(const std::optional<std::string>& installationID,
                                                          std::int64_t factor)
{
    // Without an identifier, or with a factor below 2, nothing is discarded; this also keeps a
    // zero factor away from the modulo.
    if (!installationID || factor < 2)
        return false;
    const std::int64_t hash = javaHashCodeForString(*installationID);
    // A negative hash leaves a negative remainder, which is nonzero and so also discards; with
    // factor 2, "a" hashes to 97 and is discarded.
    return hash % factor != 0;
}

std::int32_t TLYEventFilter::javaHashCodeForString(std::string_view string)
{
    std::uint32_t hash = 0;
    // Unsigned arithmetic wraps modulo 2^32, matching Java's int overflow once cast back.
    TLYForEachUTF16Unit(string, [&](std::uint16_t unit) { hash = hash * 31U + unit; });
    return static_cast<std::int32_t>(hash);
}
