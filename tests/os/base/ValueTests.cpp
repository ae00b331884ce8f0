/*
 * Unit tests for os::Value, its Dictionary, Date and os::Error, written with GoogleTest. They
 * cover several areas: the lenient string and number conversions, null-returning chained lookups,
 * and deep equality that matches integers against reals. They also cover the dictionary's
 * insertion order and lookups before and after it switches to a hashed index, the text printed by
 * description() for nested values, UTC date formatting, and how errors describe themselves. Each
 * test builds its own values, so the tests share no state and can run in any order.
 */
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "os/base/Error.h"
#include "os/base/Value.h"

namespace {

using os::Date;
using os::Value;

// MARK: - Lenient conversions

struct Conversion {
    // Passed to SCOPED_TRACE, so a failing row reports which case it was.
    const char* label;
    Value value;
    // The expected results of boolValue, intValue, integerValue and doubleValue. Out-of-range
    // input clamps to the limits of int or int64 instead of wrapping, as the past-INT_MAX rows
    // show.
    bool boolValue;
    int intValue;
    std::int64_t integerValue;
    double doubleValue;
};

TEST(ValueConversion, FollowsFoundationsLenientRules)
{
    // Expected for the "1e400" row, where the double parse overflows while the integer reads still
    // stop at the 'e' and give 1.
    const double inf = std::numeric_limits<double>::infinity();
    // Integer reads stop at the first non-digit, so "1e3" gives 1 while doubleValue gives 1000.
    // "-0x1" reads as "-0" and stops at the x, so every result is zero or false. For bools, a
    // leading Y, y, T, t or nonzero digit gives true, which is why "0009" and "+t" are true and
    // "-000" and ".5" are false.
    const Conversion cases[] = {
        {"leading space, trailing garbage", " 12abc", true, 12, 12, 12.0},
        {"hex is not read", "-0x1", false, 0, 0, 0.0},
        {"YES", "YES", true, 0, 0, 0.0},
        {"no", "no", false, 0, 0, 0.0},
        {"leading zeros", "0009", true, 9, 9, 9.0},
        {"sign then t", "  +t", true, 0, 0, 0.0},
        {"exponent", "1e3", true, 1, 1, 1000.0},
        {"empty", "", false, 0, 0, 0.0},
        {"only zeros", "-000", false, 0, 0, 0.0},
        {"past INT_MAX", "99999999999", true, INT_MAX, 99999999999, 99999999999.0},
        {"past INT_MIN", "-99999999999", true, INT_MIN, -99999999999, -99999999999.0},
        {"past INT64_MAX", "99999999999999999999", true, INT_MAX, INT64_MAX, 1e20},
        {"INT64_MIN exactly", "-9223372036854775808", true, INT_MIN, INT64_MIN, -9223372036854775808.0},
        {"white space of every kind", "\t\n 42", true, 42, 42, 42.0},
        {"fraction only", ".5", false, 0, 0, 0.5},
        {"dangling exponent", "1.5e", true, 1, 1, 1.5},
        {"inf is no number", "inf", false, 0, 0, 0.0},
        {"nan is no number", "nan", false, 0, 0, 0.0},
        {"overflowing double", "1e400", true, 1, 1, inf},
        {"real 2.9", 2.9, true, 2, 2, 2.9},
        {"real -2.9", -2.9, true, -2, -2, -2.9},
        {"real 1e300", 1e300, true, INT_MAX, INT64_MAX, 1e300},
        {"real -1e300", -1e300, true, INT_MIN, INT64_MIN, -1e300},
        {"real 2^63", 9223372036854775808.0, true, INT_MAX, INT64_MAX, 9223372036854775808.0},
        {"integer past INT_MAX", std::int64_t{1} << 40, true, INT_MAX, std::int64_t{1} << 40, 1099511627776.0},
        {"negative integer", -5, true, -5, -5, -5.0},
        {"zero", 0, false, 0, 0, 0.0},
        {"true", true, true, 1, 1, 1.0},
        {"false", false, false, 0, 0, 0.0},
        {"null", nullptr, false, 0, 0, 0.0},
        {"data", Value::Data{1, 2}, false, 0, 0, 0.0},
        {"array", Value::array({1}), false, 0, 0, 0.0},
    };
    // Every row is checked against all four accessors, so one Value is tested under each
    // conversion.
    for (const Conversion& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(c.value.boolValue(), c.boolValue);
        EXPECT_EQ(c.value.intValue(), c.intValue);
        EXPECT_EQ(c.value.integerValue(), c.integerValue);
        // EXPECT_DOUBLE_EQ treats two infinities of the same sign as equal, which the overflow row
        // depends on.
        EXPECT_DOUBLE_EQ(c.value.doubleValue(), c.doubleValue);
    }
}

TEST(ValueConversion, NaNConvertsToZeroWithoutUndefinedBehaviour)
{
    // Casting NaN to an integer type is undefined in C++, so the accessors must detect NaN before
    // converting and return 0.
    Value nan(std::nan(""));
    EXPECT_EQ(nan.intValue(), 0);
    EXPECT_EQ(nan.integerValue(), 0);
}

TEST(ValueConversion, StringValueDescribesNumbers)
{
    // Whole reals print without a fraction (100.0 gives "100") and large ones in exponent form.
    // Bools print as 1 and 0. Null, arrays and data have no string value and give an empty string.
    const std::pair<Value, std::string> cases[] = {
        {Value(1), "1"},         {Value(-42), "-42"},        {Value(0.1), "0.1"},
        {Value(100.0), "100"},   {Value(1e300), "1e+300"},   {Value(-0.5), "-0.5"},
        {Value(true), "1"},      {Value(false), "0"},        {Value("text"), "text"},
        {Value(nullptr), ""},    {Value::array({1}), ""},    {Value(Value::Data{1}), ""},
    };
    // description() is streamed only when the check fails, to show which value produced the wrong
    // text.
    for (const auto& [value, expected] : cases)
        EXPECT_EQ(value.stringValue(), expected) << value.description();
}

// MARK: - Construction, lookup, equality

TEST(Value, UnsignedValuesPastInt64BecomeRealsInsteadOfWrapping)
{
    // The largest uint64 cannot fit in int64, so it is stored as a real. Converting it to double
    // rounds it to 2^64.
    Value big(std::numeric_limits<std::uint64_t>::max());
    ASSERT_TRUE(big.isReal());
    EXPECT_DOUBLE_EQ(*big.asReal(), 18446744073709551615.0);
    // INT64_MAX still fits, so an unsigned value up to that bound stays an integer.
    EXPECT_TRUE(Value(std::uint64_t{INT64_MAX}).isInteger());
    EXPECT_TRUE(Value(std::uint8_t{200}).isInteger());
}

TEST(Value, LookupsChainAndNeverFail)
{
    // A nested dictionary and an array, so lookups can chain through both kinds of container.
    Value info = Value::dictionary({
        {"Trestle", Value::dictionary({{"APIKey", "abc"}})},
        {"List", Value::array({10, 20})},
    });
    EXPECT_EQ(*info["Trestle"]["APIKey"].asString(), "abc");
    EXPECT_EQ(info["List"][1], Value(20));
    // Index 2 is past the end of a two-element array, which gives null rather than an error.
    EXPECT_TRUE(info["List"][2].isNull());
    EXPECT_TRUE(info["Missing"]["Deeper"][0].isNull());
    // Subscripting a string with a key also gives null, so a chain of lookups never throws on a
    // type mismatch.
    EXPECT_TRUE(info["Trestle"]["APIKey"]["NotADictionary"].isNull());
    EXPECT_TRUE(Value(5)[0].isNull());
    // Every failed lookup returns a reference to the one shared null value, so the reference stays
    // valid after the temporary chain ends.
    EXPECT_EQ(&info["Missing"], &os::nullValue());
    EXPECT_EQ(info.count(), 2u);
    EXPECT_EQ(info["List"].count(), 2u);
    // count() is zero for anything that is not a container, strings included.
    EXPECT_EQ(Value("string").count(), 0u);
}

TEST(Value, EqualityIsDeepAndNumericAcrossIntegerAndReal)
{
    // Integers and reals compare by numeric value, but bools and null never equal a number.
    EXPECT_EQ(Value(1), Value(1.0));
    EXPECT_NE(Value(1), Value(1.5));
    EXPECT_NE(Value(true), Value(1));
    EXPECT_NE(Value(0), Value(false));
    EXPECT_NE(Value(0), Value(nullptr));
    EXPECT_EQ(Value(nullptr), Value());
    // 2^63 as a double is not INT64_MAX, though a naive conversion says so.
    EXPECT_NE(Value(INT64_MAX), Value(9223372036854775808.0));
    // -2^63 is exactly representable as a double, so this pair is equal, unlike the INT64_MAX case
    // above.
    EXPECT_EQ(Value(INT64_MIN), Value(-9223372036854775808.0));
    // NaN is unequal to itself, as IEEE comparison requires.
    EXPECT_NE(Value(std::nan("")), Value(std::nan("")));

    Value a = Value::dictionary({{"x", 1}, {"y", Value::array({1, "two"})}});
    Value b = Value::dictionary({{"y", Value::array({1.0, "two"})}, {"x", 1}});
    // Only the dictionary entries differ in order, and array elements compare numerically (1
    // against 1.0).
    EXPECT_EQ(a, b) << "dictionaries compare whatever their order";
    EXPECT_NE(Value::array({1, 2}), Value::array({2, 1}));
    EXPECT_NE(a, Value::dictionary({{"x", 1}}));
    // Same keys count but a different key, so equality checks keys and not just sizes.
    EXPECT_NE(a, Value::dictionary({{"x", 1}, {"z", Value::array({1, "two"})}}));

    auto shared = std::make_shared<int>(7);
    // Objects compare by pointer identity: two separate ints holding 7 are unequal.
    EXPECT_EQ(Value::object(shared), Value::object(shared));
    EXPECT_NE(Value::object(shared), Value::object(std::make_shared<int>(7)));
    EXPECT_EQ(*Value::object(shared).asObject()->get<int>(), 7);
    // get<T> returns null when the stored type is not T.
    EXPECT_EQ(Value::object(shared).asObject()->get<double>(), nullptr);
}

// The dictionary switches to a hashed index past a threshold; every operation
// is checked against a plain list of entries across that boundary, both ways.
TEST(ValueDictionary, KeepsOrderAndLookupsAcrossTheIndexThreshold)
{
    Value::Dictionary dictionary;
    // A reference model that keeps keys in insertion order, used to check the dictionary's order
    // and contents after each step.
    std::vector<std::pair<std::string, int>> model;

    // Checks three things: iteration order and values match the model, every model key is found,
    // and an absent key is not found.
    auto check = [&](const std::string& step) {
        SCOPED_TRACE(step);
        ASSERT_EQ(dictionary.size(), model.size());
        std::size_t i = 0;
        for (const auto& [key, value] : dictionary) {
            EXPECT_EQ(key, model[i].first);
            EXPECT_EQ(value, Value(model[i].second));
            ++i;
        }
        for (const auto& [key, value] : model) {
            const Value* found = dictionary.find(key);
            ASSERT_NE(found, nullptr) << key;
            EXPECT_EQ(*found, Value(value));
        }
        EXPECT_EQ(dictionary.find("absent"), nullptr);
    };
    // Mirrors set(): an existing key keeps its position and only its value changes, while a new
    // key is appended at the end.
    auto set = [&](const std::string& key, int value) {
        dictionary.set(key, value);
        for (auto& entry : model) {
            if (entry.first == key) {
                entry.second = value;
                return;
            }
        }
        model.emplace_back(key, value);
    };
    // remove() must return true here because the helper is only called with keys that are present.
    auto remove = [&](const std::string& key) {
        EXPECT_TRUE(dictionary.remove(key));
        std::erase_if(model, [&](const auto& entry) { return entry.first == key; });
    };

    // Thirty inserts cross the index threshold, and the dictionary is checked after each one.
    for (int i = 0; i < 30; ++i) {
        set("k" + std::to_string(i), i);
        check("insert k" + std::to_string(i));
    }
    set("k5", 500);
    check("replace below the old threshold position");
    set("k25", 2500);
    // Replacing k25 must leave its position unchanged after the switch to the hashed index.
    check("replace in the indexed range");
    remove("k0");
    check("remove the first entry");
    remove("k14");
    check("remove from the middle");
    // Removing a key a second time reports false and changes nothing.
    EXPECT_FALSE(dictionary.remove("k14"));
    // Removes k29, k27 … k1, fifteen keys, leaving thirteen, so the dictionary shrinks back across
    // the threshold.
    for (int i = 29; i >= 1; i -= 2) {
        remove("k" + std::to_string(i));
        check("shrink by k" + std::to_string(i));
    }
    set("again", 1);
    check("append after shrinking");

    // operator[] appends a null entry for a missing key.
    Value& added = dictionary["fresh"];
    // The new entry is null and is appended after "again", which keys().back() confirms.
    EXPECT_TRUE(added.isNull());
    EXPECT_EQ(dictionary.keys().back(), "fresh");
    dictionary.clear();
    EXPECT_TRUE(dictionary.empty());
    // clear() must also reset the lookup, so an old key is no longer found.
    EXPECT_EQ(dictionary.find("again"), nullptr);
}

TEST(ValueDictionary, CopiesAreIndependentWithTheirOwnIndex)
{
    Value::Dictionary original;
    for (int i = 0; i < 20; ++i)
        original.set("k" + std::to_string(i), i);
    // Twenty entries put the original past the threshold, so the copy must get its own index and
    // not share one.
    Value::Dictionary copy = original;
    copy.remove("k0");
    copy.set("k19", -1);
    EXPECT_EQ(original["k0"], Value(0));
    EXPECT_EQ(original["k19"], Value(19));
    EXPECT_EQ(copy["k1"], Value(1));
    EXPECT_EQ(copy["k19"], Value(-1));
    // Removing k0 from the copy makes k1 its first key while the original is unchanged.
    EXPECT_EQ(copy.keys().front(), "k1");
}

// MARK: - Description

TEST(ValueDescription, PrintsNestedStructuresAsFoundationDoes)
{
    // One entry of each value kind, in an insertion order that the printed output must keep.
    Value value = Value::dictionary({
        {"name", "Kestrin"},
        {"count", 3},
        {"ratio", 0.5},
        {"enabled", true},
        {"path", "/usr/local/bin"},
        {"greeting", "hello world"},
        {"quote", "say \"hi\"\\\n"},
        {"empty", ""},
        {"nothing", nullptr},
        {"list", Value::array({1, "two", Value::array({})})},
        {"nested", Value::dictionary({{"inner", Value::dictionary({})}, {"k", "v"}})},
        {"bytes", Value::Data{1, 2, 0xab}},
        {"when", Date::fromTimeIntervalSinceReferenceDate(0)},
        {"key with space", -1.5},
    });
    // Keys are printed in insertion order. A string is quoted when it is empty or contains spaces,
    // quotes, backslashes or newlines, and those characters are escaped. The path stays bare. Null
    // prints as "<null>". A nested container is indented with extra spaces before its opening
    // bracket and closes at the enclosing depth. Data prints its length and hex bytes, and dates
    // print as quoted UTC.
    const char* expected = "{\n"
                           "    name = Kestrin;\n"
                           "    count = 3;\n"
                           "    ratio = 0.5;\n"
                           "    enabled = 1;\n"
                           "    path = /usr/local/bin;\n"
                           "    greeting = \"hello world\";\n"
                           "    quote = \"say \\\"hi\\\"\\\\\\n\";\n"
                           "    empty = \"\";\n"
                           "    nothing = \"<null>\";\n"
                           "    list =     (\n"
                           "        1,\n"
                           "        two,\n"
                           "                (\n"
                           "        )\n"
                           "    );\n"
                           "    nested =     {\n"
                           "        inner =         {\n"
                           "        };\n"
                           "        k = v;\n"
                           "    };\n"
                           "    bytes = {length = 3, bytes = 0x0102ab};\n"
                           "    when = \"2001-01-01 00:00:00 +0000\";\n"
                           "    \"key with space\" = -1.5;\n"
                           "}";
    EXPECT_EQ(value.description(), expected);
}

TEST(ValueDescription, PrintsTopLevelValuesPlainly)
{
    // Thirty-two bytes is long enough for the output to be shortened to the first and last eight
    // bytes.
    Value::Data longData;
    for (int i = 0; i < 32; ++i)
        longData.push_back(static_cast<std::uint8_t>(i));
    // At the top level a string prints unquoted, and empty containers print their brackets on two
    // lines.
    const std::pair<Value, std::string> cases[] = {
        {Value("a \"b\""), "a \"b\""},
        {Value(nullptr), "<null>"},
        {Value(Value::Dictionary()), "{\n}"},
        {Value(Value::Array()), "(\n)"},
        {Value::array({1, 2}), "(\n    1,\n    2\n)"},
        {Value(longData), "{length = 32, bytes = 0x0001020304050607 ... 18191a1b1c1d1e1f}"},
        {Value(Value::Data(24, 0xff)), "{length = 24, bytes = 0x" + std::string(48, 'f') + "}"},
        {Value(Value::Data()), "{length = 0, bytes = 0x}"},
        {Value(Date::fromTimeIntervalSince1970(0)), "1970-01-01 00:00:00 +0000"},
    };
    for (const auto& [value, expected] : cases)
        EXPECT_EQ(value.description(), expected);
    // Only the "<object 0x" prefix is checked, because the address differs on each run.
    EXPECT_EQ(Value::object(std::make_shared<int>(1)).description().rfind("<object 0x", 0), 0u);
}

// MARK: - Date

TEST(Date, PrintsUTCForAnyYear)
{
    struct Case {
        double sinceReference;
        const char* description;
        const char* iso8601;
    };
    // Intervals count seconds since 2001-01-01 UTC. description() floors to whole seconds (-0.25
    // gives 23:59:59), while iso8601 shows milliseconds only when they are nonzero. 59.9999 floors
    // to :59 in description but rounds to 00:01:00 in iso8601. 730857600 seconds is 8459 days,
    // which lands on 2024-02-29.
    const Case cases[] = {
        {0, "2001-01-01 00:00:00 +0000", "2001-01-01T00:00:00Z"},
        {0.25, "2001-01-01 00:00:00 +0000", "2001-01-01T00:00:00.250Z"},
        {-0.25, "2000-12-31 23:59:59 +0000", "2000-12-31T23:59:59.750Z"},
        {-978307201.5, "1969-12-31 23:59:58 +0000", "1969-12-31T23:59:58.500Z"},
        {730857600, "2024-02-29 00:00:00 +0000", "2024-02-29T00:00:00Z"},
        {63113904000, "4001-01-01 00:00:00 +0000", "4001-01-01T00:00:00Z"}, // distant future
        {-63113904000, "0001-01-01 00:00:00 +0000", "0001-01-01T00:00:00Z"},
        {59.9999, "2001-01-01 00:00:59 +0000", "2001-01-01T00:01:00Z"},
    };
    for (const Case& c : cases) {
        Date date = Date::fromTimeIntervalSinceReferenceDate(c.sinceReference);
        EXPECT_EQ(date.description(), c.description) << c.sinceReference;
        EXPECT_EQ(date.iso8601(), c.iso8601) << c.sinceReference;
    }
    // A NaN interval cannot be formatted, so it prints a fixed placeholder.
    EXPECT_EQ(Date::fromTimeIntervalSince1970(std::nan("")).iso8601(), "<invalid date>");
    EXPECT_EQ(Date::fromTimeIntervalSinceReferenceDate(0).timeIntervalSince1970(), Date::kReferenceDateSince1970);
}

// MARK: - Error

TEST(Error, DescribesItselfAsFoundationDoes)
{
    os::Error bare("VLDomain", 7);
    // With no description given, the text falls back to a generic message built from the domain
    // and code.
    EXPECT_EQ(bare.localizedDescription(), "The operation couldn\u2019t be completed. (VLDomain error 7.)");
    EXPECT_EQ(bare.description(),
              "Error Domain=VLDomain Code=7 \"The operation couldn\u2019t be completed. (VLDomain error 7.)\"");

    // Passing a description stores it under NSLocalizedDescription, so UserInfo appears in
    // description().
    os::Error described(os::Error::kCocoaDomain, 3840, "Bad input");
    EXPECT_EQ(described.localizedDescription(), "Bad input");
    EXPECT_EQ(described.description(),
              "Error Domain=NSCocoaErrorDomain Code=3840 \"Bad input\" UserInfo={NSLocalizedDescription=Bad input}");

    auto underlying = std::make_shared<os::Error>(bare);
    os::Error wrapped("Outer", -1,
                      Value::Dictionary{{os::Error::kUnderlyingErrorKey, Value::object(underlying)},
                                        {os::Error::kFilePathKey, "/tmp/x"}});
    // UserInfo entries print in insertion order, and the underlying error prints its own full
    // description.
    EXPECT_EQ(wrapped.description(),
              "Error Domain=Outer Code=-1 \"The operation couldn\u2019t be completed. (Outer error -1.)\" "
              "UserInfo={NSUnderlyingError=" + bare.description() + ", NSFilePath=/tmp/x}");

    EXPECT_EQ(described, os::Error(os::Error::kCocoaDomain, 3840, "Bad input"));
    // Errors with the same domain and code but different descriptions are unequal.
    EXPECT_NE(described, os::Error(os::Error::kCocoaDomain, 3840, "Other"));
}

TEST(Error, PosixErrorsCarryTheSystemText)
{
    os::Error error = os::Error::posix(ENOENT, "open /x");
    EXPECT_EQ(error.domain(), os::Error::kPOSIXDomain);
    EXPECT_EQ(error.code(), ENOENT);
    // A context string is followed by ": " and the system message for the errno value.
    EXPECT_EQ(error.localizedDescription(), "open /x: No such file or directory");
    // Without a context, only the system message is returned.
    EXPECT_EQ(os::Error::posix(EACCES).localizedDescription(), "Permission denied");
}

} // namespace
