// The editor's commands: tools, the bars' placement, the comment-points
// record, send and save.
#include <cmath>
#include <filesystem>

#include <QFile>
#include <QPlainTextEdit>
#include <QProcess>
#include <QToolButton>

#include "app/editor/PictureCopy.h"
#include "app/editor/UploadPoint.h"
#include "app/preferences/Preferences.h"
#include "os/desktop/Pasteboard.h"
#include "os/desktop/SoundPlayer.h"
#include "os/desktop/testing/RecordingSavePanel.h"
#include "os/desktop/testing/ScriptedAlert.h"
#include "tests/app/editor/CanvasTestSupport.h"
#include "tests/app/editor/EditorTestSupport.h"
#include "tests/support/QtEventually.h"
#include "tests/support/TestEnvironment.h"

using namespace editor_testing;

namespace {

class DrawControllerNewActionsTest : public EditorTest {};

// These are the tool bar and action bar sizes in points that placeToolViews gets.
const VLSize kTools{136, 312};
const VLSize kButtons{345, 35};

QImage solidPicture(QSize points, double scale, const QColor& color)
{
    // The pixel size is the size in points times the scale, and the ratio makes the image read as
    // points: 800 x 600 points at scale 2 become 1600 x 1200 pixels.
    QImage image((QSizeF(points) * scale).toSize(), QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(scale);
    image.fill(color);
    return image;
}

double number(const os::Value::Dictionary& d, const char* key) { return d[key].doubleValue(); }

} // namespace

TEST(DrawControllerNewPlacement, BarsKeepToTheScreenAndClearOfEachOther)
{
    // Screen 1440 points wide, canvas 900 high; tool bar 136 x 312, action bar 345 x 35.
    const struct {
        const char* what;
        VLRect area;
        VLPoint tools, buttons;
    } cases[] = {
        {"plain: tools right of the area, actions below it", {100, 300, 400, 200}, {510, 300}, {145, 255}},
        {"at the right edge: tools left of the area", {1200, 300, 200, 200}, {1054, 300}, {1045, 255}},
        {"full width from the left edge: tools inside the area, whole on the screen", {0, 300, 1440, 200},
         {1304, 300}, {1085, 255}},
        {"the whole screen: tools at its right edge, actions left of them", {0, 0, 1440, 900}, {1304, 0}, {949, 10}},
        {"bottom near the screen's: actions above the area", {100, 20, 400, 200}, {510, 20}, {145, 230}},
        {"and within 20 of the top: actions at y 10", {100, 20, 400, 860}, {510, 20}, {145, 10}},
        {"narrow at the left: actions at x 20", {50, 300, 200, 200}, {260, 300}, {20, 255}},
        {"high area at the left: tools held down, actions right of them", {50, 600, 200, 200}, {260, 578}, {406, 555}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The arguments are the area, the two bar sizes, the screen width and then 900 for the
        // screen and 900 for the canvas height. In the plain case the tools start 10 right of the
        // area (100 + 400 + 10 = 510) at the area's y. The action bar is 10 below the area (300 -
        // 35 - 10 = 255) and ends 10 short of the area's right edge (500 - 345 - 10 = 145).
        const auto frames = DrawControllerNew::placeToolViews(c.area, kTools, kButtons, 1440, 900, 900);
        EXPECT_EQ(frames.tools, VLRect(c.tools, kTools));
        EXPECT_EQ(frames.buttons, VLRect(c.buttons, kButtons));
        // The whole screen is (0, 0, 1440, 900), and each bar must lie fully inside it.
        for (const VLRect& bar : {frames.tools, frames.buttons})
            EXPECT_TRUE(VLRect(0, 0, 1440, 900).contains(bar)) << "whole on the screen";
        EXPECT_FALSE(frames.tools.intersects(frames.buttons));
    }
}

TEST(DrawControllerNewUploadPoint, RecordAtScaleOneAndTwo)
{
    const VLRect area(100, 100, 400, 300);
    const struct {
        const char* what;
        VLPoint badge;
        VLRect frame;
        QColor color;
        std::size_t keys;
        unsigned color_;
        unsigned position;
    } cases[] = {
        {"plain point, first colour", {150, 300}, {}, DrawControllerNew::color1(), 5, 1, 0},
        {"50 x 200 frame: no size", {150, 300}, {150, 300, 50, 200}, DrawControllerNew::color2(), 5, 2, 0},
        {"51 x 51 frame, badge at its top right", {150, 300}, {130, 280, 51, 51}, DrawControllerNew::color3(), 8, 4, 1},
        {"bottom right", {150, 300}, {130, 300, 51, 51}, Qt::black, 8, 4, 2},
        {"top left", {150, 300}, {150, 280, 51, 51}, DrawControllerNew::color1(), 8, 1, 3},
        {"bottom left", {150, 300}, {150, 300, 51, 51}, DrawControllerNew::color1(), 8, 1, 4},
    };
    for (double scale : {1.0, 2.0}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.what) + " at scale " + std::to_string(scale));
            auto item = makePoint(c.badge, c.color, QString("note"), c.frame);
            // In every case the badge at (150, 300) is recorded with a left of 66 and a top of 84,
            // times the scale, whatever frame it has. The area's left edge is at 100 and its top
            // at 400.
            const os::Value::Dictionary record = DrawControllerNew::dictionaryFromItem(*item, area, scale);
            // A record of 5 keys has left, top, comment, arrows and colour. A record of 8 adds
            // width, height and position. A 50 x 200 frame gets 5 keys and a 51 x 51 frame gets 8.
            EXPECT_EQ(record.size(), c.keys);
            EXPECT_DOUBLE_EQ(number(record, UploadPoint::kLeftKey), 66 * scale);
            EXPECT_DOUBLE_EQ(number(record, UploadPoint::kTopKey), 84 * scale);
            EXPECT_EQ(record[UploadPoint::kCommentKey], os::Value("note"));
            EXPECT_EQ(record[UploadPoint::kArrowsKey], os::Value(os::Value::Array()));
            // Colour 1 is recorded as 1, colour 2 as 2, and both colour 3 and black as 4.
            EXPECT_EQ(record[UploadPoint::kColorKey].intValue(), c.color_);
            if (c.keys == 8) {
                // Width and height are percentages of the area: 51 of 400 is 12.75, and 51 of 300
                // is 17.
                EXPECT_DOUBLE_EQ(number(record, UploadPoint::kWidthKey), 51.0 / 400 * 100);
                EXPECT_DOUBLE_EQ(number(record, UploadPoint::kHeightKey), 51.0 / 300 * 100);
                EXPECT_EQ(record[UploadPoint::kPositionKey].intValue(), c.position);
            }
        }
    }
}

