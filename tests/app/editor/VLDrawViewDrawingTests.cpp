/*
 * Tests VLDrawView in three groups: how point items are numbered and cycled, how the view renders
 * at scales 1 and 2, and how it copes with absurd geometry. Small helpers build items directly, so
 * no mouse is involved. showsBadge checks a badge by drawing a lone reference badge with drawPoint
 * and comparing only that square of pixels. The rendering fixture gives every case a 300 x 200
 * view with the area (50, 40, 100, 70). Several tests render the same view more than once, because
 * repeated renders of unchanged items go through the item layer.
 */
#include <limits>
#include <memory>

#include <gtest/gtest.h>

#include "app/editor/VLDrawView.h"
#include "app/editor/VLGraphicsContext.h"
#include "tests/app/editor/CanvasTestSupport.h"

using editor_testing::near;
using editor_testing::probe;
using editor_testing::render;

namespace {

// Sets only the type and colour; geometry and text stay at whatever a fresh VLDrawItem holds.
std::shared_ptr<VLDrawItem> makeItem(std::uint64_t type, QColor color = Qt::red)
{
    auto item = std::make_shared<VLDrawItem>();
    item->setType(type);
    item->setColor(color);
    return item;
}

// The bounds are the 32-point badge square whose origin is the point itself, which is what
// showsBadge and the probes at origin + 16 assume.
std::shared_ptr<VLDrawItem> makePoint(VLPoint origin, std::optional<QString> text = QString())
{
    auto point = makeItem(VLDrawModePoint, QColor(0, 0, 255));
    point->setStartPoint(origin);
    point->setBounds({origin, {32, 32}});
    point->setText(std::move(text));
    return point;
}

// Counts every pixel with any alpha at all, so a result of 0 means nothing was drawn, not even
// antialiasing fringes.
int paintedPixels(const QImage& image)
{
    int count = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            count += qAlpha(image.pixel(x, y)) != 0;
    return count;
}

// The pixels of the badge at `origin` compared with a badge drawn alone.
bool showsBadge(VLDrawView& view, const QImage& image, VLPoint origin, const QString& number)
{
    // The reference takes the rendered image's size, format and device pixel ratio so that
    // drawPoint lands on the same device pixels as the render did.
    QImage reference(image.size(), image.format());
    reference.setDevicePixelRatio(image.devicePixelRatio());
    reference.fill(Qt::transparent);
    {
        QPainter painter(&reference);
        VLGraphicsContext g(painter, view.height());
        view.drawPoint(g, origin, QColor(0, 0, 255), number, VLRect());
    }
    const double s = image.devicePixelRatio();
    // The y of the square is measured down from the top. For view height 200, origin (180, 120)
    // and scale 2, this gives (360, (200 - 120 - 32) * 2 = 96, 64, 64).
    const QRect badge(static_cast<int>(origin.x * s), static_cast<int>((view.height() - origin.y - 32) * s),
                      static_cast<int>(32 * s), static_cast<int>(32 * s));
    // Only the badge square is compared, so other items elsewhere in the image do not affect the
    // result.
    return image.copy(badge) == reference.copy(badge);
}

} // namespace

// Only point items are counted and numbered: the rectangle is skipped by both the count and the
// index. Asking for the next item after null, or after a non-point, gives null when the list is
// empty and the first point otherwise.
TEST(VLDrawViewNumbering, CountsIndexesAndNextPoint)
{
    VLDrawView view;
    EXPECT_EQ(view.nextToPressedItem(nullptr), nullptr);
    auto p1 = makePoint({10, 10}), rect = makeItem(VLDrawModeRectangle), p2 = makePoint({60, 10}),
         p3 = makePoint({110, 10});
    for (const auto& item : {p1, rect, p2, p3})
        view.addObjectToList(item);

    EXPECT_EQ(view.numberOfPoints(), 3u);
    EXPECT_EQ(view.indexOfPoint(p1.get()), 0u);
    EXPECT_EQ(view.indexOfPoint(p3.get()), 2u);
    EXPECT_EQ(view.indexOfPoint(makePoint({0, 0}).get()), 0u) << "not in the list";
    EXPECT_EQ(view.nextToPressedItem(p1.get()), p2);
    EXPECT_EQ(view.nextToPressedItem(p3.get()), p1) << "wraps around";
    EXPECT_EQ(view.nextToPressedItem(rect.get()), p1);

    // Removing the first point renumbers the remaining ones from 0.
    std::erase(view.objects(), p1);
    EXPECT_EQ(view.indexOfPoint(p2.get()), 0u);
    EXPECT_EQ(view.indexOfPoint(p3.get()), 1u);

    // With one point, the next point after it is that same point.
    VLDrawView single;
    single.addObjectToList(p2);
    EXPECT_EQ(single.nextToPressedItem(p2.get()), p2);
}

