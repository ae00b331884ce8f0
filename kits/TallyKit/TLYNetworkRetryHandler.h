#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "kits/TallyKit/TLYBackoffTimer.h"
#include "kits/crash/urlsession/BBXURLSessionDelegate.h"
#include "kits/platform/network/TRSCertificatePinner.h"
#include "os/base/Error.h"
#include "os/base/URLRequest.h"

// Decides whether a finished upload is tried again: the kit platform's
// response rules sort the outcome, and each package's retries are spaced by
// its own TLYBackoffTimer, kept for the life of the process (a later retry of
// the same package keeps its first "Retry-After"). Used on the engine's
// queue only. Trust challenges go to the pinner over the pinned roots, or to
// the default handling in debug mode.
class TLYNetworkRetryHandler {
public:
    static constexpr std::uint64_t kMaximumRetries = 10;
    static constexpr const char* kIdentifierKey = "TLYNetworkRetryHandlerIdentifier";
    // Codes of "TRSNetworkError" made here.
    static constexpr std::int64_t kErrorRetriesExhausted = -6;
    static constexpr std::int64_t kErrorNoBackoffTimer = -7;

    using Completion = std::function<void(bool retry, const std::optional<os::Error>& error)>;

    TLYNetworkRetryHandler();

    const TRSCertificatePinner* certPinner() const { return certPinner_.get(); }
    const std::map<std::string, std::shared_ptr<TLYBackoffTimer>>& retryTimerMap() const { return retryTimerMap_; }

    void handleCompletedRequest(const os::URLRequest& request, const std::optional<os::HTTPURLResponse>& response,
                                const std::string& identifier, const std::optional<os::Error>& error,
                                Completion completion);
    void handleCompletedRequest(const os::URLRequest& request, const std::optional<os::HTTPURLResponse>& response,
                                const std::string& identifier, std::uint64_t maxRetries,
                                const std::optional<os::Error>& error, Completion completion);
    void handleChallenge(const os::ServerTrust& trust, BBXURLSession& session,
                         const BBXURLSessionDelegate::ChallengeCompletion& completion) const;

    static double retryValueForResponse(const std::optional<os::HTTPURLResponse>& response);
    // Null for an empty identifier; else the identifier's timer, made on first use.
    std::shared_ptr<TLYBackoffTimer> timerForIdentifier(const std::string& identifier, double initialRetryValue);
    // `handlerError` when there is one, else a new error of `code`.
    static os::Error errorWithCode(std::int64_t code, const std::string& identifier, const os::URLRequest& request,
                                   const std::optional<os::Error>& handlerError);

private:
    std::unique_ptr<TRSCertificatePinner> certPinner_;
    std::map<std::string, std::shared_ptr<TLYBackoffTimer>> retryTimerMap_;
};
