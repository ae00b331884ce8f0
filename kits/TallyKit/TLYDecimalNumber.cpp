/*
 * Keeps decimals exact by storing a sign, a digit string and a power of ten. fromString splits
 * text into those parts, and the private constructor normalizes them. Zero is then "0" with
 * exponent 0, and other values have no leading or trailing zeros; comparison, printing and
 * conversion rely on that form. fromDouble goes through the shortest round-trip text of the
 * double. value() returns an integer or a double.
 */
#include "kits/TallyKit/TLYDecimalNumber.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>

namespace {

// 2^128 - 1.
constexpr const char* kMaximumMantissa = "340282366920938463463374607431768211455";
constexpr long long kMaximumExponent = 127;
// Exponent digits stop accumulating once the value reaches this bound, so a long run of exponent
// digits cannot overflow a long long.
constexpr long long kExponentLimit = 1'000'000'000;

} // namespace

TLYDecimalNumber::TLYDecimalNumber(bool negative, std::string digits, long long exponent)
    : negative_(negative), digits_(std::move(digits)), exponent_(exponent)
{
    normalize();
}

void TLYDecimalNumber::normalize()
{
    // A digit string of zeros only becomes canonical zero and drops the sign, so -0 equals 0.
    const std::size_t first = digits_.find_first_not_of('0');
    if (first == std::string::npos) {
        digits_ = "0";
        exponent_ = 0;
        negative_ = false;
        return;
    }
    digits_.erase(0, first);
    const std::size_t last = digits_.find_last_not_of('0');
    // Trailing zeros move into the exponent: "0.120" arrives as "0120" with exponent -3 and leaves
    // as "12" with exponent -2.
    exponent_ += static_cast<long long>(digits_.size() - last - 1);
    digits_.erase(last + 1);
}

std::optional<TLYDecimalNumber> TLYDecimalNumber::fromString(std::string_view text)
{
    std::size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
        negative = text[i++] == '-';
    std::string digits;
    long long exponent = 0;
    bool point = false;
    bool anyDigit = false;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (c >= '0' && c <= '9') {
            digits.push_back(c);
            anyDigit = true;
            // Each digit after the point lowers the exponent by one, so "9.99" becomes "999" with
            // exponent -2.
            if (point)
                --exponent;
        } else if (c == '.' && !point) {
            point = true;
        } else {
            break;
        }
    }
    if (!anyDigit)
        return std::nullopt;
    // The written exponent is added to the one counted from the point: "+0.5E3" gives "05" with
    // exponent -1 + 3 = 2, normalized to 5 x 10^2.
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        bool negativeExponent = false;
        if (i < text.size() && (text[i] == '+' || text[i] == '-'))
            negativeExponent = text[i++] == '-';
        long long written = 0;
        bool anyExponentDigit = false;
        for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
            anyExponentDigit = true;
            if (written < kExponentLimit)
                written = written * 10 + (text[i] - '0');
        }
        if (!anyExponentDigit)
            return std::nullopt;
        exponent += negativeExponent ? -written : written;
    }
    if (i != text.size())
        return std::nullopt;
    return TLYDecimalNumber(negative, std::move(digits), exponent);
}

std::optional<TLYDecimalNumber> TLYDecimalNumber::fromDouble(double value)
{
    if (!std::isfinite(value))
        return std::nullopt;
    char buffer[64];
    // to_chars without a format gives the shortest text that reads back as the same double,
    // possibly in e-notation such as "1e+300", which fromString accepts.
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    return fromString(std::string_view(buffer, static_cast<std::size_t>(result.ptr - buffer)));
}

TLYDecimalNumber TLYDecimalNumber::maximumDecimalNumber()
{
    return TLYDecimalNumber(false, kMaximumMantissa, kMaximumExponent);
}

TLYDecimalNumber TLYDecimalNumber::multiplyingByPowerOf10(int power) const
{
    TLYDecimalNumber result = *this;
    // Zero keeps exponent 0 so that it stays in normalized form.
    if (result.digits_ != "0")
        result.exponent_ += power;
    return result;
}

os::Value TLYDecimalNumber::value() const
{
    // At most 18 digits in all keeps the value below 10^18, inside int64_t: "201" with exponent 4
    // yields the integer 2010000. Anything else, such as "999" with exponent -2, is read back by
    // strtod as 9.99.
    if (exponent_ >= 0 && static_cast<long long>(digits_.size()) + exponent_ <= 18) {
        std::int64_t whole = 0;
        for (char c : digits_)
            whole = whole * 10 + (c - '0');
        for (long long k = 0; k < exponent_; ++k)
            whole *= 10;
        return os::Value(negative_ ? -whole : whole);
    }
    const std::string scientific = (negative_ ? "-" : "") + digits_ + "e" + std::to_string(exponent_);
    return os::Value(std::strtod(scientific.c_str(), nullptr));
}

std::string TLYDecimalNumber::description() const
{
    std::string text = negative_ ? "-" : "";
    if (exponent_ >= 0) {
        text += digits_;
        text.append(static_cast<std::size_t>(exponent_), '0');
        return text;
    }
    // A negative exponent places the point inside or before the digits: "999" with -2 gives
    // "9.99", and "5" with -3 gives "0.005".
    const long long fraction = -exponent_;
    const long long whole = static_cast<long long>(digits_.size()) - fraction;
    if (whole > 0) {
        text += digits_.substr(0, static_cast<std::size_t>(whole));
        text += '.';
        text += digits_.substr(static_cast<std::size_t>(whole));
    } else {
        text += "0.";
        text.append(static_cast<std::size_t>(-whole), '0');
        text += digits_;
    }
    return text;
}

std::strong_ordering TLYDecimalNumber::operator<=>(const TLYDecimalNumber& other) const
{
    const bool zero = digits_ == "0";
    const bool otherZero = other.digits_ == "0";
    if (zero && otherZero)
        return std::strong_ordering::equal;
    const int sign = zero ? 0 : (negative_ ? -1 : 1);
    const int otherSign = otherZero ? 0 : (other.negative_ ? -1 : 1);
    if (sign != otherSign)
        return sign <=> otherSign;
    // Same sign: compare magnitudes by the position of the leading digit,
    // then digit by digit.
    const long long magnitude = static_cast<long long>(digits_.size()) + exponent_;
    const long long otherMagnitude = static_cast<long long>(other.digits_.size()) + other.exponent_;
    std::strong_ordering absolute = magnitude <=> otherMagnitude;
    if (absolute == 0) {
        const std::size_t n = std::max(digits_.size(), other.digits_.size());
        for (std::size_t k = 0; k < n && absolute == 0; ++k) {
            // The shorter digit string is padded with zeros: 0.5 against 0.25 compares '5' with
            // '2'.
            const char a = k < digits_.size() ? digits_[k] : '0';
            const char b = k < other.digits_.size() ? other.digits_[k] : '0';
            absolute = a <=> b;
        }
    }
    // For negatives the magnitude order is reversed.
    return sign < 0 ? 0 <=> absolute : absolute;
}
