// The editor window: set-up over its screen, the first area, notifications of
// its own canvas, the keys and Escape.
#include <algorithm>

#include <QApplication>
#include <QKeyEvent>
#include <QPainter>
#include <QPlainTextEdit>
#include <QToolButton>
#include <QWindow>

#include "app/editor/EditorStage.h"
#include "app/editor/PictureCopy.h"
#include "app/editor/ScreenPictureView.h"
#include "app/preferences/Preferences.h"
#include "os/desktop/Pasteboard.h"
#include "os/desktop/SoundPlayer.h"
#include "os/desktop/testing/ScriptedAlert.h"
#include "tests/app/editor/CanvasTestSupport.h"
#include "tests/app/editor/EditorTestSupport.h"
#include "tests/support/HeapPages.h"
#include "tests/support/LogCapture.h"
#include "tests/support/QtEventually.h"

using namespace editor_testing;

namespace {

// Adds nothing to EditorTest. The tests use its open helpers and its host and tally records
// directly.
class DrawControllerNewTest : public EditorTest {};

// Builds a key press without text. It is used both for direct keyDown calls and for delivery
// through an editor's window.
QKeyEvent keyPress(Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier)
{
    return QKeyEvent(QEvent::KeyPress, key, modifiers);
}

} // namespace

TEST_F(DrawControllerNewTest, CoversItsScreenWithAPictureOfItInPoints)
{
    // Both screens must come from the two-screen configuration, since every test here opens
    // editors on the main and side screens.
    ASSERT_EQ(QGuiApplication::screens().size(), 2) << "two-screens.json was not read";
    for (QScreen* screen : {mainScreen(), sideScreen()}) {
        DrawControllerNew* editor = open(screen);
        // It fills its screen's full-screen window.
        EXPECT_TRUE(editor->window()->isFullScreen());
        EXPECT_EQ(editor->window()->screen(), screen);
        EXPECT_EQ(editor->window()->geometry(), screen->geometry());
        EXPECT_EQ(editor->geometry(), editor->window()->rect());
        const QImage& picture = editor->drawView()->image();
        ASSERT_FALSE(picture.isNull());
        // The picture's pixel size divided by its ratio must equal the screen's size in points, so
        // a scaled screen keeps all its pixels.
        EXPECT_EQ(QSizeF(picture.size()) / picture.devicePixelRatio(), QSizeF(screen->geometry().size()));
        // Set-up: area tool, no dimming, text markers, bars hidden until the first area.
        EXPECT_EQ(editor->drawView()->mode(), VLDrawModeArea);
        EXPECT_FALSE(editor->drawView()->fade());
        EXPECT_TRUE(editor->drawView()->showTextMarkers());
        EXPECT_TRUE(editor->toolsView()->isHidden());
        EXPECT_TRUE(editor->buttonsView()->isHidden());
        EXPECT_EQ(editor->drawView()->currentColor(), DrawControllerNew::color1());
    }
}

TEST(DrawControllerNewPicture, AtScaleTwoEveryPixelIsKeptAndTheSizeIsInPoints)
{
    QImage grabbed(1600, 1200, QImage::Format_RGB32);
    grabbed.fill(Qt::gray);
    // 1600 × 1200 pixels measured as 800 points wide gives ratio 2: the pixels are kept, and the
    // size in points is 800 × 600.
    const QImage retina = DrawControllerNew::measuredInPoints(grabbed, 800, 2);
    EXPECT_EQ(retina.size(), QSize(1600, 1200));
    EXPECT_EQ(QSizeF(retina.size()) / retina.devicePixelRatio(), QSizeF(800, 600));

    QImage plain(640, 480, QImage::Format_RGB32);
    EXPECT_EQ(DrawControllerNew::measuredInPoints(plain, 640, 1).devicePixelRatio(), 1.0);
    // A null grab stays null rather than getting a ratio.
    EXPECT_TRUE(DrawControllerNew::measuredInPoints(QImage(), 640, 1).isNull());
}

namespace {

// Four quadrants of the picture's own colours, so that a shifted or scaled
// paint shows at the edges between them.
QImage quadrants(QSize pixels, double ratio)
{
    QImage picture(pixels, QImage::Format_RGB32);
    // The right and bottom fills take the remainder, so an odd size is still covered entirely. For
    // 1000 × 600 the split is at 500 and 300.
    const int w = pixels.width() / 2, h = pixels.height() / 2;
    QPainter painter(&picture);
    painter.fillRect(0, 0, w, h, Qt::red);
    painter.fillRect(w, 0, pixels.width() - w, h, Qt::blue);
    painter.fillRect(0, h, w, pixels.height() - h, Qt::yellow);
    painter.fillRect(w, h, pixels.width() - w, pixels.height() - h, Qt::darkGreen);
    painter.end();
    picture.setDevicePixelRatio(ratio);
    return picture;
}

} // namespace

