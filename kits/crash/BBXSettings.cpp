/*
 * Answers two kinds of question. Static configuration (the endpoints and the package, submit and
 * urgent switches) is looked up in order: an environment variable, then the app bundle's
 * configuration dictionary, then built-in defaults. Server settings come from the optional
 * dictionary, grouped into the sections features, session, beta and prompt, with a fallback per
 * call when a value is absent. Prompt texts go through the bundle's localization, with the
 * server's text or a built-in text as the fallback. Nothing is cached, so each call reads its
 * sources again.
 */
#include "kits/crash/BBXSettings.h"

#include <cstdlib>
#include <limits>

#include "os/base/Bundle.h"
#include "os/base/Log.h"

namespace {

constexpr const char* kEnvironmentPrefix = "Blackbox";
constexpr const char* kFeatures = "features";
constexpr const char* kSession = "session";
constexpr const char* kBeta = "beta";
constexpr const char* kPrompt = "prompt";
constexpr std::uint32_t kDefaultLogBufferSize = 65536;
constexpr std::uint32_t kDefaultMaximumCustomExceptions = 16;
constexpr std::uint32_t kDefaultMaximumCustomKeys = 16;
constexpr double kDefaultBetaSuspendDuration = 3600;

const os::Bundle& bundleOr(const os::Bundle* bundle)
{
    // A null bundle stands for the main bundle.
    return bundle ? *bundle : os::Bundle::main();
}

} // namespace

BBXSettings::BBXSettings(std::optional<os::Value::Dictionary> settingsDictionary, const os::Bundle* bundle)
    : settingsDictionary_(std::move(settingsDictionary)), bundle_(bundle)
{
}

const os::Value::Dictionary* BBXSettings::configuration(const os::Bundle* bundle)
{
    // Null when the info dictionary has no entry under kInfoPlistKey.
    const os::Value* value = bundleOr(bundle).infoDictionary().find(kInfoPlistKey);
    return value ? value->asDictionary() : nullptr;
}

const os::Value::Dictionary& BBXSettings::defaultConfiguration()
{
    // Built once, on the first call, and shared afterwards.
    static const os::Value::Dictionary defaults{
        {kReportsEndpointKey, kDefaultReportsEndpoint},
        {kBetaEndpointKey, kDefaultBetaEndpoint},
        {kPackageReportsKey, true},
        {kSubmitReportsKey, true},
        {kUrgentReportsKey, true},
    };
    return defaults;
}

os::Value BBXSettings::valueForConfigurationKey(std::string_view key, const os::Bundle* bundle)
{
    // The variable name is the prefix joined to the key: key "Foo" is read from "BlackboxFoo". A
    // set variable wins over the bundle and the defaults, and is logged.
    const std::string variable = kEnvironmentPrefix + std::string(key);
    if (const char* environment = std::getenv(variable.c_str())) {
        os::log("[Blackbox:Crash] override: '" + std::string(key) + "' => '" + environment + "'");
        return os::Value(environment);
    }
    if (const os::Value::Dictionary* configured = configuration(bundle)) {
        if (const os::Value* value = configured->find(key))
            return *value;
    }
    if (const os::Value* value = defaultConfiguration().find(key))
        return *value;
    // A key found nowhere yields a null value.
    return nullptr;
}

std::string BBXSettings::reportsEndpoint() const
{
    return valueForConfigurationKey(kReportsEndpointKey, bundle_).stringValue();
}

std::string BBXSettings::betaEndpoint() const
{
    return valueForConfigurationKey(kBetaEndpointKey, bundle_).stringValue();
}

bool BBXSettings::shouldPackageReports() const
{
    return valueForConfigurationKey(kPackageReportsKey, bundle_).boolValue();
}

bool BBXSettings::shouldSubmitReports() const
{
    return valueForConfigurationKey(kSubmitReportsKey, bundle_).boolValue();
}

bool BBXSettings::canProcessUrgentReports() const
{
    return valueForConfigurationKey(kUrgentReportsKey, bundle_).boolValue();
}

