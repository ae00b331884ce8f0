/*
 * Byte-level string helpers that treat text as raw bytes: ASCII-only lowercasing, non-overlapping
 * replacement, and RFC 3986 percent-encoding and decoding. None of them checks or decodes UTF-8;
 * bytes of 0x80 and above pass through lowercasing and decoding unchanged, and each one is encoded
 * as its own %XX.
 */
#include "os/base/Strings.h"

namespace os {

namespace {

int hexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

bool isUnreserved(unsigned char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

} // namespace

std::string lowercased(std::string_view text)
{
    std::string lower(text);
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return lower;
}

std::string replacingAll(std::string text, std::string_view from, std::string_view to)
{
    if (from.empty())
        return text;
    // The next search starts after the inserted text. For example, replacing "a" with "aa" in "aa"
    // gives "aaaa", and the loop stops instead of running forever.
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

std::string percentEncoded(std::string_view text, bool keepSlash)
{
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string encoded;
    encoded.reserve(text.size());
    for (const char byte : text) {
        const auto c = static_cast<unsigned char>(byte);
        if (isUnreserved(c) || (keepSlash && c == '/')) {
            encoded += byte;
        } else {
            encoded += '%';
            // High nibble, then low nibble; a space (0x20) becomes "%20".
            encoded += kHex[c >> 4];
            encoded += kHex[c & 0x0F];
        }
    }
    return encoded;
}

std::string percentDecoded(std::string_view text)
{
    std::string decoded;
    decoded.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // The check that i + 2 is inside the text makes sure both digits exist. "%41" becomes 'A'
        // (4*16+1 = 65), while a trailing "%4" or "%zz" is copied one byte at a time.
        if (text[i] == '%' && i + 2 < text.size()) {
            const int high = hexDigit(text[i + 1]);
            const int low = hexDigit(text[i + 2]);
            if (high >= 0 && low >= 0) {
                decoded.push_back(static_cast<char>(high * 16 + low));
                i += 2;
                continue;
            }
        }
        decoded.push_back(text[i]);
    }
    return decoded;
}

} // namespace os