TEST_F(DrawControllerNewActionsTest, SendUploadsTheAreaWithoutBadgesAndOnePointRecordEach)
{
    // The two screens have different device pixel ratios, so the sent picture and the point
    // records are checked at both.
    for (QScreen* screen : {mainScreen(), sideScreen()}) {
        const double scale = screen->devicePixelRatio();
        SCOPED_TRACE(scale);
        host.uploads.clear();
        editor_testing::PostRecorder posts;
        DrawControllerNew* editor = open(screen);
        editor->setImageToShow(solidPicture(screen->geometry().size(), scale, Qt::blue));
        dragArea(*editor->drawView(), {100, 100, 200, 150});
        editor->drawView()->addObjectToList(makePoint({150, 150}, DrawControllerNew::color1(), QString("one")));
        editor->drawView()->addObjectToList(makePoint({200, 180}, DrawControllerNew::color3(), QString("two")));
        editor->send();

        ASSERT_EQ(host.uploads.size(), 1U);
        const auto& upload = host.uploads[0];
        EXPECT_TRUE(upload.disableComments);
        // The retina check is skipped only at scale 1.
        EXPECT_EQ(upload.skipRetinaCheck, scale == 1.0);
        ASSERT_EQ(upload.points.size(), 2U);
        EXPECT_DOUBLE_EQ(upload.points[0]["left"].doubleValue(), 66 * scale);
        EXPECT_DOUBLE_EQ(upload.points[0]["top"].doubleValue(), 84 * scale);
        EXPECT_EQ(upload.points[1]["comment"], os::Value("two"));
        EXPECT_EQ(upload.points[1]["color"].intValue(), 4);
        const os::Value::Data* png = upload.images[0].asData();
        ASSERT_NE(png, nullptr);
        const QImage image = QImage::fromData(png->data(), static_cast<int>(png->size()), "PNG");
        // The picture is the dragged 200 x 150 points in device pixels.
        EXPECT_EQ(image.size(), (QSizeF(200, 150) * scale).toSize());
        // Its resolution tells readers its size in points: 72 dots per inch a scale.
        EXPECT_EQ(image.dotsPerMeterX(), std::lround(72 * scale / 0.0254));
        EXPECT_EQ(image.dotsPerMeterY(), std::lround(72 * scale / 0.0254));
        // Badge centres show the picture, not the badges.
        EXPECT_EQ(image.pixelColor(static_cast<int>(66 * scale), static_cast<int>(84 * scale)), QColor(Qt::blue));
        EXPECT_EQ(posts.named(VLDrawView::kDrawingCloseNotification).size(), 1U);
        // Send is the last analytics event recorded.
        EXPECT_EQ(tally.names.back(), DrawControllerNew::kSendEvent);
    }
}

