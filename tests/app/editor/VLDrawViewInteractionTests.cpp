/*
 * Exercises the drawing canvas's mouse handling by calling its model-space press, drag and release
 * handlers directly on a 400 x 300 canvas and checking the items it keeps, the selected area, its
 * cursors and undo stack, and the notifications it posts, which a PostRecorder collects in order.
 * The Canvas fixture supplies click and drag helpers and a way to make a commented point; each
 * test resets the posts it does not want to count. Most tests follow one press from mouseDown
 * through mouseDragged to mouseUp, since the canvas keeps the pressed item and dragging state
 * between these calls. The final test deletes the canvas from inside a notification observer and
 * requires each handler to stop touching it afterwards.
 */
#include <functional>
#include <memory>
#include <utility>

#include <QCoreApplication>
#include <QMouseEvent>
#include <gtest/gtest.h>

#include "app/editor/VLDrawView.h"
#include "app/editor/VLTextField.h"
#include "os/base/UserDefaults.h"
#include "os/desktop/Pasteboard.h"
#include "tests/app/editor/CanvasTestSupport.h"
#include "tests/support/Eventually.h"

using editor_testing::PostRecorder;
using Names = std::vector<std::string>;

namespace {

// A 400 x 300 canvas with the area (50, 40, 300, 200), driven with model
// points as the widget's events would.
class Canvas : public ::testing::Test {
protected:
    void SetUp() override
    {
        view.resize(400, 300);
        view.setSelectedRect({50, 40, 300, 200});
        view.setCurrentColor(Qt::red);
        // Posts made while the fixture sets up the canvas are dropped, so each test's name lists
        // start empty.
        posts.clear();
    }

    void click(VLPoint p)
    {
        view.mouseDown(p);
        view.mouseUp(p);
    }
    // The release lands on the last drag point, or back on the press point when no drag points are
    // given, so an empty list behaves like click.
    void drag(VLPoint from, std::initializer_list<VLPoint> through)
    {
        view.mouseDown(from);
        for (VLPoint p : through)
            view.mouseDragged(p);
        view.mouseUp(through.size() ? *(through.end() - 1) : from);
    }
    // Makes a point by clicking in point mode, gives it a comment and discards the editPressed and
    // updateUndo posts of its creation; the returned pointer lets tests compare identities with
    // objects().
    std::shared_ptr<VLDrawItem> commentedPoint(VLPoint centre, const char* comment = "noted")
    {
        view.setMode(VLDrawModePoint);
        click(centre);
        auto point = view.objects().back();
        point->setText(QString::fromUtf8(comment));
        posts.clear();
        return point;
    }
    // Reads one numeric entry of a post's userInfo, such as x, y, width or height.
    static double number(const PostRecorder::Post* post, const char* key) { return post->userInfo[key].doubleValue(); }

    VLDrawView view;
    PostRecorder posts;
};

} // namespace

TEST_F(Canvas, ClickWithThePointToolPlacesACentredPointWithoutFrame)
{
    view.setMode(VLDrawModePoint);
    click({150.5, 100.25});
    ASSERT_EQ(view.objects().size(), 1u);
    const auto& point = *view.objects()[0];
    EXPECT_EQ(point.type(), VLDrawModePoint);
    // The badge is 32 x 32 centred on the click, so its origin is the click less 16 on each axis:
    // (150.5 - 16, 100.25 - 16) = (134.5, 84.25).
    EXPECT_EQ(point.startPoint(), VLPoint(134.5, 84.25));
    EXPECT_EQ(point.bounds(), VLRect(134.5, 84.25, 32, 32));
    EXPECT_EQ(point.selectionFrame(), VLRect());
    EXPECT_EQ(point.text(), QString(""));
    EXPECT_EQ(point.color(), QColor(Qt::red));

    // editPressed comes before updateUndo, and its x and y are the badge origin, not the click.
    EXPECT_EQ(posts.names(), (Names{"editPressed", "updateUndo"}));
    const auto* pressed = posts.named("editPressed")[0];
    EXPECT_EQ(pressed->object, &view);
    EXPECT_EQ(number(pressed, "x"), 134.5);
    EXPECT_EQ(number(pressed, "y"), 84.25);
    EXPECT_EQ(pressed->userInfo["item"].asObject()->get<VLDrawItem>(), view.objects()[0]);
    EXPECT_EQ(view.undoManager().undoActionName(), "Add item");
}

