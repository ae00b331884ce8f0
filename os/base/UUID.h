#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace os {

// A 128-bit universally unique identifier (RFC 4122), written as
// "E621E1F8-C36C-495A-93FC-0C247A3E6E5F".
class UUID {
public:
    using Bytes = std::array<std::uint8_t, 16>;

    // The nil UUID, all zeros.
    constexpr UUID() = default;
    constexpr explicit UUID(const Bytes& bytes) : bytes_(bytes) {}

    // A version 4 (random) UUID from the kernel's random source.
    static UUID random();
    // Parses the 36-character form with dashes, hexadecimal digits of either
    // case; nullopt for any other text.
    static std::optional<UUID> fromString(std::string_view text);

    // Upper-case, with dashes.
    std::string string() const;
    const Bytes& bytes() const { return bytes_; }

    constexpr auto operator<=>(const UUID&) const = default;

private:
    Bytes bytes_{};
};

} // namespace os

template <>
struct std::hash<os::UUID> {
    std::size_t operator()(const os::UUID& uuid) const noexcept
    {
        std::size_t h = 0;
        for (std::uint8_t b : uuid.bytes())
            h = h * 131 + b;
        return h;
    }
};