const os::Value& BBXSettings::setting(std::string_view section, std::string_view key) const
{
    // Without a server dictionary every setting is null, so every accessor falls back.
    if (!settingsDictionary_)
        return os::nullValue();
    const os::Value* found = settingsDictionary_->find(section);
    // A missing section gives null. Otherwise the key is looked up in the section.
    return found ? (*found)[key] : os::nullValue();
}

bool BBXSettings::featureEnabled(std::string_view key, bool absent) const
{
    const os::Value& value = setting(kFeatures, key);
    // Only a null value uses the fallback. A present value of any type goes through boolValue.
    return value.isNull() ? absent : value.boolValue();
}

std::uint32_t BBXSettings::sessionLimit(std::string_view key, std::uint32_t absent) const
{
    const os::Value& value = setting(kSession, key);
    if (value.isNull())
        return absent;
    // Clamped into the uint32 range: -5 gives 0, 5000000000 gives 4294967295, and 200 stays 200.
    const std::int64_t number = value.integerValue();
    if (number < 0)
        return 0;
    return number > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                              : static_cast<std::uint32_t>(number);
}

bool BBXSettings::errorReportingEnabled() const
{
    // Logged exceptions and crash reports are collected unless the server says otherwise; the
    // prompt is off unless it says so.
    return featureEnabled("collect_logged_exceptions", true);
}

bool BBXSettings::crashReportingEnabled() const
{
    return featureEnabled("collect_reports", true);
}

bool BBXSettings::userPromptEnabled() const
{
    return featureEnabled("prompt_enabled", false);
}

std::uint32_t BBXSettings::logBufferSize() const
{
    return sessionLimit("log_buffer_size", kDefaultLogBufferSize);
}

std::uint32_t BBXSettings::maxCustomExceptions() const
{
    return sessionLimit("max_custom_exception_events", kDefaultMaximumCustomExceptions);
}

std::uint32_t BBXSettings::maxCustomKeys() const
{
    return sessionLimit("max_custom_key_value_pairs", kDefaultMaximumCustomKeys);
}

double BBXSettings::betaSuspendDuration() const
{
    const os::Value& value = setting(kBeta, "update_suspend_duration");
    // With no server value, suspends for 3600 seconds.
    return value.isNull() ? kDefaultBetaSuspendDuration : value.doubleValue();
}

std::string BBXSettings::promptValueForSettingsKey(std::string_view settingsKey, std::string_view localizedKey,
                                                   std::string_view defaultValue) const
{
    std::string fallback(defaultValue);
    // Only a string from the server replaces the built-in text. A value of any other type is
    // ignored.
    if (const os::Value& value = setting(kPrompt, settingsKey); value.isString())
        fallback = *value.asString();
    // A localized entry for the key wins over both the server's text and the built-in text.
    const std::string localized = bundleOr(bundle_).localizedString(localizedKey, fallback, kStringsTable);
    // The table answers its key where it has no entry and no fallback: an
    // empty text from the server leaves the text out.
    if (fallback.empty() && localized == localizedKey)
        return {};
    return localized;
}

std::string BBXSettings::interactivePromptTitle() const
{
    // Each prompt text pairs a server key, a localization key and a built-in default.
    return promptValueForSettingsKey("title", "BlackboxCrashSubmissionPromptTitle", "Send Crash Report?");
}

std::string BBXSettings::interactivePromptMessage() const
{
    return promptValueForSettingsKey(
        "message", "BlackboxCrashSubmissionPromptMessage",
        "Looks like we crashed! Please help us fix the problem by sending a crash report.");
}

std::string BBXSettings::interactivePromptCancelTitle() const
{
    return promptValueForSettingsKey("cancel_button_title", "BlackboxCrashSubmissionCancelTitle", "Don't Send");
}

std::string BBXSettings::interactivePromptSendTitle() const
{
    return promptValueForSettingsKey("send_button_title", "BlackboxCrashSubmissionSendTitle", "Send");
}

std::string BBXSettings::interactivePromptAlwaysSendTitle() const
{
    return promptValueForSettingsKey("always_send_button_title", "BlackboxCrashSubmissionAlwaysSendTitle",
                                     "Always Send");
}
