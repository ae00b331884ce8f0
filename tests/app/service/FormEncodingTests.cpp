// The form bodies of the service's POSTs: the text written for every kind of
// value, nesting, order, and that a standard form decoder reads back exactly
// what was meant.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/service/FormEncoding.h"
#include "tests/support/standin/HttpServer.h"

namespace {

using Dictionary = os::Value::Dictionary;

// One row of the table: `name` is streamed with a failing check to tell the rows apart, `fields`
// keeps insertion order, and `body` is the exact text expected from `formURLEncoded`.
struct EncodingCase {
    const char* name;
    Dictionary fields;
    std::string body;
};

TEST(FormEncoding, WritesEveryKindOfValue)
{
    // The NUL and 0xFF bytes check that data is written byte by byte as percent escapes, and not
    // read as text that ends at the first NUL.
    const os::Value::Data bytes{'a', 0x00, 0xFF};
    const std::vector<EncodingCase> cases = {
        {"empty form", {}, ""},
        {"order of insertion, not of keys", {{"zeta", "1"}, {"alpha", "2"}, {"mid", "3"}}, "zeta=1&alpha=2&mid=3"},
        {"booleans", {{"yes", true}, {"no", false}}, "yes=1&no=0"},
        {"integers", {{"a", 0}, {"b", -42}, {"c", std::int64_t{9007199254740993}}},
         "a=0&b=-42&c=9007199254740993"},
        {"reals in shortest round-trip form", {{"a", 1000.0}, {"b", 1000.5}, {"c", 0.1}, {"d", -2.25}},
         "a=1000&b=1000.5&c=0.1&d=-2.25"},
        {"null and empty containers add nothing",
         {{"a", nullptr}, {"b", os::Value::Array{}}, {"c", Dictionary{}}, {"d", "x"}}, "d=x"},
        {"strings percent-encoded but unreserved characters",
         {{"q", "a b+c&d=e/f?g#h%i~j.k_l-m"}}, "q=a%20b%2Bc%26d%3De%2Ff%3Fg%23h%25i~j.k_l-m"},
        {"UTF-8 byte by byte", {{"name", "Zoë ✓"}}, "name=Zo%C3%AB%20%E2%9C%93"},
        {"data as its bytes", {{"blob", os::Value(bytes)}}, "blob=a%00%FF"},
        {"dictionary nests as key[sub]", {{"user", Dictionary{{"id", 7}, {"name", "Ada"}}}},
         "user[id]=7&user[name]=Ada"},
        {"array repeats key[]", {{"ids", os::Value::array({1, "two", nullptr, 3})}},
         "ids[]=1&ids[]=two&ids[]=3"},
        {"keys keep their brackets, values do not", {{"a b[c.d]", "[x]"}}, "a%20b[c.d]=%5Bx%5D"},
    };
    // Each row is checked on its own, so one wrong row does not hide the others.
    for (const auto& c : cases)
        EXPECT_EQ(formURLEncoded(c.fields), c.body) << c.name;
}

TEST(FormEncoding, RecordsOfAnArrayKeepTheirOwnKeyOrder)
{
    // The second record lists "top" before "left" and has "done" in place of "text", so each
    // record's pairs must follow that record's own order and not the first record's. `1000.0` must
    // come out as "1000", as in the table above.
    const Dictionary fields{
        {"authid", "k"},
        {"points", os::Value::array({
                       os::Value::dictionary({{"left", 10.5}, {"top", 20}, {"text", "first"}}),
                       os::Value::dictionary({{"top", 5}, {"left", 1}, {"done", true}}),
                   })},
        {"width", 1000.0},
    };
    const std::vector<FormPair> expected{
        {"authid", "k"},
        {"points[][left]", "10.5"}, {"points[][top]", "20"}, {"points[][text]", "first"},
        {"points[][top]", "5"}, {"points[][left]", "1"}, {"points[][done]", "1"},
        {"width", "1000"},
    };
    // `formPairs` gives the flattened key/value pairs before percent-encoding, in the order the
    // body writes them.
    EXPECT_EQ(formPairs(fields), expected);
}

TEST(FormEncoding, AStandardDecoderReadsBackThePairs)
{
    // Newline, "&", "=", "%" and "+" would each split a pair, or change it when decoded, if they
    // were written raw. The nested array inside `list` flattens to "list[][]".
    const Dictionary fields{
        {"text", "line one\nline two & more = 100% +1"},
        {"nested", Dictionary{{"key with space", "[x]"}, {"deep", Dictionary{{"k", "é"}}}}},
        {"list", os::Value::array({"a&b", os::Value::array({"inner"})})},
    };
    const auto pairs = formPairs(fields);
    // Decoding the encoded body and comparing it pair by pair with `formPairs` checks that
    // encoding loses nothing.
    const auto decoded = kestrin::standin::decodeForm(formURLEncoded(fields));
    // ASSERT stops the test before the loop would index past the shorter list.
    ASSERT_EQ(decoded.size(), pairs.size());
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        EXPECT_EQ(decoded[i].first, pairs[i].first);
        EXPECT_EQ(decoded[i].second, pairs[i].second);
    }
    // Index 0 is "text", 1 and 2 are the nested keys, 3 is "list[]" for "a&b", and 4 is the inner
    // array's "list[][]". The space in the key appears here only after decoding.
    EXPECT_EQ(pairs[1].first, "nested[key with space]");
    EXPECT_EQ(pairs[2].first, "nested[deep][k]");
    EXPECT_EQ(pairs[4].first, "list[][]");
}

} // namespace
