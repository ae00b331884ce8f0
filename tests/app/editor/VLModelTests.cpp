/*
 * Unit tests for the editor's value types and drawing helpers. They cover rectangle containment,
 * intersection and rounding to whole units or pixels, how a drawn item resizes to its text,
 * seven-point arrow outlines before and after rotation, the regions of the three subtraction path
 * classes, and text measurement with line breaks and wrapping. Each test builds its values
 * directly and compares them with results worked out by hand.
 */
#include <cmath>

#include <QFontMetricsF>
#include <gtest/gtest.h>

#include "app/editor/VLCircularSubtractionPath.h"
#include "app/editor/VLDrawItem.h"
#include "app/editor/VLDrawView.h"
#include "app/editor/VLGeometry.h"
#include "app/editor/VLRectangularSubtractionPath.h"
#include "app/editor/VLText.h"

// A point is contained on the left and top edges but not on the right (x + width = 40) or bottom
// (y + height = 60) edge. A rectangle is contained only if it lies fully inside and is not empty.
// Intersection needs a shared area, so shared edges or zero width count as no overlap.
TEST(VLGeometry, ContainmentIsHalfOpenAndIntersectionStrict)
{
    const VLRect r(10, 20, 30, 40);
    struct Case {
        VLPoint p;
        bool inside;
    };
    // (10, 20) is the top-left corner itself, (40, 30) lies on the right edge, (20, 60) lies on
    // the bottom edge and 9.999 is just left of the left edge.
    for (const Case& c : {Case{{10, 20}, true}, Case{{39.999, 59.999}, true}, Case{{40, 30}, false},
                          Case{{20, 60}, false}, Case{{9.999, 30}, false}})
        EXPECT_EQ(r.contains(c.p), c.inside) << c.p.x << ", " << c.p.y;

    EXPECT_TRUE(r.contains(VLRect(10, 20, 30, 40)));
    // A width of 30.001 carries the right edge to 40.001, just past the outer rectangle's 40.
    EXPECT_FALSE(r.contains(VLRect(10, 20, 30.001, 40)));
    EXPECT_FALSE(r.contains(VLRect(15, 25, 0, 0))) << "an empty rectangle is never contained";

    // The overlap is the one-unit square from (39, 59) to (40, 60).
    EXPECT_TRUE(r.intersects(VLRect(39, 59, 5, 5)));
    EXPECT_FALSE(r.intersects(VLRect(40, 20, 5, 5))) << "touching edges do not intersect";
    // A zero-width rectangle lying inside still intersects nothing.
    EXPECT_FALSE(r.intersects(VLRect(20, 30, 0, 5)));
}

TEST(VLGeometry, IntegralInsetAndSpan)
{
    // Edges move outward to whole numbers. x 1.5 floors to 1 and the right edge 4.5 ceils to 5,
    // giving width 4. y -2.25 floors to -3 and the bottom 0.25 ceils to 1, giving height 4.
    EXPECT_EQ(VLRect(1.5, -2.25, 3.0, 2.5).integral(), VLRect(1, -3, 4, 4));
    EXPECT_EQ(VLRect(2, 3, 4, 5).integral(), VLRect(2, 3, 4, 5));
    // An empty rectangle becomes the default rectangle rather than a one-unit strip.
    EXPECT_EQ(VLRect(7.5, 7.5, 0, 3).integral(), VLRect());
    // Each edge moves in by the amount, and the result is not clamped: 20 - 2 × 16 leaves width
    // and height -12.
    EXPECT_EQ(VLRect(10, 10, 20, 20).insetBy(16, 16), VLRect(26, 26, -12, -12));
    EXPECT_EQ(VLRect(10, 10, 20, 20).insetBy(-1, -1), VLRect(9, 9, 22, 22));
    // The corners may come in any order: the minimum x and y form the origin and the differences
    // form the size.
    EXPECT_EQ(VLRectSpanning({30, 5}, {10, 25}), VLRect(10, 5, 20, 20));
}

