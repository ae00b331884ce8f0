/*
 * Checks the rules TLYAttributeDictionary applies to event attributes, plus the exact decimal
 * arithmetic of TLYDecimalNumber that price attributes depend on. Each case adds attributes while
 * a LogCapture is alive, then compares dictionaryRepresentation() and counts the warning lines, so
 * the warnings are part of what is tested. The cases cover the 21-entry cap, cutting keys and
 * values at 100 UTF-16 units, refused types, non-finite numbers, booleans, and prices in
 * micro-units.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "kits/TallyKit/TLYAttributeDictionary.h"
#include "kits/TallyKit/TLYDecimalNumber.h"
#include "kits/TallyKit/TLYUTF16.h"
#include "os/base/Value.h"
#include "os/base/Result.h"
#include "tests/support/LogCapture.h"

namespace {

using os::Value;
using kestrin::testing::LogCapture;

// A line counts once however many times the fragment appears in it, so the result equals the
// number of warnings emitted.
std::size_t countLines(const LogCapture& log, const std::string& fragment)
{
    std::size_t n = 0;
    for (const std::string& line : log.lines())
        n += line.find(fragment) != std::string::npos;
    return n;
}

TEST(TLYAttributeDictionary, KeepsTwentyOneOfTwentyFiveAndLogsTheRest)
{
    // Up to 21 entries that are kept as they are, and past that.
    for (const int count : {21, 22, 25}) {
        SCOPED_TRACE(count);
        Value::Dictionary given;
        for (int i = 0; i < count; ++i)
            given.set("key" + std::to_string(i), "value" + std::to_string(i));
        LogCapture log;
        TLYAttributeDictionary attributes(&given);
        EXPECT_EQ(attributes.dictionaryRepresentation().size(), 21U);
        EXPECT_EQ(Value(attributes.dictionaryRepresentation()).toJSON().value().substr(0, 28),
                  R"({"key0":"value0","key1":"val)");
        // key20 is the 21st entry added and key21 the 22nd, so the entries kept are the first ones
        // added.
        EXPECT_TRUE(attributes.dictionaryRepresentation().contains("key20"));
        EXPECT_FALSE(attributes.dictionaryRepresentation().contains("key21"));
        EXPECT_EQ(countLines(log, "[Tally] Maximum number of Event attributes exceeded. Ignoring entry"),
                  static_cast<std::size_t>(count - 21));
        if (count == 25) {
            EXPECT_TRUE(log.contains("Ignoring entry key24:value24"));
        }
    }
}

TEST(TLYAttributeDictionary, CutsKeysAndValuesAtOneHundredUnitsWithoutSplittingAPair)
{
    struct Case {
        const char* what;
        std::string text;
        std::string expected;
        bool logged;
    };
    const std::string emoji = "\xF0\x9F\x98\x80"; // U+1F600, two UTF-16 units
    const Case cases[] = {
        {"150 ASCII units", std::string(150, 'a'), std::string(100, 'a'), true},
        {"exactly 100", std::string(100, 'b'), std::string(100, 'b'), false},
        // The pair would occupy units 100 and 101: it is left out whole.
        {"emoji at unit 100", std::string(99, 'c') + emoji + "d", std::string(99, 'c'), true},
        {"emoji ending at unit 100", std::string(98, 'e') + emoji + "f", std::string(98, 'e') + emoji, true},
    };
    // Key and value are the same text, so a logged case expects two warnings: one for the key and
    // one for the value.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture log;
        TLYAttributeDictionary attributes;
        attributes.addAttribute(Value(c.text), Value(c.text));
        const Value::Dictionary& stored = attributes.dictionaryRepresentation();
        ASSERT_EQ(stored.size(), 1U);
        EXPECT_EQ(stored.begin()->first, c.expected);
        EXPECT_EQ(*stored.begin()->second.asString(), c.expected);
        EXPECT_EQ(countLines(log, "Truncating to 100 characters."), c.logged ? 2U : 0U);
    }
    // Non-ASCII text counts in UTF-16 units, not bytes.
    std::string accents;
    for (int i = 0; i < 120; ++i)
        accents += "\xC3\xA9";
    // Each é is one UTF-16 unit but two UTF-8 bytes, so 120 of them cut to 100 units leave 200
    // bytes; the limit is counted in units.
    EXPECT_EQ(TLYUTF16Length(accents), 120U);
    EXPECT_EQ(TLYAttributeDictionary::truncateString(accents).size(), 200U);
}

TEST(TLYAttributeDictionary, RefusesWrongTypesAndDropsNonFiniteNumbers)
{
    LogCapture log;
    TLYAttributeDictionary attributes;
    // addAttribute takes the value first and the key second, as the "7:v" message below shows for
    // key 7 and value "v".
    attributes.addAttribute(Value(os::Date::fromTimeIntervalSince1970(0)), Value("date"));
    attributes.addAttribute(Value::array({1, 2}), Value("array"));
    attributes.addAttribute(Value("v"), Value(7));
    attributes.addAttribute(Value(), Value("null"));
    attributes.addAttribute(Value("v"), Value());
    EXPECT_TRUE(attributes.dictionaryRepresentation().empty());
    // The two value-type warnings come from the date and the array; all five entries are dropped.
    EXPECT_EQ(countLines(log, "values must be of type NSString or NSNumber"), 2U);
    EXPECT_TRUE(log.contains("[Tally] Event attribute keys must be of type NSString. Ignoring entry 7:v"));

    // NaN and infinities have no JSON form: each removes what the key held.
    for (double nonFinite : {std::nan(""), std::numeric_limits<double>::infinity(),
                             -std::numeric_limits<double>::infinity()}) {
        // 1.5 is stored first in each round so the check shows a non-finite value deleting an
        // existing entry, not merely failing to add one.
        attributes.addAttribute(Value(1.5), Value("n"));
        ASSERT_TRUE(attributes.dictionaryRepresentation().contains("n"));
        attributes.addAttribute(Value(nonFinite), Value("n"));
        EXPECT_FALSE(attributes.dictionaryRepresentation().contains("n"));
    }

    // A bool is a number, kept as a JSON boolean; numbers stay numbers.
    attributes.addAttribute(Value(true), Value("success"));
    attributes.addAttribute(Value(42), Value("count"));
    // success comes before count, so the order is the order of insertion, not sorted order.
    EXPECT_EQ(Value(attributes.dictionaryRepresentation()).toJSON().value(), R"({"success":true,"count":42})");

    // Stores the strings "false" and "true": 0 gives "false", the string "YES" gives "true", and a
    // null value adds nothing.
    attributes.addBooleanAttribute(Value(0), Value("flag"));
    attributes.addBooleanAttribute(Value("YES"), Value("other"));
    attributes.addBooleanAttribute(Value(), Value("absent"));
    EXPECT_EQ(attributes.dictionaryRepresentation()["flag"], Value("false"));
    EXPECT_EQ(attributes.dictionaryRepresentation()["other"], Value("true"));
    EXPECT_FALSE(attributes.dictionaryRepresentation().contains("absent"));
}

TEST(TLYAttributeDictionary, PricesAreStoredInMicroUnitsAsDecimals)
{
    struct Case {
        std::optional<TLYDecimalNumber> price;
        Value expected; // null: refused
    };
    // Prices are multiplied by 10^6: 9.99 becomes 9990000 and -3 becomes -3000000, while 0.0000015
    // keeps its fraction as 1.5.
    const Case cases[] = {
        {TLYDecimalNumber::fromDouble(9.99), Value(9990000)},
        {TLYDecimalNumber::fromDouble(2.01), Value(2010000)}, // not 2009999.99... as doubles give
        {TLYDecimalNumber::fromString("0.0000015"), Value(1.5)},
        {TLYDecimalNumber::fromString("-3"), Value(-3000000)},
        {TLYDecimalNumber::maximumDecimalNumber().multiplyingByPowerOf10(-6), Value(std::strtod("340282366920938463463374607431768211455e127", nullptr))},
        {TLYDecimalNumber::maximumDecimalNumber(), Value()},
        {TLYDecimalNumber::fromString("1e200"), Value()},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(c.price);
        SCOPED_TRACE(c.price->description());
        LogCapture log;
        TLYAttributeDictionary attributes;
        attributes.addPriceAttribute(c.price, Value("item_price"));
        // A null expectation means the price was refused and the warning names the price's own
        // description.
        if (c.expected.isNull()) {
            EXPECT_FALSE(attributes.dictionaryRepresentation().contains("item_price"));
            EXPECT_TRUE(log.contains("[Tally] Maximum value for a price attribute exceeded. Ignoring price attribute "
                                     "with value: " + c.price->description()));
        } else {
            EXPECT_EQ(attributes.dictionaryRepresentation()["item_price"], c.expected);
        }
    }
}

// fromString rejects empty text, a second point and trailing letters; description drops trailing
// zeros, so 2.010 gives 2.01; comparison is by value, so 1e3 equals 1000.0 and -5 is less than
// -4.99.
TEST(TLYDecimalNumber, ReadsAndComparesExactly)
{
    EXPECT_FALSE(TLYDecimalNumber::fromString(""));
    EXPECT_FALSE(TLYDecimalNumber::fromString("1.2.3"));
    EXPECT_FALSE(TLYDecimalNumber::fromString("12abc"));
    EXPECT_FALSE(TLYDecimalNumber::fromDouble(std::nan("")));
    EXPECT_EQ(TLYDecimalNumber::fromString("2.010")->description(), "2.01");
    EXPECT_EQ(TLYDecimalNumber::fromString("-0.05")->description(), "-0.05");
    EXPECT_EQ(*TLYDecimalNumber::fromString("1e3"), *TLYDecimalNumber::fromString("1000.0"));
    EXPECT_LT(*TLYDecimalNumber::fromString("-5"), *TLYDecimalNumber::fromString("-4.99"));
    EXPECT_LT(*TLYDecimalNumber::fromString("0.999"), *TLYDecimalNumber::fromString("1"));
    EXPECT_GT(*TLYDecimalNumber::fromString("10"), *TLYDecimalNumber::fromString("9.999999"));
}

} // namespace