TEST_F(DrawControllerNewTest, ThePictureIsPaintedFromItsOwnMemoryAndShrunkOnlyWhenLarger)
{
    // At ratio 2 a 1600 × 1200 picture is exactly the screen. 1000 × 600 fits inside it as it is.
    // 3200 × 1200 is twice too wide, so it is halved to 1600 × 600, keeping its 8:3 shape.
    DrawControllerNew* editor = open(mainScreen()); // 800 x 600 points at scale 2
    const struct {
        QSize pixels;
        QSize shown; // pixels painted
    } cases[] = {
        {{1600, 1200}, {1600, 1200}}, // the screen's own size
        {{1000, 600}, {1000, 600}},   // smaller: as it is, top left
        {{3200, 1200}, {1600, 600}},  // wider: shrunk, proportionally
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pixels.width());
        const QImage picture = quadrants(c.pixels, 2);
        editor->setImageToShow(picture);
        const QImage& shown = editor->imageView()->shown();
        ASSERT_EQ(shown.size(), c.shown);
        EXPECT_EQ(shown.devicePixelRatio(), 2.0);
        // Only an unshrunk picture is shown from the caller's own pixels. The canvas keeps the
        // original in every case, shrunk or not.
        if (c.shown == c.pixels) {
            EXPECT_EQ(shown.constBits(), picture.constBits()); // no copy
        }
        EXPECT_EQ(editor->drawView()->image().constBits(), picture.constBits());

        QImage painted(1600, 1200, QImage::Format_RGB32);
        painted.setDevicePixelRatio(2);
        painted.fill(Qt::black);
        editor->imageView()->render(&painted);
        // The painted region is compared with the shown picture converted to the painted image's
        // format, so only pixels decide the result.
        EXPECT_EQ(painted.copy(QRect(QPoint(), c.shown)), shown.copy().convertToFormat(QImage::Format_RGB32));
    }
}

TEST_F(DrawControllerNewTest, ARepaintOfPartOfThePictureDrawsThatPartInItsPlace)
{
    DrawControllerNew* editor = open(mainScreen());
    const QImage picture = quadrants({1600, 1200}, 2);
    editor->setImageToShow(picture);
    QImage painted(1600, 1200, QImage::Format_RGB32);
    painted.setDevicePixelRatio(2);
    painted.fill(Qt::black);
    // At ratio 2 this 100-point square is the pixel square 700 to 900 by 500 to 700. It straddles
    // the middle at 800, 600, so all four colours are checked.
    const QRect exposed(350, 250, 100, 100); // points, over the middle
    editor->imageView()->render(&painted, exposed.topLeft(), QRegion(exposed));
    const QRect pixels(700, 500, 200, 200);
    EXPECT_EQ(painted.copy(pixels), picture.copy(pixels));
    // Pixel 600, 400 lies outside the exposed region, so it must keep its black.
    EXPECT_EQ(painted.pixelColor(600, 400), QColor(Qt::black)); // outside: untouched

    // The same part drawn at the top left of another picture lands there.
    QImage moved(400, 400, QImage::Format_ARGB32_Premultiplied);
    moved.setDevicePixelRatio(2);
    moved.fill(Qt::black);
    // With the target offset at the origin, the region is drawn at the top left: pixels 0 to 200
    // of the 400-pixel image. Pixel 300, 300 stays black.
    editor->imageView()->render(&moved, QPoint(), QRegion(exposed));
    EXPECT_EQ(moved.copy(QRect(0, 0, 200, 200)).convertToFormat(QImage::Format_RGB32), picture.copy(pixels));
    EXPECT_EQ(moved.pixelColor(300, 300), QColor(Qt::black));
}

TEST_F(DrawControllerNewTest, PreparingForTheFirstCaptureShowsPostsAndCallsNothing)
{
    PostRecorder posts;
    // Runs the warm-up before any editor is opened and flushes its deferred deletions. No
    // notification, tally entry or host enter or exit may result.
    DrawControllerNew::prepareForFirstCapture();
    flushDeletes();
    EXPECT_EQ(posts.names(), std::vector<std::string>{});
    EXPECT_EQ(tally.names, std::vector<std::string>{});
    EXPECT_EQ(host.exits + host.enters, 0);
    // What stays is each screen's window for its editors, hidden.
    EXPECT_TRUE(kestrin::testing::spinUntil([] {
        const QList<QWidget*> windows = QApplication::topLevelWidgets();
        return std::none_of(windows.begin(), windows.end(), [](QWidget* window) { return window->isVisible(); });
    }));
    for (QScreen* screen : {mainScreen(), sideScreen()}) {
        EditorStage* stage = EditorStage::vacantStage(*screen);
        EXPECT_EQ(stage->editor(), nullptr);
        EXPECT_EQ(stage->stageScreen(), screen);
    }

    // The capture after it is as ever.
    DrawControllerNew* editor = open(mainScreen());
    EXPECT_FALSE(editor->drawView()->image().isNull());
}

