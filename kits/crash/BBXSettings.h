#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "os/base/Value.h"

namespace os {
class Bundle;
}

// The crash kit's configuration, read afresh on every call: switches and
// endpoints from the environment ("Blackbox" followed by the key), else the
// bundle's Info.plist dictionary "Blackbox", else the defaults; and the
// server's settings (features, session limits, prompt texts) from the
// dictionary the kit platform downloaded.
class BBXSettings {
public:
    static constexpr const char* kInfoPlistKey = "Blackbox";
    static constexpr const char* kStringsTable = "Blackbox";
    static constexpr const char* kReportsEndpointKey = "ReportsEndpoint";
    static constexpr const char* kBetaEndpointKey = "BetaEndpoint";
    static constexpr const char* kPackageReportsKey = "PackageReports";
    static constexpr const char* kSubmitReportsKey = "SubmitReports";
    static constexpr const char* kUrgentReportsKey = "UrgentReports";
    static constexpr const char* kDefaultReportsEndpoint = "https://reports.kits.vorlane.com";
    static constexpr const char* kDefaultBetaEndpoint = "https://api.kits.vorlane.com";

    // `bundle` null stands for the main bundle.
    explicit BBXSettings(std::optional<os::Value::Dictionary> settingsDictionary,
                         const os::Bundle* bundle = nullptr);

    const std::optional<os::Value::Dictionary>& settingsDictionary() const { return settingsDictionary_; }

    std::string reportsEndpoint() const;
    std::string betaEndpoint() const;
    bool shouldPackageReports() const;
    bool shouldSubmitReports() const;
    bool canProcessUrgentReports() const;

    bool errorReportingEnabled() const;
    bool customExceptionsEnabled() const { return errorReportingEnabled(); }
    bool crashReportingEnabled() const;
    bool userPromptEnabled() const;
    std::uint32_t logBufferSize() const;
    std::uint32_t errorLogBufferSize() const { return logBufferSize(); }
    std::uint32_t maxCustomExceptions() const;
    std::uint32_t maxCustomKeys() const;
    double betaSuspendDuration() const;

    std::string interactivePromptTitle() const;
    std::string interactivePromptMessage() const;
    std::string interactivePromptCancelTitle() const;
    std::string interactivePromptSendTitle() const;
    std::string interactivePromptAlwaysSendTitle() const;
    // The server's text under "prompt" / `settingsKey` in place of
    // `defaultValue`, as the fallback of the "Blackbox" strings table.
    std::string promptValueForSettingsKey(std::string_view settingsKey, std::string_view localizedKey,
                                          std::string_view defaultValue) const;

    // The bundle's "Blackbox" dictionary, or null.
    static const os::Value::Dictionary* configuration(const os::Bundle* bundle = nullptr);
    static const os::Value::Dictionary& defaultConfiguration();
    // Environment, Info.plist, default; null when none has the key.
    static os::Value valueForConfigurationKey(std::string_view key, const os::Bundle* bundle = nullptr);

private:
    const os::Value& setting(std::string_view section, std::string_view key) const;
    bool featureEnabled(std::string_view key, bool absent) const;
    std::uint32_t sessionLimit(std::string_view key, std::uint32_t absent) const;

    std::optional<os::Value::Dictionary> settingsDictionary_;
    const os::Bundle* bundle_;
};
