/*
 * Gathers device, application and session facts once at construction and turns them into the event
 * log's metadata dictionary. The caller supplies the session start time. Platform queries fill
 * most fields. Optional fields are left out of the dictionary when absent rather than written as
 * null.
 */
#include "kits/TallyKit/TLYMetadata.h"

#include <thread>
#include <unistd.h>

#include "kits/platform/TRSApplicationInfo.h"
#include "kits/platform/TRSSystemInfo.h"
#include "kits/platform/Trestle.h"

namespace {

void setValue(os::Value::Dictionary& dictionary, const char* key, const std::optional<std::string>& value)
{
    if (value)
        dictionary.set(key, *value);
}

std::uint32_t processorCount()
{
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    // sysconf answers -1 on failure and hardware_concurrency may answer 0, so the result is at
    // least 1.
    return online > 0 ? static_cast<std::uint32_t>(online) : std::max(1U, std::thread::hardware_concurrency());
}

// The registry's API key; none when its configuration is unusable (that is
// reported where the kits start).
std::optional<std::string> APIKeyOf(Trestle& trestle)
{
    try {
        // A TRSException from the registry becomes a missing api_key rather than escaping the
        // constructor.
        return trestle.APIKey();
    } catch (const TRSException&) {
        return std::nullopt;
    }
}

} // namespace

TLYMetadata::TLYMetadata(Trestle& trestle, const std::optional<std::string>& betaToken)
    : APIKey_(APIKeyOf(trestle)),
      betaToken_(betaToken ? unwrapBetaToken(*betaToken) : std::nullopt),
      buildVersion_(TRSApplicationBuildVersion()),
      bundleIdentifier_(TRSApplicationBundleIdentifier()),
      displayVersion_(TRSApplicationDisplayVersion()),
      executionIdentifier_(trestle.executionIdentifier()),
      hostModel_(TRSHardwareModel()),
      installationId_(trestle.installID()),
      instanceIdentifier_(trestle.instanceIdentifier()),
      locale_(TRSCurrentLocaleIdentifier()),
      numberOfCores_(processorCount()),
      OSBuildVersion_(TRSOSBuildVersion()),
      OSDisplayVersion_(TRSOSDisplayVersion())
{
}

std::optional<std::string> TLYMetadata::unwrapBetaToken(const std::string& betaToken)
{
    const std::size_t colon = betaToken.find(':');
    // Exactly one colon is required: "2:abc" yields "abc", while "2:a:b" and "abc" yield nullopt.
    if (colon == std::string::npos || betaToken.find(':', colon + 1) != std::string::npos)
        return std::nullopt;
    // Only the prefix "2" is accepted; "1:abc" yields nullopt.
    if (betaToken.substr(0, colon) != "2")
        return std::nullopt;
    return betaToken.substr(colon + 1);
}

os::Value::Dictionary TLYMetadata::dictionaryRepresentationWithStartTime(std::uint64_t startTime) const
{
    os::Value::Dictionary dictionary;
    dictionary.set("generator", kGenerator);
    setValue(dictionary, "api_key", APIKey_);
    dictionary.set("session_id", executionIdentifier_);
    // started_at comes from the argument, not from construction, so one metadata object can
    // describe different starts.
    dictionary.set("started_at", startTime);
    setValue(dictionary, "advertising_id", identifierForAdvertising());
    setValue(dictionary, "beta_tester_token", betaToken_);
    dictionary.set("links_ad_support", advertisingSupportFrameworkLinked());
    dictionary.set("advertising_tracking_enabled", trackingForAdvertisingEnabled());
    dictionary.set("install_id", installationId_);
    setValue(dictionary, "model", hostModel_);
    // model and machine both carry the same hardware model.
    setValue(dictionary, "machine", hostModel_);
    dictionary.set("locale", locale_);
    setValue(dictionary, "os_build", OSBuildVersion_);
    dictionary.set("os_version", OSDisplayVersion_);
    dictionary.set("platform", platform());
    dictionary.set("platform_code", platformCode());
    dictionary.set("cores", numberOfCores_);
    dictionary.set("jailbroken", isJailbroken());
    setValue(dictionary, "bundle_id", bundleIdentifier_);
    setValue(dictionary, "bundle_version", buildVersion_);
    setValue(dictionary, "bundle_short_version", displayVersion_);
    dictionary.set("instance_id", instanceIdentifier_);
    return dictionary;
}