TEST_F(DrawControllerNewTest, EachScreenKeepsItsWindowForTheNextCaptureAndAnEditorStillOpenGetsAnother)
{
    QPointer<DrawControllerNew> first = open(mainScreen());
    QPointer<EditorStage> kept = first->stage();
    ASSERT_FALSE(kept.isNull());
    EXPECT_EQ(kept->editor(), first.data());
    EXPECT_TRUE(kept->isVisible());
    const WId window = kept->winId();

    // The hot key again while the first is open: a window of its own, which
    // goes with its editor.
    QPointer<DrawControllerNew> second = open(mainScreen());
    QPointer<EditorStage> extra = second->stage();
    ASSERT_FALSE(extra.isNull());
    EXPECT_NE(extra.data(), kept.data());
    EXPECT_EQ(kept->editor(), first.data());
    delete second.data();
    flushDeletes();
    EXPECT_TRUE(extra.isNull());

    // The first goes: its window is hidden and kept, and the next capture of
    // the screen shows in it.
    delete first.data();
    // Once the first editor is deleted, its stage is hidden and detached but not destroyed. The
    // third editor reuses it with the same native window id, so no new window is created.
    flushDeletes();
    ASSERT_FALSE(kept.isNull());
    EXPECT_FALSE(kept->isVisible());
    EXPECT_EQ(kept->editor(), nullptr);
    DrawControllerNew* third = open(mainScreen());
    EXPECT_EQ(third->stage(), kept.data());
    EXPECT_EQ(kept->winId(), window);
    EXPECT_TRUE(third->window()->isFullScreen());
}

// After an idle while the memory of the captures goes back to the system (the
// heap's free pages here; the backing store's pages on X11, where they are
// shared with the server), but the screen's kept window stays, hidden and
// ready for the next capture; nothing goes while an editor is open.
TEST_F(DrawControllerNewTest, AnIdleWhileGivesBackTheMemoryButNotTheScreensWindowNorWhileAnEditorIsOpen)
{
    QPointer<DrawControllerNew> open1 = open(mainScreen());
    QPointer<EditorStage> inUse = open1->stage();
    const WId window = inUse->winId();
    // While an editor is open, giving back memory leaves its stage and editor bound.
    EditorStage::giveBackIdleMemory();
    flushDeletes();
    ASSERT_FALSE(inUse.isNull());
    EXPECT_EQ(inUse->editor(), open1.data());

    delete open1.data();
    flushDeletes();
    // Constructed after the editor's deletion has been flushed, so it covers the blocks that the
    // capture freed.
    const heap_testing::FreedArenaBlocks freed; // what the capture freed
    EditorStage::giveBackIdleMemory();
    flushDeletes();
    ASSERT_FALSE(inUse.isNull()) << "the screen's window is kept";
    EXPECT_FALSE(inUse->isVisible());
    // Residency is checked only when the heap is the system allocator's. At most 1/64 of the freed
    // pages may stay resident; of 640 pages, 10.
    if (heap_testing::heapIsTheSystemAllocators()) {
        EXPECT_LE(freed.residentPages(), freed.pages() / 64);
    }

    // The kept stage survives the give-back: the next editor shows in the same native window,
    // visible and full screen, with a fresh picture.
    DrawControllerNew* next = open(mainScreen());
    ASSERT_EQ(next->stage(), inUse.data());
    EXPECT_EQ(next->stage()->winId(), window);
    EXPECT_TRUE(next->stage()->isVisible());
    EXPECT_TRUE(next->window()->isFullScreen());
    EXPECT_FALSE(next->drawView()->image().isNull());
}

TEST_F(DrawControllerNewTest, AWindowOpenedAheadPaintsNothingUntilItsEditorIsPresented)
{
    // A stage opened ahead is visible but has updates disabled, so nothing paints until an editor
    // is presented in it. Opening the editor there turns updates back on.
    EditorStage::openAhead(*sideScreen());
    EditorStage* stage = EditorStage::vacantStage(*sideScreen());
    EXPECT_TRUE(stage->isVisible());
    EXPECT_FALSE(stage->updatesEnabled());
    DrawControllerNew* editor = open(sideScreen());
    EXPECT_EQ(editor->stage(), stage);
    EXPECT_TRUE(stage->updatesEnabled());
    EXPECT_TRUE(editor->isVisible());
}

namespace {

// Counts the paints a widget gets.
class PaintCounter final : public QObject {
public:
    // Returns false so each paint still reaches the widget; it only counts.
    explicit PaintCounter(QWidget& widget) { widget.installEventFilter(this); }
    bool eventFilter(QObject*, QEvent* event) override
    {
        paints += event->type() == QEvent::Paint ? 1 : 0;
        return false;
    }
    int paints = 0;
};

} // namespace

TEST_F(DrawControllerNewTest, TheCanvasTakingOrLosingTheKeyboardRepaintsNothing)
{
    // The window manager activating the editor hands the canvas the focus: a
    // whole screen painted a second time, were it repainted.
    DrawControllerNew* editor = open(mainScreen());
    PaintCounter canvas(*editor->drawView());
    // Waits for the first paint so that the initial showing is not counted as a focus repaint.
    ASSERT_TRUE(kestrin::testing::spinUntil([&] { return canvas.paints > 0; }));
    for (const QEvent::Type type : {QEvent::FocusOut, QEvent::FocusIn}) {
        canvas.paints = 0;
        QFocusEvent focus(type, Qt::ActiveWindowFocusReason);
        QCoreApplication::sendEvent(editor->drawView(), &focus);
        // Flushes posted events and processes the rest, so that any repaint the focus change
        // scheduled would arrive before the count is checked.
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
        EXPECT_EQ(canvas.paints, 0) << type;
        // An update still paints (the counter sees paints at all).
        editor->drawView()->update();
        EXPECT_TRUE(kestrin::testing::spinUntil([&] { return canvas.paints > 0; }));
    }
}

