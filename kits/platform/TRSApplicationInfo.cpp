/*
 * Reads facts about the application from a bundle's Info.plist through infoString, which accepts
 * only string values, and derives the install source and the device-identifier switch from flag
 * keys. Every function takes the bundle as a parameter and keeps no state of its own.
 */
#include "kits/platform/TRSApplicationInfo.h"

#include <algorithm>

namespace {

constexpr const char* kSignedForDistributionKey = "BlackboxSignedForDistribution";
constexpr const char* kTrestleKey = "Trestle";
constexpr const char* kReportIdentifiersKey = "ReportIdentifiers";
constexpr const char* kCollectDeviceIdentifiersKey = "BlackboxCollectDeviceIdentifiers";

std::optional<std::string> infoString(const os::Bundle& bundle, const char* key)
{
    // asString gives null both for an absent key and for a value of another type, so each becomes
    // nullopt; a present string is copied out.
    const std::string* text = bundle.objectForInfoDictionaryKey(key).asString();
    if (text == nullptr)
        return std::nullopt;
    return *text;
}

} // namespace

std::optional<std::string> TRSApplicationBundleIdentifier(const os::Bundle& bundle)
{
    auto identifier = infoString(bundle, os::Bundle::kIdentifierKey);
    // "com.example/app" becomes "com.example_app", so the identifier holds no path separator.
    if (identifier)
        std::replace(identifier->begin(), identifier->end(), '/', '_');
    return identifier;
}

std::optional<std::string> TRSApplicationBuildVersion(const os::Bundle& bundle)
{
    return infoString(bundle, os::Bundle::kVersionKey);
}

std::optional<std::string> TRSApplicationDisplayVersion(const os::Bundle& bundle)
{
    return infoString(bundle, os::Bundle::kShortVersionKey);
}

std::optional<std::string> TRSApplicationDisplayName(const os::Bundle& bundle)
{
    for (const char* key : {os::Bundle::kDisplayNameKey, os::Bundle::kNameKey}) {
        if (auto name = infoString(bundle, key))
            return name;
    }
    // When neither name key holds a string, the build version stands in for the name, and may
    // itself be nullopt.
    return TRSApplicationBuildVersion(bundle);
}

bool TRSApplicationHasAppStoreReceipt(const os::Bundle&)
{
    return false;
}

bool TRSApplicationSignedForDistribution(const os::Bundle& bundle)
{
    return bundle.objectForInfoDictionaryKey(kSignedForDistributionKey).boolValue();
}

TRSInstallSource TRSApplicationInstallSource(const os::Bundle& bundle)
{
    // The order of checks sets the precedence; with the receipt check always false, the answer is
    // SignedForDistribution or Other.
    if (TRSApplicationHasAppStoreReceipt(bundle))
        return TRSInstallSource::AppStore;
    if (TRSApplicationSignedForDistribution(bundle))
        return TRSInstallSource::SignedForDistribution;
    return TRSInstallSource::Other;
}

bool TRSCollectDeviceIdentifiers(const os::Bundle& bundle)
{
    // The nested "Trestle" key wins over the top-level one, and an explicit false in either place
    // turns collection off; only when both are null does the default of true apply.
    const os::Value& reportIdentifiers = bundle.objectForInfoDictionaryKey(kTrestleKey)[kReportIdentifiersKey];
    if (!reportIdentifiers.isNull())
        return reportIdentifiers.boolValue();
    const os::Value& collect = bundle.objectForInfoDictionaryKey(kCollectDeviceIdentifiersKey);
    if (!collect.isNull())
        return collect.boolValue();
    return true;
}
