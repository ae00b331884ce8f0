#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "kits/crash/urlsession/BBXURLSession.h"
#include "kits/platform/network/TRSCertificatePinner.h"
#include "kits/platform/network/TRSNetworkResponseHandler.h"
#include "os/base/DispatchQueue.h"

// The kits' HTTP client: data and download tasks over a kit URL session,
// retried with jittered exponential back-off, their servers pinned to the
// given roots.
//
// The session holds the client (its delegate) strongly: the owner ends it
// with invalidateAndCancel() or finishTasksAndInvalidate().
class TRSNetworkClient : public BBXURLSessionDelegate, public std::enable_shared_from_this<TRSNetworkClient> {
public:
    static constexpr unsigned kDefaultRetryLimit = 10;
    // The longest single wait between tries, unless "Retry-After" asks for more.
    static constexpr double kMaximumRetryDelay = 3600.0;
    static constexpr float kJitterMinimum = 0.9f;
    static constexpr float kJitterMaximum = 1.1f;

    using DataCompletion = BBXURLSession::DataHandler;
    using DownloadCompletion = BBXURLSession::DownloadHandler;

    // Null when no session can be made. A pinner exists when `pinnedCertificates` is given.
    static std::shared_ptr<TRSNetworkClient> make(std::shared_ptr<os::OperationQueue> queue = nullptr,
                                                  std::optional<std::vector<os::Certificate>> pinnedCertificates = std::nullopt);
    static std::shared_ptr<TRSNetworkClient> makeWithSessionConfiguration(
        std::shared_ptr<BBXURLSessionConfiguration> configuration, std::shared_ptr<os::OperationQueue> queue,
        std::optional<std::vector<os::Certificate>> pinnedCertificates);

    const std::shared_ptr<TRSCertificatePinner>& certPinner() const { return certPinner_; }
    std::shared_ptr<BBXURLSession> session() const { return session_; }

    void startDataTaskWithRequest(const os::URLRequest& request, DataCompletion completion);
    void startDataTaskWithRequest(const os::URLRequest& request, unsigned retryLimit, DataCompletion completion);
    void startDataTaskWithRequest(const os::URLRequest& request, unsigned retryLimit, unsigned tries,
                                  DataCompletion completion);
    void startDownloadTaskWithRequest(const os::URLRequest& request, DownloadCompletion completion);
    void startDownloadTaskWithRequest(const os::URLRequest& request, unsigned retryLimit, DownloadCompletion completion);
    void startDownloadTaskWithRequest(const os::URLRequest& request, unsigned retryLimit, unsigned tries,
                                      DownloadCompletion completion);

    void invalidateAndCancel();
    // Lets running tasks finish, then lets go of the client.
    void finishTasksAndInvalidate();

    // Default handling in debug mode or without a pinner; else the pinner decides.
    void URLSessionDidReceiveChallenge(BBXURLSession& session, const os::ServerTrust& trust,
                                       const ChallengeCompletion& completion) override;

    static double generateRandomJitter();
    static double randomDoubleWithMin(double min, double max);
    // max(2, Retry-After) to the power of the try count (1 for the first),
    // times the jitter; at most an hour, or the "Retry-After" when that is more.
    static double computeDelayForResponse(const std::optional<os::HTTPURLResponse>& response, unsigned retryCount);
    static void runAfterRetryValueFromResponse(const std::optional<os::HTTPURLResponse>& response, unsigned attempts,
                                               os::Block block);
    static void runAfterRetryValueFromResponse(const std::optional<os::HTTPURLResponse>& response, unsigned attempts,
                                               os::DispatchQueue& queue, os::Block block);

private:
    TRSNetworkClient() = default;

    // One try of a data or download task; a retryable outcome starts `restart` after the back-off.
    template <class Body>
    using Completion = std::function<void(const std::optional<Body>&, const std::optional<os::HTTPURLResponse>&,
                                          const std::optional<os::Error>&)>;
    template <class Body>
    using Restart = std::function<void(TRSNetworkClient&, const os::URLRequest&, unsigned, unsigned, Completion<Body>)>;
    template <class Body>
    using MakeTask = std::function<std::shared_ptr<BBXURLSessionTask>(const os::URLRequest&, Completion<Body>)>;
    template <class Body>
    void startTask(const os::URLRequest& request, unsigned retryLimit, unsigned tries, Completion<Body> completion,
                   Restart<Body> restart, MakeTask<Body> makeTask);

    std::shared_ptr<TRSCertificatePinner> certPinner_;
    std::shared_ptr<BBXURLSession> session_;
};