TEST_F(DrawControllerNewActionsTest, SendKeepsTheCommentBeingTyped)
{
    DrawControllerNew* editor = openWithArea({100, 100, 400, 300});
    auto point = makePoint({150, 150}, DrawControllerNew::color1());
    editor->drawView()->addObjectToList(point);
    editor->startEditItem(point, {150, 150});
    // This text sits in the edit field but has not yet been committed to the point.
    editor->editTextField()->setPlainText("typed, not yet saved");
    editor->send();
    EXPECT_FALSE(editor->isEditShown());
    ASSERT_EQ(host.uploads.size(), 1U);
    EXPECT_EQ(host.uploads[0].points[0]["comment"], os::Value("typed, not yet saved"));
    // Send commits the typed text to the point and to its upload record, and closes the pop-up.
    EXPECT_EQ(point->text(), QString("typed, not yet saved"));
}

TEST_F(DrawControllerNewActionsTest, SendWithoutAnImageShowsThePointsAgainAndStaysOpen)
{
    editor_testing::PostRecorder posts;
    // With no area chosen there is nothing to render.
    DrawControllerNew* editor = open(mainScreen()); // no area chosen: nothing to render
    auto point = makePoint({150, 150}, DrawControllerNew::color1());
    editor->drawView()->addObjectToList(point);
    editor->send();
    EXPECT_TRUE(host.uploads.empty());
    // The points, hidden for rendering, are shown again, and the editor posts no close.
    EXPECT_FALSE(point->hidden());
    EXPECT_TRUE(posts.named(VLDrawView::kDrawingCloseNotification).empty());
}

