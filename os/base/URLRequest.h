#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "os/base/Clock.h"
#include "os/base/Files.h"
#include "os/base/Value.h"

namespace os {

// Header fields in the order set: names keep the case they were given and are
// matched ignoring case, as HTTP names are.
class HTTPHeaderFields {
public:
    using Field = std::pair<std::string, std::string>;

    const std::vector<Field>& fields() const { return fields_; }
    std::optional<std::string> value(std::string_view name) const;
    // Replaces every field of that name (the first keeps its place).
    void set(std::string_view name, std::string value);
    // Appends ", value" to a field of that name, or adds it.
    void add(std::string_view name, std::string_view value);
    void remove(std::string_view name);
    bool empty() const { return fields_.empty(); }

private:
    std::vector<Field> fields_;
};

// A request of the URL connection: URL, method, header fields, time-out and a
// body held in memory or read from a file.
class URLRequest {
public:
    enum class CachePolicy { UseProtocolCachePolicy = 0, ReloadIgnoringLocalCacheData = 1 };

    static constexpr Seconds kDefaultTimeoutInterval{60.0};

    // Whether `url` parses as an absolute URL with a scheme and a host.
    static bool isValidURL(std::string_view url);

    URLRequest() = default;
    explicit URLRequest(std::string url, CachePolicy cachePolicy = CachePolicy::UseProtocolCachePolicy,
                        Seconds timeoutInterval = kDefaultTimeoutInterval);

    const std::string& url() const { return url_; }
    void setURL(std::string url) { url_ = std::move(url); }
    const std::string& httpMethod() const { return method_; }
    void setHTTPMethod(std::string method) { method_ = std::move(method); }
    CachePolicy cachePolicy() const { return cachePolicy_; }
    void setCachePolicy(CachePolicy policy) { cachePolicy_ = policy; }
    // Longest wait without any progress before the request fails with a time-out.
    Seconds timeoutInterval() const { return timeout_; }
    void setTimeoutInterval(Seconds timeout) { timeout_ = timeout; }

    const HTTPHeaderFields& allHTTPHeaderFields() const { return headers_; }
    std::optional<std::string> valueForHTTPHeaderField(std::string_view field) const { return headers_.value(field); }
    void setValue(std::string value, std::string_view field) { headers_.set(field, std::move(value)); }
    void addValue(std::string_view value, std::string_view field) { headers_.add(field, value); }

    // In memory; setting it drops a body file, and the other way round.
    const std::optional<Value::Data>& httpBody() const { return body_; }
    void setHTTPBody(Value::Data body);
    void setHTTPBody(std::string_view body);
    // Streamed from the file, sent with its Content-Length.
    const std::optional<files::Path>& httpBodyFile() const { return bodyFile_; }
    void setHTTPBodyFile(files::Path file);
    void clearHTTPBody();

private:
    std::string url_;
    std::string method_ = "GET";
    CachePolicy cachePolicy_ = CachePolicy::UseProtocolCachePolicy;
    Seconds timeout_ = kDefaultTimeoutInterval;
    HTTPHeaderFields headers_;
    std::optional<Value::Data> body_;
    std::optional<files::Path> bodyFile_;
};

// The final response of a request (never an interim 1xx, never a redirect that
// was followed).
class HTTPURLResponse {
public:
    HTTPURLResponse() = default;
    HTTPURLResponse(std::string url, int statusCode, HTTPHeaderFields headers)
        : url_(std::move(url)), statusCode_(statusCode), headers_(std::move(headers))
    {
    }

    const std::string& url() const { return url_; }
    int statusCode() const { return statusCode_; }
    const HTTPHeaderFields& allHeaderFields() const { return headers_; }
    std::optional<std::string> valueForHTTPHeaderField(std::string_view field) const { return headers_.value(field); }
    // Content-Length, or -1 without one.
    long long expectedContentLength() const;

private:
    std::string url_;
    int statusCode_ = 0;
    HTTPHeaderFields headers_;
};

} // namespace os
