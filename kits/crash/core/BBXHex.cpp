/*
 * Converts between bytes and lower-case hexadecimal digit pairs without allocating: one byte to a
 * pair, a buffer of bytes to a zero-ended string of pairs, and one digit back to its value.
 */
#include "kits/crash/core/BBXHex.h"

#include <cstring>

void BBXHexEncodeByte(std::uint8_t byte, char* out)
{
    static constexpr char kDigits[] = "0123456789abcdef";
    // High nibble first: 0xe9 gives 'e' then '9'.
    out[0] = kDigits[byte >> 4];
    out[1] = kDigits[byte & 0x0f];
}

std::uint8_t BBXHexDigitValue(char digit)
{
    if (digit >= '0' && digit <= '9')
        return static_cast<std::uint8_t>(digit - '0');
    if (digit >= 'a' && digit <= 'f')
        return static_cast<std::uint8_t>(digit - 'a' + 10);
    if (digit >= 'A' && digit <= 'F')
        return static_cast<std::uint8_t>(digit - 'A' + 10);
    // 255 lies above any digit value, so callers test for a value above 15.
    return 255;
}

void BBXHexEncodeBytes(const void* bytes, std::size_t length, char* out)
{
    // The memset leaves out[2 * length] as the terminating zero; the loop fills only the bytes
    // before it.
    std::memset(out, 0, 2 * length + 1);
    const auto* in = static_cast<const std::uint8_t*>(bytes);
    for (std::size_t i = 0; i < length; ++i)
        BBXHexEncodeByte(in[i], out + 2 * i);
}