TEST_F(DrawControllerNewTest, FirstAreaBelowFiftyBothWaysClosesEveryEditorElseShowsTheBars)
{
    const struct {
        VLRect area;
        bool stays;
    } cases[] = {
        {{100, 100, 49, 49}, false},
        {{100, 100, 50, 10}, true},
        {{100, 100, 10, 50}, true},
    };
    for (const auto& c : cases) {
        // Encodes the size for the trace: 49 × 49 shows as 49049.
        SCOPED_TRACE(c.area.width() * 1000 + c.area.height());
        QPointer<DrawControllerNew> editor = open(mainScreen());
        QPointer<DrawControllerNew> other = open(sideScreen());
        // Only 49 × 49 is below 50 both ways, which closes the editors on both screens. 50 × 10
        // and 10 × 50 each reach 50 on one side, so they stay.
        dragArea(*editor->drawView(), c.area);
        flushDeletes();
        ASSERT_EQ(!editor.isNull(), c.stays);
        EXPECT_EQ(!other.isNull(), c.stays);
        if (!c.stays)
            continue;
        EXPECT_EQ(editor->drawView()->mode(), VLDrawModeMoveArea);
        EXPECT_TRUE(editor->drawView()->fade());
        EXPECT_FALSE(editor->drawView()->showTextMarkers());
        EXPECT_FALSE(editor->toolsView()->isHidden());
        EXPECT_FALSE(editor->buttonsView()->isHidden());
        // No tool was stored, so no tool button is lit.
        EXPECT_EQ(editor->prevButton(), nullptr); // nothing stored: no tool lit
        // The other editor's canvas had no area: it stays as it was.
        EXPECT_TRUE(other->toolsView()->isHidden());
        // Both editors are deleted so that the next case opens fresh ones.
        delete editor.data();
        delete other.data();
    }
}

TEST_F(DrawControllerNewTest, AutoUploadSendsTheAreaThenAppliesTheSizeRule)
{
    PostRecorder posts;
    // The second argument sets up automatic upload. The 30 × 20 area is below 50 both ways, so the
    // size rule applies after the send.
    QPointer<DrawControllerNew> editor = open(mainScreen(), true);
    dragArea(*editor->drawView(), {100, 100, 30, 20});
    ASSERT_EQ(host.uploads.size(), 1U);
    EXPECT_TRUE(host.uploads[0].disableComments);
    // Exactly one upload is made, with comments disabled, and exactly one send event is tallied.
    EXPECT_EQ(tally.names, std::vector<std::string>{DrawControllerNew::kSendEvent});
    // Sent, then closed by the send and once more by the size rule.
    EXPECT_EQ(posts.named(VLDrawView::kDrawingCloseNotification).size(), 2U);
    flushDeletes();
    EXPECT_TRUE(editor.isNull());
}

TEST_F(DrawControllerNewTest, AutoUploadNeverSendsAnEmptyArea)
{
    // A click without a drag leaves the area empty: nothing is uploaded, and
    // the size rule closes the editors.
    QPointer<DrawControllerNew> editor = open(mainScreen(), true);
    // Down and up at the same point drag no area.
    editor->drawView()->mouseDown({200, 200});
    editor->drawView()->mouseUp({200, 200});
    EXPECT_TRUE(host.uploads.empty());
    flushDeletes();
    EXPECT_TRUE(editor.isNull());
}

TEST_F(DrawControllerNewTest, ProjectSelectionHandsTheAreaToTheUploadWindowAndCloses)
{
    PostRecorder posts;
    QImage picture(1600, 1200, QImage::Format_ARGB32_Premultiplied);
    picture.setDevicePixelRatio(2);
    picture.fill(Qt::blue);
    // The third argument opens for project selection. The blue picture at ratio 2 lets the
    // handed-over PNG be checked in pixels.
    QPointer<DrawControllerNew> editor = open(mainScreen(), false, true);
    editor->setImageToShow(picture);
    dragArea(*editor->drawView(), {100, 100, 120, 80});

    ASSERT_EQ(host.drops.size(), 1U);
    EXPECT_TRUE(host.drops[0].selection);
    EXPECT_FALSE(host.drops[0].fromSketch);
    ASSERT_EQ(host.drops[0].items.size(), 1U);
    const os::Value::Data* png = host.drops[0].items[0].asData();
    ASSERT_NE(png, nullptr);
    const QImage area = QImage::fromData(png->data(), static_cast<int>(png->size()), "PNG");
    // The 120 × 80-point area becomes 240 × 160 pixels at ratio 2. Its centre pixel, 120, 80, is
    // blue.
    EXPECT_EQ(area.size(), QSize(240, 160));
    EXPECT_EQ(area.pixelColor(120, 80), QColor(Qt::blue));
    // The area goes to the drop window as a selection with one PNG item and one close, and nothing
    // is uploaded.
    EXPECT_EQ(posts.named(VLDrawView::kDrawingCloseNotification).size(), 1U);
    EXPECT_TRUE(host.uploads.empty());
}

