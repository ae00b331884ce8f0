/*
 * Collects event attributes through addAttribute, which refuses and logs whatever breaks the kit's
 * limits and stores the rest. The boolean and price adders first turn their input into a string or
 * a micro-unit number and then go through it too. The dictionary constructor skips the per-entry
 * path when no entry would be refused or cut.
 */
#include "kits/TallyKit/TLYAttributeDictionary.h"

#include <algorithm>
#include <cmath>

#include "kits/TallyKit/TLYUTF16.h"
#include "os/base/Format.h"
#include "os/base/Log.h"

namespace {

constexpr int kMicroUnitsPower = 6;

// Numbers without a finite value have no JSON form: they count as nil.
bool isFiniteNumber(const os::Value& value)
{
    const double* real = value.asReal();
    // Only a real can be non-finite: integers and non-numbers count as finite here.
    return !real || std::isfinite(*real);
}

} // namespace

TLYAttributeDictionary::TLYAttributeDictionary(const os::Value::Dictionary* dictionary)
{
    if (!dictionary)
        return;
    // The usual dictionary, whose every entry would be kept as it is, is
    // taken whole: one copy rather than an entry at a time. (Its keys are
    // distinct, and entries are taken while at most 20 are held.)
    const auto keptAsItIs = [](const os::Value::Dictionary::Entry& entry) {
        const os::Value& value = entry.second;
        return TLYUTF16Length(entry.first) <= kMaximumLength &&
               (value.isString() ? TLYUTF16Length(*value.asString()) <= kMaximumLength
                                 : value.isNumber() && isFiniteNumber(value));
    };
    // Up to 21 entries fit, since the 21st arrives while 20 are held and addAttribute still takes
    // it.
    if (dictionary->size() <= kMaximumEntries + 1 && std::all_of(dictionary->begin(), dictionary->end(), keptAsItIs)) {
        rawDictionary_ = *dictionary;
        return;
    }
    for (const auto& [key, value] : *dictionary)
        addAttribute(value, os::Value(key));
}

void TLYAttributeDictionary::addAttribute(const os::Value& value, const os::Value& key)
{
    if (value.isNull() || key.isNull())
        return;
    // Checked before the types, so once 21 are held even a badly typed entry logs the too-many
    // message, and so does a value for a key already held.
    if (rawDictionary_.size() > kMaximumEntries) {
        os::log(os::format(kTooManyMessage, key, value));
        return;
    }
    if (!key.isString()) {
        os::log(os::format(kKeyTypeMessage, key, value));
        return;
    }
    if (!value.isString() && !value.isNumber()) {
        os::log(os::format(kValueTypeMessage, key, value));
        return;
    }
    // Two keys that share their first 100 units meet after the cut, and the later value wins.
    std::string storedKey = truncateString(*key.asString());
    if (value.isString()) {
        rawDictionary_.set(std::move(storedKey), truncateString(*value.asString()));
    } else if (isFiniteNumber(value)) {
        rawDictionary_.set(std::move(storedKey), value);
    } else {
        rawDictionary_.remove(storedKey);
    }
}

void TLYAttributeDictionary::addBooleanAttribute(const os::Value& number, const os::Value& key)
{
    if (number.isNull())
        return;
    // Cut here so the cut inside addAttribute is a no-op; a non-string key passes through for
    // addAttribute to refuse and log.
    const os::Value truncatedKey = key.isString() ? os::Value(truncateString(*key.asString())) : key;
    addAttribute(os::Value(number.boolValue() ? "true" : "false"), truncatedKey);
}

void TLYAttributeDictionary::addPriceAttribute(const std::optional<TLYDecimalNumber>& price, const os::Value& key)
{
    if (!price)
        return;
    // Computed once; any price above it would pass the largest decimal once scaled by 10^6.
    // Example: 12.34 passes and is stored as 12340000.
    static const TLYDecimalNumber limit = TLYDecimalNumber::maximumDecimalNumber().multiplyingByPowerOf10(-kMicroUnitsPower);
    if (*price > limit) {
        os::log(os::format(kPriceTooHighMessage, price->description()));
        return;
    }
    addAttribute(price->multiplyingByPowerOf10(kMicroUnitsPower).value(), key);
}

std::string TLYAttributeDictionary::description() const { return os::Value(rawDictionary_).description(); }

std::string TLYAttributeDictionary::truncateString(const std::string& string)
{
    if (TLYUTF16Length(string) <= kMaximumLength)
        return string;
    os::log(os::format(kTruncatingMessage, static_cast<unsigned>(kMaximumLength)));
    return TLYUTF16Prefix(string, kMaximumLength);
}