TEST_F(Canvas, PointFrameOnlyForDragsWiderOrTallerThanFifty)
{
    struct Case {
        VLPoint end;
        VLRect frame;
    };
    // From the press at (100, 100): 60 x 10 gets a frame, 50 x 50 does not since neither side
    // exceeds fifty, and 0 x 50.5 does because its height alone does.
    for (const Case& c :
         {Case{{160, 110}, {100, 100, 60, 10}}, Case{{150, 150}, {}}, Case{{100, 150.5}, {100, 100, 0, 50.5}}}) {
        view.objects().clear();
        view.setMode(VLDrawModePoint);
        drag({100, 100}, {{120, 105}, c.end});
        ASSERT_EQ(view.objects().size(), 1u);
        EXPECT_EQ(view.objects()[0]->selectionFrame(), c.frame) << c.end.x << ", " << c.end.y;
        // The intermediate drag point (120, 105) does not move the badge; it stays at the press
        // less 16.
        EXPECT_EQ(view.objects()[0]->startPoint(), VLPoint(84, 84)) << "the badge sits on the press";
        EXPECT_EQ(view.objects()[0]->endPoint(), VLPoint(100, 100)) << "a point drag moves only the rectangle";
    }
}

TEST_F(Canvas, PointsNeedTheirWholeBadgeInsideTheArea)
{
    view.setMode(VLDrawModePoint);
    struct Case {
        VLPoint click;
        bool created;
    };
    // The area is (50, 40, 300, 200): badge centres from 16 points inside.
    for (const Case& c : {Case{{66, 100}, true}, Case{{65.9, 100}, false}, Case{{334, 224}, true},
                          Case{{334.1, 100}, false}, Case{{200, 55.5}, false}, Case{{200, 56}, true}}) {
        // Inside the area (50..350, 40..240) a badge centre is accepted from x 66 to 334 and y 56
        // to 224; 65.9, 334.1 and 55.5 fall short and make neither an item nor an editPressed
        // post.
        view.objects().clear();
        posts.clear();
        click(c.click);
        EXPECT_EQ(view.objects().size(), c.created ? 1u : 0u) << c.click.x << ", " << c.click.y;
        EXPECT_EQ(posts.named("editPressed").size(), c.created ? 1u : 0u);
    }
}

TEST_F(Canvas, AnyDragDropsTheUncommentedPoint)
{
    auto kept = commentedPoint({100, 100});
    view.setMode(VLDrawModePoint);
    click({200, 150});
    auto uncommented = view.objects().back();
    ASSERT_EQ(view.objects().size(), 2u);

    // Even a drag of that very point: it leaves the list while it moves.
    view.mouseDown({200, 150});
    // The press alone records the point as pressed but leaves it in the list.
    EXPECT_EQ(view.pressedItem(), uncommented);
    view.mouseDragged({260, 150});
    EXPECT_EQ(view.objects(), VLDrawView::Items{kept});
    // The dragged badge follows the pointer: (260 - 16, 150 - 16).
    EXPECT_EQ(uncommented->startPoint(), VLPoint(244, 134));
    view.mouseUp({260, 150});
    EXPECT_EQ(view.pressedItem(), nullptr);

    // Switching away and back before the next click; the new uncommented point is then dropped by
    // a line drag, which leaves the commented one first and the line second.
    view.setMode(VLDrawModeRectangle);
    view.setMode(VLDrawModePoint);
    click({250, 200});
    view.setMode(VLDrawModeLine);
    drag({60, 50}, {{70, 60}});
    ASSERT_EQ(view.objects().size(), 2u);
    EXPECT_EQ(view.objects()[0], kept);
    EXPECT_EQ(view.objects()[1]->type(), VLDrawModeLine);
}

