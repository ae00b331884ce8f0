#include "os/base/UUID.h"

#include <cerrno>
#include <cstring>

#include <pthread.h>

#include <openssl/rand.h>
#include <sys/random.h>

#include "os/base/TextCodec.h"

namespace os {
namespace {

bool fillFromKernel(std::uint8_t* bytes, std::size_t size)
{
    std::size_t filled = 0;
    while (filled < size) {
        ssize_t n = ::getrandom(bytes + filled, size - filled, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        filled += static_cast<std::size_t>(n);
    }
    return true;
}

// The kernel's random bytes, fetched for many identifiers at once (one system
// call each time, not one per identifier), per thread. A forked child starts
// with an empty buffer, so that it never hands out the bytes its parent will.
struct RandomBuffer {
    static constexpr std::size_t kSize = 16 * 64;
    std::uint8_t bytes[kSize];
    std::size_t used = kSize;
};

thread_local RandomBuffer tRandom;

void emptyAfterFork() { tRandom.used = RandomBuffer::kSize; }

bool takeRandom(UUID::Bytes& out)
{
    static const bool registered = [] { return ::pthread_atfork(nullptr, nullptr, emptyAfterFork) == 0; }();
    if (!registered)
        return fillFromKernel(out.data(), out.size());
    RandomBuffer& buffer = tRandom;
    if (RandomBuffer::kSize - buffer.used < out.size()) {
        if (!fillFromKernel(buffer.bytes, RandomBuffer::kSize))
            return false;
        buffer.used = 0;
    }
    std::memcpy(out.data(), buffer.bytes + buffer.used, out.size());
    // Bytes handed out are not kept.
    std::memset(buffer.bytes + buffer.used, 0, out.size());
    buffer.used += out.size();
    return true;
}

bool isDashPosition(std::size_t i)
{
    return i == 8 || i == 13 || i == 18 || i == 23;
}

} // namespace

UUID UUID::random()
{
    Bytes bytes{};
    // getrandom fails only on kernels older than 3.17 or under a seccomp
    // filter; OpenSSL's generator stands in then.
    if (!takeRandom(bytes))
        RAND_bytes(bytes.data(), static_cast<int>(bytes.size()));
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40); // version 4
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80); // RFC 4122 variant
    return UUID(bytes);
}

std::optional<UUID> UUID::fromString(std::string_view text)
{
    if (text.size() != 36)
        return std::nullopt;
    Bytes bytes{};
    std::size_t out = 0;
    for (std::size_t i = 0; i < text.size();) {
        if (isDashPosition(i)) {
            if (text[i] != '-')
                return std::nullopt;
            ++i;
            continue;
        }
        int high = os::text::hexDigitValue(text[i]);
        int low = os::text::hexDigitValue(text[i + 1]);
        if (high < 0 || low < 0 || isDashPosition(i + 1))
            return std::nullopt;
        bytes[out++] = static_cast<std::uint8_t>(high << 4 | low);
        i += 2;
    }
    return UUID(bytes);
}

std::string UUID::string() const
{
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(36);
    for (std::size_t i = 0; i < bytes_.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10)
            text.push_back('-');
        text.push_back(kDigits[bytes_[i] >> 4]);
        text.push_back(kDigits[bytes_[i] & 0x0F]);
    }
    return text;
}

} // namespace os
