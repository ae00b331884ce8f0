/*
 * Flattens a dictionary of values into ordered key/value pairs and joins them into a form body.
 * formPairs passes each top-level field to appendPairs, which recurses through dictionaries and
 * arrays, building bracketed keys. A pair is emitted only for a scalar that scalarText can render.
 * formURLEncoded then percent-encodes each pair, keeping the brackets of keys through encodedKey.
 */
#include "app/service/FormEncoding.h"

#include <array>
#include <charconv>
#include <optional>

#include "os/base/Strings.h"

namespace {

std::string realText(double value)
{
    std::array<char, 64> buffer{};
    // Without a format or precision, to_chars writes the shortest text that reads back as the same
    // double, e.g. 1000.5 gives "1000.5". On failure the value becomes an empty string, yet the
    // field is still added.
    const auto [end, error] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
    if (error != std::errc())
        return {};
    return std::string(buffer.data(), end);
}

// The text of a scalar, or nothing for a value that adds no field.
std::optional<std::string> scalarText(const os::Value& value)
{
    switch (value.type()) {
    case os::Value::Type::Bool: return std::string(*value.asBool() ? "1" : "0");
    case os::Value::Type::Integer: return std::to_string(*value.asInteger());
    case os::Value::Type::Real: return realText(*value.asReal());
    case os::Value::Type::String: return *value.asString();
    case os::Value::Type::Data: return std::string(value.asData()->begin(), value.asData()->end());
    case os::Value::Type::Date: return realText(value.asDate()->timeIntervalSince1970());
    // Null and any other type give nothing, so no pair is added.
    default: return std::nullopt;
    }
}

void appendPairs(const std::string& key, const os::Value& value, std::vector<FormPair>& pairs)
{
    // For example, {"points": [{"left": 1, "top": 2}]} gives "points[][left]"="1", then
    // "points[][top]"="2". An empty array or dictionary loops zero times and adds nothing.
    if (const auto* dictionary = value.asDictionary()) {
        for (const auto& [subKey, subValue] : *dictionary)
            appendPairs(key + "[" + subKey + "]", subValue, pairs);
    } else if (const auto* array = value.asArray()) {
        for (const auto& element : *array)
            appendPairs(key + "[]", element, pairs);
    } else if (auto text = scalarText(value)) {
        pairs.emplace_back(key, std::move(*text));
    }
}

// A key as the service reads it, "points[][left]": its brackets (and dots)
// stay as they are; every other byte is encoded as in a value.
std::string encodedKey(std::string_view key)
{
    std::string encoded;
    std::size_t start = 0;
    // Trace for "a b[c]": the "[" at 3 gives "a%20b[", the "]" at 5 gives "c]", and the empty tail
    // after it adds nothing, so the result is "a%20b[c]".
    for (std::size_t bracket = key.find_first_of("[]"); bracket != std::string_view::npos;
         bracket = key.find_first_of("[]", start)) {
        encoded += os::percentEncoded(key.substr(start, bracket - start));
        encoded += key[bracket];
        start = bracket + 1;
    }
    return encoded + os::percentEncoded(key.substr(start));
}

} // namespace

std::vector<FormPair> formPairs(const os::Value::Dictionary& fields)
{
    std::vector<FormPair> pairs;
    for (const auto& [key, value] : fields)
        appendPairs(key, value, pairs);
    return pairs;
}

std::string formURLEncoded(const os::Value::Dictionary& fields)
{
    std::string body;
    // All pairs are built first. "&" goes only between pairs, so an empty dictionary gives an
    // empty body.
    for (const auto& [key, value] : formPairs(fields)) {
        if (!body.empty())
            body += '&';
        body += encodedKey(key);
        body += '=';
        body += os::percentEncoded(value);
    }
    return body;
}
