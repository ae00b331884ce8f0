/*
 * Builds error values from a domain, a code and a userInfo dictionary, and renders them as text.
 * posix() turns an errno value into the system's message, optionally prefixed by a context.
 * localizedDescription() prefers the stored description and otherwise falls back to a generic
 * sentence. description() prints the full line, showing a nested Error by its own description.
 */
#include "os/base/Error.h"

#include <cstring>
#include <memory>

namespace os {

namespace {

// strerror_r comes in a GNU (char*) and an XSI (int) flavour; both are handled.
[[maybe_unused]] const char* errorText(char* result, const char*) { return result; }
// The XSI variant returns 0 on success and fills the buffer; any nonzero result gives null, so the
// caller falls back to the numeric text.
[[maybe_unused]] const char* errorText(int result, const char* buffer) { return result == 0 ? buffer : nullptr; }

std::string systemErrorText(int code)
{
    // Zero-filled, so the buffer already holds an empty string if strerror_r writes nothing into
    // it.
    char buffer[256] = {};
    const char* text = errorText(strerror_r(code, buffer, sizeof buffer), buffer);
    if (text && *text)
        return text;
    // A null or empty system text gives, for code 9999, "Unknown error 9999".
    return "Unknown error " + std::to_string(code);
}

// A userInfo value as the description of an error prints it; an underlying
// os::Error shows its own description.
std::string describe(const Value& value)
{
    if (const Value::Object* object = value.asObject()) {
        if (std::shared_ptr<Error> error = object->get<Error>())
            return error->description();
    }
    return value.description();
}

} // namespace

Error::Error(std::string domain, std::int64_t code, Value::Dictionary userInfo)
    : domain_(std::move(domain)), code_(code), userInfo_(std::move(userInfo))
{
}

Error::Error(std::string domain, std::int64_t code, std::string localizedDescription)
    : domain_(std::move(domain)), code_(code)
{
    userInfo_.set(kLocalizedDescriptionKey, Value(std::move(localizedDescription)));
}

Error Error::posix(int code, std::string_view context)
{
    std::string text = systemErrorText(code);
    // With context "open /x", the result is "open /x: " followed by the system's text for the
    // code.
    if (!context.empty())
        text = std::string(context) + ": " + text;
    return Error(kPOSIXDomain, code, std::move(text));
}

std::string Error::localizedDescription() const
{
    // A stored description that is not a string falls through to the generic sentence.
    if (const std::string* text = userInfo_[kLocalizedDescriptionKey].asString())
        return *text;
    return "The operation couldn\u2019t be completed. (" + domain_ + " error " + std::to_string(code_) + ".)";
}

std::string Error::description() const
{
    std::string result = "Error Domain=" + domain_ + " Code=" + std::to_string(code_) + " \"" +
                         localizedDescription() + "\"";
    if (!userInfo_.empty()) {
        result += " UserInfo={";
        // The separator goes only between pairs; they print in the dictionary's iteration order.
        bool first = true;
        for (const auto& [key, value] : userInfo_) {
            if (!first)
                result += ", ";
            first = false;
            result += key + "=" + describe(value);
        }
        result += "}";
    }
    return result;
}

} // namespace os
