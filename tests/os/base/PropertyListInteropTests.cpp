// Our property-list codecs checked against an independent implementation
// (libplist): each reads what the other writes. The tree stays inside what
// libplist 2.2 represents faithfully: dates within 1933-2069, in whole seconds
// where they pass through its XML form (which drops fractions), integers
// within int64, printable text.

#include <cstdlib>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <plist/plist.h>

#include "os/base/Result.h"
#include "os/base/Value.h"

namespace {

using os::Date;
using os::Value;

// PlistPtr owns a root node; freeing the root with plist_free frees the items attached under it as
// well.
struct PlistDeleter {
    void operator()(plist_t node) const { plist_free(node); }
};
using PlistPtr = std::unique_ptr<void, PlistDeleter>;

// Covers each property-list type: text beyond ASCII, a negative integer and 2^40 (beyond 32 bits),
// a real, both booleans, a date in whole seconds, data holding 0x00 and 0xff, an array, an empty
// dictionary and a dictionary inside an array inside a dictionary.
Value sampleTree()
{
    Value::Dictionary tree{
        {"name", "Vorlane Kestrin — Übersicht ✓"},
        {"build", 121},
        {"negative", -42},
        {"big", std::int64_t{1} << 40},
        {"ratio", 0.375},
        {"enabled", true},
        {"disabled", false},
        {"created", Date::fromTimeIntervalSinceReferenceDate(812345678)},
        {"icon", Value::Data{0x89, 'P', 'N', 'G', 0x00, 0xff}},
        {"kits", Value::array({"blackbox.mac", "tally.mac"})},
        {"empty", Value::Dictionary{}},
    };
    tree["nested"] = Value::dictionary({{"points", Value::array({Value::dictionary({{"left", 10}, {"top", 20}})})}});
    return tree;
}

PlistPtr parseWithLibplist(std::string_view bytes)
{
    plist_t node = nullptr;
    // libplist tells XML from binary input by itself; on failure node stays null, so the returned
    // pointer is null, which callers assert.
    plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &node);
    return PlistPtr(node);
}

std::string writeWithLibplist(plist_t node, bool binary)
{
    char* out = nullptr;
    uint32_t length = 0;
    if (binary)
        plist_to_bin(node, &out, &length);
    else
        plist_to_xml(node, &out, &length);
    // libplist allocates the output with malloc, so it is copied into the string and then released
    // with std::free.
    std::string bytes(out, length);
    std::free(out);
    return bytes;
}

std::string asBytes(const Value::Data& data)
{
    // Turns data into a string so that binary output can share a table with the XML text.
    return std::string(data.begin(), data.end());
}

TEST(PropertyListInterop, LibplistReadsWhatWeWriteAndWeReadWhatItWrites)
{
    const Value tree = sampleTree();
    const struct {
        const char* format;
        std::string bytes;
    } ours[] = {
        {"xml", tree.toXMLPropertyList().value()},
        {"binary", asBytes(tree.toBinaryPropertyList().value())},
    };
    // Each of our two formats is read by libplist, written back by libplist in both its formats,
    // and read again by us; all four trips must reproduce the original tree.
    for (const auto& [format, bytes] : ours) {
        SCOPED_TRACE(format);
        PlistPtr parsed = parseWithLibplist(bytes);
        ASSERT_NE(parsed, nullptr) << "libplist could not read our " << format << " output";
        ASSERT_EQ(plist_get_node_type(parsed.get()), PLIST_DICT);
        EXPECT_EQ(plist_dict_get_size(parsed.get()), tree.count());

        for (bool binary : {false, true}) {
            auto back = Value::fromPropertyList(writeWithLibplist(parsed.get(), binary));
            ASSERT_TRUE(back.ok()) << back.error().description();
            EXPECT_EQ(*back, tree) << (binary ? "libplist binary" : "libplist XML") << ": " << back->description();
        }
    }
}

TEST(PropertyListInterop, ValuesLibplistBuildsReadBackExactly)
{
    PlistPtr root(plist_new_dict());
    plist_dict_set_item(root.get(), "count", plist_new_uint(7));
    // libplist takes seconds and microseconds since 2001-01-01: 86400 s and 500000 µs.
    plist_dict_set_item(root.get(), "when", plist_new_date(86400, 500000)); // 2001-01-02 00:00:00.5
    plist_dict_set_item(root.get(), "label", plist_new_string("a < b & \"c\""));
    plist_t list = plist_new_array();
    plist_array_append_item(list, plist_new_real(-1.5));
    plist_array_append_item(list, plist_new_bool(1));
    plist_dict_set_item(root.get(), "list", list);

    for (bool binary : {false, true}) {
        SCOPED_TRACE(binary ? "binary" : "xml");
        auto read = Value::fromPropertyList(writeWithLibplist(root.get(), binary));
        ASSERT_TRUE(read.ok()) << read.error().description();
        EXPECT_EQ((*read)["count"], Value(7));
        ASSERT_TRUE((*read)["when"].isDate());
        // Binary keeps the half second and reads back 86400.5; the XML trip drops it and reads
        // back 86400.
        EXPECT_DOUBLE_EQ((*read)["when"].asDate()->timeIntervalSinceReferenceDate(), binary ? 86400.5 : 86400);
        EXPECT_EQ((*read)["label"], Value("a < b & \"c\""));
        EXPECT_EQ((*read)["list"], Value::array({-1.5, true}));
    }
}

} // namespace
