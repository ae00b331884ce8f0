#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "os/base/Error.h"
#include "os/base/Result.h"
#include "os/base/ServerTrust.h"
#include "os/base/URLRequest.h"

namespace os {

class URLConnection;

// Errors of the URL loading system.
struct URLError {
    static constexpr const char* kDomain = "NSURLErrorDomain";
    static constexpr const char* kFailingURLStringKey = "NSErrorFailingURLStringKey";
    enum Code : std::int64_t {
        kUnknown = -1,
        kCancelled = -999, // cancelled, or the trust challenge was refused (the description says why)
        kBadURL = -1000,
        kTimedOut = -1001,
        kUnsupportedURL = -1002,
        kCannotFindHost = -1003,
        kCannotConnectToHost = -1004,
        kNetworkConnectionLost = -1005,
        kHTTPTooManyRedirects = -1007,
        kBadServerResponse = -1011,
        kCannotParseResponse = -1017,
        kCannotOpenFile = -3000,
        kSecureConnectionFailed = -1200,
        kServerCertificateUntrusted = -1202,
    };
};

// What the delegate makes of a trust challenge.
enum class AuthChallengeDisposition {
    UseCredential,          // the delegate trusts the server (it has evaluated it)
    PerformDefaultHandling, // the system's roots decide
    CancelAuthenticationChallenge,
};

// A connection's events. Every call is made on the loader thread, one at a
// time, and must be brief: it holds up every other connection. After cancel()
// no call begins; one running may end.
class URLConnectionDelegate {
public:
    virtual ~URLConnectionDelegate() = default;
    // During the TLS handshake of an https request, before anything is sent.
    virtual AuthChallengeDisposition willSendRequestForAuthenticationChallenge(URLConnection&, const ServerTrust&)
    {
        return AuthChallengeDisposition::PerformDefaultHandling;
    }
    virtual void didReceiveResponse(URLConnection&, const HTTPURLResponse&) {}
    virtual void didReceiveData(URLConnection&, std::string_view) {}
    // Exactly one of these two ends a connection that was not cancelled.
    virtual void didFailWithError(URLConnection&, const Error&) {}
    virtual void didFinishLoading(URLConnection&) {}
};

// Connections that may share open connections and TLS sessions with each
// other, and with no connection outside the pool: a connection whose server
// was trusted under one delegate's decision never carries a request of a pool
// whose delegate decides otherwise. Connections made without a pool share the
// process's default pool.
class URLConnectionPool {
public:
    static std::shared_ptr<URLConnectionPool> make();
    ~URLConnectionPool();
    URLConnectionPool(const URLConnectionPool&) = delete;
    URLConnectionPool& operator=(const URLConnectionPool&) = delete;

    struct Impl;
    Impl& impl() { return *impl_; }

private:
    URLConnectionPool();
    std::unique_ptr<Impl> impl_;
};

// An asynchronous HTTP(S) request over libcurl. One loader thread of the
// process drives every connection; start() and cancel() may be called from
// any thread. The delegate is held until the connection ends.
//
// The time-out is the request's idle time: it waits on the process's
// scheduler and clock (a ManualClock drives it), restarted by every byte that
// moves. Redirects are followed; the delegate hears only the final response.
class URLConnection : public std::enable_shared_from_this<URLConnection> {
public:
    static std::shared_ptr<URLConnection> make(URLRequest request, std::shared_ptr<URLConnectionDelegate> delegate,
                                               std::shared_ptr<URLConnectionPool> pool = nullptr);
    ~URLConnection();
    URLConnection(const URLConnection&) = delete;
    URLConnection& operator=(const URLConnection&) = delete;

    const URLRequest& originalRequest() const { return request_; }

    // A second start does nothing.
    void start();
    // Stops the transfer; the delegate hears nothing more.
    void cancel();
    bool isCancelled() const { return cancelled_.load(); }

    struct Reply {
        HTTPURLResponse response;
        Value::Data data;
    };
    // Decides a trust challenge on the loader thread.
    using TrustDecision = std::function<AuthChallengeDisposition(const ServerTrust& trust)>;
    // Runs the request and waits for it (never from the loader thread, that is
    // from a delegate call). Without a decision the system's roots decide.
    static Result<Reply> sendSynchronousRequest(const URLRequest& request, TrustDecision trust = nullptr);

    struct Transfer; // the loader's side

private:
    URLConnection(URLRequest request, std::shared_ptr<URLConnectionDelegate> delegate,
                  std::shared_ptr<URLConnectionPool> pool);

    friend struct Transfer;
    URLRequest request_;
    std::shared_ptr<URLConnectionPool> pool_;
    std::mutex mutex_;
    std::shared_ptr<URLConnectionDelegate> delegate_;
    std::shared_ptr<Transfer> transfer_;
    std::atomic<bool> started_{false};
    std::atomic<bool> cancelled_{false};
};

} // namespace os