TEST_F(Canvas, DraggedPointStopsSixteenInsideTheAreaAndTakesItsFrameAlong)
{
    view.setMode(VLDrawModePoint);
    drag({100, 100}, {{180, 120}});
    auto point = view.objects().back();
    point->setText(QStringLiteral("frame"));
    // A drag of 80 x 20 in point mode gives the point a frame at the press.
    ASSERT_EQ(point->selectionFrame(), VLRect(100, 100, 80, 20));
    posts.clear();

    view.mouseDown({100, 100});
    ASSERT_EQ(view.pressedItem(), point);
    view.mouseDragged({390.25, 5});
    // Centre clamped to (350 - 16, 40 + 16).
    EXPECT_EQ(point->startPoint(), VLPoint(318, 40));
    EXPECT_EQ(point->bounds(), VLRect(318, 40, 32, 32));
    // The frame moves by the same offset as the badge centre, (100, 100) to (334, 56), keeping its
    // size.
    EXPECT_EQ(point->selectionFrame(), VLRect(334, 56, 80, 20));
    // A point drag posts editCancel and then editPositionChanged carrying the new badge origin.
    EXPECT_EQ(posts.names(), (Names{"editCancel", "editPositionChanged"}));
    EXPECT_EQ(number(posts.named("editPositionChanged")[0], "x"), 318);
    EXPECT_EQ(number(posts.named("editPositionChanged")[0], "y"), 40);

    // A drag event over the point itself changes nothing.
    view.mouseDragged({330, 50});
    // (330, 50) lies inside the badge at (318, 40, 32, 32), so this drag event leaves the point
    // where it is.
    EXPECT_EQ(point->startPoint(), VLPoint(318, 40));
    view.mouseUp({330, 50});
    EXPECT_TRUE(posts.named("editPressed").empty()) << "the point was moved, not clicked";
}

TEST_F(Canvas, ClickOnAPointWithoutMovingOpensItsComment)
{
    auto point = commentedPoint({100, 100});
    click({100, 100});
    ASSERT_EQ(posts.named("editPressed").size(), 1u);
    EXPECT_EQ(posts.named("editPressed")[0]->userInfo["item"].asObject()->get<VLDrawItem>(), point);

    posts.clear();
    view.mouseDown({100, 100});
    // Even a quarter-point move counts as movement, so the release opens no comment.
    view.mouseDragged({100.25, 100});
    view.mouseUp({100.25, 100});
    EXPECT_TRUE(posts.named("editPressed").empty());
    EXPECT_EQ(view.objects().size(), 1u) << "a press on a point starts no shape";
}

TEST_F(Canvas, AreaToolClampsToTheViewAndPostsSelectionFirstOnEveryRelease)
{
    view.setMode(VLDrawModeArea);
    // The release at (-20, 299.5) is clamped to x 1 and y 299; with the press at (100.5, 100.5)
    // the rounded area runs from x 1 to 101 and from y 100 to 299.
    drag({100.5, 100.5}, {{-20, 299.5}});
    EXPECT_EQ(view.selectedRect(), VLRect(1, 100, 100, 199)) << "clamped to x 1 and y 299, then integral";
    // An area drag posts editCancel, selectionChanged, and then selectionFirst on release.
    EXPECT_EQ(posts.names(), (Names{"editCancel", "selectionChanged", "selectionFirst"}));
    const auto* first = posts.named("selectionFirst")[0];
    EXPECT_EQ(first->object, &view);
    EXPECT_EQ(number(first, "x"), 1);
    EXPECT_EQ(number(first, "height"), 199);

    posts.clear();
    drag({10, 10}, {{30, 40}});
    click({5, 5});
    // One selectionFirst for the drag and one for the bare click; the second still reports the
    // dragged width 30 - 10 = 20.
    EXPECT_EQ(posts.named("selectionFirst").size(), 2u);
    EXPECT_EQ(number(posts.named("selectionFirst")[1], "width"), 20) << "a click keeps the area";
    EXPECT_TRUE(view.objects().empty());
}

