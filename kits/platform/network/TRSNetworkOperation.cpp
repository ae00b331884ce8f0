/*
 * Builds the outgoing requests of the kits' operations. Each request skips the local cache, takes
 * the caller's timeout, and gets header fields for the user agent, locale, charset, SDK identity,
 * developer token and the operation's API key. The one-argument builder only supplies the
 * 10-second default timeout to the two-argument one.
 */
#include "kits/platform/network/TRSNetworkOperation.h"

#include "kits/platform/TRSSystemInfo.h"
#include "kits/platform/Trestle.h"
#include "os/base/Format.h"

#ifndef TRS_DEVELOPER_TOKEN
#error "TRS_DEVELOPER_TOKEN comes from the build (KESTRIN_KIT_DEVELOPER_TOKEN)"
#endif

// Fixed at compile time from the build definition; the #error above stops any build that lacks it.
const char* const TRSNetworkOperation::kDeveloperToken = TRS_DEVELOPER_TOKEN;

TRSNetworkOperation::TRSNetworkOperation(std::string APIKey, std::string_view className)
    : TRSAsyncOperation(className), APIKey_(std::move(APIKey))
{
}

os::URLRequest TRSNetworkOperation::mutableRequestWithDefaultHTTPHeaderFieldsAndTimeoutForURL(const std::string& url) const
{
    return mutableRequestWithDefaultHTTPHeadersForURL(url, kDefaultTimeout);
}

os::URLRequest TRSNetworkOperation::mutableRequestWithDefaultHTTPHeadersForURL(const std::string& url, double timeout) const
{
    os::URLRequest request(url, os::URLRequest::CachePolicy::ReloadIgnoringLocalCacheData, os::Seconds(timeout));
    // Read once so that Accept-Language and Content-Language always carry the same identifier.
    const std::string locale = localeIdentifier();
    request.setValue(userAgentString(), "User-Agent");
    request.setValue("utf-8", "Accept-Charset");
    request.setValue(locale, "Accept-Language");
    request.setValue(locale, "Content-Language");
    request.setValue(kDeveloperToken, "X-Blackbox-Developer-Token");
    request.setValue(Trestle::TRSSDKIdentifier, "X-Blackbox-API-Client-Id");
    request.setValue(Trestle::TRSSDKVersion, "X-Blackbox-API-Client-Display-Version");
    request.setValue(Trestle::TRSSDKBuildVersion, "X-Blackbox-API-Client-Build-Version");
    request.setValue(APIKey_, "X-Blackbox-API-Key");
    return request;
}

std::string TRSNetworkOperation::userAgentString()
{
    // The three placeholders take the SDK identifier, version and build version in that order,
    // giving identifier/version (build).
    return os::format(kUserAgentFormat, Trestle::TRSSDKIdentifier, Trestle::TRSSDKVersion, Trestle::TRSSDKBuildVersion);
}

std::string TRSNetworkOperation::localeIdentifier()
{
    return TRSCurrentLocaleIdentifier();
}
