#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

// Lengths and cuts of UTF-8 text in UTF-16 units, the units the analytics
// limits and hashes count. A byte that is not part of valid UTF-8 counts as
// one unit (U+FFFD).

// Calls `unit` for each UTF-16 unit of `text`, in order.
void TLYForEachUTF16Unit(std::string_view text, const std::function<void(std::uint16_t unit)>& unit);
std::size_t TLYUTF16Length(std::string_view text);
// The longest prefix of `text` of at most `units` UTF-16 units that ends on a
// character boundary: a pair that would be split at the limit is left out
// whole.
std::string TLYUTF16Prefix(std::string_view text, std::size_t units);
