/*
 * Decides what happens after an upload finishes. handleCompletedRequest lets
 * TRSNetworkResponseHandler classify the response and error. For a retryable outcome it fetches or
 * creates the backoff timer for the package identifier in retryTimerMap_. It then schedules the
 * completion on that timer while the retry count is within the limit; otherwise the completion
 * gets false and an error. handleChallenge sends trust checks to the certificate pinner built in
 * the constructor, except in debug mode.
 */
#include "kits/TallyKit/TLYNetworkRetryHandler.h"

#include "kits/platform/Trestle.h"
#include "kits/platform/network/TRSNetworkResponseHandler.h"
#include "kits/platform/network/TRSKitRoots.h"
#include "os/base/URLConnection.h"

// The pinner is built once over the kit roots and is kept for the life of the handler.
TLYNetworkRetryHandler::TLYNetworkRetryHandler()
    : certPinner_(std::make_unique<TRSCertificatePinner>(TRSKitRoots()))
{
}

void TLYNetworkRetryHandler::handleCompletedRequest(const os::URLRequest& request,
                                                    const std::optional<os::HTTPURLResponse>& response,
                                                    const std::string& identifier, const std::optional<os::Error>& error,
                                                    Completion completion)
{
    // Applies kMaximumRetries (10) as the limit.
    handleCompletedRequest(request, response, identifier, kMaximumRetries, error, std::move(completion));
}

void TLYNetworkRetryHandler::handleCompletedRequest(const os::URLRequest& request,
                                                    const std::optional<os::HTTPURLResponse>& response,
                                                    const std::string& identifier, std::uint64_t maxRetries,
                                                    const std::optional<os::Error>& error, Completion completion)
{
    bool retry = false;
    std::optional<os::Error> handlerError;
    // Both values are read straight after this call, so the outcome depends on the callback having
    // run by then; if it had not, retry would stay false and the request would be reported as not
    // retried.
    TRSNetworkResponseHandler::handleCompletedResponse(response, request, error,
                                                       [&](bool again, const std::optional<os::Error>& sorted) {
                                                           retry = again;
                                                           handlerError = sorted;
                                                       });
    // A non-retryable outcome passes the handler's error through, and that error may be nullopt.
    if (!retry) {
        completion(false, handlerError);
        return;
    }
    // The response's retry value only seeds a timer made now; an existing timer for this
    // identifier keeps its first value.
    const std::shared_ptr<TLYBackoffTimer> timer = timerForIdentifier(identifier, retryValueForResponse(response));
    if (!timer) {
        // Only an empty identifier yields no timer, so it fails with kErrorNoBackoffTimer (-7)
        // unless the handler supplied an error.
        completion(false, errorWithCode(kErrorNoBackoffTimer, identifier, request, handlerError));
        return;
    }
    // A count equal to the limit still schedules: with 10, counts 0 through 10 retry, and 11 falls
    // through to kErrorRetriesExhausted (-6).
    if (timer->retryCount() <= maxRetries) {
        timer->executeBlockAfterNextInterval(
            [completion = std::move(completion), handlerError] { completion(true, handlerError); });
        return;
    }
    completion(false, errorWithCode(kErrorRetriesExhausted, identifier, request, handlerError));
}

void TLYNetworkRetryHandler::handleChallenge(const os::ServerTrust& trust, BBXURLSession& session,
                                             const BBXURLSessionDelegate::ChallengeCompletion& completion) const
{
    // Debug mode or a missing pinner both skip pinning and leave the decision to default trust
    // handling.
    if (Trestle::debug() || !certPinner_) {
        completion(os::AuthChallengeDisposition::PerformDefaultHandling);
        return;
    }
    certPinner_->handleChallenge(trust, session, completion);
}

double TLYNetworkRetryHandler::retryValueForResponse(const std::optional<os::HTTPURLResponse>& response)
{
    return TRSNetworkResponseHandler::retryValueForResponse(response);
}

std::shared_ptr<TLYBackoffTimer> TLYNetworkRetryHandler::timerForIdentifier(const std::string& identifier,
                                                                            double initialRetryValue)
{
    // An empty identifier gets no timer, so requests without an identifier never share one map
    // entry.
    if (identifier.empty())
        return nullptr;
    // operator[] inserts a null entry for a new identifier, which is filled below. Entries are
    // never erased here, so each timer lives as long as the handler.
    std::shared_ptr<TLYBackoffTimer>& timer = retryTimerMap_[identifier];
    if (!timer)
        timer = std::make_shared<TLYBackoffTimer>(initialRetryValue);
    return timer;
}

os::Error TLYNetworkRetryHandler::errorWithCode(std::int64_t code, const std::string& identifier,
                                                const os::URLRequest& request,
                                                const std::optional<os::Error>& handlerError)
{
    // An error from the response handler takes precedence, and the code and identifier are then
    // dropped.
    if (handlerError)
        return *handlerError;
    // The identifier is written as "(null)" when it is empty; the failing URL is added only when
    // the request has one.
    os::Value::Dictionary userInfo{{kIdentifierKey, identifier.empty() ? std::string("(null)") : identifier}};
    if (!request.url().empty())
        userInfo.set(os::URLError::kFailingURLStringKey, request.url());
    return os::Error(TRSNetworkResponseHandler::kErrorDomain, code, std::move(userInfo));
}
