/*
 * Measures and cuts UTF-8 text in UTF-16 units. decode reads one code point at a time, and each
 * public function walks the text with it: a code point below U+10000 counts as one unit, and any
 * code point above counts as two (a surrogate pair). A malformed byte advances by one byte as
 * U+FFFD, so every loop makes progress and all three functions agree on widths.
 */
#include "kits/TallyKit/TLYUTF16.h"

namespace {

// The code point starting at text[i] and its length in bytes; an invalid
// sequence yields U+FFFD over one byte.
std::pair<std::uint32_t, std::size_t> decode(std::string_view text, std::size_t i)
{
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(i);
    if (lead < 0x80)
        return {lead, 1};
    std::size_t length = 0;
    std::uint32_t codePoint = 0;
    std::uint32_t minimum = 0;
    // The lead byte's pattern fixes the sequence length: 110xxxxx keeps 5 payload bits, 1110xxxx
    // keeps 4 and 11110xxx keeps 3. A stray continuation byte (10xxxxxx) used as a lead falls to
    // the else branch.
    if ((lead & 0xE0) == 0xC0) {
        length = 2, codePoint = lead & 0x1F, minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3, codePoint = lead & 0x0F, minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4, codePoint = lead & 0x07, minimum = 0x10000;
    } else {
        return {0xFFFD, 1};
    }
    if (i + length > text.size())
        return {0xFFFD, 1};
    for (std::size_t k = 1; k < length; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80)
            return {0xFFFD, 1};
        codePoint = (codePoint << 6) | (byte(i + k) & 0x3F);
    }
    // This rejects overlong forms, values past U+10FFFF and surrogates. For example, C0 80 decodes
    // to 0, which is below 0x80, so it yields U+FFFD over one byte; the 80 that follows then
    // yields a second U+FFFD.
    if (codePoint < minimum || codePoint > 0x10FFFF || (codePoint >= 0xD800 && codePoint <= 0xDFFF))
        return {0xFFFD, 1};
    return {codePoint, length};
}

} // namespace

void TLYForEachUTF16Unit(std::string_view text, const std::function<void(std::uint16_t unit)>& unit)
{
    for (std::size_t i = 0; i < text.size();) {
        const auto [codePoint, length] = decode(text, i);
        i += length;
        // For example, U+1F600 gives v = 0xF600, so the high unit is 0xD800 + 0x3D = 0xD83D and
        // the low unit is 0xDC00 + 0x200 = 0xDE00.
        if (codePoint >= 0x10000) {
            const std::uint32_t v = codePoint - 0x10000;
            unit(static_cast<std::uint16_t>(0xD800 + (v >> 10)));
            unit(static_cast<std::uint16_t>(0xDC00 + (v & 0x3FF)));
        } else {
            unit(static_cast<std::uint16_t>(codePoint));
        }
    }
}

std::size_t TLYUTF16Length(std::string_view text)
{
    std::size_t units = 0;
    for (std::size_t i = 0; i < text.size();) {
        const auto [codePoint, length] = decode(text, i);
        i += length;
        units += codePoint >= 0x10000 ? 2 : 1;
    }
    return units;
}

std::string TLYUTF16Prefix(std::string_view text, std::size_t units)
{
    std::size_t taken = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        const auto [codePoint, length] = decode(text, i);
        const std::size_t width = codePoint >= 0x10000 ? 2 : 1;
        // For example, with units = 1 and text that starts with U+1F600 (width 2), the loop stops
        // at once and the result is empty.
        if (taken + width > units)
            break;
        taken += width;
        i += length;
    }
    // The cut is made in the original bytes, so invalid bytes kept in the prefix are returned as
    // they were, not as U+FFFD.
    return std::string(text.substr(0, i));
}
