/*
 * Implements Value's ordered dictionary and the lenient conversions, comparisons and checks
 * declared in Value.h. A Dictionary keeps its entries in insertion order in a vector and, once it
 * grows past kIndexThreshold, also keeps a key-to-position index that every lookup goes through;
 * set, remove and clear keep the two in step. The boolValue, intValue, integerValue and
 * doubleValue readers convert strings with scanners that follow Foundation's NSString rules, and
 * reals by clamping to the target range. Equality treats an integer and a real as equal when the
 * real is exactly that integer.
 */
#include "os/base/Value.h"

#include <array>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <limits>

#include <locale.h>

#include "os/base/ValueInternal.h"

namespace os {

// MARK: - Dictionary

Value::Dictionary::Dictionary(std::initializer_list<Entry> entries)
{
    // Entries go through set, so a repeated key keeps its first position but takes the last value
    // given.
    entries_.reserve(entries.size());
    for (const Entry& entry : entries)
        set(entry.first, entry.second);
}

// An empty index means the dictionary is small, so a linear scan over the entries is the lookup;
// -1 means absent.
std::ptrdiff_t Value::Dictionary::indexOf(std::string_view key) const
{
    if (!index_.empty()) {
        auto found = index_.find(key);
        return found == index_.end() ? -1 : static_cast<std::ptrdiff_t>(found->second);
    }
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        if (entries_[i].first == key)
            return static_cast<std::ptrdiff_t>(i);
    }
    return -1;
}

// After this the index is empty exactly when the dictionary holds kIndexThreshold entries or
// fewer, which is the condition indexOf relies on.
void Value::Dictionary::rebuildIndex()
{
    index_.clear();
    if (entries_.size() <= kIndexThreshold)
        return;
    index_.reserve(entries_.size());
    for (std::size_t i = 0; i < entries_.size(); ++i)
        index_.emplace(entries_[i].first, i);
}

const Value* Value::Dictionary::find(std::string_view key) const
{
    std::ptrdiff_t i = indexOf(key);
    return i < 0 ? nullptr : &entries_[static_cast<std::size_t>(i)].second;
}

Value* Value::Dictionary::find(std::string_view key)
{
    std::ptrdiff_t i = indexOf(key);
    return i < 0 ? nullptr : &entries_[static_cast<std::size_t>(i)].second;
}

const Value& Value::Dictionary::operator[](std::string_view key) const
{
    const Value* value = find(key);
    return value ? *value : nullValue();
}

// An absent key is appended with a null value; set appends at the end, so the new entry is
// entries_.back().
Value& Value::Dictionary::operator[](std::string_view key)
{
    if (Value* value = find(key))
        return *value;
    set(std::string(key), Value());
    return entries_.back().second;
}

// Replacing an existing key leaves its position unchanged. A new key is added to a live index
// incrementally; the index is first built on the append that takes the size past the threshold.
void Value::Dictionary::set(std::string key, Value value)
{
    if (Value* existing = find(key)) {
        *existing = std::move(value);
        return;
    }
    entries_.emplace_back(std::move(key), std::move(value));
    if (!index_.empty())
        index_.emplace(entries_.back().first, entries_.size() - 1);
    else if (entries_.size() > kIndexThreshold)
        rebuildIndex();
}

bool Value::Dictionary::remove(std::string_view key)
{
    std::ptrdiff_t i = indexOf(key);
    if (i < 0)
        return false;
    entries_.erase(entries_.begin() + i);
    // The positions after the removed entry have moved; the index is rebuilt
    // (or dropped when the dictionary is small again).
    if (!index_.empty())
        rebuildIndex();
    return true;
}

void Value::Dictionary::clear()
{
    entries_.clear();
    index_.clear();
}

std::vector<std::string> Value::Dictionary::keys() const
{
    std::vector<std::string> result;
    result.reserve(entries_.size());
    for (const Entry& entry : entries_)
        result.push_back(entry.first);
    return result;
}

