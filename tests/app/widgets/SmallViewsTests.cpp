/*
 * Renders small custom widgets and checks chosen pixels and geometry: the progress bar's fill, the
 * arrow panel, corner masks, the fading overlay scroller and the scroll view that hosts it, a
 * vertically centred table cell, a clear borderless window and the preview controller. The
 * scroller's fade is driven by a manual clock that advanceRunningQt moves forward while Qt
 * processes events, so timings are exact rather than wall-clock. Pixel checks sample the middle
 * row of thin widgets or use an alpha threshold where edges are antialiased.
 */
#include <gtest/gtest.h>

#include <QEnterEvent>
#include <QHeaderView>
#include <QScrollBar>
#include <QLabel>
#include <QStandardItemModel>
#include <QTableView>

#include "app/widgets/BackgroundArrowView.h"
#include "app/widgets/MDVerticallyCenteredTextFieldCell.h"
#include "app/widgets/MMScrollView.h"
#include "app/widgets/MMScroller.h"
#include "app/widgets/MyView.h"
#include "app/widgets/NSKestrinProgressIndicator.h"
#include "app/widgets/PreviewController.h"
#include "app/widgets/TransparentWindow.h"
#include "tests/app/widgets/WidgetTestSupport.h"

namespace {

using kestrin::testing::advanceRunningQt;
using kestrin::testing::rendered;

// Two distinct opaque colours, so filled and empty parts can be told apart by pixel.
const QColor kProgress(55, 125, 255);
const QColor kEmpty(200, 200, 200);

TEST(NSKestrinProgressIndicator, FillsFromItsBoundsWhateverPartIsRepainted)
{
    // Half of 171 is 85.5: column 84 is the last one filled and 85 the first empty.
    NSKestrinProgressIndicator bar(QRect(0, 0, 171, 6), kProgress, kEmpty, 0, 100, 50);
    QImage image = rendered(bar);
    EXPECT_EQ(image.pixelColor(0, 3), kProgress);
    EXPECT_EQ(image.pixelColor(84, 3), kProgress);
    EXPECT_EQ(image.pixelColor(85, 3), kEmpty);
    EXPECT_EQ(image.pixelColor(170, 3), kEmpty);

    // Repainting only the right part (drawn at the picture's left) keeps the
    // split where it was.
    image = rendered(bar, QRegion(100, 0, 71, 6));
    // Picture column 0 is bar column 100, past the split at 85.5, so it is empty.
    EXPECT_EQ(image.pixelColor(0, 3), kEmpty);
    EXPECT_EQ(image.pixelColor(70, 3), kEmpty);

    // Values past the maximum fill the bar and no more.
    bar.setDoubleValue(250);
    // 250 is clamped to the maximum of 100, so the last column is filled.
    EXPECT_EQ(rendered(bar).pixelColor(170, 3), kProgress);
}

TEST(NSKestrinProgressIndicator, AMaximumOfZeroOrLessDrawsNothing)
{
    // Neither a zero nor a negative maximum draws even the empty track.
    for (double maximum : {0.0, -5.0}) {
        NSKestrinProgressIndicator bar(QRect(0, 0, 40, 4), kProgress, kEmpty, 0, maximum, 3);
        const QImage image = rendered(bar);
        for (int x = 0; x < 40; ++x)
            ASSERT_EQ(image.pixelColor(x, 2).alpha(), 0) << maximum << " at " << x;
    }
}

TEST(BackgroundArrowView, ArrowPointsUpAtArrowXAndDownWhenAsked)
{
    BackgroundArrowView view;
    view.resize(170, 56);
    view.setArrowX(85);
    view.setBackgroundFillColor(Qt::black);
    QImage image = rendered(view);
    // An alpha above 200 counts as ink, which ignores faint antialiased edges.
    const auto ink = [&](int x, int y) { return image.pixelColor(x, y).alpha() > 200; };
    // The tip at y 8 (one point of inset and seven of arrow above the panel),
    // the base 8 wide at y 13 where the panel begins.
    EXPECT_TRUE(ink(85, 9));
    EXPECT_FALSE(ink(85, 6));
    // At y 11 the arrow is narrower than its 8-wide base, so column 80 falls outside it.
    EXPECT_FALSE(ink(80, 11));
    // Row 14 is inside the panel at any column, while row 11 away from the arrow is empty.
    EXPECT_TRUE(ink(20, 14));
    EXPECT_FALSE(ink(20, 11));
    EXPECT_TRUE(ink(85, 54));
    EXPECT_FALSE(ink(0, 55)); // rounded corner

    view.setArrowDirection(BackgroundArrowView::ArrowDirection::Down);
    image = rendered(view);
    // Pointing down mirrors the layout vertically, so the same offsets are counted from the bottom
    // edge of 56.
    EXPECT_TRUE(ink(85, 56 - 10));
    EXPECT_FALSE(ink(85, 56 - 7));
    EXPECT_TRUE(ink(20, 56 - 15));
    EXPECT_FALSE(ink(20, 56 - 12));
    EXPECT_TRUE(ink(85, 2));
}

TEST(MyView, RoundsOnlyTheCornersOfItsMask)
{
    MyView view;
    view.resize(40, 30);
    // 15 is the default, with all four corner flags set.
    EXPECT_EQ(view.roundCorners(), 15u);
    view.setRoundCorners(MyView::TopLeft | MyView::TopRight); // 3
    const QImage image = rendered(view);
    EXPECT_EQ(image.pixelColor(0, 0).alpha(), 0);
    EXPECT_EQ(image.pixelColor(39, 0).alpha(), 0);
    // Only the top corners are cut; the unrounded bottom corners keep the view's fill colour.
    EXPECT_EQ(image.pixelColor(0, 29), QColor(250, 250, 250));
    EXPECT_EQ(image.pixelColor(39, 29), QColor(250, 250, 250));
    EXPECT_EQ(image.pixelColor(20, 15), QColor(250, 250, 250));
}

// The clock is declared first, so it is constructed before the scroller and destroyed after it.
struct MMScrollerTest : ::testing::Test {
    os::ManualClock clock;
    MMScroller scroller{Qt::Vertical};

