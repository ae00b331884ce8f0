/*
 * Tests percent encoding and decoding, replacing every occurrence of a substring, and lowercasing.
 */
#include <gtest/gtest.h>

#include "os/base/Strings.h"

namespace {

TEST(Strings, PercentEncodingKeepsOnlyTheUnreservedCharacters)
{
    EXPECT_EQ(os::percentEncoded("a-Z_0.9~"), "a-Z_0.9~");
    // Each byte is encoded on its own: "[" gives %5B, a space %20, "+" %2B, "/" %2F, and "é" its
    // two UTF-8 bytes %C3%A9.
    EXPECT_EQ(os::percentEncoded("points[][left] a+b/é"), "points%5B%5D%5Bleft%5D%20a%2Bb%2F%C3%A9");
    // With true as the second argument, "/" is kept as it is.
    EXPECT_EQ(os::percentEncoded("vrln/uploads/a b.png", true), "vrln/uploads/a%20b.png");
    EXPECT_EQ(os::percentDecoded("points%5B%5D%5Bleft%5D%20a%2Bb%2F%C3%A9"), "points[][left] a+b/é");
    // A "%" without two hexadecimal digits after it stays as it is.
    EXPECT_EQ(os::percentDecoded("100%"), "100%");
    EXPECT_EQ(os::percentDecoded("%zz%41"), "%zzA");
    EXPECT_EQ(os::percentDecoded("a+b%4"), "a+b%4");
}

TEST(Strings, ReplacingAndLowercasing)
{
    EXPECT_EQ(os::replacingAll("a-b--c", "-", "_"), "a_b__c");
    EXPECT_EQ(os::replacingAll("aaa", "a", "aa"), "aaaaaa") << "the replacement is not searched again";
    EXPECT_EQ(os::replacingAll("vrln-auth://x@y", "vrln-auth://", ""), "x@y");
    // An empty search string leaves the input unchanged.
    EXPECT_EQ(os::replacingAll("abc", "", "x"), "abc");
    // Only ASCII letters are lowered: "Ü" stays as it is.
    EXPECT_EQ(os::lowercased("AKIA-Ünicode"), "akia-Ünicode");
}

} // namespace