bool Value::Dictionary::operator==(const Dictionary& other) const
{
    // Order does not matter here: set keeps keys unique, so equal sizes plus every key of this
    // dictionary found with an equal value in the other means both hold the same pairs.
    if (entries_.size() != other.entries_.size())
        return false;
    for (const Entry& entry : entries_) {
        const Value* theirs = other.find(entry.first);
        if (!theirs || !(entry.second == *theirs))
            return false;
    }
    return true;
}

// MARK: - Value

const Value& nullValue()
{
    // One shared null for the whole program, so lookups of absent keys can return a reference that
    // stays valid.
    static const Value null;
    return null;
}

Value Value::dictionary(std::initializer_list<Dictionary::Entry> entries)
{
    return Value(Dictionary(entries));
}

const Value& Value::operator[](std::string_view key) const
{
    const Dictionary* dictionary = asDictionary();
    return dictionary ? (*dictionary)[key] : nullValue();
}

const Value& Value::operator[](std::size_t index) const
{
    const Array* array = asArray();
    // A non-array value or an out-of-range index yields the shared null, never an error.
    return array && index < array->size() ? (*array)[index] : nullValue();
}

std::size_t Value::count() const
{
    if (const Array* array = asArray())
        return array->size();
    if (const Dictionary* dictionary = asDictionary())
        return dictionary->size();
    return 0;
}