    MMScrollerTest()
    {
        scroller.resize(15, 200);
        scroller.setRange(0, 300);
        scroller.setPageStep(100);
    }
    // The knob's alpha where it is drawn, 0 to 255.
    int knobAlpha()
    {
        // Samples the pixel at the knob's centre.
        const QRectF knob = scroller.knobRect();
        return rendered(scroller).pixelColor(int(knob.center().x()), int(knob.center().y())).alpha();
    }
};

TEST_F(MMScrollerTest, KnobIsSixWideSixFromTheLeftAndFadesHalfASecondAfterTheLastScroll)
{
    // The knob is invisible until the first scroll.
    EXPECT_EQ(knobAlpha(), 0);
    scroller.setFloatValue(50);
    const QImage image = rendered(scroller);
    const int y = int(scroller.knobRect().center().y());
    EXPECT_EQ(image.pixelColor(5, y).alpha(), 0);
    // Columns 6 to 11 are drawn at half opacity, and 5 and 12 are clear.
    EXPECT_EQ(image.pixelColor(6, y).alpha(), 128);
    EXPECT_EQ(image.pixelColor(11, y).alpha(), 128);
    EXPECT_EQ(image.pixelColor(12, y).alpha(), 0);

    advanceRunningQt(clock, 0.45);
    // 0.9 s have passed since the first scroll but only 0.45 s since this one, so the knob is
    // still fully shown.
    scroller.setFloatValue(60); // starts the half second again
    advanceRunningQt(clock, 0.45);
    EXPECT_EQ(knobAlpha(), 128);
    advanceRunningQt(clock, 0.1);
    // At 0.55 s the knob is partway through its fade.
    EXPECT_LT(knobAlpha(), 128);
    EXPECT_GT(knobAlpha(), 0);
    advanceRunningQt(clock, 10 * 0.03);
    EXPECT_EQ(knobAlpha(), 0);
}

TEST_F(MMScrollerTest, SameValueTwiceShowsTheKnobOnceAndHoverKeepsIt)
{
    scroller.setFloatValue(40);
    advanceRunningQt(clock, 1.0);
    ASSERT_EQ(knobAlpha(), 0);
    // Setting the value it already has does not count as a scroll, so the knob stays hidden.
    scroller.setFloatValue(40);
    EXPECT_EQ(knobAlpha(), 0);

    // While the pointer is over the scroller, the knob stays shown however long time runs.
    QEnterEvent enter(QPointF(7, 50), QPointF(7, 50), QPointF(7, 50));
    QCoreApplication::sendEvent(&scroller, &enter);
    advanceRunningQt(clock, 3.0);
    EXPECT_EQ(knobAlpha(), 128);
    QEvent leave(QEvent::Leave);
    QCoreApplication::sendEvent(&scroller, &leave);
    // After the pointer leaves, the same half-second delay applies: shown at 0.45 s, gone by 0.95
    // s.
    advanceRunningQt(clock, 0.45);
    EXPECT_EQ(knobAlpha(), 128);
    advanceRunningQt(clock, 0.5);
    EXPECT_EQ(knobAlpha(), 0);
}

TEST(MMScrollView, ScrollerLiesOverTheContentAlongTheRightEdge)
{
    os::ManualClock clock;
    MMScrollView view;
    auto* content = new QWidget;
    content->setFixedSize(300, 1000);
    view.setWidget(content);
    view.resize(300, 200);
    view.show();
    QCoreApplication::processEvents();
    // The viewport uses the full width, so the scroller sits over the content instead of taking
    // space from it.
    EXPECT_EQ(view.viewport()->geometry(), QRect(0, 0, 300, 200));
    EXPECT_EQ(view.verticalScroller()->geometry(), QRect(285, 0, 15, 200));
    // As the last child it is painted above the viewport.
    EXPECT_EQ(view.children().back(), view.verticalScroller());
    // Values are kept in step both ways between the scroller and the hidden standard scroll bar.
    view.verticalScroller()->setValue(300);
    EXPECT_EQ(view.verticalScrollBar()->value(), 300);
    view.verticalScrollBar()->setValue(120);
    EXPECT_EQ(view.verticalScroller()->value(), 120);
}

TEST(MDVerticallyCenteredTextFieldCell, OneLineInATallCellHasEqualSpaceAboveAndBelow)
{
    QFont font("DejaVu Sans");
    font.setPixelSize(13);
    const QRectF bounds(0, 0, 200, 60);
    const QRectF title = MDVerticallyCenteredTextFieldCell::titleRectForBounds(bounds, "Design review", font);
    EXPECT_DOUBLE_EQ(title.top() - bounds.top(), bounds.bottom() - title.bottom());
    EXPECT_LT(title.height(), 20);
    // A text taller than the cell keeps the cell's rectangle.
    EXPECT_EQ(MDVerticallyCenteredTextFieldCell::titleRectForBounds(QRectF(0, 0, 200, 8), "Design review", font),
              QRectF(0, 0, 200, 8));

    // Drawn in a table: the ink sits in the middle of the row.
    QStandardItemModel model(1, 1);
    model.setItem(0, 0, new QStandardItem("Design review"));
    QTableView table;
    table.setModel(&model);
    table.setItemDelegate(new MDVerticallyCenteredTextFieldCell(&table));
    table.setFont(font);
    table.verticalHeader()->setDefaultSectionSize(60);
    table.horizontalHeader()->hide();
    table.verticalHeader()->hide();
    table.setShowGrid(false);
    table.resize(220, 80);
    table.show();
    QCoreApplication::processEvents();
    const QImage image = table.viewport()->grab().toImage();
    int top = -1, bottom = -1;
    // The background is sampled at (150, 30), right of the text.
    const QColor base = image.pixelColor(150, 30);
    // Finds the first and last rows in the row's left part with any pixel that differs from the
    // background.
    for (int y = 0; y < 60; ++y)
        for (int x = 0; x < 120; ++x)
            if (image.pixelColor(x, y) != base) {
                if (top < 0)
                    top = y;
                bottom = y;
            }
    ASSERT_GE(top, 0);
    // Space above the ink and below it must be within 3 pixels of each other.
    EXPECT_NEAR(top, 59 - bottom, 3);
}

TEST(TransparentWindow, IsBorderlessAboveOthersAndClear)
{
    TransparentWindow window(QRect(10, 20, 100, 50));
    EXPECT_TRUE(window.windowFlags().testFlag(Qt::FramelessWindowHint));
    EXPECT_TRUE(window.windowFlags().testFlag(Qt::WindowStaysOnTopHint));
    EXPECT_TRUE(window.testAttribute(Qt::WA_TranslucentBackground));
    EXPECT_EQ(window.geometry(), QRect(10, 20, 100, 50));
    // The centre pixel is fully clear because the background is translucent.
    EXPECT_EQ(rendered(window).pixelColor(50, 25).alpha(), 0);
}

TEST(PreviewController, ShowsThePreviewImage)
{
    PreviewController preview;
    QImage image(126, 126, QImage::Format_ARGB32);
    image.fill(Qt::red);
    preview.setPreviewImage(image);
    EXPECT_EQ(preview.previewImage(), image);
    // The image must reach the content view controller's image view; it is converted to the source
    // format before comparing.
    EXPECT_EQ(preview.contentViewController()->imageView()->pixmap().toImage().convertToFormat(image.format()), image);
}

} // namespace