TEST_F(DrawControllerNewActionsTest, ToolsColoursAndTheEmojiTool)
{
    DrawControllerNew* editor = openWithArea({100, 100, 400, 300});
    editor->toolChanged(editor->rectButton());
    EXPECT_EQ(editor->drawView()->mode(), VLDrawModeRectangle);
    EXPECT_TRUE(editor->rectButton()->isChecked());
    EXPECT_EQ(Preferences::lastDrawTool(), VLDrawModeRectangle);

    // The emoji tool turns every tool off and is stored; the rectangle
    // button then chooses the rectangle again.
    editor->emojiChanged(2);
    EXPECT_EQ(editor->drawView()->mode(), VLDrawModeEmoji);
    EXPECT_EQ(editor->drawView()->currentEmoji(), 2U);
    EXPECT_FALSE(editor->rectButton()->isChecked());
    EXPECT_EQ(Preferences::lastDrawTool(), VLDrawModeEmoji);
    editor->toolChanged(editor->rectButton());
    EXPECT_EQ(editor->drawView()->mode(), VLDrawModeRectangle);
    EXPECT_TRUE(editor->rectButton()->isChecked());

    // Pressing the active tool keeps it on.
    editor->rectButton()->setChecked(false);
    // The test unchecks the active tool by hand, then presses it again, and it ends up checked
    // again.
    editor->toolChanged(editor->rectButton());
    EXPECT_TRUE(editor->rectButton()->isChecked());

    const struct {
        QToolButton* swatch;
        QColor color;
        const char* image;
        const char* selected;
    } swatches[] = {
        {editor->colorButton2(), DrawControllerNew::color2(), "point_y", "point_selected_y"},
        {editor->colorButton3(), DrawControllerNew::color3(), "point_g", "point_selected_g"},
        {editor->colorButton1(), DrawControllerNew::color1(), "point", "point_selected"},
    };
    // Each swatch sets the drawing colour and the point button's two images, and leaves only that
    // swatch checked.
    for (const auto& s : swatches) {
        editor->colorChanged(s.swatch);
        EXPECT_EQ(editor->drawView()->currentColor(), s.color);
        EXPECT_STREQ(editor->pointButtonImages().first, s.image);
        EXPECT_STREQ(editor->pointButtonImages().second, s.selected);
        for (QToolButton* other : {editor->colorButton1(), editor->colorButton2(), editor->colorButton3()})
            EXPECT_EQ(other->isChecked(), other == s.swatch);
    }
}

TEST_F(DrawControllerNewActionsTest, UndoRemovesTheLastItemAndClosesThePopover)
{
    DrawControllerNew* editor = openWithArea({100, 100, 400, 300});
    editor->toolChanged(editor->pointButton());
    editor->drawView()->mouseDown({200, 200});
    // A click with the point tool adds one point and opens its edit pop-up.
    editor->drawView()->mouseUp({200, 200});
    ASSERT_EQ(editor->drawView()->objects().size(), 1U);
    ASSERT_TRUE(editor->isEditShown());
    // Undo removes the point, closes the pop-up and clears the point being edited.
    editor->undo();
    EXPECT_TRUE(editor->drawView()->objects().empty());
    EXPECT_FALSE(editor->isEditShown());
    EXPECT_FALSE(editor->drawView()->editingPoint());
}

TEST_F(DrawControllerNewActionsTest, CopyCountsTheEventThenCopiesAndClosesEveryEditor)
{
    os::desktop::RecordingPasteboard pasteboard;
    os::desktop::RecordingSoundPlayer sounds;
    // Both setters return the object they replace, so the test can put it back at the end.
    os::desktop::Pasteboard* previousPasteboard = os::desktop::Pasteboard::setGeneral(&pasteboard);
    os::desktop::SoundPlayer* previousSounds = os::desktop::SoundPlayer::setShared(&sounds);
    QPointer<DrawControllerNew> editor = openWithArea({100, 100, 200, 150});
    QPointer<DrawControllerNew> other = open(sideScreen());
    editor->copyToClipboard();
    EXPECT_EQ(tally.names, std::vector<std::string>{DrawControllerNew::kCopyEvent});
    // Copying closes both editors, on both screens, with deferred deletes. The QPointers only turn
    // null once those deletes have run.
    flushDeletes();
    EXPECT_TRUE(editor.isNull());
    EXPECT_TRUE(other.isNull());
    // The card is made and written after the editors are gone.
    ASSERT_TRUE(kestrin::testing::spinUntil([] { return PictureCopy::inFlight() == 0; }));
    ASSERT_EQ(pasteboard.calls().size(), 2U); // cleared, then the image
    // 420 x 320 is 210 x 160 points at scale 2, which is the 200 x 150 area with 5 points on each
    // side.
    EXPECT_EQ(pasteboard.calls()[1].images.at(0).size(), QSize(420, 320));
    EXPECT_EQ(sounds.played(), std::vector<std::string>{"Click.mp3"});
    os::desktop::Pasteboard::setGeneral(previousPasteboard);
    os::desktop::SoundPlayer::setShared(previousSounds);
}