namespace {

// An integer and a real are equal when the real is exactly that integer.
bool integerEqualsReal(std::int64_t i, double d)
{
    // [-2^63, 2^63) is exactly representable at its ends as doubles.
    constexpr double kLow = -9223372036854775808.0;
    // Both limits are powers of two and exact as doubles. The upper one is excluded because 2^63
    // does not fit in int64, so the cast below stays in range. For example, 3.0 equals 3, while
    // 3.5 fails the trunc test.
    constexpr double kHigh = 9223372036854775808.0;
    if (!(d >= kLow && d < kHigh) || std::trunc(d) != d)
        return false;
    return static_cast<std::int64_t>(d) == i;
}

template <class Int>
Int clampReal(double d)
{
    if (std::isnan(d))
        return 0;
    // Compare against 2^(bits-1) as a double: exact, unlike the maximum itself.
    constexpr double kLimit = -static_cast<double>(std::numeric_limits<Int>::min());
    // For int, kLimit is 2147483648.0: 3e9 gives INT_MAX and -3e9 gives INT_MIN, while
    // -2147483648.0 is not below -kLimit and casts exactly to INT_MIN.
    if (d >= kLimit)
        return std::numeric_limits<Int>::max();
    if (d < -kLimit)
        return std::numeric_limits<Int>::min();
    return static_cast<Int>(d);
}

bool isSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

std::size_t skipSpace(std::string_view s, std::size_t i = 0)
{
    while (i < s.size() && isSpace(s[i]))
        ++i;
    return i;
}

// -[NSString boolValue]: white space, a sign, zeros, then Y/y/T/t or 1-9.
bool scanBool(std::string_view s)
{
    // For example, "  -0007" skips to '7' and yields true; "000" and "no" yield false.
    std::size_t i = skipSpace(s);
    if (i < s.size() && (s[i] == '+' || s[i] == '-'))
        ++i;
    while (i < s.size() && s[i] == '0')
        ++i;
    if (i == s.size())
        return false;
    char c = s[i];
    return c == 'Y' || c == 'y' || c == 'T' || c == 't' || (c >= '1' && c <= '9');
}

// -[NSString longLongValue]: white space, a sign, decimal digits; clamps on
// overflow, 0 without digits, ignores what follows.
template <class Int>
Int scanInteger(std::string_view s)
{
    std::size_t i = skipSpace(s);
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-'))
        negative = s[i++] == '-';
    // Accumulate as a negative number: its range holds the minimum.
    constexpr Int kMin = std::numeric_limits<Int>::min();
    Int value = 0;
    bool overflow = false;
    // Digits keep being consumed after an overflow, so the whole digit run is read before the
    // clamped result is returned.
    for (; i < s.size() && isDigit(s[i]); ++i) {
        Int digit = static_cast<Int>(s[i] - '0');
        if (overflow)
            continue;
        // Adding the next digit would go below kMin exactly when value is less than (kMin + digit)
        // / 10, which truncates toward zero.
        if (value < (kMin + digit) / 10)
            overflow = true;
        else
            value = static_cast<Int>(value * 10 - digit);
    }
    if (overflow)
        return negative ? kMin : std::numeric_limits<Int>::max();
    if (negative)
        return value;
    // Only the positive text for the minimum can reach kMin here. For int, "2147483648"
    // accumulates to -2147483648 and clamps to INT_MAX, while "-2147483648" returned INT_MIN
    // above.
    return value == kMin ? std::numeric_limits<Int>::max() : static_cast<Int>(-value);
}

locale_t cLocale()
{
    // Created once and reused; a null result (newlocale failed) sends the callers to their
    // fallbacks.
    static locale_t locale = newlocale(LC_ALL_MASK, "C", nullptr);
    return locale;
}

// -[NSString doubleValue]: white space, then the longest decimal number
// (sign, digits, fraction, exponent); never hex, inf or nan; 0 otherwise.
double scanDouble(std::string_view s)
{
    std::size_t start = skipSpace(s);
    std::size_t i = start;
    if (i < s.size() && (s[i] == '+' || s[i] == '-'))
        ++i;
    std::size_t digits = 0;
    while (i < s.size() && isDigit(s[i])) {
        ++i;
        ++digits;
    }
    if (i < s.size() && s[i] == '.') {
        ++i;
        while (i < s.size() && isDigit(s[i])) {
            ++i;
            ++digits;
        }
    }
    // A sign or a lone "." without digits is not a number, so the result is 0.
    if (digits == 0)
        return 0.0;
    // The exponent counts only when digits follow it: "1e" reads as 1, and "2.5e+3x" as 2500.
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        std::size_t j = i + 1;
        if (j < s.size() && (s[j] == '+' || s[j] == '-'))
            ++j;
        if (j < s.size() && isDigit(s[j])) {
            while (j < s.size() && isDigit(s[j]))
                ++j;
            i = j;
        }
    }
    // The prefix is a validated decimal number; strtod_l in the C locale reads
    // it independently of the process locale and saturates to inf / 0 as
    // Foundation does.
    std::string number(s.substr(start, i - start));
    if (locale_t locale = cLocale())
        return strtod_l(number.c_str(), nullptr, locale);
    double value = 0.0;
    std::string_view text(number);
    // from_chars does not accept a leading '+', so it is stripped; when parsing fails, the result
    // stays 0.
    if (!text.empty() && text.front() == '+')
        text.remove_prefix(1);
    std::from_chars(text.data(), text.data() + text.size(), value);
    return value;
}

} // namespace

double detail::saturatedDecimal(std::string_view number)
{
    std::string text(number);
    // Without a C locale there is no way to read the text here, and the result is 0.
    if (locale_t locale = cLocale())
        return strtod_l(text.c_str(), nullptr, locale);
    return 0.0;
}

bool detail::isValidUTF8(std::string_view text)
{
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    std::size_t i = 0;
    while (i < text.size()) {
        unsigned char c = byte(i);
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t length;
        std::uint32_t min;
        std::uint32_t codePoint;
        // Lead bytes 0x80–0xBF (stray continuations) and 0xF8 and above fall through to the else
        // branch and fail.
        if ((c & 0xE0) == 0xC0) {
            length = 2, min = 0x80, codePoint = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            length = 3, min = 0x800, codePoint = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            length = 4, min = 0x10000, codePoint = c & 0x07;
        } else {
            return false;
        }
        if (text.size() - i < length)
            return false;
        for (std::size_t k = 1; k < length; ++k) {
            unsigned char continuation = byte(i + k);
            if ((continuation & 0xC0) != 0x80)
                return false;
            codePoint = (codePoint << 6) | (continuation & 0x3F);
        }
        // This rejects overlong forms (C0 80 decodes to 0, below the minimum of 0x80), UTF-16
        // surrogates and anything past U+10FFFF.
        if (codePoint < min || codePoint > 0x10FFFF || (codePoint >= 0xD800 && codePoint <= 0xDFFF))
            return false;
        i += length;
    }
    return true;
}

