/*
 * Tests the JSON and property-list (XML and binary) readers and writers of os::Value: round trips
 * that keep kinds and key order, exact output text, agreement with nlohmann's compact dump,
 * integer and real boundaries, errors with code, byte offset or key path, and a nesting limit of
 * 512 in every format. expectIdentical compares trees more strictly than Value's ==. jsonTree and
 * propertyListTree build the shared sample data. binaryPropertyList and bytes assemble hostile
 * binary files by hand for the corruption, cycle, expansion and depth tests.
 */
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "os/base/Result.h"
#include "os/base/Value.h"

namespace {

using os::Date;
using os::Value;

// Every read failure must carry this code; write failures are checked against 3851 where they
// occur.
constexpr std::int64_t kReadError = 3840;

// Same kinds, same key order, same payloads (exact reals and dates) all the
// way down; Value's own == is looser (1 == 1.0, any key order).
void expectIdentical(const Value& actual, const Value& expected, const std::string& path = "root")
{
    // An ASSERT here leaves only the current recursive call; the outer calls still compare their
    // other children.
    ASSERT_EQ(actual.type(), expected.type()) << path << ": " << actual.description();
    switch (expected.type()) {
    case Value::Type::Array:
        ASSERT_EQ(actual.count(), expected.count()) << path;
        for (std::size_t i = 0; i < expected.count(); ++i)
            expectIdentical(actual[i], expected[i], path + "[" + std::to_string(i) + "]");
        break;
    case Value::Type::Dictionary:
        // The key lists are compared as sequences, so the same keys in another order fail.
        ASSERT_EQ(actual.asDictionary()->keys(), expected.asDictionary()->keys()) << path;
        for (const auto& [key, item] : *expected.asDictionary())
            expectIdentical(actual[key], item, path + "." + key);
        break;
    case Value::Type::Real:
        // NaN is unequal to itself, so a NaN is matched by kind rather than by ==.
        if (std::isnan(*expected.asReal()))
            EXPECT_TRUE(std::isnan(*actual.asReal())) << path;
        else
            EXPECT_EQ(*actual.asReal(), *expected.asReal()) << path;
        break;
    case Value::Type::Date:
        EXPECT_EQ(actual.asDate()->timeIntervalSince1970(), expected.asDate()->timeIntervalSince1970()) << path;
        break;
    default:
        EXPECT_EQ(actual, expected) << path;
    }
}

// Checks the error's domain, its code, and that its message contains the fragment; the failure
// message quotes both strings.
void expectFailure(const os::Error& error, std::int64_t code, const std::string& fragment)
{
    EXPECT_EQ(error.domain(), os::Error::kCocoaDomain);
    EXPECT_EQ(error.code(), code);
    EXPECT_NE(error.localizedDescription().find(fragment), std::string::npos)
        << "\"" << error.localizedDescription() << "\" lacks \"" << fragment << "\"";
}

// The depth counts levels of arrays: nested(1) is [] and nested(3) is [[[]]]. The loop wraps depth
// - 1 times, so nested(0) also gives [].
Value nested(std::size_t depth)
{
    Value value = Value::Array();
    for (std::size_t i = 1; i < depth; ++i) {
        Value::Array outer;
        outer.push_back(std::move(value));
        value = Value(std::move(outer));
    }
    return value;
}

// A tree with every kind JSON holds: non-ASCII text, nested containers, key
// orders that are not sorted, and a dictionary past the hashed-index size.
Value jsonTree()
{
    Value::Dictionary many;
    // The keys go in from key19 down to key0, so they are not in sorted order; for example key19
    // holds 57.
    for (int i = 19; i >= 0; --i)
        many.set("key" + std::to_string(i), i * 3);
    // The widths array straddles each integer size limit: 255/256, 65535/65536 and 2^32 - 1/2^32,
    // plus -1.
    return Value::dictionary({
        {"zeta", 1},
        {"alpha", "plain ascii"},
        {"unicode", "Grüße aus 東京 🚀"},
        {"escapes", "quote \" backslash \\ slash / tab \t lines \r\n <&>"},
        {"negative", -42},
        {"int64 min", INT64_MIN},
        {"int64 max", INT64_MAX},
        {"widths", Value::array({0, 255, 256, 65535, 65536, 4294967295LL, 4294967296LL, -1})},
        {"real", 0.1},
        {"large real", 1.5e300},
        {"yes", true},
        {"no", false},
        {"empty", ""},
        {"list", Value::array({1, "two", 3.5, Value::Array(), Value::Dictionary()})},
        {"nested", Value::dictionary({{"b", Value::array({Value::dictionary({{"deep", Value::array({"x"})}})})},
                                      {"a", 2}})},
        {"many", many},
    });
}

// jsonTree() with what only property lists hold: data and dates (sub-second,
// before 2001, far from it).
Value propertyListTree()
{
    Value tree = jsonTree();
    Value::Data pattern;
    // 300 bytes of i * 7 truncated to 8 bits; for example, i = 37 gives 259, which is stored as 3.
    for (int i = 0; i < 300; ++i)
        pattern.push_back(static_cast<std::uint8_t>(i * 7));
    Value::Dictionary& entries = *tree.asDictionary();
    entries.set("data", Value::Data{0, 1, 2, 0xff});
    entries.set("no data", Value::Data());
    entries.set("long data", pattern);
    entries.set("date", Date::fromTimeIntervalSinceReferenceDate(0.25));
    entries.set("dates", Value::array({
                             Date::fromTimeIntervalSinceReferenceDate(-0.25),
                             Date::fromTimeIntervalSinceReferenceDate(63113904000.0),
                             Date::fromTimeIntervalSinceReferenceDate(-63113904000.0),
                             Date::fromTimeIntervalSince1970(1733817600.123456789),
                             Date::fromTimeIntervalSince1970(-1.5),
                         }));
    return tree;
}

// MARK: - JSON

TEST(ValueJSON, RoundTripKeepsKindsAndKeyOrder)
{
    // Both the compact and the pretty text must read back identical to the tree.
    for (bool pretty : {false, true}) {
        os::Result<std::string> text = jsonTree().toJSON(pretty);
        ASSERT_TRUE(text.ok()) << text.error().description();
        os::Result<Value> back = Value::fromJSON(*text);
        ASSERT_TRUE(back.ok()) << back.error().description();
        expectIdentical(*back, jsonTree());
    }
}

TEST(ValueJSON, WritesCompactAndTwoSpacePrettyText)
{
    Value value = Value::dictionary({
        {"b", 1},
        {"a", Value::array({true, nullptr, 0.5, "q\"\\/\n\x01é"})},
        {"e", Value::Dictionary()},
    });
    EXPECT_EQ(*value.toJSON(), "{\"b\":1,\"a\":[true,null,0.5,\"q\\\"\\\\/\\n\\u0001é\"],\"e\":{}}");
    // Pretty text indents two spaces per level and writes ": " after keys, and an empty object
    // stays {} on one line.
    EXPECT_EQ(*value.toJSON(true), "{\n"
                                   "  \"b\": 1,\n"
                                   "  \"a\": [\n"
                                   "    true,\n"
                                   "    null,\n"
                                   "    0.5,\n"
                                   "    \"q\\\"\\\\/\\n\\u0001é\"\n"
                                   "  ],\n"
                                   "  \"e\": {}\n"
                                   "}");
    EXPECT_EQ(*Value("top").toJSON(), "\"top\"");
}

// The compact text is written without nlohmann's tree, the pretty one with
// it: both must say the same, byte for byte, as nlohmann would.
TEST(ValueJSON, CompactTextIsNlohmannsOwn)
{
    std::string controls;
    // Every byte below 0x20, so each control character's escape is compared.
    for (char c = 0; c < 0x20; ++c)
        controls += c;
    const Value::Dictionary dictionary{
        {"reals", Value::array({0.0, -0.0, 1.0, -2.5, 0.1, 1.0 / 3, 1e-5, 1e-4, 123456.789, 1e15, 1e16, 1e17, 1e21,
                                1.5e300, 5e-324, std::numeric_limits<double>::max(),
                                std::numeric_limits<double>::min(), 9007199254740993.0, -1e-7})},
        {"integers", Value::array({0, -1, 42, INT64_MIN, INT64_MAX, UINT64_MAX})},
        {"text", Value::array({"", controls, "\x7f \" \\ / é ☃ 😀 \u2028", "plain"})},
        {controls + "key\"", Value::dictionary({{"", Value::Array()}, {"n", nullptr}, {"b", false}})},
        {"empty", Value::Dictionary()},
    };
    const Value value(dictionary);
    const os::Result<std::string> pretty = value.toJSON(true);
    ASSERT_TRUE(pretty.ok()) << pretty.error().description();
    // ordered_json keeps the insertion order of keys, so parsing the pretty text and dumping it
    // compactly gives a reference that must equal the direct compact writer byte for byte.
    const std::string reference = nlohmann::ordered_json::parse(*pretty).dump();
    EXPECT_EQ(*value.toJSON(), reference);
    EXPECT_EQ(*dictionary.toJSON(), reference);
    // A real with an integral value keeps ".0", so it reads back as a real.
    EXPECT_EQ(*Value(2.0).toJSON(), "2.0");

    // The dictionary's own writer fails as the value's does.
    const Value::Dictionary unwritable{{"ok", 1}, {"bad", Value::array({Value::Data{1}})}};
    ASSERT_FALSE(unwritable.toJSON().ok());
    EXPECT_EQ(unwritable.toJSON().error().description(), Value(unwritable).toJSON().error().description());
}

TEST(ValueJSON, ReadsIntegersWhenTheyFitSixtyFourBits)
{
    struct Case {
        const char* text;
        Value expected;
    };
    const Case cases[] = {
        {"12", 12},
        {"-9223372036854775808", INT64_MIN},
        {"9223372036854775807", INT64_MAX},
        {"9223372036854775808", 9223372036854775808.0},
        {"18446744073709551615", 18446744073709551615.0},
        {"123456789012345678901234567890", 123456789012345678901234567890.0},
        {"1.0", 1.0},
        {"1e2", 100.0},
    };
    for (const Case& c : cases) {
        os::Result<Value> value = Value::fromJSON(std::string_view(c.text));
        ASSERT_TRUE(value.ok()) << c.text;
        expectIdentical(*value, c.expected, c.text);
    }
    // fromJSON also reads raw bytes given as Data.
    Value::Data bytes{'[', '1', ']'};
    expectIdentical(*Value::fromJSON(bytes), Value::array({1}));
}

TEST(ValueJSON, ReportsSyntaxErrorsWithTheirByteOffset)
{
    struct Case {
        std::string text;
        std::size_t offset;
    };
    // Each offset is where reading stops: in "{\"a\" 1}" it is 5, the '1' where ':' belongs; in
    // "{\"a\":1,}" it is 7, the '}' after a comma; in "tru" it is 3, the end of input.
    const Case cases[] = {
        {"", 0},
        {"[1,]", 3},
        {"{\"a\" 1}", 5},
        {"[1] x", 4},
        {"tru", 3},
        {"[\"a\xff\"]", 3},
        {"{\"a\":1,}", 7},
        {"[1e]", 3},
    };
    for (const Case& c : cases) {
        os::Result<Value> value = Value::fromJSON(c.text);
        ASSERT_FALSE(value.ok()) << c.text;
        expectFailure(value.error(), kReadError, "byte offset " + std::to_string(c.offset) + ":");
    }
}

TEST(ValueJSON, LimitsNestingInsteadOfExhaustingTheStack)
{
    auto brackets = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    // Exactly 512 levels read; 513 fail at byte offset 512, which is the 513th '['.
    os::Result<Value> deepest = Value::fromJSON(brackets(512));
    ASSERT_TRUE(deepest.ok()) << deepest.error().description();
    expectIdentical(*deepest, nested(512));

    os::Result<Value> tooDeep = Value::fromJSON(brackets(513));
    ASSERT_FALSE(tooDeep.ok());
    expectFailure(tooDeep.error(), kReadError, "byte offset 512: arrays and objects are nested deeper than 512");
    // A million unclosed brackets fail at the limit rather than recursing that deep. Levels inside
    // an object count too, so 2 + 600 levels fail.
    EXPECT_FALSE(Value::fromJSON(std::string(1'000'000, '[')).ok());
    EXPECT_FALSE(Value::fromJSON("[{\"a\":" + brackets(600) + "}]").ok());

    // The writer has the same 512-level limit and reports it with code 3851.
    EXPECT_TRUE(nested(512).toJSON().ok());
    os::Result<std::string> unwritable = nested(513).toJSON();
    ASSERT_FALSE(unwritable.ok());
    expectFailure(unwritable.error(), 3851, "nested too deeply");
}

TEST(ValueJSON, WritingFailsOnWhatJSONCannotHold)
{
    struct Case {
        Value value;
        std::string fragment;
    };
    // Messages name the key path: a dictionary key followed by an array index gives "a[1]", and
    // nested keys are joined with '.', as in "x.y". The top level is called "the top-level value".
    // Invalid UTF-8 in a key is reported without a path.
    const Case cases[] = {
        {Value::dictionary({{"a", Value::array({1, Value::Data{1}})}}), "key path \"a[1]\": it is data"},
        {Value(Date::fromTimeIntervalSince1970(0)), "the top-level value: it is a date"},
        {Value::array({Value::object(std::make_shared<int>(1))}), "\"[0]\": it is an in-process object"},
        {Value::dictionary({{"x", std::nan("")}}), "\"x\": it is a number that is not finite"},
        {Value::dictionary({{"x", Value::dictionary({{"y", HUGE_VAL}})}}),
         "\"x.y\": it is a number that is not finite"},
        {Value(std::string("\xc3\x28")), "it is a string that is not UTF-8"},
        {Value::dictionary({{"\xff", 1}}), "one of its keys is not UTF-8"},
    };
    for (const Case& c : cases) {
        os::Result<std::string> text = c.value.toJSON();
        ASSERT_FALSE(text.ok()) << *text;
        expectFailure(text.error(), 3851, c.fragment);
    }
}

// MARK: - Property lists

TEST(ValuePropertyList, XMLAndBinaryRoundTripsKeepEveryKind)
{
    const Value tree = propertyListTree();
    os::Result<std::string> xml = tree.toXMLPropertyList();
    ASSERT_TRUE(xml.ok()) << xml.error().description();
    os::Result<Value> fromXML = Value::fromPropertyList(*xml);
    ASSERT_TRUE(fromXML.ok()) << fromXML.error().description();
    expectIdentical(*fromXML, tree);

    os::Result<Value::Data> binary = tree.toBinaryPropertyList();
    ASSERT_TRUE(binary.ok()) << binary.error().description();
    os::Result<Value> fromBinary = Value::fromPropertyList(*binary);
    ASSERT_TRUE(fromBinary.ok()) << fromBinary.error().description();
    expectIdentical(*fromBinary, tree);

    // Top-level scalars are property lists too.
    for (const Value& scalar : {Value("only"), Value(-7), Value(Value::Data{9})}) {
        expectIdentical(*Value::fromPropertyList(*scalar.toXMLPropertyList()), scalar);
        expectIdentical(*Value::fromPropertyList(*scalar.toBinaryPropertyList()), scalar);
    }
}

TEST(ValuePropertyList, WritesTheUsualXMLLayout)
{
    Value value = Value::dictionary({
        {"b", 1},
        {"a", Value::array({true, "x<&>", 2.5, Value::Data{'h', 'i'}})},
        {"empty", Value::Dictionary()},
        {"none", Value::Array()},
        {"when", Date::fromTimeIntervalSinceReferenceDate(0.25)},
        {"whole", Date::fromTimeIntervalSince1970(0)},
    });
    // The XML writer indents with one tab per level and writes empty containers as self-closing
    // tags. Data is written as base64 at the current indent. Dates are written in UTC with a
    // fraction only when there is one: 0.25 seconds gives ".25" and whole seconds give none.
    EXPECT_EQ(*value.toXMLPropertyList(),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
              "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
              "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
              "<plist version=\"1.0\">\n"
              "<dict>\n"
              "\t<key>b</key>\n"
              "\t<integer>1</integer>\n"
              "\t<key>a</key>\n"
              "\t<array>\n"
              "\t\t<true/>\n"
              "\t\t<string>x&lt;&amp;&gt;</string>\n"
              "\t\t<real>2.5</real>\n"
              "\t\t<data>\n"
              "\t\taGk=\n"
              "\t\t</data>\n"
              "\t</array>\n"
              "\t<key>empty</key>\n"
              "\t<dict/>\n"
              "\t<key>none</key>\n"
              "\t<array/>\n"
              "\t<key>when</key>\n"
              "\t<date>2001-01-01T00:00:00.25Z</date>\n"
              "\t<key>whole</key>\n"
              "\t<date>1970-01-01T00:00:00Z</date>\n"
              "</dict>\n"
              "</plist>\n");
}

TEST(ValuePropertyList, IntegersKeepTheirSignInBothFormats)
{
    // Negative values, including INT64_MIN, must come back signed from both formats.
    for (std::int64_t i : {std::int64_t{-1}, INT64_MIN, INT64_MAX, std::int64_t{0}, std::int64_t{-255}}) {
        Value value = Value::array({i});
        expectIdentical(*Value::fromPropertyList(*value.toXMLPropertyList()), value, std::to_string(i));
        expectIdentical(*Value::fromPropertyList(*value.toBinaryPropertyList()), value, std::to_string(i));
    }
    EXPECT_NE(Value(INT64_MIN).toXMLPropertyList()->find("<integer>-9223372036854775808</integer>"),
              std::string::npos);

    // Past INT64_MAX an XML integer becomes a real; below INT64_MIN it fails.
    expectIdentical(*Value::fromPropertyList("<plist><integer>18446744073709551615</integer></plist>"),
                    Value(18446744073709551615.0));
    expectIdentical(*Value::fromPropertyList("<plist><integer> 0x7f </integer></plist>"), Value(127));
    EXPECT_FALSE(Value::fromPropertyList("<plist><integer>-9223372036854775809</integer></plist>").ok());
    EXPECT_FALSE(Value::fromPropertyList("<plist><integer>18446744073709551616</integer></plist>").ok());
}

TEST(ValuePropertyList, RealsBeyondFiniteRoundTrip)
{
    // Infinities and NaN round-trip in both formats, and an XML real too large for a double reads
    // as infinity.
    Value value = Value::array({HUGE_VAL, -HUGE_VAL, std::nan(""), 5e-324, 0.1});
    expectIdentical(*Value::fromPropertyList(*value.toXMLPropertyList()), value);
    expectIdentical(*Value::fromPropertyList(*value.toBinaryPropertyList()), value);
    expectIdentical(*Value::fromPropertyList("<plist><real>1e999</real></plist>"), Value(HUGE_VAL));
}

// A file put together byte by byte: dates count seconds from 2001-01-01, a
// UID reads as an integer, 16-byte integers hold values past INT64_MAX.
TEST(ValuePropertyList, ReadsAHandWrittenBinaryFile)
{
    const unsigned char bytes[] = {
        'b', 'p', 'l', 'i', 's', 't', '0', '0',
        0xD5, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10,                  // 8: dictionary of 5
        0x51, 'd', 0x51, 'u', 0x51, 'b', 0x51, 'n', 0x51, 's', // 19: keys
        0x33, 0x3F, 0xF8, 0, 0, 0, 0, 0, 0,                   // 29: date 1.5
        0x80, 0x07,                                           // 38: UID 7
        0x14, 0, 0, 0, 0, 0, 0, 0, 0,                         // 40: 2^64 - 1 in 16 bytes
        0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
        0x13, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE, // 57: -2
        0x62, 0x00, 0xE9, 0xD8, 0x3D,                         // 66: "é" and an unpaired surrogate
        8, 19, 21, 23, 25, 27, 29, 38, 40, 57, 66,            // 71: offset table
        0, 0, 0, 0, 0, 0, 1, 1,                               // trailer
        0, 0, 0, 0, 0, 0, 0, 11,
        0, 0, 0, 0, 0, 0, 0, 0,
        0, 0, 0, 0, 0, 0, 0, 71,
    };
    os::Result<Value> value =
        Value::fromPropertyList(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
    ASSERT_TRUE(value.ok()) << value.error().description();
    // 1.5 seconds after the reference date prints with milliseconds.
    EXPECT_EQ((*value)["d"].asDate()->iso8601(), "2001-01-01T00:00:01.500Z");
    expectIdentical((*value)["u"], Value(7));
    expectIdentical((*value)["b"], Value(18446744073709551615.0));
    expectIdentical((*value)["n"], Value(-2));
    // The unpaired surrogate is replaced with U+FFFD instead of failing the read.
    expectIdentical((*value)["s"], Value("é\uFFFD"));
}

TEST(ValuePropertyList, ReadsHandWrittenXML)
{
    // Covers a byte-order mark, comments, a DOCTYPE with an internal subset, CDATA, an empty
    // string, spaces around a date and base64 split across lines. "text" appears twice: the later
    // value wins, and the key keeps its first position, as the key order of the expected
    // dictionary shows.
    const char* xml = "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                      "<!-- written by hand -->\n"
                      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"x.dtd\" [ <!ENTITY x \"y\"> ]>\n"
                      "<plist version=\"1.0\"><dict>\n"
                      "  <key>text</key><string>first</string>\n"
                      "  <key>cdata</key><string><![CDATA[<raw> & ]]>tail</string>\n"
                      "  <key>empty</key><string/>\n"
                      "  <!-- a comment between entries -->\n"
                      "  <key>epoch</key><date>1970-01-01T00:00:00Z</date>\n"
                      "  <key>reference</key><date> 2001-01-01T00:00:00Z </date>\n"
                      "  <key>bytes</key><data>\n\t\tAAEC\n\t\t/w==\n\t</data>\n"
                      "  <key>flags</key><array><true/><false></false></array>\n"
                      "  <key>text</key><string>replaced</string>\n"
                      "</dict></plist>\n";
    os::Result<Value> value = Value::fromPropertyList(std::string_view(xml));
    ASSERT_TRUE(value.ok()) << value.error().description();
    expectIdentical(*value, Value::dictionary({
                                {"text", "replaced"},
                                {"cdata", "<raw> & tail"},
                                {"empty", ""},
                                {"epoch", Date::fromTimeIntervalSince1970(0)},
                                {"reference", Date::fromTimeIntervalSinceReferenceDate(0)},
                                {"bytes", Value::Data{0, 1, 2, 0xff}},
                                {"flags", Value::array({true, false})},
                            }));
    const char* entities =
        "<plist><string>a &lt;b&gt; &amp; &quot;c&quot; &apos;d&apos; &#233;&#x1F680;</string></plist>";
    expectIdentical(*Value::fromPropertyList(std::string_view(entities)), Value("a <b> & \"c\" 'd' é🚀"));
    // A bare value without the <plist> element, as Foundation accepts.
    expectIdentical(*Value::fromPropertyList(std::string_view("<array><integer>1</integer></array>")),
                    Value::array({1}));
}

TEST(ValuePropertyList, RejectsMalformedXML)
{
    // Each of these must fail with a byte offset. The cases include a key without a value, a value
    // without a key, February 29 in a non-leap year, hour 24, a date without 'Z', bad base64,
    // mismatched or stray elements, an unknown entity, character references to 0 or a surrogate,
    // text inside <true>, two roots, trailing text and input cut short.
    const char* cases[] = {
        "",
        "not xml at all",
        "<plist></plist>",
        "<plist/>",
        "<plist><dict><key>a</key></dict></plist>",
        "<plist><dict><string>a</string></dict></plist>",
        "<plist><integer>12x</integer></plist>",
        "<plist><integer></integer></plist>",
        "<plist><real>1.5.5</real></plist>",
        "<plist><date>garbage</date></plist>",
        "<plist><date>2001-02-29T00:00:00Z</date></plist>",
        "<plist><date>2001-01-01T24:00:00Z</date></plist>",
        "<plist><date>2001-01-01T00:00:00</date></plist>",
        "<plist><data>@@@@</data></plist>",
        "<plist><string>a</plist>",
        "<plist><string>a<b/></string></plist>",
        "<plist><foo/></plist>",
        "<plist><string>&bogus;</string></plist>",
        "<plist><string>&#0;</string></plist>",
        "<plist><string>&#xD800;</string></plist>",
        "<plist><true>yes</true></plist>",
        "<plist><array></array><array></array></plist>",
        "<plist><array></array></plist> trailing",
        "<plist><array><!-- unterminated </array></plist>",
        "<plist><string>\xc3</string></plist>",
        "\xff\xfe<\0p\0l\0i\0s\0t\0",
        "<plist><array>",
        "<",
    };
    for (const char* text : cases) {
        os::Result<Value> value = Value::fromPropertyList(std::string_view(text));
        ASSERT_FALSE(value.ok()) << text;
        expectFailure(value.error(), kReadError, "byte offset");
    }
}

TEST(ValuePropertyList, LimitsXMLNestingInsteadOfExhaustingTheStack)
{
    // Builds depth levels of arrays inside one <plist> element.
    auto arrays = [](std::size_t depth) {
        std::string text = "<plist>";
        for (std::size_t i = 0; i < depth; ++i)
            text += "<array>";
        for (std::size_t i = 0; i < depth; ++i)
            text += "</array>";
        return text + "</plist>";
    };
    // XML reading allows 512 levels and fails at 513. 100000 levels fail at the limit rather than
    // exhausting the stack.
    expectIdentical(*Value::fromPropertyList(arrays(512)), nested(512));
    os::Result<Value> tooDeep = Value::fromPropertyList(arrays(513));
    ASSERT_FALSE(tooDeep.ok());
    expectFailure(tooDeep.error(), kReadError, "nested too deeply");
    EXPECT_FALSE(Value::fromPropertyList(arrays(100'000)).ok());

    // Both property-list writers stop at the same 512 levels as the readers.
    EXPECT_TRUE(nested(512).toXMLPropertyList().ok());
    EXPECT_TRUE(nested(512).toBinaryPropertyList().ok());
    EXPECT_FALSE(nested(513).toXMLPropertyList().ok());
    EXPECT_FALSE(nested(513).toBinaryPropertyList().ok());
}

// MARK: - Hostile binary input

// A binary property list of the given objects (each one's bytes as written),
// with offsets, references of `referenceSize` bytes and a trailer around them.
std::string binaryPropertyList(const std::vector<std::string>& objects, int referenceSize = 1)
{
    // The objects follow the 8-byte header, and each object's start offset is recorded for the
    // offset table.
    std::string out = "bplist00";
    std::vector<std::size_t> offsets;
    for (const std::string& object : objects) {
        offsets.push_back(out.size());
        out += object;
    }
    std::size_t tableOffset = out.size();
    // Every object starts before the table, so the table offset bounds the widest entry: for
    // example, a 200-byte file up to the table needs only 1-byte offsets.
    int offsetSize = tableOffset < 0x100 ? 1 : tableOffset < 0x10000 ? 2 : 4;
    auto bigEndian = [&](std::uint64_t value, int size) {
        for (int i = size - 1; i >= 0; --i)
            out += static_cast<char>((value >> (8 * i)) & 0xFF);
    };
    for (std::size_t offset : offsets)
        bigEndian(offset, offsetSize);
    // A 32-byte trailer: six zero bytes, the offset size, the reference size, then the object
    // count, the top object's index and the table offset as 8-byte values. The top object is
    // always object 0.
    out.append(6, '\0');
    out += static_cast<char>(offsetSize);
    out += static_cast<char>(referenceSize);
    bigEndian(objects.size(), 8);
    bigEndian(0, 8);
    bigEndian(tableOffset, 8);
    return out;
}

// Each int is truncated to a char, so callers can write bytes such as 0xFF directly.
std::string bytes(std::initializer_list<int> values)
{
    std::string out;
    for (int value : values)
        out += static_cast<char>(value);
    return out;
}

TEST(ValuePropertyList, RejectsEveryTruncationOfABinaryFile)
{
    Value::Data full = *propertyListTree().toBinaryPropertyList();
    // Every proper prefix, from 0 bytes up to one byte short, must fail with the read error code.
    for (std::size_t length = 0; length < full.size(); ++length) {
        os::Result<Value> value = Value::fromPropertyList(Value::Data(full.begin(), full.begin() + length));
        ASSERT_FALSE(value.ok()) << "a prefix of " << length << " bytes was accepted";
        EXPECT_EQ(value.error().code(), kReadError);
    }
}

TEST(ValuePropertyList, SurvivesCorruptedBinaryFiles)
{
    // Each byte in turn replaced by values that upset lengths, markers and
    // offsets; the reader may accept or refuse, but must stay within bounds
    // (the address sanitizer build checks that).
    Value::Data original = *jsonTree().toBinaryPropertyList();
    std::size_t refused = 0;
    for (std::size_t i = 0; i < original.size(); ++i) {
        // Five replacement values per byte position, so a file of n bytes gives 5n reads.
        for (std::uint8_t replacement : {0x00, 0x0F, 0x7F, 0x80, 0xFF}) {
            Value::Data corrupted = original;
            corrupted[i] = replacement;
            os::Result<Value> value = Value::fromPropertyList(corrupted);
            refused += value.ok() ? 0 : 1;
        }
    }
    // At least one refusal shows the loop reached the rejection paths; accepting a changed file is
    // allowed.
    EXPECT_GT(refused, 0u);

    const std::string garbage[] = {
        "bplist00",
        "bplist00" + std::string(40, '\xff'),
        "bplist00" + std::string(40, '\0'),
        binaryPropertyList({bytes({0x5F, 0x13, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF})}), // huge length
        binaryPropertyList({bytes({0xA1, 0x05})}),                           // reference out of range
        binaryPropertyList({bytes({0xD1, 0x01, 0x01}), bytes({0x10, 0x01})}), // integer key
        binaryPropertyList({bytes({0x70})}),                                 // unknown marker
        binaryPropertyList({bytes({0x25, 0, 0, 0, 0})}),                     // bad real size
        binaryPropertyList({bytes({0x5F, 0x10})}),                           // length cut off
    };
    for (const std::string& text : garbage)
        EXPECT_FALSE(Value::fromPropertyList(text).ok());
}

TEST(ValuePropertyList, RejectsBinaryCyclesExpansionAndDeepNesting)
{
    // An array that contains itself.
    os::Result<Value> cycle = Value::fromPropertyList(binaryPropertyList({bytes({0xA1, 0x00})}));
    ASSERT_FALSE(cycle.ok());
    expectFailure(cycle.error(), kReadError, "contains itself");

    // Ten levels of arrays that each hold the next level 15 times: a few
    // hundred bytes that would expand to 15^10 values.
    std::vector<std::string> bomb;
    for (int level = 0; level < 10; ++level) {
        // Each level's array refers 15 times to the next level, and the last object is an integer.
        // Reading it fully would yield 15^10 = 576650390625 leaves.
        std::string array = bytes({0xAF, 0x10, 0x0F});
        array.append(15, static_cast<char>(level + 1));
        bomb.push_back(array);
    }
    bomb.push_back(bytes({0x10, 0x01}));
    os::Result<Value> expanded = Value::fromPropertyList(binaryPropertyList(bomb));
    ASSERT_FALSE(expanded.ok());
    expectFailure(expanded.error(), kReadError, "expands");

    // Shared objects within bounds are fine.
    os::Result<Value> shared = Value::fromPropertyList(
        binaryPropertyList({bytes({0xA3, 0x01, 0x01, 0x01}), bytes({0x51, 'x'})}));
    ASSERT_TRUE(shared.ok());
    expectIdentical(*shared, Value::array({"x", "x", "x"}));

    // A chain of 2000 arrays, each holding the next.
    std::vector<std::string> chain;
    // With 2000 objects, indexes pass 255, so references are written as two big-endian bytes and
    // referenceSize 2 is passed. The chain is far deeper than the 512-level limit.
    for (int i = 1; i < 2000; ++i)
        chain.push_back(bytes({0xA1, i >> 8, i & 0xFF}));
    chain.push_back(bytes({0xA0}));
    os::Result<Value> deep = Value::fromPropertyList(binaryPropertyList(chain, 2));
    ASSERT_FALSE(deep.ok());
    expectFailure(deep.error(), kReadError, "nested too deeply");
}

TEST(ValuePropertyList, WritingFailsOnNullAndObjectsNamingTheKeyPath)
{
    struct Case {
        Value value;
        std::string fragment;
    };
    // Null and in-process objects are refused by both formats, with the path in the message, for
    // example "settings.items[2]" for the third item.
    const Case cases[] = {
        {Value(), "the top-level value: it is null"},
        {Value::dictionary({{"settings", Value::dictionary({{"items", Value::array({1, 2, nullptr})}})}}),
         "key path \"settings.items[2]\": it is null"},
        {Value::array({Value::dictionary({{"o", Value::object(std::make_shared<int>(1))}})}),
         "key path \"[0].o\": it is an in-process object"},
        {Value::dictionary({{"bad", std::string("\xff")}}), "\"bad\": it is not UTF-8"},
    };
    for (const Case& c : cases) {
        os::Result<std::string> xml = c.value.toXMLPropertyList();
        ASSERT_FALSE(xml.ok());
        expectFailure(xml.error(), 3851, c.fragment);
        os::Result<Value::Data> binary = c.value.toBinaryPropertyList();
        ASSERT_FALSE(binary.ok());
        expectFailure(binary.error(), 3851, c.fragment);
    }

    // XML 1.0 has no form for most control characters; the binary format has.
    Value control = Value::dictionary({{"c", "bell\x07"}});
    os::Result<std::string> xml = control.toXMLPropertyList();
    ASSERT_FALSE(xml.ok());
    expectFailure(xml.error(), 3851, "\"c\": it contains a control character");
    expectIdentical(*Value::fromPropertyList(*control.toBinaryPropertyList()), control);
    // A date whose interval is NaN cannot be written as XML.
    EXPECT_FALSE(Value(Date::fromTimeIntervalSince1970(std::nan(""))).toXMLPropertyList().ok());
}

} // namespace