TEST_F(DrawControllerNewTest, ProjectSelectionWithAClickHandsNothingOverAndCloses)
{
    QPointer<DrawControllerNew> editor = open(mainScreen(), false, true);
    editor->drawView()->mouseDown({200, 200});
    editor->drawView()->mouseUp({200, 200});
    // With no area, nothing is dropped, yet the editor still closes.
    EXPECT_TRUE(host.drops.empty());
    flushDeletes();
    EXPECT_TRUE(editor.isNull());
}

TEST_F(DrawControllerNewTest, EachEditorFollowsOnlyItsOwnCanvasButAnyDrawingCloseClosesAll)
{
    QPointer<DrawControllerNew> main = openWithArea({100, 100, 200, 150});
    QPointer<DrawControllerNew> side = openWithArea({50, 50, 100, 100}, sideScreen());
    const VLRect sideTools = side->toolsFrame();
    main->drawView()->setSelectedRect({300, 200, 200, 150}); // posts "selectionChanged"
    // 510 lies 10 points past the new area's right edge at 300 + 200. The side editor's bars keep
    // their frame because the notification's sender was the main canvas.
    EXPECT_EQ(main->toolsFrame().x(), 510); // moved with its own area...
    EXPECT_EQ(side->toolsFrame(), sideTools); // ...the other editor's bars stay

    // "editPressed" of the side canvas opens nothing in the main editor.
    auto point = makePoint({120, 120}, DrawControllerNew::color1());
    // The sender is the side canvas, so only the side editor opens its pop-over.
    os::NotificationCenter::defaultCenter().post(
        VLDrawView::kEditPressedNotification, side->drawView(),
        {{VLDrawView::kXKey, 120.0}, {VLDrawView::kYKey, 120.0}, {VLDrawView::kItemKey, os::Value::object(point)}});
    EXPECT_FALSE(main->isEditShown());
    EXPECT_TRUE(side->isEditShown());

    kestrin::testing::LogCapture log;
    // Posted with no sender, so every editor closes. Removing the key monitor is logged.
    os::NotificationCenter::defaultCenter().post(VLDrawView::kDrawingCloseNotification);
    EXPECT_FALSE(main->isVisible());
    EXPECT_FALSE(side->isVisible());
    EXPECT_TRUE(log.contains(DrawControllerNew::kEventMonitorRemovedLog));
    flushDeletes();
    EXPECT_TRUE(main.isNull());
    EXPECT_TRUE(side.isNull());
}

TEST_F(DrawControllerNewTest, LoadPreferencesRestoresTheToolAndTheEmoji)
{
    const struct {
        int stored;
        std::uint64_t mode;
        const char* lit; // object name of the lit button, or none
    } cases[] = {{-1, VLDrawModeMoveArea, nullptr}, {8, VLDrawModeEmoji, nullptr}, {1, VLDrawModeMoveArea, "select"},
                 {3, VLDrawModeRectangle, "rect"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored);
        Preferences::setLastDrawTool(c.stored);
        Preferences::setLastEmoji(4);
        DrawControllerNew* editor = openWithArea({100, 100, 200, 150});
        EXPECT_EQ(editor->drawView()->mode(), c.mode);
        // The stored emoji 4 is restored in every case.
        EXPECT_EQ(editor->drawView()->currentEmoji(), 4U);
        std::vector<QToolButton*> lit;
        for (QToolButton* b : {editor->selectButton(), editor->rectButton(), editor->lineButton(), editor->ovalButton(),
                               editor->arrowButton(), editor->textButton(), editor->pointButton()})
            if (b->isChecked())
                lit.push_back(b);
        if (c.lit == nullptr)
            EXPECT_TRUE(lit.empty());
        else
            EXPECT_EQ(lit, std::vector<QToolButton*>{std::string(c.lit) == "select" ? editor->selectButton()
                                                                                    : editor->rectButton()});
        // Opening leaves the stored tool unchanged.
        EXPECT_EQ(Preferences::lastDrawTool(), c.stored);
        delete editor;
    }
}

TEST_F(DrawControllerNewTest, KeyTableSwallowsOrPassesAndChoosesTools)
{
    const struct {
        Qt::Key key;
        Qt::KeyboardModifiers modifiers;
        bool swallowed;
        std::uint64_t mode; // afterwards
    } cases[] = {
        {Qt::Key_O, Qt::NoModifier, true, VLDrawModeOval},
        {Qt::Key_R, Qt::NoModifier, true, VLDrawModeRectangle},
        {Qt::Key_R, Qt::ControlModifier, true, VLDrawModeRectangle},
        {Qt::Key_A, Qt::NoModifier, true, VLDrawModeArrow},
        {Qt::Key_L, Qt::NoModifier, true, VLDrawModeLine},
        {Qt::Key_T, Qt::NoModifier, true, VLDrawModeText},
        {Qt::Key_C, Qt::NoModifier, true, VLDrawModePoint},
        {Qt::Key_C, Qt::ControlModifier, false, VLDrawModePoint},
        {Qt::Key_C, Qt::ShiftModifier, false, VLDrawModePoint},
        {Qt::Key_C, Qt::AltModifier, false, VLDrawModePoint},
        {Qt::Key_C, Qt::MetaModifier, false, VLDrawModePoint},
        {Qt::Key_Return, Qt::NoModifier, false, VLDrawModeMoveArea},
        {Qt::Key_X, Qt::NoModifier, false, VLDrawModeMoveArea},
        {Qt::Key_Tab, Qt::NoModifier, true, VLDrawModeMoveArea},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(QKeySequence(c.key | c.modifiers).toString().toStdString());
        // Reset for each case, since every case must start from move-area mode.
        Preferences::setLastDrawTool(-1); // each editor starts with the select-and-move tool
        DrawControllerNew* editor = openWithArea({100, 100, 200, 150});
        EXPECT_EQ(editor->keyDown(keyPress(c.key, c.modifiers)), c.swallowed);
        EXPECT_EQ(editor->drawView()->mode(), c.mode);
        delete editor;
    }
}