class DrawControllerNewSaveTest : public DrawControllerNewActionsTest {
protected:
    // The save panel and the alert are recorders the test drives by hand, through choose, cancel
    // and shown.
    os::desktop::testing::RecordingSavePanel panel;
    os::desktop::testing::ScriptedAlert alert;
};

TEST_F(DrawControllerNewSaveTest, SavesThePresentationImageWithItsSizeInExif)
{
    editor_testing::PostRecorder posts;
    DrawControllerNew* editor = openWithArea({100, 100, 200, 150});
    editor->save();
    // Opening the panel leaves full screen once, and host.exits counts that.
    EXPECT_EQ(host.exits, 1);
    EXPECT_EQ(tally.names, std::vector<std::string>{DrawControllerNew::kSaveEvent});
    ASSERT_TRUE(panel.isOpen());
    EXPECT_EQ(panel.begun[0].allowedFileTypes, std::vector<std::string>{"png"});
    EXPECT_EQ(panel.begun[0].nameFieldStringValue, "Screenshot test");

    const std::filesystem::path file = kestrin::testing::makeTemporaryDirectory() / "shot.png";
    panel.choose(file.string());
    // Choosing a file writes it and closes the drawing.
    EXPECT_EQ(posts.named(VLDrawView::kDrawingCloseNotification).size(), 1U);
    ASSERT_TRUE(std::filesystem::exists(file));

    // The form without comments is the area plus 5 points all round. (Exif's
    // PixelXDimension and PixelYDimension are exiftool's ExifImageWidth and
    // ExifImageHeight.)
    QProcess exiftool;
    // Each -s shortens exiftool's output, and three of them leave only the values, one per line,
    // in the order asked: width and then height.
    exiftool.start("exiftool", {"-s", "-s", "-s", "-ExifImageWidth", "-ExifImageHeight", QString::fromStdString(file)});
    ASSERT_TRUE(exiftool.waitForFinished(20000));
    EXPECT_EQ(QString::fromUtf8(exiftool.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts),
              QStringList({"210", "160"}));
    const QImage saved(QString::fromStdString(file));
    // On the scale-2 screen the pixels are double the 210 x 160 points that Exif records.
    EXPECT_EQ(saved.size(), QSize(420, 320)); // every pixel of the scale-2 screen
}

TEST_F(DrawControllerNewSaveTest, CancellingThePanelGoesBackToFullScreen)
{
    editor_testing::PostRecorder posts;
    DrawControllerNew* editor = openWithArea({100, 100, 200, 150});
    editor->save();
    panel.cancel();
    // Cancelling goes back to full screen once and does not close the drawing.
    EXPECT_EQ(host.enters, 1);
    EXPECT_TRUE(posts.named(VLDrawView::kDrawingCloseNotification).empty());
}

TEST_F(DrawControllerNewSaveTest, AFailedSaveIsReportedAndTheEditorsStayOpen)
{
    editor_testing::PostRecorder posts;
    QPointer<DrawControllerNew> editor = openWithArea({100, 100, 200, 150});
    editor->save();
    // The folder "missing" does not exist, so the file cannot be written.
    panel.choose((kestrin::testing::makeTemporaryDirectory() / "missing" / "shot.png").string());
    ASSERT_EQ(alert.shown.size(), 1U);
    EXPECT_EQ(alert.shown[0].messageText, DrawControllerNew::kSaveFailedMessage);
    EXPECT_FALSE(alert.shown[0].informativeText.empty());
    // After the failure, the editor goes back to full screen.
    EXPECT_EQ(host.enters, 1);
    EXPECT_TRUE(posts.named(VLDrawView::kDrawingCloseNotification).empty());
    flushDeletes();
    // The editor still exists even after the deferred deletes have run.
    EXPECT_FALSE(editor.isNull());
}
