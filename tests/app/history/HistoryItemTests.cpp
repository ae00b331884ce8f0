/*
 * Checks how HistoryItem::proportionalRect fits an image into a 126 × 126 square, keeping its
 * aspect ratio and centring it.
 */
#include <gtest/gtest.h>

#include "app/history/HistoryItem.h"

namespace {

TEST(HistoryItem, ScalesProportionallyAndCentred)
{
    struct Case {
        QSizeF image;
        QRectF expected; // bottom-up
    } cases[] = {
        {{400, 100}, {0, 47.25, 126, 31.5}}, // wide: moved up
        {{100, 400}, {47.25, 0, 31.5, 126}}, // tall: moved right
        {{50, 50}, {0, 0, 126, 126}},        // equal factors: nothing moves
        {{126, 126}, {0, 0, 126, 126}},
        {{3, 1}, {0, 42, 126, 42}},
    };
    // For 400 × 100 the factor is 126 / 400 = 0.315, so the height is 31.5, offset by (126 - 31.5)
    // / 2 = 47.25.
    for (const Case& c : cases)
        EXPECT_EQ(HistoryItem::proportionalRect(c.image, {126, 126}), c.expected) << c.image.width() << "x"
                                                                                   << c.image.height();
}

} // namespace
