#include "kits/TallyKit/TLYSettings.h"

#include <cstdlib>

#include "os/base/Bundle.h"

namespace {

constexpr const char* kAnalytics = "analytics";
constexpr const char* kFeatures = "features";

} // namespace

const os::Value& TLYSettings::value(const char* section, const char* key) const
{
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
    if (const char* environment = std::getenv(kEndpointKey); environment && *environment) {
        host = environment;
    } else if (const os::Value& configured = os::Value(os::Bundle::main().infoDictionary())["Blackbox"][kEndpointKey];
               configured.isString() && !configured.asString()->empty()) {
        host = *configured.asString();
    }
    while (!host.empty() && host.back() == '/')
        host.pop_back();
    return host + kEventsPath;
}

std::string TLYSettings::tallyURL() const
{
    const os::Value& url = value(kAnalytics, "url");
    if (url.isString() && !url.asString()->empty())
        return *url.asString();
    return defaultTallyURL();
}

bool TLYSettings::shouldCollectAnalytics() const
{
    const os::Value& v = value(kFeatures, "collect_analytics");
    return v.isNull() ? true : v.boolValue();
}

bool TLYSettings::shouldCollectCustomEvents() const
{
    const os::Value& v = value(kAnalytics, "track_custom_events");
    return v.isNull() ? true : v.boolValue();
}

bool TLYSettings::shouldCollectPredefinedEvents() const
{
    const os::Value& v = value(kAnalytics, "track_predefined_events");
    return v.isNull() ? true : v.boolValue();
}

std::int64_t TLYSettings::maximumPayloadSize() const
{
    const os::Value& v = value(kAnalytics, "max_byte_size_per_file");
    return v.isNull() ? 8000 : v.integerValue();
}

std::int64_t TLYSettings::maxPendingSendFiles() const
{
    const os::Value& v = value(kAnalytics, "max_pending_send_file_count");
    return v.isNull() ? 100 : v.integerValue();
}

double TLYSettings::flushInterval() const
{
    const os::Value& v = value(kAnalytics, "flush_interval_secs");
    return v.isNull() ? 0 : v.doubleValue();
}

std::int64_t TLYSettings::samplingRate() const
{
    const os::Value& v = value(kAnalytics, "sampling_rate");
    return v.isNull() ? 1 : v.integerValue();
}

double TLYSettings::defaultUploadTimeout() const
{
    const os::Value& v = value(kAnalytics, "upload_timeout_secs");
    return v.isNull() ? 21600 : v.doubleValue();
}

double TLYSettings::lowPowerUploadTimeout() const
{
    const os::Value& v = value(kAnalytics, "low_power_upload_timeout_secs");
    return v.isNull() ? 3600 : v.doubleValue();
}
