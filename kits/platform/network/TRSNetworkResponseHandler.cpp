/*
 * Sorts finished HTTP responses and turns failures into errors of the TRSNetworkError domain.
 * handleCompletedResponse is the entry point. A transport error goes straight to the caller's
 * block. Otherwise clientResponseType sorts the status code into a response type, and
 * contentTypeForResponse checks a success against the request's Accept and Accept-Charset fields.
 * errorForResponse packs the type, status, request id and content type into the error's user info,
 * and the block's boolean tells the caller whether to try again.
 */
#include "kits/platform/network/TRSNetworkResponseHandler.h"

#include <algorithm>

#include "os/base/Strings.h"
#include "os/base/URLConnection.h"

namespace {

// The status sets do not overlap, so the order of the tests in clientResponseType does not choose
// between them; 408 and the 5xx range are tested there separately.
constexpr int kClientErrors[] = {400, 401, 403, 404, 406, 410, 411, 413, 419, 422, 431};
constexpr int kRateLimited[] = {420, 429};
constexpr int kNotModifiedStatus = 304;
constexpr int kSuccesses[] = {200, 201, 202, 204, kNotModifiedStatus};

template <std::size_t N>
bool among(const int (&set)[N], int status)
{
    return std::find(std::begin(set), std::end(set), status) != std::end(set);
}

} // namespace

std::optional<std::string> TRSNetworkResponseHandler::headerForResponse(const std::optional<os::HTTPURLResponse>& response,
                                                                         std::string_view key)
{
    // A response with no header fields at all gives nullopt without a lookup.
    if (!response || response->allHeaderFields().empty())
        return std::nullopt;
    return response->valueForHTTPHeaderField(key);
}

double TRSNetworkResponseHandler::retryValueForResponse(const std::optional<os::HTTPURLResponse>& response)
{
    const std::optional<std::string> header = headerForResponse(response, kRetryAfterHeader);
    if (!header)
        return kDefaultRetryValue;
    const double seconds = os::Value(*header).doubleValue();
    return seconds < 0 ? kDefaultRetryValue : seconds;
}

std::optional<std::string> TRSNetworkResponseHandler::requestIdForResponse(const std::optional<os::HTTPURLResponse>& response)
{
    return headerForResponse(response, kRequestIdHeader);
}

bool TRSNetworkResponseHandler::contentTypeForResponse(const std::optional<os::HTTPURLResponse>& response,
                                                       const os::URLRequest& request)
{
    const std::optional<std::string> accept = request.valueForHTTPHeaderField(kAcceptHeader);
    // A request that asks for no particular media type accepts any response, even one without
    // Content-Type.
    if (!accept)
        return true;
    const std::optional<std::string> contentType = headerForResponse(response, kContentTypeHeader);
    if (!contentType)
        return false;
    // Example: the request has Accept "application/json" and Accept-Charset "utf-8", and the
    // response has Content-Type "application/json; charset=UTF-8". The media type before the
    // separator matches, the rest "UTF-8" matches ignoring case, and the result is true.
    // "application/json;charset=utf-8" lacks the exact separator, so its whole text is compared as
    // the media type and fails.
    const std::size_t separator = contentType->find(kCharsetSeparator);
    const std::string mediaType = contentType->substr(0, separator);
    if (os::lowercased(mediaType) != os::lowercased(*accept))
        return false;
    const std::optional<std::string> charset = request.valueForHTTPHeaderField(kAcceptCharsetHeader);
    // Without a charset in the request, or without a separator in the response, only the media
    // type counts.
    if (!charset || separator == std::string::npos)
        return true;
    std::string rest = contentType->substr(separator + std::string_view(kCharsetSeparator).size());
    rest = rest.substr(0, rest.find(kCharsetSeparator)); // the second piece of the split
    return os::lowercased(rest) == os::lowercased(*charset);
}

os::Error TRSNetworkResponseHandler::errorForCode(TRSNetworkErrorCode code, os::Value::Dictionary userInfo)
{
    return os::Error(kErrorDomain, code, std::move(userInfo));
}

