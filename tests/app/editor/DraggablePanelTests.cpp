// The draggable panel, the draggable button and the pop-up window controller.
#include <QApplication>
#include <QKeyEvent>
#include <QMouseEvent>

#include "app/editor/DragButton.h"
#include "app/editor/MainController.h"
#include "app/editor/MyWindow.h"
#include "tests/app/editor/EditorTestSupport.h"

using namespace editor_testing;

namespace {

// The main screen is 800 x 600 points (two-screens.json).
class MyWindowTest : public ::testing::Test {
protected:
    // The window reads the mouse from the fixture's mouse field, so a test moves the mouse just by
    // assigning to it. The frame starts at 600 x 300 with its bottom-left corner at (100, 100).
    void SetUp() override
    {
        FramelessWindow::setMouseLocationSource([this] { return mouse; });
        window.awakeFromNib();
        window.setFrame(QRectF(100, 100, 600, 300), false);
    }
    // This restores the real mouse source, so later tests are not left reading this fixture's
    // field.
    void TearDown() override { FramelessWindow::setMouseLocationSource(nullptr); }

    QPointF mouse;
    MyWindow window;
};

TEST_F(MyWindowTest, MovesWithTheMouseAndStopsBelowTheTopOfTheScreen)
{
    EXPECT_EQ(window.level(), MyWindow::kStatusWindowLevel + 1);
    mouse = QPointF(150, 150);
    // The first drag only marks where the drag starts. After that, the frame moves by as much as
    // the mouse has moved since then: from (150, 150) to (190, 130) is (40, -20), which puts the
    // origin at (140, 80).
    window.mouseDragged(QPointF(50, 50));
    EXPECT_EQ(window.frame(), QRectF(100, 100, 600, 300));
    mouse = QPointF(190, 130);
    window.mouseDragged(QPointF(90, 30));
    EXPECT_EQ(window.frame(), QRectF(140, 80, 600, 300));

    mouse = QPointF(190, 900);
    window.mouseDragged(QPointF(90, 30));
    // A mouse at y 900 would lift the window off the screen. Its bottom stops at 600 - 300 - 22 =
    // 278, so the top stays 22 points below the screen's top.
    EXPECT_EQ(window.frame(), QRectF(140, 600 - 300 - 22, 600, 300));

    // With doNotDrag nothing moves.
    window.mouseUp();
    window.setDoNotDrag(true);
    mouse = QPointF(300, 300);
    window.mouseDragged(QPointF(50, 50));
    // The origin is still (140, 278), where the last drag left it.
    EXPECT_EQ(window.frame().topLeft(), QPointF(140, 278));
}

TEST_F(MyWindowTest, ResizesFromTheCornerNeverBelowTheMinimumAndKeepsTheTop)
{
    // Pressed in the lower-right corner: a resize.
    mouse = QPointF(100 + 590, 100 + 10);
    // With y growing upwards, (590, 10) lies in the window's lower-right corner, so this drag
    // resizes instead of moving.
    window.mouseDragged(QPointF(590, 10));
    // Up by 200: the height would be 100, so it stays 182 with its top kept.
    mouse = QPointF(100 + 590, 100 + 210);
    // The size follows the drag point against the press point. An x of 100 against 590 would leave
    // a width of 110, and a y of 210 against 10 would leave a height of 100. Both stop at the 502
    // x 182 minimum, and y becomes 400 - 182 = 218 so that the top stays at 400.
    window.mouseDragged(QPointF(100, 210));
    EXPECT_EQ(window.frame(), QRectF(100, 100 + 300 - 182, 502, 182));

    // Down by 50, wider by 40.
    mouse = QPointF(100 + 630, 100 - 40);
    window.mouseDragged(QPointF(630, -40));
    // 630 is 40 right of the press and -40 is 50 below it, which gives 640 x 350. The origin drops
    // to y 50, so the top stays at 400.
    EXPECT_EQ(window.frame(), QRectF(100, 50, 640, 350));
    EXPECT_EQ(window.frame().y() + window.frame().height(), 400);

    // After the mouse-up, a drag in the middle moves it again, through the
    // window's own mouse events.
    window.mouseUp();
    window.show();
    mouse = QPointF(450, 230);
    const QPointF press(300, 350 - 150); // Qt's space: 150 points above the bottom
    QMouseEvent drag(QEvent::MouseMove, press, window.mapToGlobal(press), Qt::NoButton, Qt::LeftButton,
                     Qt::NoModifier);
    // The move goes through the window's own event handler with the left button held, and because
    // it starts in the middle it moves the window instead of resizing it. The window must be shown
    // for mapToGlobal to give real positions.
    QApplication::sendEvent(&window, &drag);
    // The mouse at (450, 230), less the press at (300, 150), gives the new origin (150, 80).
    EXPECT_EQ(window.frame().topLeft(), QPointF(450 - 300, 230 - 150));
    EXPECT_EQ(window.frame().size(), QSizeF(640, 350));
}

class DragButtonTest : public EditorTest {
protected:
    void send(QEvent::Type type, QPointF at, Qt::MouseButtons buttons)
    {
        // Qt's convention: press and release carry the left button as the cause, a move carries
        // none, and buttons holds what is down.
        QMouseEvent event(type, at, button->mapToGlobal(at), type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton,
                          buttons, Qt::NoModifier);
        QApplication::sendEvent(button, &event);
    }

