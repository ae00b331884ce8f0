/*
 * Holds the parsed settings file in a cache. settingsDictionary fills the cache on first read, and
 * clearSettingsDictionary empties it after a new download. The app accessors read through that
 * cache into its "app" dictionary. settingsURLForEndpoint builds the download URL from the
 * bundle's identifier and versions.
 */
#include "kits/platform/TRSSettings.h"

#include "kits/platform/TRSApplicationInfo.h"
#include "kits/platform/network/TRSURLBuilder.h"
#include "os/base/Bundle.h"
#include "os/base/Files.h"
#include "os/base/Format.h"
#include "os/base/Log.h"

namespace {

constexpr const char* kCouldNotLoadMessage = "[Trestle] Could not load settings with error: %@";
constexpr const char* kAppKey = "app";
constexpr const char* kStatusKey = "status";
constexpr const char* kUpdateRequiredKey = "update_required";
constexpr const char* kNewStatus = "new";

} // namespace

TRSSettings::TRSSettings(std::filesystem::path settingsPath) : TRSSettings(std::move(settingsPath), os::Bundle::main()) {}

TRSSettings::TRSSettings(std::filesystem::path settingsPath, const os::Bundle& bundle)
    : settingsPath_(std::move(settingsPath)), bundle_(bundle)
{
}

std::optional<os::Value::Dictionary> TRSSettings::settingsDictionary()
{
    std::lock_guard lock(mutex_);
    // A cached dictionary is returned without touching the file; a missing file returns nothing
    // and caches nothing.
    if (settingsDictionary_)
        return settingsDictionary_;
    if (!os::files::exists(settingsPath_))
        return std::nullopt;
    // Never through a symbolic link, as the file or as its folder: settings
    // that someone else's file holds are not ours to use.
    os::Result<os::Value::Data> bytes =
        os::files::readFile(settingsPath_, {.maxBytes = kMaximumFileBytes, .followLinks = false});
    // A too-large file is not logged here; it falls through and is treated below like a malformed
    // one, so it gets deleted.
    if (!bytes && !os::files::isTooLarge(bytes.error())) {
        // Out of descriptors, an I/O error, a link or no regular file: it is
        // not used, and stays as it is until the next download replaces it.
        os::log(os::format(kCouldNotLoadMessage, bytes.error().description()));
        return std::nullopt;
    }
    std::optional<os::Error> failure;
    if (!bytes) {
        failure = bytes.error();
    } else {
        os::Result<os::Value> parsed = os::Value::fromJSON(*bytes);
        if (parsed && parsed->isDictionary())
            settingsDictionary_ = *parsed->asDictionary();
        else
            failure = parsed ? os::Error(os::Error::kCocoaDomain, 3840, "The settings are no JSON object.") : parsed.error();
    }
    if (failure) {
        // Read whole (or far too large to be settings) and not understood.
        os::log(os::format(kCouldNotLoadMessage, failure->description()));
        std::error_code ignored;
        // The error_code overload keeps a failed delete from throwing; the file is then simply
        // left.
        std::filesystem::remove(settingsPath_, ignored);
    }
    // After a failure the cache is still empty, so this returns nullopt and the next call looks at
    // the file again.
    return settingsDictionary_;
}

void TRSSettings::clearSettingsDictionary()
{
    std::lock_guard lock(mutex_);
    settingsDictionary_.reset();
}

std::optional<os::Value::Dictionary> TRSSettings::appSettings()
{
    const std::optional<os::Value::Dictionary> settings = settingsDictionary();
    const os::Value* app = settings ? settings->find(kAppKey) : nullptr;
    if (!app || !app->isDictionary())
        return std::nullopt;
    return *app->asDictionary();
}

std::optional<std::string> TRSSettings::appStatus()
{
    const std::optional<os::Value::Dictionary> app = appSettings();
    const os::Value* status = app ? app->find(kStatusKey) : nullptr;
    // A null status counts as no status; a non-string one, such as a number, is returned as its
    // description text.
    if (!status || status->isNull())
        return std::nullopt;
    const std::string* text = status->asString();
    return text ? *text : status->description();
}

bool TRSSettings::appNeedsOnboarding()
{
    // Only the exact status "new" asks for onboarding; a missing status compares unequal and gives
    // false.
    return appStatus() == kNewStatus;
}

bool TRSSettings::appUpdateRequired()
{
    const std::optional<os::Value::Dictionary> app = appSettings();
    const os::Value* required = app ? app->find(kUpdateRequiredKey) : nullptr;
    // A missing key gives false; otherwise boolValue decides.
    return required && required->boolValue();
}

std::optional<std::string> TRSSettings::appBundleIdentifier() const
{
    return TRSApplicationBundleIdentifier(bundle_);
}

std::optional<std::string> TRSSettings::appBuildVersion() const
{
    return TRSApplicationBuildVersion(bundle_);
}

std::optional<std::string> TRSSettings::appDisplayVersion() const
{
    return TRSApplicationDisplayVersion(bundle_);
}

std::int64_t TRSSettings::appSource() const
{
    return static_cast<std::int64_t>(TRSApplicationInstallSource(bundle_));
}

std::optional<std::string> TRSSettings::settingsURLForEndpoint(const std::string& endpoint,
                                                               const std::string& appInstanceIdentifer,
                                                               const std::optional<std::string>& appIconHash) const
{
    auto optionalValue = [](const std::optional<std::string>& text) { return text ? os::Value(*text) : os::Value(); };
    // For endpoint E and bundle identifier "com.example.app", the path is
    // "E/spi/v2/platforms/mac/apps/com.example.app/settings", followed by the query values; a
    // missing bundle identifier leaves an empty path segment.
    TRSURLBuilder builder = TRSURLBuilder::URLWithBase(endpoint);
    builder.appendComponent("/spi/v2/platforms/");
    builder.escapeAndAppendComponent(appPlatform());
    builder.appendComponent("/apps/");
    builder.escapeAndAppendComponent(appBundleIdentifier().value_or(""));
    builder.appendComponent("/settings");
    builder.appendValue(optionalValue(appBuildVersion()), "build_version");
    builder.appendValue(optionalValue(appDisplayVersion()), "display_version");
    builder.appendValue(appInstanceIdentifer.empty() ? os::Value() : os::Value(appInstanceIdentifer), "instance");
    builder.appendValue(optionalValue(appIconHash), "icon_hash");
    builder.appendValue(os::Value(appSource()), "source");
    return builder.URL();
}
