#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>

// The hexadecimal, SHA-1 and UUID strings the kits put into reports, requests
// and identifiers.

// Writes the two lower-case hexadecimal digits of `byte`, high nibble first,
// to out[0] and out[1]; does nothing without an output. Crash-safe.
void TRSHexEncodeByte(std::uint8_t byte, char* out);

// Zeroes 2 x length + 1 bytes of `out`, then writes two digits per input byte,
// so that `out` ends as a terminated string; without input it stays the empty
// string. Does nothing without an output. Crash-safe.
void TRSHexFromBytes(const std::uint8_t* bytes, std::size_t length, char* out);

// Lower-case hexadecimal of the bytes.
std::string TRSHexFromData(std::span<const std::uint8_t> data);

// SHA-1 of the bytes as 40 lower-case hexadecimal digits (of no bytes when
// `bytes` is null).
std::string TRSSHA1HexFromBytes(const void* bytes, std::size_t length);
std::string TRSSHA1HexFromData(std::span<const std::uint8_t> data);

// 16 bytes as 32 lower-case hexadecimal digits; empty without input.
std::string TRSHexFromUUIDBytes(const std::uint8_t* bytes);

// A new random UUID, 36 upper-case characters with dashes.
std::string TRSCreateUUIDString();

struct TRSByteRange {
    std::size_t location = 0;
    std::size_t length = 0;
};

// Calls `block` for each contiguous region of `data` until it sets its stop
// flag. Our data is always one contiguous buffer, so the block runs once, with
// the range 0..length.
void TRSEnumerateDataByteRanges(std::span<const std::uint8_t> data,
                                const std::function<void(const std::uint8_t* bytes, TRSByteRange range, bool& stop)>& block);
