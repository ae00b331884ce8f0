/*
 * Computes MD5, SHA-1, SHA-256 and HMAC-SHA-256 through OpenSSL's EVP interface, and turns bytes
 * into hexadecimal text and back. Each algorithm is fetched once into a function-local static that
 * every later call shares. A failing OpenSSL step is logged and gives a zero-filled digest rather
 * than an error. Sha256Stream keeps one digest context for its whole life: update feeds it, and
 * finish reads the digest and starts the context anew for the next message.
 */
#include "os/base/Hash.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include "os/base/Log.h"
#include "os/base/TextCodec.h"

namespace os::hash {
namespace {

// Fetched once: an implicit fetch on every call costs more than hashing a
// short string.
const EVP_MD* digestNamed(const char* name)
{
    return EVP_MD_fetch(nullptr, name, nullptr);
}

const EVP_MD* md5Digest()
{
    // Initialised once, on the first call; a failed fetch leaves null here for the rest of the
    // process, so every later digest of this kind fails as well.
    static const EVP_MD* md = digestNamed("MD5");
    return md;
}

const EVP_MD* sha1Digest()
{
    static const EVP_MD* md = digestNamed("SHA1");
    return md;
}

const EVP_MD* sha256Digest()
{
    static const EVP_MD* md = digestNamed("SHA256");
    return md;
}

EVP_MAC* hmac()
{
    static EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    return mac;
}

// OpenSSL reads a null pointer as "no input" in places; an empty input is
// still an input.
const unsigned char* nonNull(const std::uint8_t* data)
{
    // Gives a zero-length view a valid address; with size 0 the byte is never read.
    static const unsigned char empty = 0;
    return data != nullptr ? data : &empty;
}

template <std::size_t N>
std::array<std::uint8_t, N> digest(const EVP_MD* md, const char* name, ByteView bytes)
{
    std::array<std::uint8_t, N> out{};
    unsigned int length = 0;
    // Checking `length` against N catches a fetched algorithm whose output size differs from the
    // array the caller expects.
    if (md == nullptr || EVP_Digest(nonNull(bytes.data()), bytes.size(), out.data(), &length, md, nullptr) != 1
        || length != N) {
        // Only a broken OpenSSL set-up (a provider without the algorithm) gets here.
        os::log(std::string("hash: OpenSSL cannot compute ") + name);
        out.fill(0);
    }
    return out;
}

} // namespace

Md5Digest md5(ByteView bytes)
{
    return digest<16>(md5Digest(), "MD5", bytes);
}

Sha1Digest sha1(ByteView bytes)
{
    return digest<20>(sha1Digest(), "SHA-1", bytes);
}

Sha256Digest sha256(ByteView bytes)
{
    return digest<32>(sha256Digest(), "SHA-256", bytes);
}

Sha256Digest hmacSha256(ByteView key, ByteView data)
{
    Sha256Digest out{};
    EVP_MAC_CTX* context = hmac() != nullptr ? EVP_MAC_CTX_new(hmac()) : nullptr;
    // Held in a writable array because the parameter constructor takes a non-const pointer; a size
    // of 0 makes OpenSSL measure the string itself.
    char digestName[] = "SHA256";
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digestName, 0),
        OSSL_PARAM_construct_end(),
    };
    std::size_t length = 0;
    bool ok = context != nullptr && EVP_MAC_init(context, nonNull(key.data()), key.size(), params) == 1
              && EVP_MAC_update(context, nonNull(data.data()), data.size()) == 1
              && EVP_MAC_final(context, out.data(), &length, out.size()) == 1 && length == out.size();
    EVP_MAC_CTX_free(context);
    if (!ok) {
        os::log("hash: OpenSSL cannot compute HMAC-SHA-256");
        out.fill(0);
    }
    return out;
}

Sha256Stream::Sha256Stream() : context_(EVP_MD_CTX_new())
{
    // A failure here is only logged; update then does nothing and finish returns zeros.
    if (context_ == nullptr || sha256Digest() == nullptr ||
        EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(context_), sha256Digest(), nullptr) != 1)
        os::log("hash: OpenSSL cannot compute SHA-256");
}

Sha256Stream::~Sha256Stream()
{
    EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(context_));
}

void Sha256Stream::update(ByteView bytes)
{
    if (context_ != nullptr)
        EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(context_), nonNull(bytes.data()), bytes.size());
}

Sha256Digest Sha256Stream::finish()
{
    Sha256Digest out{};
    unsigned int length = 0;
    auto* context = static_cast<EVP_MD_CTX*>(context_);
    if (context == nullptr || EVP_DigestFinal_ex(context, out.data(), &length) != 1 || length != out.size()) {
        os::log("hash: OpenSSL cannot compute SHA-256");
        out.fill(0);
    }
    // Runs even after a failed final, so the next update always begins a fresh digest.
    if (context != nullptr)
        EVP_DigestInit_ex(context, sha256Digest(), nullptr);
    return out;
}

std::string hexString(ByteView bytes, bool uppercase)
{
    const char* digits = uppercase ? "0123456789ABCDEF" : "0123456789abcdef";
    std::string text(bytes.size() * 2, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // The high nibble comes first, so byte 0x3A becomes "3a", or "3A" when uppercase.
        text[2 * i] = digits[bytes.data()[i] >> 4];
        text[2 * i + 1] = digits[bytes.data()[i] & 0x0F];
    }
    return text;
}

std::optional<Value::Data> dataFromHex(std::string_view hex)
{
    if (hex.size() % 2 != 0)
        return std::nullopt;
    // "0aFF" gives the two bytes {0x0A, 0xFF}; empty text gives empty data, not nullopt.
    Value::Data bytes(hex.size() / 2);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        int high = os::text::hexDigitValue(hex[2 * i]);
        int low = os::text::hexDigitValue(hex[2 * i + 1]);
        if (high < 0 || low < 0)
            return std::nullopt;
        bytes[i] = static_cast<std::uint8_t>(high << 4 | low);
    }
    return bytes;
}

} // namespace os::hash
