#pragma once

#include <string>

#include "kits/platform/network/TRSAsyncOperation.h"
#include "os/base/URLRequest.h"

// The base of the kits' request-making operations: requests with the kits'
// standard header fields.
class TRSNetworkOperation : public TRSAsyncOperation {
public:
    static constexpr double kDefaultTimeout = 10.0;
    static constexpr const char* kUserAgentFormat = "%@/%@ (%@)";
    // A build setting (KESTRIN_KIT_DEVELOPER_TOKEN): 40 lower-case hexadecimal digits.
    static const char* const kDeveloperToken;

    explicit TRSNetworkOperation(std::string APIKey, std::string_view className = "TRSNetworkOperation");

    const std::string& APIKey() const { return APIKey_; }

    os::URLRequest mutableRequestWithDefaultHTTPHeaderFieldsAndTimeoutForURL(const std::string& url) const;
    // Ignores local cache data; sets the standard fields in their order.
    os::URLRequest mutableRequestWithDefaultHTTPHeadersForURL(const std::string& url, double timeout) const;

    static std::string userAgentString();
    // The current locale's identifier, as the metadata names it (TRSCurrentLocaleIdentifier).
    static std::string localeIdentifier();

private:
    std::string APIKey_;
};
