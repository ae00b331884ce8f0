/*
 * Reads settings from settingsDictionary_, with fallbacks. value() looks up a section and then a
 * key, and returns the null value when no settings are loaded; the typed helpers turn a null into
 * their given default. defaultTallyURL picks the host from the environment first, then the app's
 * Info dictionary, then the built-in default.
 */
#include "kits/TallyKit/TLYSettings.h"

#include <cstdlib>

#include "os/base/Bundle.h"

namespace {

constexpr const char* kAnalytics = "analytics";
constexpr const char* kFeatures = "features";

} // namespace

const os::Value& TLYSettings::value(const char* section, const char* key) const
{
    // Returns a reference to os::nullValue(), so callers need no separate check for missing
    // settings.
    if (!settingsDictionary_)
        return os::nullValue();
    return (*settingsDictionary_)[section][key];
}

const os::Value& TLYSettings::analyticsSection() const
{
    return settingsDictionary_ ? (*settingsDictionary_)[kAnalytics] : os::nullValue();
}

std::string TLYSettings::defaultTallyURL()
{
    std::string host = kDefaultEndpoint;
    // An empty environment variable is ignored, just like an unset one.
    if (const char* environment = std::getenv(kEndpointKey); environment && *environment) {
        host = environment;
    } else if (const os::Value& configured = os::Value(os::Bundle::main().infoDictionary())["Blackbox"][kEndpointKey];
               configured.isString() && !configured.asString()->empty()) {
        host = *configured.asString();
    }
    // Example: a host ending in "//" loses both slashes before kEventsPath is appended.
    while (!host.empty() && host.back() == '/')
        host.pop_back();
    return host + kEventsPath;
}

std::string TLYSettings::tallyURL() const
{
    const os::Value& url = value(kAnalytics, "url");
    // A url that is not a string, or is empty, falls back to the default.
    if (url.isString() && !url.asString()->empty())
        return *url.asString();
    return defaultTallyURL();
}

bool TLYSettings::flag(const char* section, const char* key, bool fallback) const
{
    const os::Value& v = value(section, key);
    // Only a null value takes the fallback; a false or non-boolean value still goes through
    // boolValue().
    return v.isNull() ? fallback : v.boolValue();
}

std::int64_t TLYSettings::integer(const char* key, std::int64_t fallback) const
{
    const os::Value& v = value(kAnalytics, key);
    return v.isNull() ? fallback : v.integerValue();
}

double TLYSettings::real(const char* key, double fallback) const
{
    const os::Value& v = value(kAnalytics, key);
    return v.isNull() ? fallback : v.doubleValue();
}

// collect_analytics is read from the features section, while the other settings come from
// analytics.
bool TLYSettings::shouldCollectAnalytics() const { return flag(kFeatures, "collect_analytics", true); }
bool TLYSettings::shouldCollectCustomEvents() const { return flag(kAnalytics, "track_custom_events", true); }
bool TLYSettings::shouldCollectPredefinedEvents() const { return flag(kAnalytics, "track_predefined_events", true); }
// Defaults when a key is missing: 8000 bytes per file, 100 pending files, flush interval 0,
// sampling rate 1, and upload timeouts of 21600 s (6 hours) and 3600 s (1 hour).
std::int64_t TLYSettings::maximumPayloadSize() const { return integer("max_byte_size_per_file", 8000); }
std::int64_t TLYSettings::maxPendingSendFiles() const { return integer("max_pending_send_file_count", 100); }
double TLYSettings::flushInterval() const { return real("flush_interval_secs", 0); }
std::int64_t TLYSettings::samplingRate() const { return integer("sampling_rate", 1); }
double TLYSettings::defaultUploadTimeout() const { return real("upload_timeout_secs", 21600); }
double TLYSettings::lowPowerUploadTimeout() const { return real("low_power_upload_timeout_secs", 3600); }