TEST_F(Canvas, MovingTheAreaIntoTheRightEdgeShrinksItButNeverBelowOnePoint)
{
    view.setSelectedRect({300, 50, 80, 50});
    view.setMode(VLDrawModeMoveArea);
    view.mouseDown({310, 60});
    view.mouseDragged({380, 60});
    // Moving 70 to the right would put the right edge at 450; the origin still moves to 370 but
    // the width drops to 399 - 370 = 29.
    EXPECT_EQ(view.selectedRect(), VLRect(370, 50, 29, 50)) << "narrower instead of stopped";
    // Past the edge the width keeps shrinking; each step checks it stays at least 1 and the right
    // edge at most 399.
    for (double x = 381; x < 420; x += 3) {
        view.mouseDragged({x, 60});
        const VLRect area = view.selectedRect();
        EXPECT_GE(area.width(), 1);
        EXPECT_LE(area.maxX(), 399);
    }
    view.mouseDragged({399, 299});
    EXPECT_GE(view.selectedRect().height(), 1);
    EXPECT_LE(view.selectedRect().maxY(), 299);
    view.mouseUp({399, 299});
    EXPECT_TRUE(view.objects().empty());
    // Moving the area posts no selectionFirst on release, unlike the area tool.
    EXPECT_TRUE(posts.named("selectionFirst").empty());
}

TEST_F(Canvas, EscapeCancelsTheWholePress)
{
    view.setMode(VLDrawModeRectangle);
    view.mouseDown({100, 100});
    view.mouseDragged({150, 140});
    view.cancelOperation();
    EXPECT_FALSE(view.dragging());
    posts.clear();
    // The drag and release of the cancelled press must be ignored: no item, no post and nothing to
    // undo.
    view.mouseDragged({160, 150});
    view.mouseUp({160, 150}); // the real release of the cancelled press
    EXPECT_TRUE(view.objects().empty());
    EXPECT_TRUE(posts.posts.empty());
    EXPECT_FALSE(view.undoManager().canUndo());

    drag({60, 60}, {{90, 80}});
    ASSERT_EQ(view.objects().size(), 1u) << "the next press works normally";
    // The bounds come only from the second press, (60, 60) to (90, 80).
    EXPECT_EQ(view.objects()[0]->bounds(), VLRect(60, 60, 30, 20));
}