// An area's edges on whole pixels: whole points where a point is whole
// pixels, the pixels' own edges at 1.5 (thirds of a point), with an edge a
// rounding error off a pixel edge taken as on it.
TEST(VLGeometry, IntegralOnThePixelsOfAScale)
{
    // At scale 2, 150.5 floors to 150 and the right edge 450.5 ceils to 451, so width 301 is in
    // whole points. At 1.5, 667.4 × 1.5 = 1001.1 floors to pixel 1001 and the right edge 1001.85
    // ceils to 1002, giving one pixel, 1/1.5 points. y 600.3 floors to 600 and the bottom 601.05
    // ceils to 602, giving two pixels. Scale 0 behaves like scale 1.
    const struct {
        double scale;
        VLRect rect;
        VLRect expected;
    } cases[] = {
        {1.0, {1.5, 2.25, 3.0, 2.5}, {1, 2, 4, 3}},
        {2.0, {150.5, 100.5, 300, 200}, {150, 100, 301, 201}},          // whole points, not pixels
        {1.5, {301 / 1.5, 1039 / 1.5, 600 / 1.5, 400 / 1.5}, {301 / 1.5, 1039 / 1.5, 600 / 1.5, 400 / 1.5}},
        {1.5, {667.4, 400.2, 0.5, 0.5}, {1001 / 1.5, 600 / 1.5, 1 / 1.5, 2 / 1.5}}, // outward to whole pixels
        {1.5, {7.5, 7.5, 0, 3}, {}},
        {0.0, {1.5, 2.25, 3.0, 2.5}, {1, 2, 4, 3}},
    };
    // The results are compared within 1e-9 because values divided by 1.5 are not exact in binary.
    for (const auto& c : cases) {
        const VLRect r = c.rect.integral(c.scale);
        EXPECT_NEAR(r.x(), c.expected.x(), 1e-9) << c.scale;
        EXPECT_NEAR(r.y(), c.expected.y(), 1e-9) << c.scale;
        EXPECT_NEAR(r.width(), c.expected.width(), 1e-9) << c.scale;
        EXPECT_NEAR(r.height(), c.expected.height(), 1e-9) << c.scale;
    }
}

// A default item has empty bounds, no colour and no text. setText resizes only an item that is
// already of text type: it keeps the origin and takes the text's width and one line's height in
// the 24-point system font.
TEST(VLDrawItem, TextResizesOnlyTextItems)
{
    VLDrawItem fresh;
    EXPECT_EQ(fresh.bounds(), VLRect());
    EXPECT_EQ(fresh.startPoint(), VLPoint());
    EXPECT_FALSE(fresh.color().isValid());
    EXPECT_FALSE(fresh.text().has_value());
    EXPECT_FALSE(fresh.hidden());

    // Expected sizes come from Qt's own metrics for the same font. The 0.5 tolerance allows for
    // the item rounding them.
    const QFontMetricsF metrics(VLSystemFont(24));
    VLDrawItem text;
    text.setType(VLDrawModeText);
    text.setBounds({100, 50, 24, 24});
    text.setText(QStringLiteral("Hello"));
    EXPECT_EQ(text.bounds().origin, VLPoint(100, 50));
    EXPECT_NEAR(text.bounds().width(), metrics.horizontalAdvance(QStringLiteral("Hello")), 0.5);
    EXPECT_NEAR(text.bounds().height(), metrics.height(), 0.5);

    text.setText(QString());
    EXPECT_EQ(text.bounds().origin, VLPoint(100, 50));
    EXPECT_EQ(text.bounds().width(), 0);
    EXPECT_NEAR(text.bounds().height(), metrics.height(), 0.5) << "an empty string keeps one line";

    VLDrawItem point;
    point.setType(VLDrawModePoint);
    point.setBounds({1, 2, 32, 32});
    point.setText(QStringLiteral("a long comment"));
    EXPECT_EQ(point.bounds(), VLRect(1, 2, 32, 32));

    // Setting the text before the type leaves the bounds as they were, so the order of the calls
    // matters.
    VLDrawItem late;
    late.setBounds({1, 2, 3, 4});
    late.setText(QStringLiteral("typed first"));
    late.setType(VLDrawModeText);
    EXPECT_EQ(late.bounds(), VLRect(1, 2, 3, 4)) << "only setText on a text item resizes";
}

// The arrow points along +x from the origin. Its seven points run along the upper tail edge to the
// neck, out to the head, to the tip and back along the mirrored lower side. For length 100 and
// head length 7 the neck is at 93 and the half widths are 0.5 and 3.5. Length 5 puts the neck at
// -2, which is not clamped.
TEST(VLArrowPath, AxisAlignedPointsForLengthsAndWidths)
{
    struct Case {
        double length, tail, head, headLength;
    };
    for (const Case& c : {Case{100, 1, 7, 7}, Case{5, 1, 7, 7}, Case{40, 0, 0, 0}, Case{12.5, 3, 9, 4}}) {
        VLPoint p[7];
        VLDrawView::getAxisAlignedArrowPoints(p, c.length, c.tail, c.head, c.headLength);
        const double neck = c.length - c.headLength;
        const VLPoint expected[7] = {{0, c.tail / 2},  {neck, c.tail / 2},  {neck, c.head / 2}, {c.length, 0},
                                     {neck, -c.head / 2}, {neck, -c.tail / 2}, {0, -c.tail / 2}};
        for (int i = 0; i < 7; ++i)
            EXPECT_EQ(p[i], expected[i]) << "length " << c.length << ", point " << i;
    }
}

