#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "os/base/Value.h"

// Message digests and HMAC over OpenSSL, and the hexadecimal text of bytes:
// the request signatures, the file fingerprints and the identifiers built from
// them.
namespace os::hash {

using Md5Digest = std::array<std::uint8_t, 16>;
using Sha1Digest = std::array<std::uint8_t, 20>;
using Sha256Digest = std::array<std::uint8_t, 32>;

// A view of bytes, made from text or from binary data alike, so that a digest
// can be fed either (an HMAC key is often the previous HMAC's digest).
class ByteView {
public:
    constexpr ByteView() = default;
    constexpr ByteView(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    ByteView(std::string_view text)
        : data_(reinterpret_cast<const std::uint8_t*>(text.data())), size_(text.size()) {}
    ByteView(const std::string& text) : ByteView(std::string_view(text)) {}
    ByteView(const char* text) : ByteView(std::string_view(text)) {}
    constexpr ByteView(std::span<const std::uint8_t> bytes) : data_(bytes.data()), size_(bytes.size()) {}
    ByteView(const Value::Data& bytes) : data_(bytes.data()), size_(bytes.size()) {}
    template <std::size_t N>
    constexpr ByteView(const std::array<std::uint8_t, N>& bytes) : data_(bytes.data()), size_(N) {}

    const std::uint8_t* data() const { return data_; }
    std::size_t size() const { return size_; }

private:
    const std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
};

Md5Digest md5(ByteView bytes);
Sha1Digest sha1(ByteView bytes);
Sha256Digest sha256(ByteView bytes);
Sha256Digest hmacSha256(ByteView key, ByteView data);

// SHA-256 of bytes that arrive in pieces (a file read in blocks): the same
// digest as sha256() of the pieces joined, in memory of constant size.
class Sha256Stream {
public:
    Sha256Stream();
    ~Sha256Stream();
    Sha256Stream(const Sha256Stream&) = delete;
    Sha256Stream& operator=(const Sha256Stream&) = delete;

    void update(ByteView bytes);
    // The digest of everything given so far; afterwards the stream starts anew.
    Sha256Digest finish();

private:
    void* context_; // EVP_MD_CTX
};

// "00ff..." (or "00FF..."), two digits a byte.
std::string hexString(ByteView bytes, bool uppercase = false);
// The bytes of hexadecimal text of either case; nullopt for an odd length or a
// character that is no hexadecimal digit.
std::optional<Value::Data> dataFromHex(std::string_view hex);

} // namespace os::hash