TEST_F(Canvas, EscapeInEveryToolAddsNothingAndTheNextPressWorks)
{
    view.cancelOperation(); // no drag: nothing to cancel
    EXPECT_FALSE(view.dragging());
    // Runs every tool from the area tool to one value past the emoji tool, cancelling twice
    // mid-drag to show a second cancel is harmless.
    for (std::uint64_t mode = VLDrawModeArea; mode <= VLDrawModeEmoji + 1; ++mode) {
        SCOPED_TRACE(mode);
        view.objects().clear();
        view.setMode(mode);
        view.mouseDown({100, 100});
        // The text tool adds its item on the press, so the count is compared to this value rather
        // than to zero.
        const std::size_t atPress = view.objects().size(); // a text item is made at the press
        view.mouseDragged({140, 150});
        view.cancelOperation();
        view.cancelOperation();
        posts.clear();
        view.mouseDragged({150, 160});
        view.mouseUp({150, 160});
        EXPECT_EQ(view.objects().size(), atPress);
        EXPECT_TRUE(posts.posts.empty());
        // A cancelled area or move-area drag may have changed the area, so it is restored before
        // the test click.
        if (mode == VLDrawModeArea || mode == VLDrawModeMoveArea)
            view.setSelectedRect({50, 40, 300, 200});
        click({200, 120});
        EXPECT_EQ(posts.named("selectionFirst").size(), mode == VLDrawModeArea ? 1u : 0u);
    }

    // Escape while a point is dragged: it stays where it was dragged to, and
    // the release is no click.
    auto point = commentedPoint({100, 100});
    view.mouseDown({100, 100});
    view.mouseDragged({120, 100});
    view.cancelOperation();
    view.mouseUp({100, 100});
    // Escape keeps the point where the last drag put it, (120 - 16, 100 - 16), and the release at
    // the old centre is not taken as a click.
    EXPECT_EQ(point->startPoint(), VLPoint(104, 84));
    EXPECT_TRUE(posts.named("editPressed").empty());
    // Clicking at the point's new centre opens its comment as usual.
    click({120, 100});
    EXPECT_EQ(posts.named("editPressed").size(), 1u);
}

TEST_F(Canvas, ShapesLinesAndEmojiFromADrag)
{
    struct Case {
        std::uint64_t mode;
        VLRect bounds;
        VLPoint start, end;
    };
    view.setCurrentEmoji(4);
    // The chosen emoji is also saved in the user defaults under lastEmoji.
    EXPECT_EQ(os::UserDefaults::standard().integerForKey("lastEmoji"), 4);
    for (const Case& c : {Case{VLDrawModeRectangle, {100, 80, 50, 40}, {}, {}},
                          Case{VLDrawModeOval, {100, 80, 50, 40}, {}, {}},
                          Case{VLDrawModeLine, {150, 120, 0, 0}, {150, 120}, {100, 80}},
                          Case{VLDrawModeArrow, {150, 120, 0, 0}, {150, 120}, {100, 80}},
                          Case{VLDrawModeEmoji, {133, 103, 35, 35}, {133, 103}, {}}}) {
        view.objects().clear();
        posts.clear();
        view.setMode(c.mode);
        // Press at (150, 120) and end at (100, 80): rectangles and ovals get the normalised box
        // (100, 80, 50, 40), lines and arrows keep zero bounds at the press with start at the
        // press and end at the release, and an emoji gets a 35 x 35 box centred on the press, (150
        // - 17, 120 - 17).
        drag({150, 120}, {{120, 100}, {100, 80}});
        ASSERT_EQ(view.objects().size(), 1u) << c.mode;
        const auto& item = *view.objects()[0];
        EXPECT_EQ(item.type(), c.mode);
        EXPECT_EQ(item.bounds(), c.bounds) << c.mode;
        EXPECT_EQ(item.startPoint(), c.start) << c.mode;
        EXPECT_EQ(item.endPoint(), c.end) << c.mode;
        EXPECT_EQ(item.emojiMode(), c.mode == VLDrawModeEmoji ? 4u : 0u);
        // This two-step drag posts editCancel twice before updateUndo.
        EXPECT_EQ(posts.names(), (Names{"editCancel", "editCancel", "updateUndo"})) << c.mode;
    }
}

TEST_F(Canvas, CommentEditingBlocksPressesAndReleasesCancelIt)
{
    view.setMode(VLDrawModeRectangle);
    // While a point's comment is being edited a press starts no drag, and the release only posts
    // editCancel.
    view.setEditingPoint(true);
    view.mouseDown({100, 100});
    EXPECT_FALSE(view.dragging());
    view.mouseUp({100, 100});
    EXPECT_EQ(posts.names(), (Names{"editCancel"}));
    EXPECT_TRUE(view.objects().empty());
}

