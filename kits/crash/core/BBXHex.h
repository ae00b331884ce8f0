#pragma once

#include <cstddef>
#include <cstdint>

// Lower-case hexadecimal, the form free text takes in record files. Safe on
// the crash path.

// Two digits from "0123456789abcdef" into out[0] and out[1].
void BBXHexEncodeByte(std::uint8_t byte, char* out);
// "0"-"9", "a"-"f", "A"-"F" to 0-15; 255 for anything else.
std::uint8_t BBXHexDigitValue(char digit);
// Zero-fills out (2 * length + 1 bytes), then writes the digits.
void BBXHexEncodeBytes(const void* bytes, std::size_t length, char* out);