TEST_F(DrawControllerNewTest, ToolKeysPassWhileThePopoverIsOpenOrTextIsTyped)
{
    DrawControllerNew* editor = openWithArea({100, 100, 400, 300});
    editor->startEditItem(makePoint({200, 200}, DrawControllerNew::color1()), {200, 200});
    // While the pop-over is open, each tool key is passed on and the mode stays move-area.
    for (Qt::Key key : {Qt::Key_O, Qt::Key_R, Qt::Key_A, Qt::Key_L, Qt::Key_T, Qt::Key_C})
        EXPECT_FALSE(editor->keyDown(keyPress(key)));
    EXPECT_EQ(editor->drawView()->mode(), VLDrawModeMoveArea);

    // Typing a text item on the canvas.
    editor->hideEditPointView();
    editor->toolChanged(editor->textButton());
    editor->drawView()->mouseDown({150, 150});
    editor->drawView()->mouseUp({150, 150});
    ASSERT_TRUE(editor->isTextEditing());
    // While a text item is being typed, R is passed on and the text tool stays.
    EXPECT_FALSE(editor->keyDown(keyPress(Qt::Key_R)));
    EXPECT_EQ(editor->drawView()->mode(), VLDrawModeText);
}

TEST_F(DrawControllerNewTest, KeysReachTheMonitorThroughItsOwnWindowOnly)
{
    Preferences::setLastDrawTool(-1); // both editors start with the select-and-move tool
    DrawControllerNew* main = openWithArea({100, 100, 200, 150});
    DrawControllerNew* side = openWithArea({50, 50, 100, 100}, sideScreen());
    kestrin::testing::LogCapture log;
    QKeyEvent r = keyPress(Qt::Key_R);
    // Sent to the side editor's native window. Only the side editor's mode changes, and the key
    // monitor logs the key.
    QCoreApplication::sendEvent(side->window()->windowHandle(), &r);
    EXPECT_EQ(side->drawView()->mode(), VLDrawModeRectangle);
    EXPECT_EQ(main->drawView()->mode(), VLDrawModeMoveArea);
    EXPECT_TRUE(log.contains("event monitor: "));
}

TEST_F(DrawControllerNewTest, TheKeyLogNamesNoKeyOfATextBeingTyped)
{
    DrawControllerNew* editor = openWithArea({100, 100, 400, 300});
    editor->toolChanged(editor->textButton());
    editor->drawView()->mouseDown({150, 150});
    editor->drawView()->mouseUp({150, 150});
    ASSERT_TRUE(editor->isTextEditing());
    kestrin::testing::LogCapture log;
    // "Pin 4921" is eight characters. Letters and digits use their upper-case key code, and
    // upper-case letters add Shift.
    for (const QChar c : QStringLiteral("Pin 4921")) {
        QKeyEvent press(QEvent::KeyPress, c.isSpace() ? Qt::Key_Space : Qt::Key(c.toUpper().unicode()),
                        c.isUpper() ? Qt::ShiftModifier : Qt::NoModifier, QString(c));
        QCoreApplication::sendEvent(editor->window()->windowHandle(), &press);
    }
    QKeyEvent left(QEvent::KeyPress, Qt::Key_Left, Qt::NoModifier);
    QCoreApplication::sendEvent(editor->window()->windowHandle(), &left);

    std::vector<std::string> monitorLines;
    for (const std::string& line : log.lines())
        if (line.find("event monitor: ") != std::string::npos)
            monitorLines.push_back(line.substr(line.find("event monitor: ")));
    // Each typed character is logged only as "a text key". The arrow key, which types nothing, is
    // logged by name, code and modifiers.
    std::vector<std::string> expected(8, "event monitor: a text key");
    expected.push_back("event monitor: Left (code 0x1000012, modifiers 0x0)");
    EXPECT_EQ(monitorLines, expected);
}

