#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "os/base/Value.h"

namespace os {
class Bundle;
}

// The downloaded settings of this application and build: the model over
// "settings.json". The kits read it from their own queues while the settings
// manager clears it from the network's, so every access is under one lock.
class TRSSettings {
public:
    static constexpr const char* kAppPlatform = "mac";
    // The largest settings file read: the service's settings are a few
    // kilobytes. A larger file is dropped as a malformed one is.
    static constexpr std::size_t kMaximumFileBytes = std::size_t{4} << 20;

    explicit TRSSettings(std::filesystem::path settingsPath);
    TRSSettings(std::filesystem::path settingsPath, const os::Bundle& bundle);

    const std::filesystem::path& settingsPath() const { return settingsPath_; }

    // Read from the file when first asked for and kept until cleared. A file
    // read whole that is no JSON object (or one above kMaximumFileBytes) is
    // logged and deleted; one that cannot be read is logged and kept, and read
    // again at the next ask. Then, and without a file, there are no settings.
    std::optional<os::Value::Dictionary> settingsDictionary();
    void clearSettingsDictionary();

    std::optional<os::Value::Dictionary> appSettings();
    std::optional<std::string> appStatus();
    bool appNeedsOnboarding();
    bool appUpdateRequired();

    static std::string appPlatform() { return kAppPlatform; }
    std::optional<std::string> appBundleIdentifier() const;
    std::optional<std::string> appBuildVersion() const;
    std::optional<std::string> appDisplayVersion() const;
    std::int64_t appSource() const;

    // endpoint + "/spi/v2/platforms/mac/apps/<bundle id>/settings" with the
    // build, display version, instance (when there is one), icon hash (when there is one) and
    // install source; null when that is no valid URL.
    std::optional<std::string> settingsURLForEndpoint(const std::string& endpoint, const std::string& appInstanceIdentifer,
                                                      const std::optional<std::string>& appIconHash) const;

private:
    std::filesystem::path settingsPath_;
    const os::Bundle& bundle_;
    std::mutex mutex_;
    std::optional<os::Value::Dictionary> settingsDictionary_;
};