TEST_F(Canvas, UndoRemovesTheLastAdditionAndLeavesNothingToRedo)
{
    auto point = commentedPoint({100, 100});
    view.setMode(VLDrawModeRectangle);
    drag({200, 100}, {{250, 150}});
    ASSERT_EQ(view.objects().size(), 2u);

    view.undoManager().undo();
    EXPECT_EQ(view.objects(), VLDrawView::Items{point});
    // Undo removes the rectangle and never offers a redo.
    EXPECT_FALSE(view.undoManager().canRedo());
    posts.clear();
    view.undoManager().undo();
    EXPECT_TRUE(view.objects().empty());
    // Undoing the point's addition posts editCancel.
    EXPECT_EQ(posts.names(), (Names{"editCancel"})) << "undoing a point closes its comment";
    EXPECT_FALSE(view.undoManager().canUndo());
    EXPECT_FALSE(view.undoManager().canRedo());
}

TEST_F(Canvas, TextIsTypedInPlaceAndUndoRemovesEveryField)
{
    view.setMode(VLDrawModeText);
    view.mouseDown({100, 100});
    ASSERT_EQ(view.objects().size(), 1u);
    auto first = view.objects()[0];
    EXPECT_EQ(first->type(), VLDrawModeText);
    // The text item is made at the press, its box placed at 100 - 12 + 4.8 on the y axis.
    EXPECT_NEAR(first->bounds().y(), 100 - 12 + 4.8, 1e-6);
    EXPECT_EQ(posts.names(), (Names{"updateUndo"}));
    ASSERT_EQ(view.textFields().size(), 1u);
    VLTextField* field = view.textFields()[0];
    EXPECT_EQ(field->representedObject(), first);
    // The field draws nothing itself: its text colour has zero alpha.
    EXPECT_EQ(field->palette().color(QPalette::Text).alpha(), 0) << "the field's own glyphs are invisible";
    view.mouseUp({100, 100});
    EXPECT_EQ(view.objects().size(), 1u);

    // Typing into the field updates the item's text and widens its bounds while the x origin stays
    // at the press.
    field->setText(QStringLiteral("Hello"));
    EXPECT_EQ(first->text(), QString("Hello"));
    EXPECT_GT(first->bounds().width(), 40);
    EXPECT_EQ(first->bounds().x(), 100);

    // A press elsewhere ends the typing; the field goes 0.3 s later.
    view.mouseDown({200, 200});
    view.mouseUp({200, 200});
    ASSERT_EQ(view.objects().size(), 2u);
    EXPECT_EQ(view.textFields().size(), 2u);
    view.textFields().back()->setText(QStringLiteral("typing"));
    // Polls with event processing until the first field is removed, leaving only the field of the
    // second item.
    EXPECT_TRUE(kestrin::testing::eventually([&] {
        QCoreApplication::processEvents();
        return view.textFields().size() == 1u;
    }));

    // Undo of the second text item removes the field still being typed into.
    view.undoManager().undo();
    EXPECT_EQ(view.objects(), VLDrawView::Items{first});
    EXPECT_TRUE(view.textFields().empty());
    EXPECT_FALSE(view.undoManager().canRedo());
}

TEST_F(Canvas, ModesChooseCursorsAndForgetThePressedPoint)
{
    view.setMode(VLDrawModeArea);
    EXPECT_EQ(view.cursor().shape(), Qt::BitmapCursor);
    view.setMode(VLDrawModeMoveArea);
    EXPECT_EQ(view.cursor().shape(), Qt::OpenHandCursor);
    view.setMode(VLDrawModeOval);
    EXPECT_EQ(view.cursor().shape(), Qt::ArrowCursor);
    view.setMode(VLDrawModeEmoji);
    EXPECT_EQ(view.previousMode(), VLDrawModeOval);
    // An unknown mode value is stored as given and gets the arrow cursor.
    view.setMode(42);
    EXPECT_EQ(view.mode(), 42u);
    EXPECT_EQ(view.cursor().shape(), Qt::ArrowCursor);

    auto point = std::make_shared<VLDrawItem>();
    view.setMode(VLDrawModePoint);
    view.setPressedItem(point);
    view.setMode(VLDrawModeLine);
    // The pressed point survives a switch from the point tool to the line tool but not the
    // following switch to the rectangle tool.
    EXPECT_EQ(view.pressedItem(), point) << "leaving the point tool keeps it";
    view.setMode(VLDrawModeRectangle);
    EXPECT_EQ(view.pressedItem(), nullptr);
}

