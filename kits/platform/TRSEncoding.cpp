/*
 * Turns bytes into lower-case hexadecimal, either into a caller's buffer or as a string, and wraps
 * SHA-1 hashing, UUID formatting and UUID creation from os/base.
 */
#include "kits/platform/TRSEncoding.h"

#include <cstring>

#include "os/base/Hash.h"
#include "os/base/UUID.h"

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";
constexpr std::size_t kUUIDByteCount = 16;

} // namespace

void TRSHexEncodeByte(std::uint8_t byte, char* out)
{
    if (out == nullptr)
        return;
    // The high nibble indexes the digit table first, then the low one, so 0xa7 gives 'a' then '7'.
    out[0] = kHexDigits[byte >> 4];
    out[1] = kHexDigits[byte & 0x0f];
}

void TRSHexFromBytes(const std::uint8_t* bytes, std::size_t length, char* out)
{
    if (out == nullptr)
        return;
    // Zeroing 2 x length + 1 bytes first leaves a terminator after the last pair; for a length of
    // 2 that is five bytes, and the last one stays zero.
    std::memset(out, 0, 2 * length + 1);
    if (bytes == nullptr)
        return;
    for (std::size_t i = 0; i < length; ++i)
        TRSHexEncodeByte(bytes[i], out + 2 * i);
}

std::string TRSHexFromData(std::span<const std::uint8_t> data)
{
    return os::hash::hexString(data);
}

std::string TRSSHA1HexFromBytes(const void* bytes, std::size_t length)
{
    // A null pointer is hashed as no bytes at all rather than read from.
    if (bytes == nullptr)
        length = 0;
    return os::hash::hexString(os::hash::sha1(os::hash::ByteView(static_cast<const std::uint8_t*>(bytes), length)));
}

std::string TRSSHA1HexFromData(std::span<const std::uint8_t> data)
{
    return TRSSHA1HexFromBytes(data.data(), data.size());
}

std::string TRSHexFromUUIDBytes(const std::uint8_t* bytes)
{
    if (bytes == nullptr)
        return {};
    return os::hash::hexString(os::hash::ByteView(bytes, kUUIDByteCount));
}

std::string TRSCreateUUIDString()
{
    return os::UUID::random().string();
}

void TRSEnumerateDataByteRanges(std::span<const std::uint8_t> data,
                                const std::function<void(const std::uint8_t* bytes, TRSByteRange range, bool& stop)>& block)
{
    if (!block)
        return;
    bool stop = false;
    block(data.data(), TRSByteRange{0, data.size()}, stop);
}
