/*
 * Every start overload funnels into startTask, which makes a session task and passes its outcome
 * to TRSNetworkResponseHandler to decide whether to retry. A non-retryable outcome goes to the
 * caller's completion. A retryable one reports RetryLimitReached once tries reaches the limit;
 * otherwise it schedules `restart` after the back-off from computeDelayForResponse, and `restart`
 * calls the public overload again with tries + 1. The scheduled retry holds the client weakly: if
 * the client is gone by then, the retry is dropped and completion is never called. Server-trust
 * challenges go to the pinner unless debug mode is on or there is no pinner.
 */
#include "kits/platform/network/TRSNetworkClient.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <mutex>

#include "kits/platform/Trestle.h"

template <class Body>
void TRSNetworkClient::startTask(const os::URLRequest& request, unsigned retryLimit, unsigned tries,
                                 Completion<Body> completion, Restart<Body> restart, MakeTask<Body> makeTask)
{
    // The task's callback holds the client weakly, so a pending task does not keep it alive.
    // weak_from_this needs a shared_ptr owner, which the make functions provide.
    std::weak_ptr<TRSNetworkClient> weak = weak_from_this();
    // completion and restart are copied in because the callback runs after this call has returned.
    auto task = makeTask(request, [weak, request, retryLimit, tries, completion, restart](
                                      const std::optional<Body>& body, const std::optional<os::HTTPURLResponse>& response,
                                      const std::optional<os::Error>& error) {
        TRSNetworkResponseHandler::handleCompletedResponse(
            response, request, error, [&](bool retry, const std::optional<os::Error>& outcome) {
                if (!retry) {
                    completion(body, response, outcome);
                } else if (tries >= retryLimit) {
                    // The last try's body and response are dropped; only the limit error reaches
                    // the caller.
                    completion(std::nullopt, std::nullopt,
                               TRSNetworkResponseHandler::errorForCode(TRSNetworkErrorCodeRetryLimitReached));
                } else {
                    // The delay uses the count of the try that just failed, so the retry after try
                    // 0 and the one after try 1 both use exponent 1.
                    runAfterRetryValueFromResponse(response, tries, [weak, request, retryLimit, tries, completion, restart] {
                        if (std::shared_ptr<TRSNetworkClient> client = weak.lock())
                            restart(*client, request, retryLimit, tries + 1, completion);
                    });
                }
            });
    });
    // When the session cannot make a task, completion is called right away on the calling thread
    // with CouldNotCreateTask.
    if (!task) {
        completion(std::nullopt, std::nullopt, TRSNetworkResponseHandler::errorForCode(TRSNetworkErrorCodeCouldNotCreateTask));
        return;
    }
    task->resume();
}

std::shared_ptr<TRSNetworkClient> TRSNetworkClient::make(std::shared_ptr<os::OperationQueue> queue,
                                                         std::optional<std::vector<os::Certificate>> pinnedCertificates)
{
    return makeWithSessionConfiguration(BBXURLSessionConfiguration::defaultSessionConfiguration(), std::move(queue),
                                        std::move(pinnedCertificates));
}

std::shared_ptr<TRSNetworkClient> TRSNetworkClient::makeWithSessionConfiguration(
    std::shared_ptr<BBXURLSessionConfiguration> configuration, std::shared_ptr<os::OperationQueue> queue,
    std::optional<std::vector<os::Certificate>> pinnedCertificates)
{
    // Built with new because the constructor is private and std::make_shared cannot reach it.
    std::shared_ptr<TRSNetworkClient> client(new TRSNetworkClient());
    // Without pinned certificates certPinner_ stays null, and challenges get default handling.
    if (pinnedCertificates)
        client->certPinner_ = std::make_shared<TRSCertificatePinner>(std::move(*pinnedCertificates));
    // The session takes the client as its delegate, so the client has to exist before the session
    // is made.
    client->session_ = BBXURLSession::sessionWithConfiguration(std::move(configuration), client, std::move(queue));
    // With no session, the local pointer is the client's only owner, so the client is released.
    if (!client->session_)
        return nullptr;
    return client;
}

void TRSNetworkClient::startDataTaskWithRequest(const os::URLRequest& request, DataCompletion completion)
{
    startDataTaskWithRequest(request, kDefaultRetryLimit, std::move(completion));
}

void TRSNetworkClient::startDataTaskWithRequest(const os::URLRequest& request, unsigned retryLimit, DataCompletion completion)
{
    // A fresh request starts at try 0.
    startDataTaskWithRequest(request, retryLimit, 0, std::move(completion));
}

