#pragma once

#include <compare>
#include <optional>
#include <string>
#include <string_view>

#include "os/base/Value.h"

// A decimal number as prices are given: exact in base ten, so 2.01 stays 2.01
// and 2.01 x 1000000 is 2010000, not the binary double's 2009999.9999999998.
// It holds a sign, a digit string and a power of ten, with no fixed limit, and
// knows the largest value the platform's decimal type can hold.
class TLYDecimalNumber {
public:
    // "9.99", "-3", "1e-2", "+0.5E3"; anything else (blank, several points,
    // stray characters) is nullopt.
    static std::optional<TLYDecimalNumber> fromString(std::string_view text);
    // The shortest decimal that reads back as `value` (2.01 for the double
    // nearest 2.01); nullopt for NaN and infinities.
    static std::optional<TLYDecimalNumber> fromDouble(double value);
    // (2^128 - 1) x 10^127, the largest decimal of the platform.
    static TLYDecimalNumber maximumDecimalNumber();

    TLYDecimalNumber multiplyingByPowerOf10(int power) const;

    // An integer when the value is whole and fits 64 bits, else a real.
    os::Value value() const;
    // Plain notation: "2010000", "-0.5", "9.99".
    std::string description() const;

    std::strong_ordering operator<=>(const TLYDecimalNumber& other) const;
    bool operator==(const TLYDecimalNumber& other) const { return (*this <=> other) == 0; }

private:
    TLYDecimalNumber(bool negative, std::string digits, long long exponent);
    void normalize();

    bool negative_ = false;
    std::string digits_ = "0"; // no leading zeros, no trailing zeros (moved into the exponent)
    long long exponent_ = 0;
};