TEST_F(Canvas, FindsOnlyPointsInsideTheAreaAndTheFirstUncommented)
{
    auto outside = std::make_shared<VLDrawItem>();
    outside->setType(VLDrawModePoint);
    outside->setBounds({10, 10, 32, 32});
    auto rect = std::make_shared<VLDrawItem>();
    rect->setType(VLDrawModeRectangle);
    rect->setBounds({100, 100, 50, 50});
    view.addObjectToList(outside);
    view.addObjectToList(rect);
    // Both points are created with an empty comment; the outside point and the rectangle were
    // added directly, before them.
    auto inside = commentedPoint({120, 120}, "");
    auto second = commentedPoint({200, 120}, "");
    EXPECT_EQ(view.findItemWithPoint({20, 20}), nullptr) << "outside the area";
    EXPECT_EQ(view.findItemWithPoint({104, 104}), inside);
    // The badge spans 104..136 on both axes; a hit at 104 counts and one at 136 does not.
    EXPECT_EQ(view.findItemWithPoint({136, 136}), nullptr) << "right and top edges are outside";
    // lastPoint is not limited to the area: the first point in the list without a comment is the
    // outside one.
    EXPECT_EQ(view.lastPoint(), outside);
    outside->setText(QStringLiteral("x"));
    // A cleared comment makes inside uncommented again, and it precedes second in the list.
    inside->setText(std::nullopt);
    EXPECT_EQ(view.lastPoint(), inside);
}

TEST_F(Canvas, WidgetEventsArriveInModelSpace)
{
    // Qt's (100.5, 50.25) from the top left of a 300-point-high canvas is
    // (100.5, 249.75) from the bottom left.
    view.setMode(VLDrawModeRectangle);
    auto send = [&](QEvent::Type type, QPointF at, Qt::MouseButtons buttons) {
        QMouseEvent event(type, at, view.mapToGlobal(at), Qt::LeftButton, buttons, Qt::NoModifier);
        QCoreApplication::sendEvent(&view, &event);
    };
    send(QEvent::MouseButtonPress, {100.5, 50.25}, Qt::LeftButton);
    // The canvas flips Qt's y into model space: 300 - 50.25 = 249.75.
    EXPECT_EQ(view.lastDragLocation(), VLPoint(100.5, 249.75));
    send(QEvent::MouseMove, {160.5, 90.25}, Qt::LeftButton);
    send(QEvent::MouseButtonRelease, {160.5, 90.25}, Qt::NoButton);
    ASSERT_EQ(view.objects().size(), 1u);
    // The release at Qt y 90.25 is model y 209.75, giving a 60 x 40 rectangle above it.
    EXPECT_EQ(view.objects()[0]->bounds(), VLRect(100.5, 209.75, 60, 40));
}