class VLDrawViewRendering : public ::testing::TestWithParam<double> {
protected:
    void SetUp() override
    {
        view.resize(300, 200);
        view.setSelectedRect({50, 40, 100, 70});
    }
    double scale() const { return GetParam(); }

    VLDrawView view;
};

TEST_P(VLDrawViewRendering, BadgeFillAndWhiteRing)
{
    view.addObjectToList(makePoint({180, 120}, QStringLiteral("note")));
    const QImage image = render(view, scale());
    // Centre (196, 136): the colour inside radius 14, white from 14 to 16.
    EXPECT_TRUE(near(probe(image, 196, 125), QColor(0, 0, 255)));
    EXPECT_TRUE(near(probe(image, 211, 136), Qt::white, 20));
    // This probe is about 15.2 points from the centre, inside the white ring.
    EXPECT_TRUE(near(probe(image, 196.2, 151.2), Qt::white, 20));
    // At 17.5 points from the centre, the probe lies beyond the ring and is fully transparent.
    EXPECT_EQ(qAlpha(probe(image, 213.5, 136).rgba()), 0);
    // The badge shows its position in the list, not the item's text.
    EXPECT_TRUE(showsBadge(view, image, {180, 120}, QStringLiteral("1")));
}

TEST_P(VLDrawViewRendering, DimmingOutsideTheAreaAndTheVeilWithTheAreaTool)
{
    view.setFade(true);
    view.setMode(VLDrawModeArea);
    QImage image = render(view, scale());
    // Both opposite corners, far outside the area, carry the dimming colour.
    EXPECT_TRUE(near(probe(image, 10, 10), QColor(26, 32, 42, 207)));
    EXPECT_TRUE(near(probe(image, 290, 190), QColor(26, 32, 42, 207)));
    EXPECT_TRUE(near(probe(image, 100, 75), QColor(128, 128, 128, 51))) << "veil, not dimming, inside the area";

    view.setMode(VLDrawModeRectangle);
    image = render(view, scale());
    EXPECT_EQ(qAlpha(probe(image, 100, 75).rgba()), 0) << "no veil with other tools";
}

TEST_P(VLDrawViewRendering, SolidBorderWithTheAreaToolDashedOtherwise)
{
    // The border is the area grown by 1, one point wide: along y = 39 it is
    // on from x = 49 for 5 points, off for 5, in the dashed form.
    auto alphaAt = [&](double x) { return qAlpha(probe(render(view, scale()), x, 38.75).rgba()); };
    view.setMode(VLDrawModeArea);
    // With the area tool, both the x = 51.5 probe and the x = 56.5 probe fall on the border. In
    // the dashed form, 56.5 lies in the gap from 54 to 59, and 61.5 is in the next dash.
    EXPECT_GT(alphaAt(51.5), 100);
    EXPECT_GT(alphaAt(56.5), 100);
    view.setMode(VLDrawModePoint);
    EXPECT_GT(alphaAt(51.5), 100);
    EXPECT_LT(alphaAt(56.5), 30);
    EXPECT_GT(alphaAt(61.5), 100);
}

TEST_P(VLDrawViewRendering, SizeLabelBoxBelowTheRightEdge)
{
    view.setShowTextMarkers(true);
    view.setMode(VLDrawModeRectangle);
    const QImage image = render(view, scale());
    // The box is (x + w, y - 32, 50, 32) = (150, 8, 50, 32).
    const QColor box(75, 80, 101, 128);
    EXPECT_TRUE(near(probe(image, 151, 9), box));
    EXPECT_TRUE(near(probe(image, 198, 38), box));
    // These probes sit just left of, right of and above the box edges.
    EXPECT_EQ(qAlpha(probe(image, 149, 20).rgba()), 0);
    EXPECT_EQ(qAlpha(probe(image, 201, 20).rgba()), 0);
    EXPECT_EQ(qAlpha(probe(image, 175, 7).rgba()), 0);
    // Both numbers are drawn in white inside the box.
    int white = 0;
    // The scan steps by half a point, so at scale 2 it visits every device pixel of the text
    // region.
    for (double x = 155; x < 185; x += 0.5)
        for (double y = 9; y < 39; y += 0.5)
            white += near(probe(image, x, y), Qt::white, 40) ? 1 : 0;
    EXPECT_GT(white, 10);
}

TEST_P(VLDrawViewRendering, EmptyAreaHasNoBorderAndFadeDimsEverything)
{
    // An empty area draws no border, and with fade on the dimming then covers the whole view, down
    // to the extreme corner.
    view.setSelectedRect({});
    QImage image = render(view, scale());
    EXPECT_EQ(paintedPixels(image), 0);
    view.setFade(true);
    image = render(view, scale());
    EXPECT_TRUE(near(probe(image, 150, 100), QColor(26, 32, 42, 207)));
    EXPECT_TRUE(near(probe(image, 0.2, 199.8), QColor(26, 32, 42, 207)));
}

