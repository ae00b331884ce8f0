// The comment pop-over: opening, flipping, following, growing, Tab, pressing
// a point and the save button.
#include <QKeyEvent>
#include <QPlainTextEdit>
#include <QToolButton>

#include "app/editor/CommentSaveButton.h"
#include "tests/app/editor/EditorTestSupport.h"

using namespace editor_testing;

namespace {

// Fixture: one editor whose area spans x 100 to 700 and y 50 to 550, holding two points of the
// first colour on y = 300. One point is at x 150, near the area's left edge, and one is at x 500.
// The tests open the pop-over at these points by posting the canvas's notifications.
class PopoverTest : public EditorTest {
protected:
    void SetUp() override
    {
        editor = openWithArea({100, 50, 600, 500});
        first = makePoint({150, 300}, DrawControllerNew::color1());
        second = makePoint({500, 300}, DrawControllerNew::color1());
        editor->drawView()->addObjectToList(first);
        editor->drawView()->addObjectToList(second);
    }
    // What the canvas posts when a point is clicked.
    void press(const std::shared_ptr<VLDrawItem>& point)
    {
        // The notification's sender is this editor's canvas, and it carries the point's start as x
        // and y, plus the item itself. Posting it again for the point already being edited closes
        // the pop-over instead of reopening it.
        os::NotificationCenter::defaultCenter().post(VLDrawView::kEditPressedNotification, editor->drawView(),
                                                     {{VLDrawView::kXKey, point->startPoint().x},
                                                      {VLDrawView::kYKey, point->startPoint().y},
                                                      {VLDrawView::kItemKey, os::Value::object(point)}});
    }
    // Replaces the whole field rather than appending, so after each call the field holds exactly
    // the given text. The growth and save-button checks rely on that.
    void type(const QString& text) { editor->editTextField()->setPlainText(text); }

    DrawControllerNew* editor = nullptr;
    std::shared_ptr<VLDrawItem> first, second;
};

} // namespace

TEST_F(PopoverTest, OpensBesideThePointAndFlipsNearTheAreasLeftEdge)
{
    press(second);
    ASSERT_TRUE(editor->isEditShown());
    EXPECT_TRUE(editor->drawView()->editingPoint());
    EXPECT_EQ(editor->editedPoint(), second);
    // For the point at x 500 the origin is 500 − 422 + 63 = 141. That lies inside the area's left
    // edge at 100, so the frame opens unflipped. Its y, 154, is 146 less than the point's.
    EXPECT_EQ(editor->editFrame(), VLRect(500 - 422 + 63, 300 - 146, 422, 205));
    EXPECT_FALSE(editor->editFlipped());
    EXPECT_STREQ(editor->editImage(), "com_inp");
    EXPECT_EQ(editor->commentSaveFrame(), VLRect(64, 60, 76, 35));

    press(first); // stores the (empty) text of the second, opens at the first
    EXPECT_EQ(editor->editedPoint(), first);
    // At x 150 the unflipped origin would be 150 − 422 + 63 = −209, left of the area's edge at
    // 100. So the frame flips and starts 30 left of the point instead.
    EXPECT_EQ(editor->editFrame(), VLRect(150 - 30, 300 - 146, 422, 205));
    EXPECT_TRUE(editor->editFlipped());
    EXPECT_STREQ(editor->editImage(), "com_inp_flipped");
    // Flipped, the save button's x is 422 − 64 − 76 = 282: the unflipped place mirrored across the
    // frame's width.
    EXPECT_EQ(editor->commentSaveFrame(), VLRect(282, 60, 76, 35));
}

TEST_F(PopoverTest, FollowsADraggedPointOnePointFurtherWithoutTheGrowth)
{
    press(second);
    type(QString("line\n").repeated(5));
    ASSERT_GT(editor->deltaHeight(), 0);
    os::NotificationCenter::defaultCenter().post(VLDrawView::kEditPositionChangedNotification, editor->drawView(),
                                                 {{VLDrawView::kXKey, 520.7}, {VLDrawView::kYKey, 310.2}});
    // The dragged position 520.7, 310.2 is expected as its whole part, 520 and 310. The offsets
    // are 62 and 147 instead of the press's 63 and 146, and no deltaHeight is subtracted even
    // though the text has grown.
    EXPECT_EQ(editor->editFrame().origin, (VLPoint{520 - 422 + 62, 310 - 147}));
}

