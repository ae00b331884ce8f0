/*
 * Tests the hexadecimal and SHA-1 helpers, UUID string creation and byte-range enumeration. Each
 * helper is also given null pointers to show it writes nothing beyond its bounds and treats a
 * missing input as empty.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "kits/platform/TRSEncoding.h"
#include "os/base/UUID.h"

namespace {

std::vector<std::uint8_t> bytesOf(const std::string& text)
{
    return {text.begin(), text.end()};
}

TEST(TRSEncoding, SHA1MatchesTheKnownVectors)
{
    struct Vector {
        std::string input;
        const char* digest;
    };
    // Well-known SHA-1 test vectors, from the empty input up to a million bytes, which spans many
    // 64-byte blocks.
    const Vector vectors[] = {
        {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
        {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
    };
    for (const Vector& v : vectors) {
        EXPECT_EQ(TRSSHA1HexFromBytes(v.input.data(), v.input.size()), v.digest) << v.input.size();
        EXPECT_EQ(TRSSHA1HexFromData(bytesOf(v.input)), v.digest) << v.input.size();
    }
    // No input at all hashes as the empty input.
    EXPECT_EQ(TRSSHA1HexFromBytes(nullptr, 16), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
}

TEST(TRSEncoding, HexWritesTwoLowerCaseDigitsPerByteAndTerminates)
{
    const std::uint8_t bytes[] = {0x00, 0x0f, 0xa5, 0xff};
    char out[16];
    std::memset(out, 'x', sizeof out);
    // Four bytes become eight digits plus a terminator, nine characters, so out[9] must keep its
    // fill.
    TRSHexFromBytes(bytes, sizeof bytes, out);
    EXPECT_STREQ(out, "000fa5ff");
    EXPECT_EQ(out[9], 'x'); // 2 x length + 1 bytes, no more

    std::memset(out, 'x', sizeof out);
    // With no input the whole 2 x 3 + 1 span is cleared: out[0] through out[6] become zero and
    // out[7] is untouched.
    TRSHexFromBytes(nullptr, 3, out);
    EXPECT_STREQ(out, "");
    EXPECT_EQ(out[6], '\0');
    EXPECT_EQ(out[7], 'x');
    TRSHexFromBytes(bytes, sizeof bytes, nullptr); // nothing to write to

    char pair[3] = "zz";
    TRSHexEncodeByte(0xc3, pair);
    EXPECT_STREQ(pair, "c3");
    TRSHexEncodeByte(0xc3, nullptr);

    EXPECT_EQ(TRSHexFromData(std::vector<std::uint8_t>{0xde, 0xad, 0x01}), "dead01");
    EXPECT_EQ(TRSHexFromData({}), "");
    const std::uint8_t uuid[16] = {0xe6, 0x21, 0xe1, 0xf8, 0xc3, 0x6c, 0x49, 0x5a,
                                   0x93, 0xfc, 0x0c, 0x24, 0x7a, 0x3e, 0x6e, 0x5f};
    // Sixteen bytes become 32 digits with no dashes.
    EXPECT_EQ(TRSHexFromUUIDBytes(uuid), "e621e1f8c36c495a93fc0c247a3e6e5f");
    EXPECT_EQ(TRSHexFromUUIDBytes(nullptr), "");
}

TEST(TRSEncoding, CreatesDistinctUpperCaseUUIDStrings)
{
    const std::string first = TRSCreateUUIDString();
    const std::string second = TRSCreateUUIDString();
    // 36 characters are 32 hex digits plus four dashes, and no lower-case digit may appear.
    EXPECT_EQ(first.size(), 36u);
    EXPECT_TRUE(os::UUID::fromString(first));
    EXPECT_EQ(first.find_first_of("abcdef"), std::string::npos);
    EXPECT_EQ(first[8], '-');
    EXPECT_NE(first, second);
}

TEST(TRSEncoding, EnumeratesContiguousDataOnce)
{
    const std::vector<std::uint8_t> data = {1, 2, 3};
    int calls = 0;
    // A contiguous vector arrives as one range covering all three bytes at offset 0; setting stop
    // ends the walk either way.
    TRSEnumerateDataByteRanges(data, [&](const std::uint8_t* bytes, TRSByteRange range, bool& stop) {
        ++calls;
        EXPECT_EQ(bytes, data.data());
        EXPECT_EQ(range.location, 0u);
        EXPECT_EQ(range.length, 3u);
        stop = true;
    });
    EXPECT_EQ(calls, 1);
    // A null block is accepted and simply not called.
    TRSEnumerateDataByteRanges(data, nullptr);
}

} // namespace
