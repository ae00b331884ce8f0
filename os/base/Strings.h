#pragma once

#include <string>
#include <string_view>

// Small byte-string operations that several layers need alike.
namespace os {

// ASCII letters in lower case; every other byte as it is.
std::string lowercased(std::string_view text);

// Every occurrence of `from` (non-empty) replaced by `to`, left to right; the
// replacement is not searched again.
std::string replacingAll(std::string text, std::string_view from, std::string_view to);

// RFC 3986 percent-encoding: the unreserved characters (A-Z a-z 0-9 - . _ ~),
// and "/" when `keepSlash`, stay; every other byte becomes %XX in upper-case
// hexadecimal.
std::string percentEncoded(std::string_view text, bool keepSlash = false);
// The reverse: each %XX of two hexadecimal digits becomes its byte; a "%" not
// followed by two of them stays, and "+" stays "+".
std::string percentDecoded(std::string_view text);

} // namespace os