void TRSNetworkClient::startDataTaskWithRequest(const os::URLRequest& request, unsigned retryLimit, unsigned tries,
                                                DataCompletion completion)
{
    // restart goes back through the public overload, so a retry is set up the same way as a new
    // try. makeTask captures this and is called at once inside startTask.
    startTask<os::Value::Data>(request, retryLimit, tries, std::move(completion),
                               [](TRSNetworkClient& client, const os::URLRequest& again, unsigned limit, unsigned next,
                                  DataCompletion then) { client.startDataTaskWithRequest(again, limit, next, std::move(then)); },
                               [this](const os::URLRequest& task, DataCompletion handler) {
                                   return std::static_pointer_cast<BBXURLSessionTask>(
                                       session_->dataTaskWithRequest(task, std::move(handler)));
                               });
}

void TRSNetworkClient::startDownloadTaskWithRequest(const os::URLRequest& request, DownloadCompletion completion)
{
    startDownloadTaskWithRequest(request, kDefaultRetryLimit, std::move(completion));
}

void TRSNetworkClient::startDownloadTaskWithRequest(const os::URLRequest& request, unsigned retryLimit,
                                                    DownloadCompletion completion)
{
    startDownloadTaskWithRequest(request, retryLimit, 0, std::move(completion));
}

void TRSNetworkClient::startDownloadTaskWithRequest(const os::URLRequest& request, unsigned retryLimit, unsigned tries,
                                                    DownloadCompletion completion)
{
    startTask<os::files::Path>(request, retryLimit, tries, std::move(completion),
                               [](TRSNetworkClient& client, const os::URLRequest& again, unsigned limit, unsigned next,
                                  DownloadCompletion then) {
                                   client.startDownloadTaskWithRequest(again, limit, next, std::move(then));
                               },
                               [this](const os::URLRequest& task, DownloadCompletion handler) {
                                   return std::static_pointer_cast<BBXURLSessionTask>(
                                       session_->downloadTaskWithRequest(task, std::move(handler)));
                               });
}

void TRSNetworkClient::invalidateAndCancel()
{
    session_->invalidateAndCancel();
}

void TRSNetworkClient::finishTasksAndInvalidate()
{
    session_->finishTasksAndInvalidate();
}

void TRSNetworkClient::URLSessionDidReceiveChallenge(BBXURLSession& session, const os::ServerTrust& trust,
                                                     const ChallengeCompletion& completion)
{
    // Debug mode bypasses pinning entirely: every server trust gets the system's default
    // evaluation.
    if (Trestle::debug() || !certPinner_) {
        completion(os::AuthChallengeDisposition::PerformDefaultHandling);
        return;
    }
    certPinner_->handleChallenge(trust, session, completion);
}

double TRSNetworkClient::randomDoubleWithMin(double min, double max)
{
    static std::mutex mutex; // drand48's state is the process's
    std::lock_guard lock(mutex);
    // drand48 returns a value in [0, 1), so the result lies in [min, max).
    return min + drand48() * (max - min);
}

double TRSNetworkClient::generateRandomJitter()
{
    // Spreads each delay by ±10%, so clients that fail together do not all retry at the same
    // moment.
    return randomDoubleWithMin(static_cast<double>(kJitterMinimum), static_cast<double>(kJitterMaximum));
}

double TRSNetworkClient::computeDelayForResponse(const std::optional<os::HTTPURLResponse>& response, unsigned retryCount)
{
    // Worked example: with Retry-After 5 and retryCount 3, base = 5, and 5^3 = 125 times a jitter
    // of 0.9–1.1 gives 112.5–137.5 s. With base 2 and count 12, 4096 × 0.9 = 3686 exceeds the cap,
    // so the wait is 3600 s.
    const double retryAfter = TRSNetworkResponseHandler::retryValueForResponse(response);
    const double base = std::max(TRSNetworkResponseHandler::kDefaultRetryValue, retryAfter);
    // Count 0 would make base^0 = 1 s whatever the Retry-After. Using 1 makes the first retry wait
    // about the base.
    const double exponent = retryCount == 0 ? 1.0 : static_cast<double>(retryCount);
    const double delay = std::pow(base, exponent) * generateRandomJitter();
    // base^count grows past any sensible wait (and, in nanoseconds, past
    // 64 bits) within a few tries: each wait is capped.
    return std::min(delay, std::max(kMaximumRetryDelay, retryAfter));
}

void TRSNetworkClient::runAfterRetryValueFromResponse(const std::optional<os::HTTPURLResponse>& response,
                                                      unsigned attempts, os::Block block)
{
    runAfterRetryValueFromResponse(response, attempts, os::DispatchQueue::global(), std::move(block));
}

void TRSNetworkClient::runAfterRetryValueFromResponse(const std::optional<os::HTTPURLResponse>& response,
                                                      unsigned attempts, os::DispatchQueue& queue, os::Block block)
{
    // The delay is in seconds. The shorter overload schedules the block on the global dispatch
    // queue.
    queue.after(os::Seconds(computeDelayForResponse(response, attempts)), std::move(block));
}
