/*
 * Checks os::hash's MD5, SHA-1 and SHA-256 digests, the SHA-256 stream, HMAC-SHA-256 and hex
 * conversion against known answers. It also checks that os::UUID::random yields distinct version-4
 * identifiers, that parsing and printing round-trip, and that ordering and std::hash behave. The
 * fork test checks that a child process does not reuse the random bytes its parent had buffered.
 * Two small helpers build repeated and byte-valued strings.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <set>
#include <string>

#include <sys/wait.h>
#include <unistd.h>

#include "os/base/Hash.h"
#include "os/base/UUID.h"

namespace hash = os::hash;

namespace {

std::string repeated(char c, std::size_t count)
{
    return std::string(count, c);
}

// Each integer is narrowed to one char, so values 128–255 become negative chars holding the same
// byte.
std::string bytes(std::initializer_list<int> values)
{
    std::string text;
    for (int v : values)
        text.push_back(static_cast<char>(v));
    return text;
}

} // namespace

// FIPS 180-2 appendix examples and RFC 1321 section A.5.
TEST(Hash, DigestsMatchPublishedVectors)
{
    // One million 'a' characters, long enough to pass through many compression blocks.
    const std::string million = repeated('a', 1'000'000);
    const std::string twoBlocks = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
    struct Case {
        std::string input;
        const char* md5;
        const char* sha1;
        const char* sha256;
    };
    const Case cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e", "da39a3ee5e6b4b0d3255bfef95601890afd80709",
         "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72", "a9993e364706816aba3e25717850c26c9cd0d89d",
         "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {twoBlocks, "8215ef0796a20bcaaae116d3876c664a", "84983e441c3bd26ebaae4aa1f95129e5e54670f1",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {million, "7707d6ae4e027c70eea2a935c2296f21", "34aa973cd4c4daa4f61eeb2bdbad27316534016f",
         "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input.substr(0, 16));
        EXPECT_EQ(hash::hexString(hash::md5(c.input)), c.md5);
        EXPECT_EQ(hash::hexString(hash::sha1(c.input)), c.sha1);
        EXPECT_EQ(hash::hexString(hash::sha256(c.input)), c.sha256);
        // Fed in uneven pieces (none, one byte, a block and more), the stream
        // gives the same digest, and a second use starts anew.
        hash::Sha256Stream stream;
        // A piece is one byte when at is a multiple of 3, otherwise 65 + at % 7000, capped at what
        // remains. For example, the steps go at = 0 → 1, at = 1 → 66, at = 67 → 132. For "abc",
        // the pieces are 1 then 2.
        for (std::size_t at = 0, piece = 0; at < c.input.size(); at += piece) {
            piece = std::min<std::size_t>(c.input.size() - at, at % 3 == 0 ? 1 : 65 + at % 7000);
            stream.update(std::string_view(c.input).substr(at, piece));
            // An empty update must leave the digest unchanged.
            stream.update("");
        }
        EXPECT_EQ(hash::hexString(stream.finish()), c.sha256);
        // After finish the stream starts over, so "abc" alone must give its own digest with
        // nothing from before mixed in.
        stream.update("abc");
        EXPECT_EQ(hash::hexString(stream.finish()), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    }
    EXPECT_EQ(hash::hexString(hash::md5("message digest")), "f96b697d7cb7938d525a2f31aaf161d0");

    // Binary input hashes the same as the same bytes given as text.
    const os::Value::Data data(twoBlocks.begin(), twoBlocks.end());
    EXPECT_EQ(hash::sha256(data), hash::sha256(twoBlocks));
    // The span overload must agree with the text overload on the same bytes.
    EXPECT_EQ(hash::sha1(std::span<const std::uint8_t>(data)), hash::sha1(twoBlocks));
}

// RFC 4231, test cases 1-4, 6 and 7 (case 5 truncates the output).
TEST(Hash, HmacSha256MatchesRFC4231)
{
    // key4 holds the bytes 1 through 25 in order.
    std::string key4;
    for (int i = 1; i <= 25; ++i)
        key4.push_back(static_cast<char>(i));
    struct Case {
        std::string key;
        std::string data;
        const char* mac;
    };
    const Case cases[] = {
        {repeated('\x0b', 20), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {"Jefe", "what do ya want for nothing?", "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {repeated('\xaa', 20), repeated('\xdd', 50),
         "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
        {key4, repeated('\xcd', 50), "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
        {repeated('\xaa', 131), "Test Using Larger Than Block-Size Key - Hash Key First",
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        {repeated('\xaa', 131),
         "This is a test using a larger than block-size key and a larger than block-size data. The key needs to be "
         "hashed before being used by the HMAC algorithm.",
         "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
        {"", "", "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.data.substr(0, 16));
        EXPECT_EQ(hash::hexString(hash::hmacSha256(c.key, c.data)), c.mac);
    }
    // A digest as the next key, as request signing chains them.
    const hash::Sha256Digest first = hash::hmacSha256("Jefe", "a");
    const std::string firstAsText(first.begin(), first.end());
    EXPECT_EQ(hash::hmacSha256(first, "b"), hash::hmacSha256(firstAsText, "b"));
}

TEST(Hash, HexTextBothWays)
{
    const std::string raw = bytes({0x00, 0x0f, 0xa5, 0xff});
    EXPECT_EQ(hash::hexString(raw), "000fa5ff");
    EXPECT_EQ(hash::hexString(raw, true), "000FA5FF");
    // Empty input gives empty output.
    EXPECT_EQ(hash::hexString(std::string_view()), "");

    // Both cases of hex digit are accepted.
    EXPECT_EQ(hash::dataFromHex("000fA5Ff"), (os::Value::Data{0x00, 0x0f, 0xa5, 0xff}));
    EXPECT_EQ(hash::dataFromHex(""), os::Value::Data{});
    // Odd lengths, non-hex characters, spaces and a 0x prefix are all rejected with nullopt rather
    // than partly parsed.
    for (const char* bad : {"0", "abc", "0g", "zz", " 0", "0x00", "12 3"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(hash::dataFromHex(bad), std::nullopt);
    }
}

TEST(UUID, RandomUUIDsAreVersion4AndRoundTrip)
{
    // Uppercase text, a version digit of 4, and a variant digit from 8 to B.
    const std::regex form("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}");
    std::set<os::UUID> seen;
    // Past the random bytes fetched at once, several times over.
    constexpr std::size_t kCount = 200;
    for (std::size_t i = 0; i < kCount; ++i) {
        const os::UUID uuid = os::UUID::random();
        // The high nibble of byte 6 is the version (4); the top two bits of byte 8 are the variant
        // (binary 10).
        EXPECT_EQ(uuid.bytes()[6] >> 4, 4);
        EXPECT_EQ(uuid.bytes()[8] >> 6, 2);
        const std::string text = uuid.string();
        EXPECT_TRUE(std::regex_match(text, form)) << text;
        EXPECT_EQ(os::UUID::fromString(text), uuid);
        seen.insert(uuid);
    }
    // A set as large as the count means none of the 200 repeated.
    EXPECT_EQ(seen.size(), kCount);
}

// A forked child must not hand out the identifiers its parent goes on to
// make from the same buffered random bytes.
TEST(UUID, AForkedChildMakesOtherIdentifiersThanItsParent)
{
    (void)os::UUID::random(); // the parent's buffer is filled
    int pipeEnds[2];
    ASSERT_EQ(::pipe(pipeEnds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child uses _exit to skip the test framework's teardown. Its exit status tells the parent
    // whether all 16 bytes were written.
    if (child == 0) {
        const os::UUID::Bytes bytes = os::UUID::random().bytes();
        const bool sent = ::write(pipeEnds[1], bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
        ::_exit(sent ? 0 : 1);
    }
    ::close(pipeEnds[1]);
    const os::UUID::Bytes mine = os::UUID::random().bytes();
    os::UUID::Bytes theirs{};
    std::size_t got = 0;
    // Loops over short reads and stops at end of file or error. The byte count is checked after
    // the child is reaped.
    while (got < theirs.size()) {
        const ssize_t n = ::read(pipeEnds[0], theirs.data() + got, theirs.size() - got);
        if (n <= 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    ::close(pipeEnds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_EQ(got, theirs.size());
    EXPECT_NE(theirs, mine);
}

TEST(UUID, ParsesEitherCaseAndRejectsEverythingElse)
{
    // Lowercase hex parses; string() always prints uppercase.
    const auto uuid = os::UUID::fromString("e621e1f8-c36c-495a-93fc-0c247A3E6E5F");
    ASSERT_TRUE(uuid);
    EXPECT_EQ(uuid->string(), "E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
    EXPECT_EQ(uuid->bytes(), (os::UUID::Bytes{0xE6, 0x21, 0xE1, 0xF8, 0xC3, 0x6C, 0x49, 0x5A, 0x93, 0xFC, 0x0C, 0x24,
                                              0x7A, 0x3E, 0x6E, 0x5F}));
    EXPECT_EQ(os::UUID().string(), "00000000-0000-0000-0000-000000000000");
    // A default UUID orders before this one, and the two hash differently.
    EXPECT_LT(os::UUID(), *uuid);
    EXPECT_NE(std::hash<os::UUID>{}(*uuid), std::hash<os::UUID>{}(os::UUID()));

    // The rejected forms are: empty, missing dashes, braces, one digit short, one digit extra, a
    // misplaced dash, a non-hex digit, and spaces in place of dashes.
    for (const char* bad : {
             "",
             "E621E1F8C36C495A93FC0C247A3E6E5F",
             "{E621E1F8-C36C-495A-93FC-0C247A3E6E5F}",
             "E621E1F8-C36C-495A-93FC-0C247A3E6E5",
             "E621E1F8-C36C-495A-93FC-0C247A3E6E5F0",
             "E621E1F8-C36C-495A-93FC0-C247A3E6E5F",
             "E621E1F8-C36C-495A-93FG-0C247A3E6E5F",
             "E621E1F8 C36C 495A 93FC 0C247A3E6E5F",
         }) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(os::UUID::fromString(bad), std::nullopt);
    }
}