// The axis-aligned outline is rotated onto the tail-to-tip direction and moved to the tail.
// Upward, length 100 puts the neck at y 10 + 93 = 103. The tail's half width 0.5 gives x 9.5 and
// 10.5, and the head's 3.5 gives x 6.5 and 13.5. Coinciding ends give no path at all.
TEST(VLArrowPath, RotatesOntoTheDirectionAndIsNilForCoincidingEnds)
{
    // Tail (10, 10), tip (10, 110): straight up, so x offsets come from -y.
    const auto up = VLDrawView::bezierPathWithArrowFromPoint({10, 10}, {10, 110}, 1, 7, 7);
    ASSERT_TRUE(up);
    ASSERT_EQ(up->elementCount(), 8); // seven points and the closing line
    const QPointF expected[7] = {{9.5, 10}, {9.5, 103}, {6.5, 103}, {10, 110}, {13.5, 103}, {10.5, 103}, {10.5, 10}};
    for (int i = 0; i < 7; ++i) {
        EXPECT_NEAR(up->elementAt(i).x, expected[i].x(), 1e-5) << i;
        EXPECT_NEAR(up->elementAt(i).y, expected[i].y(), 1e-5) << i;
    }
    // With zero widths the 30-40-50 outline collapses onto the segment from (0, 0) to (30, 40), so
    // its extent is just those ends.
    const auto diagonal = VLDrawView::bezierPathWithArrowFromPoint({0, 0}, {30, 40}, 0, 0, 0);
    ASSERT_TRUE(diagonal);
    const QRectF extent = diagonal->boundingRect();
    EXPECT_NEAR(extent.right(), 30, 1e-5);
    EXPECT_NEAR(extent.bottom(), 40, 1e-5);
    EXPECT_NEAR(extent.left(), 0, 1e-5);

    EXPECT_FALSE(VLDrawView::bezierPathWithArrowFromPoint({5, 5}, {5, 5}, 1, 7, 7));
    EXPECT_FALSE(VLDrawView::bezierPathWithArrowFromPoint({5, 5}, {5, 5}, 0, 0, 0));
}

// The base class has an empty region. The rectangular one grows the rectangle by 5 on each side
// horizontally and 2 vertically: (10 - 5, 20 - 2, 30 + 10, 40 + 4). The circular one has radius 8
// about the centre (25, 40).
TEST(VLSubtractionPath, RegionsOfTheThreeClasses)
{
    EXPECT_TRUE(VLBaseSubtractionPath({0, 0, 10, 10}).bezierPath().isEmpty());
    const VLRectangularSubtractionPath rect({10, 20, 30, 40}, 5, 2);
    EXPECT_EQ(rect.bezierPath().boundingRect(), QRectF(5, 18, 40, 44));
    const VLCircularSubtractionPath circle({10, 20, 30, 40}, 8);
    EXPECT_EQ(circle.bezierPath().boundingRect(), QRectF(17, 32, 16, 16));
}

// A width of 0 means no wrapping, and both "\n" and "\r\n" count as one line break. Thirty
// repetitions of "word " within 100 units take more than five lines, and forty "x"s with no space
// still break inside the word.
TEST(VLText, LinesBreakAtNewlinesAndWrapAtTheWidth)
{
    const QFont font = VLSystemFont(13);
    const VLSize one = VLMeasureText(QStringLiteral("a"), font, 0);
    EXPECT_NEAR(VLMeasureText(QStringLiteral("a\nb"), font, 0).height, 2 * one.height, 0.01);
    EXPECT_NEAR(VLMeasureText(QStringLiteral("a\r\nb"), font, 0).height, 2 * one.height, 0.01);
    const VLSize wrapped = VLMeasureText(QString("word ").repeated(30), font, 100);
    EXPECT_LE(wrapped.width, 100);
    EXPECT_GT(wrapped.height, 5 * one.height);
    EXPECT_GT(VLMeasureText(QString("x").repeated(40), font, 50).height, 2 * one.height)
        << "a word wider than the line breaks inside";
}
