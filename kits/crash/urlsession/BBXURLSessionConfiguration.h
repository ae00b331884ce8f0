#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "os/base/Value.h"

// The configuration of a kit URL session. The system session counts as
// missing on this platform, so the factories answer our own configurations
// and no background one.
class BBXURLSessionConfiguration {
public:
    static std::shared_ptr<BBXURLSessionConfiguration> defaultSessionConfiguration();
    static std::shared_ptr<BBXURLSessionConfiguration> ephemeralSessionConfiguration();
    // Null: callers fall back to the default configuration.
    static std::shared_ptr<BBXURLSessionConfiguration> backgroundSessionConfigurationWithIdentifier(const std::string& identifier);
    static std::shared_ptr<BBXURLSessionConfiguration> backgroundSessionConfiguration(const std::string& identifier);

    // Added to every request of a session made with this configuration.
    const os::Value::Dictionary& HTTPAdditionalHeaders() const { return HTTPAdditionalHeaders_; }
    void setHTTPAdditionalHeaders(os::Value::Dictionary headers) { HTTPAdditionalHeaders_ = std::move(headers); }
    const std::shared_ptr<void>& URLCache() const { return URLCache_; }
    void setURLCache(std::shared_ptr<void> cache) { URLCache_ = std::move(cache); }
    std::uint64_t HTTPCookieAcceptPolicy() const { return HTTPCookieAcceptPolicy_; }
    void setHTTPCookieAcceptPolicy(std::uint64_t policy) { HTTPCookieAcceptPolicy_ = policy; }
    // The longest a task of the session may take from its start to its end,
    // however its bytes flow; a task still running then ends with
    // NSURLErrorTimedOut. Zero (the default) sets no such limit: each
    // request's own idle time-out still applies.
    double timeoutIntervalForResource() const { return timeoutIntervalForResource_; }
    void setTimeoutIntervalForResource(double seconds) { timeoutIntervalForResource_ = seconds; }
    // Always false: setting it does nothing.
    bool sessionSendsLaunchEvents() const { return false; }
    void setSessionSendsLaunchEvents(bool) {}

    // A new configuration with the same additional headers and resource time-out.
    std::shared_ptr<BBXURLSessionConfiguration> copy() const;

private:
    os::Value::Dictionary HTTPAdditionalHeaders_;
    std::shared_ptr<void> URLCache_;
    std::uint64_t HTTPCookieAcceptPolicy_ = 0;
    double timeoutIntervalForResource_ = 0;
};
