#pragma once

// Helpers shared by the Value sources; not part of os/base's interface.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "os/base/Error.h"
#include "os/base/Result.h"
#include "os/base/Value.h"

namespace os::detail {

// The deepest nesting of arrays and dictionaries that reading or writing a
// serialized value accepts; deeper input fails instead of exhausting the stack.
inline constexpr std::size_t kMaximumValueDepth = 512;

// The Cocoa code of a property list or JSON text that cannot be read, and of a
// value that cannot be written.
inline constexpr std::int64_t kPropertyListReadCorruptError = 3840;
inline constexpr std::int64_t kPropertyListWriteInvalidError = 3851;

// Whether `text` is well-formed UTF-8 (no overlong forms, surrogates or
// code points past U+10FFFF).
bool isValidUTF8(std::string_view text);

// A decimal number (already validated) whose magnitude is beyond a double's
// range: the infinity or zero of its sign, locale-independently.
double saturatedDecimal(std::string_view number);

// The shortest text that reads back as the same double ("0.1", "1e+300").
std::string formatReal(double value);

// Where a writer stands in the tree: a chain of stack frames, turned into text
// ("items[2].name") only when writing fails.
struct KeyPath {
    const KeyPath* parent = nullptr;
    std::string_view key;
    std::size_t index = 0;
    bool isIndex = false;

    KeyPath child(std::string_view childKey) const { return KeyPath{this, childKey, 0, false}; }
    KeyPath child(std::size_t childIndex) const { return KeyPath{this, {}, childIndex, true}; }
    std::size_t depth() const { return parent ? parent->depth() + 1 : 0; }

    // "the top-level value" or "the value at key path "items[2].name"".
    std::string describe() const;
};

inline Error serializationError(std::int64_t code, std::string message)
{
    return Error(Error::kCocoaDomain, code, std::move(message));
}

// MARK: - Calendar arithmetic (proleptic Gregorian, UTC, any year)

struct CivilTime {
    std::int64_t year = 1970;
    int month = 1; // 1...12
    int day = 1;   // 1...31
    int hour = 0;
    int minute = 0;
    int second = 0;
};

// Days since 1970-01-01 of a date, and back.
constexpr std::int64_t daysFromCivil(std::int64_t year, int month, int day)
{
    year -= month <= 2 ? 1 : 0;
    const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
    const std::int64_t yearOfEra = year - era * 400;
    const std::int64_t dayOfYear = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
    const std::int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    return era * 146097 + dayOfEra - 719468;
}

constexpr CivilTime civilFromSeconds(std::int64_t seconds)
{
    std::int64_t days = seconds >= 0 ? seconds / 86400 : -((-seconds + 86399) / 86400);
    std::int64_t secondOfDay = seconds - days * 86400;
    days += 719468;
    const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const std::int64_t dayOfEra = days - era * 146097;
    const std::int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const std::int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const std::int64_t monthIndex = (5 * dayOfYear + 2) / 153;
    CivilTime time;
    time.day = static_cast<int>(dayOfYear - (153 * monthIndex + 2) / 5 + 1);
    time.month = static_cast<int>(monthIndex < 10 ? monthIndex + 3 : monthIndex - 9);
    time.year = yearOfEra + era * 400 + (time.month <= 2 ? 1 : 0);
    time.hour = static_cast<int>(secondOfDay / 3600);
    time.minute = static_cast<int>(secondOfDay / 60 % 60);
    time.second = static_cast<int>(secondOfDay % 60);
    return time;
}

// Whole seconds that civil calendar arithmetic handles without overflow
// (about +-290 million years); dates beyond print and serialize as invalid.
inline constexpr double kMaximumCivilSeconds = 9.0e15;

// MARK: - Property-list codecs (ValueBinaryPropertyList.cpp, ValueXMLPropertyList.cpp)

Result<Value> readBinaryPropertyList(std::string_view bytes);
Result<Value::Data> writeBinaryPropertyList(const Value& value);
Result<Value> readXMLPropertyList(std::string_view text);
Result<std::string> writeXMLPropertyList(const Value& value);

// Writing a null or an object fails with this error, naming where it stands.
Error unwritableInPropertyList(const Value& value, const KeyPath& path);

} // namespace os::detail