TEST_P(VLDrawViewRendering, HiddenOnlyHidesPointsAndTextAndCoincidingEndsDrawNothing)
{
    view.setSelectedRect({});
    auto line = makeItem(VLDrawModeLine);
    line->setStartPoint({20, 20});
    line->setEndPoint({20, 20});
    auto arrow = makeItem(VLDrawModeArrow);
    arrow->setStartPoint({60, 60});
    arrow->setEndPoint({60, 60});
    view.addObjectToList(line);
    view.addObjectToList(arrow);
    EXPECT_EQ(paintedPixels(render(view, scale())), 0);

    auto point = makePoint({100, 100}, QStringLiteral("x"));
    point->setHidden(true);
    auto text = makeItem(VLDrawModeText);
    text->setBounds({10, 150, 24, 24});
    text->setText(QStringLiteral("Hi"));
    text->setHidden(true);
    view.addObjectToList(point);
    view.addObjectToList(text);
    EXPECT_EQ(paintedPixels(render(view, scale())), 0);

    auto rect = makeItem(VLDrawModeRectangle);
    rect->setBounds({200, 20, 40, 30});
    rect->setHidden(true);
    view.addObjectToList(rect);
    auto emoji = makeItem(VLDrawModeEmoji);
    emoji->setBounds({240, 120, 35, 35});
    emoji->setEmojiMode(0); // the picture "emoji_1"
    emoji->setHidden(true);
    view.addObjectToList(emoji);
    const QImage image = render(view, scale());
    EXPECT_TRUE(near(probe(image, 200.2, 35), Qt::red, 8)) << "the colour stroke is centred on the edge";
    // Each sample is sorted by whether it falls in the emoji's box (240, 120, 35, 35) grown by one
    // point on each side.
    int inBox = 0, outside = 0;
    for (double x = 230; x < 285; x += 0.5)
        for (double y = 110; y < 165; y += 0.5) {
            const bool painted = qAlpha(probe(image, x, y).rgba()) != 0;
            const bool inside = x >= 239 && x < 276 && y >= 119 && y < 156; // filtering may blur by a pixel
            (inside ? inBox : outside) += painted ? 1 : 0;
        }
    EXPECT_GT(inBox, 500) << "the emoji fills much of its 35-point box";
    EXPECT_EQ(outside, 0);
    // This probe is 1.3 points outside the rectangle's left edge at x = 200, so it lands in the
    // white halo.
    EXPECT_TRUE(near(probe(image, 198.7, 35), Qt::white, 8)) << "the white halo reaches 2 points out";
}

TEST_P(VLDrawViewRendering, LinesEndAtTheirPoints)
{
    // A line is a closed path there and back; its turns are bevelled as the
    // miter would pass the limit, so nothing reaches past either end.
    view.setSelectedRect({});
    auto line = makeItem(VLDrawModeLine, Qt::blue);
    line->setStartPoint({50, 100});
    line->setEndPoint({150, 100});
    view.addObjectToList(line);
    const QImage image = render(view, scale());
    EXPECT_TRUE(near(probe(image, 100, 100), Qt::blue, 8));
    EXPECT_TRUE(near(probe(image, 100, 101.5), Qt::white, 8));
    // The x = 148 probe is just inside the end at x = 150; x = 152 and x = 47 lie just beyond the
    // two ends.
    EXPECT_TRUE(near(probe(image, 148, 100), Qt::blue, 8));
    EXPECT_EQ(qAlpha(probe(image, 152, 100).rgba()), 0);
    EXPECT_EQ(qAlpha(probe(image, 47, 100).rgba()), 0);
}

TEST_P(VLDrawViewRendering, FilteredAndHiddenPointsKeepTheirNumbers)
{
    view.setSelectedRect({});
    auto uncommented = makePoint({10, 10});
    auto commented = makePoint({60, 10}, QStringLiteral("c"));
    auto hidden = makePoint({110, 10}, QStringLiteral("h"));
    hidden->setHidden(true);
    auto last = makePoint({160, 10}, QStringLiteral("l"));
    for (const auto& item : {uncommented, commented, hidden, last})
        view.addObjectToList(item);

    QImage image = render(view, scale());
    EXPECT_TRUE(showsBadge(view, image, {10, 10}, QStringLiteral("1")));
    // The hidden point is not drawn but still takes its number, so the last point shows 4.
    EXPECT_TRUE(showsBadge(view, image, {160, 10}, QStringLiteral("4"))) << "the hidden point keeps number 3";
    EXPECT_FALSE(showsBadge(view, image, {160, 10}, QStringLiteral("3")));

    // Filtering removes the uncommented point without renumbering: the commented point still shows
    // 2.
    view.setFilterPoints(true);
    image = render(view, scale());
    EXPECT_EQ(qAlpha(probe(image, 26, 26).rgba()), 0) << "an uncommented point is filtered out";
    EXPECT_TRUE(showsBadge(view, image, {60, 10}, QStringLiteral("2")));
}