std::optional<os::Error> TRSNetworkResponseHandler::errorForResponse(const std::optional<os::HTTPURLResponse>& response,
                                                                     TRSNetworkResponseType type, int status)
{
    TRSNetworkErrorCode code;
    switch (type) {
    case TRSNetworkResponseTypeSuccess: return std::nullopt;
    case TRSNetworkResponseTypeError: code = TRSNetworkErrorCodeResponseError; break;
    case TRSNetworkResponseTypeClientError: code = TRSNetworkErrorCodeClientError; break;
    // Both retry types share the Retry code; the type stored in the user info keeps them apart.
    default: code = TRSNetworkErrorCodeRetry; break;
    }
    os::Value::Dictionary userInfo;
    userInfo.set(kTypeKey, static_cast<std::int64_t>(type));
    userInfo.set(kStatusCodeKey, static_cast<std::int64_t>(status));
    // Missing headers are stored as empty strings, so every error built here carries all four
    // keys.
    userInfo.set(kRequestIdKey, requestIdForResponse(response).value_or(""));
    userInfo.set(kContentTypeKey, headerForResponse(response, kContentTypeHeader).value_or(""));
    return errorForCode(code, std::move(userInfo));
}

void TRSNetworkResponseHandler::clientResponseType(const std::optional<os::HTTPURLResponse>& response,
                                                   const std::function<void(TRSNetworkResponseType, int)>& handler)
{
    // No response, or a status of zero or below, is reported as a plain error with status 0.
    if (!response || response->statusCode() <= 0) {
        handler(TRSNetworkResponseTypeError, 0);
        return;
    }
    const int status = response->statusCode();
    // Any status outside the sets and range below, such as 302 or 418, stays a plain error.
    TRSNetworkResponseType type = TRSNetworkResponseTypeError;
    if (among(kClientErrors, status))
        type = TRSNetworkResponseTypeClientError;
    else if (among(kRateLimited, status))
        type = TRSNetworkResponseTypeRetryAfterRateLimit;
    else if (status == 408)
        type = TRSNetworkResponseTypeRetry;
    else if (among(kSuccesses, status))
        type = TRSNetworkResponseTypeSuccess;
    else if (status >= 500 && status <= 599)
        type = TRSNetworkResponseTypeRetry;
    handler(type, status);
}

void TRSNetworkResponseHandler::handleCompletedResponse(
    const std::optional<os::HTTPURLResponse>& response, const os::URLRequest& originalRequest,
    const std::optional<os::Error>& error, const std::function<void(bool, const std::optional<os::Error>&)>& block)
{
    if (error) {
        // Only a timeout of the URL loading system asks for a retry; every other transport error
        // is passed on with retry false.
        const bool timedOut = error->domain() == os::URLError::kDomain && error->code() == os::URLError::kTimedOut;
        block(timedOut, error);
        return;
    }
    // clientResponseType calls the handler before it returns, so capturing by reference is enough.
    clientResponseType(response, [&](TRSNetworkResponseType type, int status) {
        switch (type) {
        case TRSNetworkResponseTypeSuccess:
            // "Not modified" has no content, so no type to check: what the caller holds stays current.
            if (status == kNotModifiedStatus || contentTypeForResponse(response, originalRequest))
                block(false, std::nullopt);
            else
                block(false, errorForResponse(response, TRSNetworkResponseTypeError, status));
            return;
        case TRSNetworkResponseTypeError:
        case TRSNetworkResponseTypeClientError: block(false, errorForResponse(response, type, status)); return;
        case TRSNetworkResponseTypeRetry:
        // Example: 503 or 408 gives Retry and 429 gives RetryAfterRateLimit; each calls the block
        // with true and an error of code Retry.
        case TRSNetworkResponseTypeRetryAfterRateLimit: block(true, errorForResponse(response, type, status)); return;
        }
    });
}