std::string detail::KeyPath::describe() const
{
    if (!parent)
        return "the top-level value";
    // The root step has no parent and names nothing, so the chain stops before it and is then
    // reversed to run from the root outward. For example, key "a", index 2, key "b" gives
    // "a[2].b".
    std::vector<const KeyPath*> chain;
    for (const KeyPath* step = this; step->parent; step = step->parent)
        chain.push_back(step);
    std::string path;
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        if ((*it)->isIndex) {
            path += '[';
            path += std::to_string((*it)->index);
            path += ']';
        } else {
            // A dot separates a key only from something before it, so a leading key gets none.
            if (!path.empty())
                path += '.';
            path += (*it)->key;
        }
    }
    return "the value at key path \"" + path + "\"";
}

std::string detail::formatReal(double value)
{
    std::array<char, 32> buffer{};
    // to_chars with no format gives the shortest text that reads back as the same double.
    auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
    return std::string(buffer.data(), result.ptr);
}

bool Value::boolValue() const
{
    switch (type()) {
    case Type::Bool: return *asBool();
    case Type::Integer: return *asInteger() != 0;
    case Type::Real: return *asReal() != 0.0;
    // Strings are scanned as NSString boolValue does; any other kind of value is false.
    case Type::String: return scanBool(*asString());
    default: return false;
    }
}

int Value::intValue() const
{
    switch (type()) {
    case Type::Bool: return *asBool() ? 1 : 0;
    case Type::Integer: {
        std::int64_t i = *asInteger();
        // A stored 64-bit integer is clamped to int, just as reals are by clampReal<int>.
        if (i > INT_MAX)
            return INT_MAX;
        if (i < INT_MIN)
            return INT_MIN;
        return static_cast<int>(i);
    }
    case Type::Real: return clampReal<int>(*asReal());
    case Type::String: return scanInteger<int>(*asString());
    default: return 0;
    }
}

std::int64_t Value::integerValue() const
{
    switch (type()) {
    case Type::Bool: return *asBool() ? 1 : 0;
    case Type::Integer: return *asInteger();
    case Type::Real: return clampReal<std::int64_t>(*asReal());
    case Type::String: return scanInteger<std::int64_t>(*asString());
    default: return 0;
    }
}

double Value::doubleValue() const
{
    switch (type()) {
    case Type::Bool: return *asBool() ? 1.0 : 0.0;
    case Type::Integer: return static_cast<double>(*asInteger());
    case Type::Real: return *asReal();
    case Type::String: return scanDouble(*asString());
    default: return 0.0;
    }
}

std::string Value::stringValue() const
{
    switch (type()) {
    // A Bool is written as "1" or "0", matching how integerValue reads it back.
    case Type::Bool: return *asBool() ? "1" : "0";
    case Type::Integer: return std::to_string(*asInteger());
    case Type::Real: return detail::formatReal(*asReal());
    case Type::String: return *asString();
    default: return {};
    }
}

bool Value::operator==(const Value& other) const
{
    // Integer and real are compared in both directions first, so that 1 == 1.0 holds whichever
    // side holds the real; in every other case storage_ decides.
    if (const std::int64_t* i = asInteger()) {
        if (const double* d = other.asReal())
            return integerEqualsReal(*i, *d);
    }
    if (const double* d = asReal()) {
        if (const std::int64_t* i = other.asInteger())
            return integerEqualsReal(*i, *d);
    }
    return storage_ == other.storage_;
}

} // namespace os