TEST_F(DrawControllerNewTest, EscapeWhileDraggingCancelsTheShapeOrClosesDuringTheArea)
{
    PostRecorder posts;
    DrawControllerNew* editor = openWithArea({100, 100, 200, 150});
    editor->toolChanged(editor->rectButton());
    editor->drawView()->mouseDown({120, 120});
    editor->drawView()->mouseDragged({160, 160});
    // Escape in the middle of a rectangle drag is swallowed and ends the drag. The following
    // mouse-up adds no shape, and nothing closes.
    EXPECT_TRUE(editor->keyDown(keyPress(Qt::Key_Escape)));
    EXPECT_FALSE(editor->drawView()->dragging());
    editor->drawView()->mouseUp({160, 160});
    EXPECT_TRUE(editor->drawView()->objects().empty());
    EXPECT_TRUE(posts.named(VLDrawView::kDrawingCloseNotification).empty());

    QPointer<DrawControllerNew> fresh = open(mainScreen());
    QPointer<DrawControllerNew> other = open(sideScreen());
    // This drags the first area itself, so Escape here closes the editors on both screens.
    fresh->drawView()->mouseDown({10, 10});
    fresh->drawView()->mouseDragged({40, 40});
    EXPECT_TRUE(fresh->keyDown(keyPress(Qt::Key_Escape)));
    flushDeletes();
    EXPECT_TRUE(fresh.isNull());
    EXPECT_TRUE(other.isNull());
}

TEST_F(DrawControllerNewTest, EscapeWithoutItemsClosesWithoutAsking)
{
    os::desktop::testing::ScriptedAlert alert;
    QPointer<DrawControllerNew> editor = openWithArea({100, 100, 200, 150});
    // With no items, Escape closes at once and shows no alert.
    EXPECT_TRUE(editor->keyDown(keyPress(Qt::Key_Escape)));
    EXPECT_TRUE(alert.shown.empty());
    flushDeletes();
    EXPECT_TRUE(editor.isNull());
}

TEST_F(DrawControllerNewTest, EscapeWithItemsAsksAndNoGoesBackToFullScreenWithTheItems)
{
    os::desktop::testing::ScriptedAlert alert;
    QPointer<DrawControllerNew> editor = openWithArea({100, 100, 200, 150});
    editor->toolChanged(editor->rectButton());
    editor->drawView()->mouseDown({120, 120});
    editor->drawView()->mouseDragged({160, 160});
    editor->drawView()->mouseUp({160, 160});
    ASSERT_EQ(editor->drawView()->objects().size(), 1U);

    bool fullScreenWhileAsked = true;
    // Records the editor's visibility while the alert is up; it is expected to be hidden then.
    alert.whileShown = [&] { fullScreenWhileAsked = editor->isVisible(); };
    // The default answer is "No": the editor returns to full screen and the rectangle is kept.
    alert.answer(os::desktop::Alert::DefaultReturn);
    EXPECT_TRUE(editor->keyDown(keyPress(Qt::Key_Escape)));
    ASSERT_EQ(alert.shown.size(), 1U);
    EXPECT_EQ(alert.shown[0].messageText, DrawControllerNew::kCloseQuestion);
    EXPECT_EQ(alert.shown[0].informativeText, DrawControllerNew::kCloseInformation);
    EXPECT_EQ(alert.shown[0].defaultButton, "No");
    EXPECT_EQ(alert.shown[0].alternateButton, "Yes");
    EXPECT_FALSE(fullScreenWhileAsked);
    EXPECT_TRUE(editor->window()->isFullScreen());
    EXPECT_EQ(editor->drawView()->objects().size(), 1U);

    // The alternate answer, "Yes", closes the editor.
    alert.answer(os::desktop::Alert::AlternateReturn);
    EXPECT_TRUE(editor->keyDown(keyPress(Qt::Key_Escape)));
    flushDeletes();
    EXPECT_TRUE(editor.isNull());
}

TEST_F(DrawControllerNewTest, AWindowManagerCloseIsAnEscape)
{
    // With an item it asks; "No" keeps the editor open, full screen and
    // listening to its keys.
    os::desktop::testing::ScriptedAlert alert;
    QPointer<DrawControllerNew> editor = openWithArea({100, 100, 200, 150});
    QPointer<DrawControllerNew> other = open(sideScreen());
    editor->drawView()->addObjectToList(makePoint({150, 150}, DrawControllerNew::color1()));
    alert.answer(os::desktop::Alert::DefaultReturn);
    // A window-manager close goes the same way as Escape: with an item present it asks first.
    editor->window()->windowHandle()->close();
    QCoreApplication::processEvents();
    ASSERT_EQ(alert.shown.size(), 1U);
    EXPECT_EQ(alert.shown[0].messageText, DrawControllerNew::kCloseQuestion);
    ASSERT_FALSE(editor.isNull());
    EXPECT_TRUE(editor->window()->isFullScreen());
    QKeyEvent r = keyPress(Qt::Key_R);
    // After "No" the editor still receives its keys through its window, so R chooses the rectangle
    // tool.
    QCoreApplication::sendEvent(editor->window()->windowHandle(), &r);
    EXPECT_EQ(editor->drawView()->mode(), VLDrawModeRectangle);

    // Without items every editor closes at once.
    editor->drawView()->objects().clear();
    editor->window()->windowHandle()->close();
    QCoreApplication::processEvents();
    flushDeletes();
    EXPECT_EQ(alert.shown.size(), 1U);
    EXPECT_TRUE(editor.isNull());
    EXPECT_TRUE(other.isNull());
}

