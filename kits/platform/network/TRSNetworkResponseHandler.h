/*
 * Declares the kits' response types and network error codes, and the static helpers that classify
 * responses and build errors. The handler keeps no state of its own.
 */
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "os/base/Error.h"
#include "os/base/URLRequest.h"

// How a finished response is treated.
enum TRSNetworkResponseType : std::int64_t {
    // These numeric values are stored in an error's user info under kTypeKey.
    TRSNetworkResponseTypeSuccess = 0,
    TRSNetworkResponseTypeError = 1,
    TRSNetworkResponseTypeClientError = 2, // never retried
    TRSNetworkResponseTypeRetry = 3,
    TRSNetworkResponseTypeRetryAfterRateLimit = 4,
};

// Codes of the domain "TRSNetworkError".
enum TRSNetworkErrorCode : std::int64_t {
    // Retry stands for both retry response types; ResponseError also marks a success whose content
    // type did not match.
    TRSNetworkErrorCodeRetry = -1,
    TRSNetworkErrorCodeCouldNotCreateTask = -3,
    TRSNetworkErrorCodeResponseError = -4,
    TRSNetworkErrorCodeClientError = -5,
    TRSNetworkErrorCodeRetryLimitReached = -6,
};

// Sorts every finished kit response into success, error or retry, and makes
// the kits' network errors.
class TRSNetworkResponseHandler {
public:
    // errorForResponse fills every one of these user-info keys for each error it builds.
    static constexpr const char* kErrorDomain = "TRSNetworkError";
    static constexpr const char* kTypeKey = "type";
    static constexpr const char* kStatusCodeKey = "status_code";
    static constexpr const char* kRequestIdKey = "request_id";
    static constexpr const char* kContentTypeKey = "content_type";
    // Header names read by the handler: from responses through headerForResponse, from requests
    // through the request's own field lookup.
    static constexpr const char* kRetryAfterHeader = "Retry-After";
    static constexpr const char* kRequestIdHeader = "X-Request-Id";
    static constexpr const char* kContentTypeHeader = "Content-Type";
    static constexpr const char* kAcceptHeader = "Accept";
    static constexpr const char* kAcceptCharsetHeader = "Accept-Charset";
    // Content-Type is split at this exact text, spaces included, to separate the media type from
    // the charset.
    static constexpr const char* kCharsetSeparator = "; charset=";
    static constexpr double kDefaultRetryValue = 2.0;

    // Header names match ignoring case, as the platform's responses do.
    static std::optional<std::string> headerForResponse(const std::optional<os::HTTPURLResponse>& response,
                                                        std::string_view key);
    // "Retry-After" in seconds; 2.0 when it is missing or negative.
    static double retryValueForResponse(const std::optional<os::HTTPURLResponse>& response);
    // Nullopt when the response or its X-Request-Id field is missing.
    static std::optional<std::string> requestIdForResponse(const std::optional<os::HTTPURLResponse>& response);
    // True when the response's media type and charset match the request's Accept and
    // Accept-Charset fields; always true when the request has no Accept field.
    static bool contentTypeForResponse(const std::optional<os::HTTPURLResponse>& response, const os::URLRequest& request);

    // Wraps the code and user info in an error of kErrorDomain; the default leaves the user info
    // empty.
    static os::Error errorForCode(TRSNetworkErrorCode code, os::Value::Dictionary userInfo = {});
    // Null for a success.
    static std::optional<os::Error> errorForResponse(const std::optional<os::HTTPURLResponse>& response,
                                                     TRSNetworkResponseType type, int status);

    // Calls handler once, before returning, with the type and the status (0 when there is no
    // usable status).
    static void clientResponseType(const std::optional<os::HTTPURLResponse>& response,
                                   const std::function<void(TRSNetworkResponseType type, int status)>& handler);
    // Calls block once: retry is true for URL timeouts and for 408, 420, 429 and 5xx statuses, and
    // error is null only for an accepted success.
    static void handleCompletedResponse(const std::optional<os::HTTPURLResponse>& response,
                                        const os::URLRequest& originalRequest, const std::optional<os::Error>& error,
                                        const std::function<void(bool retry, const std::optional<os::Error>& error)>& block);
};
