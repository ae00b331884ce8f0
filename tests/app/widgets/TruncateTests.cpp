#include <gtest/gtest.h>

#include "app/widgets/Truncate.h"

TEST(Truncate, CutsAtTheLastSpaceThatKeepsTheTextWithinTheLimit)
{
    struct Case {
        const char* text;
        unsigned limit;
        const char* expected;
    };
    const Case cases[] = {
        {"alpha bravo delta", 8, "alpha..."},
        {"alpha bravo delta", 11, "alpha bravo..."},
        {"alpha bravo delta", 17, "alpha bravo delta"},
        {"alpha bravo delta", 20, "alpha bravo delta"},
        {"abcdefghijklmnopqrstuvwxyz0123", 5, "abcdefghijklmnopqrstuvwxyz0123"},
        // The only space lies after the limit: the text is cut there.
        {"abcdefghij klm", 4, "abcdefghij..."},
        {" leading", 3, "..."},
        {"", 0, ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(truncateByWordWithLimit(QString::fromUtf8(c.text), c.limit), QString::fromUtf8(c.expected))
            << c.text << " / " << c.limit;
}

TEST(Truncate, CountsUtf16Units)
{
    // "😀" is two UTF-16 units: "😀😀 x" is 6 units long and its space sits at 4.
    EXPECT_EQ(truncateByWordWithLimit(QString::fromUtf8("😀😀 x"), 5), QString::fromUtf8("😀😀..."));
    EXPECT_EQ(truncateByWordWithLimit(QString::fromUtf8("😀😀 x"), 6), QString::fromUtf8("😀😀 x"));
}
