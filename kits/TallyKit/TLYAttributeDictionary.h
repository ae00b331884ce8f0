#pragma once

#include <optional>
#include <string>

#include "kits/TallyKit/TLYDecimalNumber.h"
#include "os/base/Value.h"

// An event's attributes under the kit's limits: at most 21 entries, string
// keys, string or number values, keys and strings cut to 100 UTF-16 units.
// Every refusal and cut is logged (always, not only in debug mode). Built on
// the recording thread, read-only afterwards.
class TLYAttributeDictionary {
public:
    static constexpr std::size_t kMaximumEntries = 20; // refused once more than this are held
    static constexpr std::size_t kMaximumLength = 100;

    static constexpr const char* kTooManyMessage =
        "[Tally] Maximum number of Event attributes exceeded. Ignoring entry %@:%@";
    static constexpr const char* kKeyTypeMessage =
        "[Tally] Event attribute keys must be of type NSString. Ignoring entry %@:%@";
    static constexpr const char* kValueTypeMessage =
        "[Tally] Event attribute values must be of type NSString or NSNumber. Ignoring entry %@:%@";
    static constexpr const char* kTruncatingMessage =
        "[Tally] Maximum length for an Event attributes exceeded. Truncating to %u characters.";
    static constexpr const char* kPriceTooHighMessage =
        "[Tally] Maximum value for a price attribute exceeded. Ignoring price attribute with value: %@";

    TLYAttributeDictionary() = default;
    // Adds every entry of `dictionary` in its order; null adds nothing.
    explicit TLYAttributeDictionary(const os::Value::Dictionary* dictionary);

    // A null value or key is ignored silently. A NaN or infinite number
    // removes what the key held and adds nothing.
    void addAttribute(const os::Value& value, const os::Value& key);
    // "true" or "false" by the number's boolean value; null is ignored.
    void addBooleanAttribute(const os::Value& number, const os::Value& key);
    // The price in micro-units (x 1000000); a price above the largest decimal
    // over 1000000 is refused.
    void addPriceAttribute(const std::optional<TLYDecimalNumber>& price, const os::Value& key);

    const os::Value::Dictionary& dictionaryRepresentation() const { return rawDictionary_; }
    std::string description() const;

    // `string` cut to 100 UTF-16 units, logged when it was longer. A cut that
    // would split a surrogate pair leaves the pair out.
    static std::string truncateString(const std::string& string);

private:
    os::Value::Dictionary rawDictionary_;
};
