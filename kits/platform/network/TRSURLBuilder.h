#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "os/base/Value.h"

// Builds the kits' request URLs: path components appended as given or
// escaped, then query parameters.
class TRSURLBuilder {
public:
    static TRSURLBuilder URLWithBase(std::string base);

    const std::string& URLString() const { return URLString_; }
    std::uint64_t queryParams() const { return queryParams_; }

    // Appended exactly as given: callers bring their own "/".
    void appendComponent(std::string_view component);
    // The legacy escaping: only what may never stand in a URL is escaped (in
    // UTF-8); "/", "?", "&", "=" and the other reserved characters stay.
    static std::string escapeString(std::string_view text);
    void escapeAndAppendComponent(std::string_view component);
    // "?" before the first parameter and "&" before the others; the name as
    // given, the value escaped (a value that is no string as its
    // description). A null value adds nothing and does not count.
    void appendValue(const os::Value& value, std::string_view queryParam);

    // Null when the string is no valid URL.
    std::optional<std::string> URL() const;

private:
    explicit TRSURLBuilder(std::string base) : URLString_(std::move(base)) {}

    std::string URLString_;
    std::uint64_t queryParams_ = 0;
};
