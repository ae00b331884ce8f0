#pragma once

#include <cstdint>
#include <string>

// Small text helpers shared by the parsers and formatters of os/base.
namespace os::text {

// Appends the UTF-8 form of `codePoint`. Surrogates and values past U+10FFFF,
// which have no UTF-8 form, become U+FFFD.
void appendUTF8(std::string& out, std::uint32_t codePoint);

// The value of a hexadecimal digit of either case, or -1.
constexpr int hexDigitValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

} // namespace os::text