TEST_P(VLDrawViewRendering, PointBeingPlacedShowsTheNextNumber)
{
    view.setSelectedRect({0, 0, 300, 200});
    view.addObjectToList(makePoint({10, 10}, QStringLiteral("a")));
    view.setMode(VLDrawModePoint);
    view.setCurrentColor(QColor(0, 0, 255));
    // The badge being placed is centred on the drag location, so its square starts at (150 - 16,
    // 100 - 16). It shows one more than the number of points already placed.
    view.setLastDragLocation({150, 100});
    view.setDragging(true);
    const QImage image = render(view, scale());
    EXPECT_TRUE(showsBadge(view, image, {134, 84}, QStringLiteral("2")));
}

TEST_P(VLDrawViewRendering, RepaintsFromTheItemLayerMatchAndFollowEveryChange)
{
    view.setSelectedRect({});
    auto point = makePoint({20, 20}, QStringLiteral("c"));
    point->setSelectionFrame({10, 15, 80, 60});
    auto text = makeItem(VLDrawModeText, Qt::green);
    text->setBounds({120.3, 150.7, 24, 24});
    text->setText(QStringLiteral("Outlined gy"));
    auto arrow = makeItem(VLDrawModeArrow);
    arrow->setStartPoint({150, 20});
    arrow->setEndPoint({280, 120});
    for (const auto& item : {point, text, arrow})
        view.addObjectToList(item);

    const QImage direct = render(view, scale()); // items just changed: drawn directly
    EXPECT_EQ(render(view, scale()), direct);    // unchanged: drawn into the layer
    EXPECT_EQ(render(view, scale()), direct);    // and from it

    text->setColor(Qt::blue);
    const QImage changed = render(view, scale());
    EXPECT_NE(changed, direct);
    // The view is rendered twice after the move, so the second image comes from the layer. It is
    // then checked against a fresh view holding the same items.
    arrow->setEndPoint({290, 190});
    render(view, scale());
    const QImage moved = render(view, scale());
    VLDrawView fresh;
    fresh.resize(300, 200);
    for (const auto& item : view.objects())
        fresh.addObjectToList(item);
    EXPECT_EQ(moved, render(fresh, scale()));
    view.setFilterPoints(true);
    // Clearing the text must reach the cached layer too: the filtered point at (20, 20), centre
    // (36, 36), disappears.
    point->setText(QString());
    EXPECT_EQ(qAlpha(probe(render(view, scale()), 36, 36).rgba()), 0);
}

INSTANTIATE_TEST_SUITE_P(Scales, VLDrawViewRendering, ::testing::Values(1.0, 2.0),
                         [](const auto& scaleInfo) { return scaleInfo.param == 1.0 ? "Scale1" : "Scale2"; });

// Geometry no drag could make (far outside the view, huge, not a number)
// still paints and exports without harm, twice so that the item layer is used.
TEST(VLDrawViewOddGeometry, PaintsAndExportsWithoutHarm)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double huge = 1e300;
    VLDrawView view;
    view.resize(200, 100);
    view.setBackingScaleFactor(2);
    view.setSelectedRect({10, 10, 120, 80});
    view.setFade(true);
    view.setShowTextMarkers(true);
    // Every type from point to emoji gets four items, one per rectangle: far away, huge,
    // containing NaN, or beyond 32-bit range.
    for (std::uint64_t type = VLDrawModePoint; type <= VLDrawModeEmoji; ++type)
        for (const VLRect& r : {VLRect(-5000, 1e6, 30, 30), VLRect(0, 0, huge, huge), VLRect(-huge, nan, 10, nan),
                                VLRect(1e12, -1e12, 1e13, 1e13)}) {
            auto item = makeItem(type);
            item->setStartPoint(r.origin);
            item->setEndPoint({r.maxX(), r.maxY()});
            item->setBounds(r);
            item->setSelectionFrame(r);
            item->setText(QStringLiteral("far"));
            view.addObjectToList(item);
        }
    // The second render goes through the item layer and must match the first.
    const QImage first = render(view, 2);
    EXPECT_EQ(render(view, 2), first);
    // Each of the three export paths must still give back a non-null image.
    EXPECT_FALSE(view.imageRepresentation().isNull());
    EXPECT_FALSE(view.croppedImageRepresentation().isNull());
    EXPECT_FALSE(view.formImage().isNull());
}
