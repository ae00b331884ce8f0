#pragma once

#include <cstdint>
#include <string>

#include "os/base/Value.h"

namespace os {

// A failure: a domain, a code and a userInfo dictionary, as the callers of a
// completion block receive it. The localized description is the userInfo's
// "NSLocalizedDescription" when present, else a generic sentence naming the
// domain and code.
class Error {
public:
    static constexpr const char* kLocalizedDescriptionKey = "NSLocalizedDescription";
    static constexpr const char* kUnderlyingErrorKey = "NSUnderlyingError";
    static constexpr const char* kFilePathKey = "NSFilePath";

    // Domains of the errors that os/ itself produces.
    static constexpr const char* kPOSIXDomain = "NSPOSIXErrorDomain";
    static constexpr const char* kCocoaDomain = "NSCocoaErrorDomain";

    Error() = default;
    Error(std::string domain, std::int64_t code, Value::Dictionary userInfo = {});
    Error(std::string domain, std::int64_t code, std::string localizedDescription);

    // An error of kPOSIXDomain for errno value `code`, its description the
    // system's text, prefixed by `context` when given ("open /x: No such file").
    static Error posix(int code, std::string_view context = {});

    const std::string& domain() const { return domain_; }
    std::int64_t code() const { return code_; }
    const Value::Dictionary& userInfo() const { return userInfo_; }
    std::string localizedDescription() const;
    // "Error Domain=D Code=C "description"", followed by " UserInfo={key=value, ...}"
    // when the userInfo is not empty: the form Foundation prints.
    std::string description() const;

    bool operator==(const Error&) const = default;

private:
    std::string domain_;
    std::int64_t code_ = 0;
    Value::Dictionary userInfo_;
};

} // namespace os