TEST_F(DrawControllerNewTest, EscapeWhileTypingTextUndoesTheText)
{
    DrawControllerNew* editor = openWithArea({100, 100, 400, 300});
    editor->toolChanged(editor->textButton());
    editor->drawView()->mouseDown({150, 150});
    editor->drawView()->mouseUp({150, 150});
    ASSERT_EQ(editor->drawView()->objects().size(), 1U);
    ASSERT_TRUE(editor->isTextEditing());
    // Escape removes the text item just placed rather than keeping it empty.
    EXPECT_TRUE(editor->keyDown(keyPress(Qt::Key_Escape)));
    EXPECT_TRUE(editor->drawView()->objects().empty());
}

TEST_F(DrawControllerNewTest, ControlShortcutsDoWhatCommandDoesInTheDesign)
{
    // Delivered as the window system does: to the editor's window, through
    // the key monitor, then to the widget with the keyboard.
    const auto press = [](DrawControllerNew* editor, Qt::Key key, Qt::KeyboardModifiers modifiers) {
        // Sent to the native window, as the window system delivers keys.
        QKeyEvent event(QEvent::KeyPress, key, modifiers);
        QCoreApplication::sendEvent(editor->window()->windowHandle(), &event);
    };
    const auto withRectangle = [&] {
        DrawControllerNew* editor = openWithArea({100, 100, 200, 150});
        editor->toolChanged(editor->rectButton());
        editor->drawView()->mouseDown({120, 120});
        editor->drawView()->mouseDragged({160, 160});
        editor->drawView()->mouseUp({160, 160});
        return editor;
    };
    os::desktop::RecordingPasteboard pasteboard;
    os::desktop::RecordingSoundPlayer sounds;
    os::desktop::Pasteboard* previousPasteboard = os::desktop::Pasteboard::setGeneral(&pasteboard);
    os::desktop::SoundPlayer* previousSounds = os::desktop::SoundPlayer::setShared(&sounds);

    const struct {
        Qt::Key key;
        Qt::KeyboardModifiers modifiers;
        std::size_t itemsLeft;
        bool copiedAndClosed;
    } cases[] = {
        {Qt::Key_Z, Qt::ControlModifier, 0, false},                     // undo
        {Qt::Key_Z, Qt::ControlModifier | Qt::ShiftModifier, 1, false}, // redo: nothing to redo, nothing undone
        {Qt::Key_Z, Qt::NoModifier, 1, false},
        {Qt::Key_C, Qt::ControlModifier, 1, true}, // copy, after choosing the comment tool
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(QKeySequence(c.key | c.modifiers).toString().toStdString());
        pasteboard.clearCalls();
        QPointer<DrawControllerNew> editor = withRectangle();
        press(editor, c.key, c.modifiers);
        // The item count is checked only when the editor is still open; the copy case deletes it.
        if (!editor.isNull()) {
            EXPECT_EQ(editor->drawView()->objects().size(), c.itemsLeft);
        }
        flushDeletes();
        EXPECT_EQ(editor.isNull(), c.copiedAndClosed);
        // The card is made and written after the editors are gone.
        ASSERT_TRUE(kestrin::testing::spinUntil([] { return PictureCopy::inFlight() == 0; }));
        EXPECT_EQ(pasteboard.calls().size(), c.copiedAndClosed ? 2U : 0U);
    }

    // Before an area is chosen there is no Copy: the editor stays open.
    pasteboard.clearCalls();
    QPointer<DrawControllerNew> fresh = open(mainScreen());
    // Before an area is chosen, Ctrl+C copies nothing and does not close.
    press(fresh, Qt::Key_C, Qt::ControlModifier);
    flushDeletes();
    EXPECT_FALSE(fresh.isNull());
    EXPECT_TRUE(pasteboard.calls().empty());

    // Ctrl+. is the cancel command: the shape being dragged is not made.
    DrawControllerNew* dragging = openWithArea({100, 100, 200, 150});
    dragging->toolChanged(dragging->rectButton());
    dragging->drawView()->mouseDown({120, 120});
    dragging->drawView()->mouseDragged({160, 160});
    // Ctrl+. cancels the drag, so the mouse-up that follows makes no shape.
    press(dragging, Qt::Key_Period, Qt::ControlModifier);
    EXPECT_FALSE(dragging->drawView()->dragging());
    dragging->drawView()->mouseUp({160, 160});
    EXPECT_TRUE(dragging->drawView()->objects().empty());

    // A comment being typed keeps Ctrl+Z for its own text.
    DrawControllerNew* typing = withRectangle();
    typing->startEditItem(makePoint({200, 180}, DrawControllerNew::color1()), {200, 180});
    typing->editTextField()->insertPlainText("abc");
    // With the comment field being typed in, Ctrl+Z undoes the typed "abc" and leaves the
    // rectangle in place.
    press(typing, Qt::Key_Z, Qt::ControlModifier);
    EXPECT_EQ(typing->drawView()->objects().size(), 1U);
    EXPECT_TRUE(typing->editTextField()->toPlainText().isEmpty());

    os::desktop::Pasteboard::setGeneral(previousPasteboard);
    os::desktop::SoundPlayer::setShared(previousSounds);
}
