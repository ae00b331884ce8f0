/*
 * Appends to one URL string in place, escaping text by percent-encoding single bytes. The result
 * is only handed out once the platform accepts it as a URL.
 */
#include "kits/platform/network/TRSURLBuilder.h"

#include <cstring>

#include "os/base/URLRequest.h"

TRSURLBuilder TRSURLBuilder::URLWithBase(std::string base)
{
    return TRSURLBuilder(std::move(base));
}

void TRSURLBuilder::appendComponent(std::string_view component)
{
    URLString_ += component;
}

std::string TRSURLBuilder::escapeString(std::string_view text)
{
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string escaped;
    escaped.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        // Space, control bytes, DEL and every byte of a multi-byte UTF-8 character are escaped: "a
        // b" gives "a%20b", and "é" (bytes C3 A9) gives "%C3%A9".
        const bool illegal = byte <= 0x20 || byte >= 0x7F || std::strchr("\"%<>\\^`{|}", c) != nullptr;
        if (!illegal) {
            escaped += c;
            continue;
        }
        escaped += '%';
        escaped += kHex[byte >> 4];
        escaped += kHex[byte & 0x0F];
    }
    return escaped;
}

void TRSURLBuilder::escapeAndAppendComponent(std::string_view component)
{
    appendComponent(escapeString(component));
}

void TRSURLBuilder::appendValue(const os::Value& value, std::string_view queryParam)
{
    if (value.isNull())
        return;
    // The counter chooses the separator, so a skipped null value never leaves a stray "&".
    URLString_ += queryParams_ == 0 ? "?" : "&";
    ++queryParams_;
    URLString_ += queryParam;
    URLString_ += "=";
    const std::string* text = value.asString();
    URLString_ += escapeString(text ? *text : value.description());
}

std::optional<std::string> TRSURLBuilder::URL() const
{
    if (!os::URLRequest::isValidURL(URLString_))
        return std::nullopt;
    return URLString_;
}