    QWidget superview;
    DragButton* button = nullptr;
};

TEST_F(DragButtonTest, AClickActsADragMovesAndIsIgnoredByTheEditor)
{
    superview.resize(300, 200);
    button = new DragButton(QStringLiteral("Drag"), &superview);
    // In the 200-high superview, the button's bottom sits 20 above the superview's bottom, which
    // is why its AppKit origin is (20, 20).
    button->setGeometry(20, 150, 60, 30); // AppKit origin (20, 20)
    int clicks = 0;
    QObject::connect(button, &QPushButton::clicked, [&] { ++clicks; });
    std::vector<os::Value::Dictionary> posted;
    os::ObserverToken token = os::NotificationCenter::defaultCenter().addObserver(
        VLDrawView::kEditPositionChangedNotification, button, nullptr,
        [&](const os::Notification& n) { posted.push_back(n.userInfo); });

    // A press and release with no movement counts as a click and posts no position.
    send(QEvent::MouseButtonPress, QPointF(10, 10), Qt::LeftButton);
    send(QEvent::MouseButtonRelease, QPointF(10, 10), Qt::NoButton);
    EXPECT_EQ(clicks, 1);
    EXPECT_TRUE(posted.empty());

    DrawControllerNew* editor = openWithArea({100, 50, 600, 500});
    auto point = makePoint({500, 300}, DrawControllerNew::color1());
    editor->drawView()->addObjectToList(point);
    // This opens the edit pop-up for the point, so the test can check below that the button's drag
    // leaves the pop-up where it is.
    os::NotificationCenter::defaultCenter().post(VLDrawView::kEditPressedNotification, editor->drawView(),
                                                 {{VLDrawView::kXKey, 500.0},
                                                  {VLDrawView::kYKey, 300.0},
                                                  {VLDrawView::kItemKey, os::Value::object(point)}});
    ASSERT_TRUE(editor->isEditShown());
    const VLRect editFrame = editor->editFrame();

    send(QEvent::MouseButtonPress, QPointF(10, 10), Qt::LeftButton);
    // A move of (15, -5) in Qt's y-down coordinates takes the top-left to (35, 145). In y-up terms
    // the origin becomes (35, 25), and that is what the post carries.
    send(QEvent::MouseMove, QPointF(25, 5), Qt::LeftButton);
    send(QEvent::MouseButtonRelease, QPointF(25, 5), Qt::NoButton);
    // A press that moved is a drag: clicked does not fire and the button does not stay down.
    EXPECT_EQ(clicks, 1);
    EXPECT_FALSE(button->isDown());
    EXPECT_EQ(button->geometry().topLeft(), QPoint(35, 145));
    ASSERT_EQ(posted.size(), 1U);
    EXPECT_EQ(posted[0][VLDrawView::kXKey].doubleValue(), 35.0);
    EXPECT_EQ(posted[0][VLDrawView::kYKey].doubleValue(), 25.0);
    // The edit pop-up has not moved, even though the button posted a position change.
    EXPECT_EQ(editor->editFrame(), editFrame);
}

TEST(MainController, TurnsTheActiveLookOffOnDeactivationEscapeAndClose)
{
    // RecordingHost appends one entry to actives each time the controller switches the active
    // look.
    RecordingHost host;
    QWidget window;
    MainController controller(host, window);
    EXPECT_EQ(controller.level(), MainController::kPopUpMenuWindowLevel);
    EXPECT_TRUE(window.hasMouseTracking());

    // Losing the focus while hidden changes nothing.
    QEvent deactivate(QEvent::WindowDeactivate);
    QApplication::sendEvent(&window, &deactivate);
    // The window is not shown, so losing focus records nothing.
    EXPECT_TRUE(host.actives.empty());

    window.show();
    QApplication::sendEvent(&window, &deactivate);
    EXPECT_EQ(host.actives, std::vector<bool>{false});

    QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    QApplication::sendEvent(&window, &escape);
    // Escape adds one more entry, and the close check below shows that it is false.
    EXPECT_EQ(host.actives.size(), 2U);

    window.close();
    EXPECT_EQ(host.actives, (std::vector<bool>{false, false, false}));
}

} // namespace
