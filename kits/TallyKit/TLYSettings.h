#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "os/base/Value.h"

// The analytics part of the downloaded kit settings, each value read on
// every call with its default where the settings (or the key) are missing.
// Numbers and numeric strings both serve.
class TLYSettings {
public:
    // The default events host: the environment's "TallyEndpoint", else the
    // Info.plist "Blackbox" dictionary's, else the built-in host.
    static constexpr const char* kEndpointKey = "TallyEndpoint";
    static constexpr const char* kDefaultEndpoint = "https://tally.vorlane.com";
    static constexpr const char* kEventsPath = "/spi/v2/events";

    explicit TLYSettings(std::optional<os::Value::Dictionary> settingsDictionary = std::nullopt)
        : settingsDictionary_(std::move(settingsDictionary))
    {
    }

    const std::optional<os::Value::Dictionary>& settingsDictionary() const { return settingsDictionary_; }
    bool valid() const { return settingsDictionary_.has_value(); }
    // The "analytics" section (null when absent).
    const os::Value& analyticsSection() const;

    std::string tallyURL() const;
    bool shouldCollectAnalytics() const;
    bool shouldCollectCustomEvents() const;
    bool shouldCollectPredefinedEvents() const;
    std::int64_t maximumPayloadSize() const;
    std::int64_t maxPendingSendFiles() const;
    double flushInterval() const;
    std::int64_t samplingRate() const;
    double defaultUploadTimeout() const;
    double lowPowerUploadTimeout() const;

    // The default of tallyURL().
    static std::string defaultTallyURL();

private:
    const os::Value& value(const char* section, const char* key) const;
    // A key's value by its kind, or the fallback where it is missing; the
    // numbers are read from "analytics".
    bool flag(const char* section, const char* key, bool fallback) const;
    std::int64_t integer(const char* key, std::int64_t fallback) const;
    double real(const char* key, double fallback) const;

    std::optional<os::Value::Dictionary> settingsDictionary_;
};