TEST_F(PopoverTest, GrowsDownwardsUpToNineTimesTheFontSizeAndKeepsItsTop)
{
    press(second);
    const double top = editor->editFrame().maxY();
    EXPECT_EQ(editor->editFrame().height(), 205);
    // An empty comment leaves saving disabled, together with the disabled image and the disabled
    // title colour.
    EXPECT_FALSE(editor->commentSaveButton()->isEnabled());
    EXPECT_STREQ(editor->saveCommentImage(), "save_comment_disabled");
    EXPECT_EQ(editor->commentSaveButton()->titleColor(), DrawControllerNew::disabledSaveTitleColor());

    type("two\nlines");
    EXPECT_EQ(editor->editFrame().height(), 205); // fits without growing
    EXPECT_TRUE(editor->commentSaveButton()->isEnabled());
    EXPECT_STREQ(editor->saveCommentImage(), "save_comment");
    EXPECT_EQ(editor->commentSaveButton()->titleColor(), QColor(Qt::white));

    type(QString("a longer line of comment ").repeated(60));
    // Sixty repetitions pass the cap, so the height stops at 205 + 9 × 13 = 322. deltaHeight holds
    // the 117 added, and maxY stays at the top read before any typing.
    EXPECT_EQ(editor->editFrame().height(), 205 + 9 * 13);
    EXPECT_FLOAT_EQ(editor->deltaHeight(), 9 * 13);
    EXPECT_DOUBLE_EQ(editor->editFrame().maxY(), top);

    type("");
    // Clearing the text shrinks the frame back to 205 about the same top and disables saving
    // again.
    EXPECT_EQ(editor->editFrame().height(), 205);
    EXPECT_DOUBLE_EQ(editor->editFrame().maxY(), top);
    EXPECT_STREQ(editor->saveCommentImage(), "save_comment_disabled");
}

TEST_F(PopoverTest, PressingTheSamePointClosesAndKeepsTheText)
{
    press(second);
    type("keep me");
    press(second);
    EXPECT_FALSE(editor->isEditShown());
    EXPECT_FALSE(editor->drawView()->editingPoint());
    EXPECT_EQ(second->text(), QString("keep me"));
}

TEST_F(PopoverTest, TabMovesToTheNextPointAndWithOnePointCloses)
{
    press(first);
    type("first comment");
    // Tab is swallowed. It stores the first point's text before the pop-over moves to the second
    // point.
    EXPECT_TRUE(editor->keyDown(QKeyEvent(QEvent::KeyPress, Qt::Key_Tab, Qt::NoModifier)));
    EXPECT_EQ(first->text(), QString("first comment"));
    EXPECT_EQ(editor->editedPoint(), second);
    EXPECT_TRUE(editor->isEditShown());

    // Taking the first point off the canvas's list leaves a single point, so the switch has
    // nowhere to go: it stores the text and closes.
    std::erase(editor->drawView()->objects(), first);
    type("only one");
    editor->performTabPointSwitch();
    EXPECT_FALSE(editor->isEditShown());
    EXPECT_EQ(second->text(), QString("only one"));
}

TEST_F(PopoverTest, EscapeWhileTypingClosesWithoutStoring)
{
    press(second);
    type("dropped");
    ASSERT_TRUE(editor->isTextEditing());
    // Escape is swallowed while the comment field is being typed in, and the typed text is
    // dropped.
    EXPECT_TRUE(editor->keyDown(QKeyEvent(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier)));
    EXPECT_FALSE(editor->isEditShown());
    EXPECT_FALSE(editor->drawView()->editingPoint());
    EXPECT_EQ(second->text(), QString());
}

TEST_F(PopoverTest, SavingAndCancellingStoreTheText)
{
    press(second);
    type("saved");
    editor->saveComment();
    EXPECT_FALSE(editor->isEditShown());
    EXPECT_EQ(second->text(), QString("saved"));

    press(first);
    type("cancelled by a click elsewhere");
    // A cancel notification from the canvas stores the text just as saving does, unlike the tool
    // change that follows.
    os::NotificationCenter::defaultCenter().post(VLDrawView::kEditCancelNotification, editor->drawView());
    EXPECT_FALSE(editor->isEditShown());
    EXPECT_EQ(first->text(), QString("cancelled by a click elsewhere"));

    // Choosing a tool closes without storing.
    press(first);
    type("not stored");
    editor->toolChanged(editor->rectButton());
    EXPECT_FALSE(editor->isEditShown());
    // The earlier stored text survives; "not stored" is dropped.
    EXPECT_EQ(first->text(), QString("cancelled by a click elsewhere"));
}