// An editor may close, destroying its canvas, in answer to any notification
// the canvas posts; the canvas must then stop at once.
TEST(CanvasClosedByAnObserver, StopsAtOnceAfterEveryPost)
{
    // Steps run one after the other while the canvas lives.
    using Step = std::function<void(VLDrawView&)>;
    using Script = std::vector<Step>;
    // Mirrors a point clicked at (100, 100): origin 84 and a 32 x 32 badge, so a press at (100,
    // 100) lands on it.
    const Step addCommentedPoint = [](VLDrawView& v) {
        auto item = std::make_shared<VLDrawItem>();
        item->setType(VLDrawModePoint);
        item->setStartPoint({84, 84});
        item->setBounds({{84, 84}, {32, 32}});
        item->setText(QStringLiteral("noted"));
        v.addObjectToList(item);
    };
    const Step pointTool = [](VLDrawView& v) { v.setMode(VLDrawModePoint); };
    const Step press = [](VLDrawView& v) { v.mouseDown({100, 100}); };
    const Step release = [](VLDrawView& v) { v.mouseUp({100, 100}); };
    const Script dragRectangle = {[](VLDrawView& v) { v.setMode(VLDrawModeRectangle); }, press,
                                  [](VLDrawView& v) { v.mouseDragged({150, 140}); },
                                  [](VLDrawView& v) { v.mouseUp({150, 140}); }};
    struct Case {
        const char* name;
        Script script;
    };
    // Each case names the notification on whose first post the observer deletes the canvas; the
    // steps must make the canvas post it. With no mode set, press and release post selectionFirst.
    const Case cases[] = {
        {"editCancel", dragRectangle},
        {"updateUndo", dragRectangle},
        {"NSUndoManagerDidCloseUndoGroupNotification", dragRectangle},
        // Shrinks against the right edge, then moves: several changes.
        {"selectionChanged", {[](VLDrawView& v) { v.setMode(VLDrawModeMoveArea); }, press,
                              [](VLDrawView& v) { v.mouseDragged({390, 100}); }}},
        {"selectionChanged", {press, [](VLDrawView& v) { v.mouseDragged({120, 130}); }}},
        {"selectionFirst", {press, release}},
        {"editPressed", {pointTool, press, release}},
        {"editPressed", {addCommentedPoint, pointTool, press, release}},
        {"updateUndo", {[](VLDrawView& v) { v.setMode(VLDrawModeText); }, press}},
        {"editCancel", {addCommentedPoint, [](VLDrawView& v) { (void)v.formImage(); }}},
        {"drawingClose", {addCommentedPoint, [](VLDrawView& v) { v.copy(); }}},
    };
    // A recording pasteboard is installed as the general pasteboard so the copy case can be
    // checked for writes.
    os::desktop::RecordingPasteboard pasteboard;
    os::desktop::Pasteboard::setGeneral(&pasteboard);
    auto run = [](const char* name, const Script& script) {
        // QPointer becomes null once the canvas is deleted, which lets the steps and the check
        // below see the deletion.
        QPointer<VLDrawView> view = new VLDrawView;
        view->resize(400, 300);
        view->setSelectedRect({50, 40, 300, 200});
        // std::exchange lets only the first matching post delete the canvas.
        bool armed = true;
        auto token = os::NotificationCenter::defaultCenter().addObserver(
            name, nullptr, nullptr, [&](const os::Notification&) {
                if (std::exchange(armed, false))
                    delete view.data();
            });
        // Steps after the deletion are skipped; the step that posted must itself return without
        // touching the deleted canvas.
        for (const Step& step : script)
            if (view)
                step(*view);
        EXPECT_TRUE(view.isNull()) << "the notification was posted";
        // Deletes the canvas if the notification never came; on a null pointer this does nothing.
        delete view.data();
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        run(c.name, c.script);
    }
    // Undoing a point closes its comment: the undo manager dies with the canvas.
    SCOPED_TRACE("undo");
    // The undo posts editCancel, so the canvas and its undo manager are deleted while undo is
    // running.
    run("editCancel", {pointTool, press, release, [](VLDrawView& v) {
                           v.objects().back()->setText(QStringLiteral("noted"));
                           v.undoManager().undo();
                       }});
    os::desktop::Pasteboard::setGeneral(nullptr);
    // The copy case deleted the canvas on drawingClose, so the pasteboard must have received
    // nothing.
    EXPECT_TRUE(pasteboard.calls().empty()) << "a closed canvas copies nothing";
}
