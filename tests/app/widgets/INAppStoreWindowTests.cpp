/*
 * Tests INAppStoreWindow and its helpers in process, using synthetic Qt events and rendered images
 * rather than a real pointer. Frames from frame, frameOfChild and contentViewFrame count y upward
 * from the bottom, so the bar sits at height minus titleBarHeight and the content starts at 0. The
 * drawing tests render the bar into an image and sample its greys. The static
 * INAppStoreWindow::setAppKitVersion is set before each window that depends on it. The other tests
 * send events to the drag container, the window buttons and the delegate proxy.
 */
#include <gtest/gtest.h>

#include <cmath>

#include <QAbstractButton>
#include <QApplication>
#include <QEnterEvent>
#include <QFontMetricsF>
#include <QMouseEvent>
#include <QToolBar>

#include "app/widgets/INAppStoreWindow.h"
#include "app/widgets/INAppStoreWindowDelegateProxy.h"
#include "app/widgets/INMovableByBackgroundContainerView.h"
#include "app/widgets/INWindowButton.h"
#include "app/widgets/INWindowButtonGroup.h"
#include "os/base/NotificationCenter.h"
#include "tests/app/widgets/WidgetTestSupport.h"
#include "tests/support/LogCapture.h"
#include "tests/support/QtEventually.h"

namespace {

using kestrin::testing::LogCapture;
using kestrin::testing::rendered;
using kestrin::testing::spinUntil;
using Kind = FramelessWindow::ButtonKind;

// The 400 by 300 content rect most tests start from; the 400 in expected x values is its width.
constexpr QRectF kContent(100, 100, 400, 300);

// Shows the window and makes it key and main in an active application.
void activate(FramelessWindow& window)
{
    window.show();
    window.activateWindow();
    // The drawing test compares against the active look, so it waits for both the window and the
    // application to be active.
    ASSERT_TRUE(spinUntil([&] {
        return window.isActiveWindow() && QGuiApplication::applicationState() == Qt::ApplicationActive;
    }));
}

QRectF frameOf(const FramelessWindow& window, Kind kind)
{
    // Dereferences the standard button, so the kind must have one in this window.
    return window.frameOfChild(*window.standardWindowButton(kind));
}

int grey(const QImage& image, int x, int y)
{
    return qGray(image.pixel(x, y));
}

TEST(INAppStoreWindow, TitleBarHeightKeepsTheTopAndFollowsToolbarsAndFullScreen)
{
    INAppStoreWindow window(kContent);
    EXPECT_EQ(window.titleBarHeight(), 22);
    EXPECT_EQ(INAppStoreWindow::standardTitleBarHeight(), 22);
    const QRectF start = window.frame();

    window.setTitleBarHeight(22);
    EXPECT_EQ(window.frame(), start);

    window.setTitleBarHeight(42);
    // y is the bottom edge and counts upward. Going from 22 to 42 lowers it by 20 and adds 20 to
    // the height, so y + height, the top, stays where it was.
    EXPECT_EQ(window.frame().y(), start.y() - 20);
    EXPECT_EQ(window.frame().height(), start.height() + 20);
    EXPECT_EQ(window.frame().y() + window.frame().height(), start.y() + start.height());
    // The content sits between the bars, whatever frame it is given.
    EXPECT_EQ(window.contentViewFrame(), QRectF(0, 0, 400, window.height() - 42));
    auto* content = new QWidget;
    window.setContentView(content);
    window.show();
    // The content's own geometry is overridden: frameOfChild still reports the content frame after
    // an arbitrary setGeometry.
    content->setGeometry(5, 5, 50, 50);
    EXPECT_EQ(window.frameOfChild(*content), window.contentViewFrame());
    EXPECT_EQ(window.frameOfChild(window.titleBarContainer()), QRectF(0, window.height() - 42, 400, 42));

    // Full screen hides the bar; the content takes its space; leaving brings
    // back the height set last.
    window.setHideTitleBarInFullScreen(true);
    window.show();
    window.toggleFullScreen();
    ASSERT_TRUE(window.isFullScreen());
    EXPECT_EQ(window.titleBarHeight(), 0);
    // The height in force before full screen is cached, and leaving full screen restores it.
    EXPECT_EQ(window.cachedTitleBarHeight(), 42);
    EXPECT_EQ(window.contentViewFrame().height(), window.height());
    EXPECT_TRUE(window.titleBarView()->isHidden());
    window.toggleFullScreen();
    EXPECT_EQ(window.titleBarHeight(), 42);
    EXPECT_FALSE(window.titleBarView()->isHidden());

    // With a toolbar every height is the standard one.
    auto* toolbar = new QToolBar;
    toolbar->addAction(QStringLiteral("Tool"));
    window.setToolbar(toolbar);
    EXPECT_EQ(window.titleBarHeight(), 22);
    // While a toolbar is set, a new bar height is ignored.
    window.setTitleBarHeight(60);
    EXPECT_EQ(window.titleBarHeight(), 22);
    EXPECT_GT(window.toolbarHeight(), 0);
    EXPECT_EQ(window.contentViewFrame().height(), window.height() - 22 - window.toolbarHeight());
}

TEST(INAppStoreWindow, ButtonRowsAndColumn)
{
    INAppStoreWindow window(kContent);
    window.setTitleBarHeight(40);
    const double barBottom = window.height() - 40;
    const double buttonHeight = FramelessWindow::kButtonSize.height();
    const double buttonWidth = FramelessWindow::kButtonSize.width();
    const double left = INAppStoreWindow::defaultTrafficLightButtonsLeftMargin();
    const double gap = INAppStoreWindow::defaultTrafficLightSeparation();
    EXPECT_EQ(left, 7);
    EXPECT_EQ(gap, 6);

    struct Case {
        const char* name;
        bool centred;
        bool vertical;
        double closeY, minimizeY, zoomY;
        double closeX, minimizeX, zoomX;
    };
    // Centred: the button's middle meets the bar's middle at barBottom + 20, then rounded.
    const double centredY = std::round(barBottom + 20 - buttonHeight / 2);
    // Top margin: the button's top lies 3 below the bar's top edge at barBottom + 40.
    const double topY = barBottom + 40 - buttonHeight - 3;
    // A column holds three buttons with gap - 2 (4) between them, centred on the bar. Because y
    // counts up, zoom lies lowest at columnBase and close highest.
    const double column = 3 * buttonHeight + 2 * (gap - 2);
    const double columnBase = std::round(barBottom + 20 - column / 2);
    const Case cases[] = {
        {"centred", true, false, centredY, centredY, centredY, left, left + buttonWidth + gap,
         left + 2 * (buttonWidth + gap)},
        {"top margin", false, false, topY, topY, topY, left, left + buttonWidth + gap, left + 2 * (buttonWidth + gap)},
        {"column", true, true, columnBase + 2 * (buttonHeight + gap - 2), columnBase + buttonHeight + gap - 2,
         columnBase, left, left, left},
    };
    for (const Case& c : cases) {
        window.setCenterTrafficLightButtons(c.centred);
        window.setVerticalTrafficLightButtons(c.vertical);
        EXPECT_EQ(frameOf(window, Kind::close).topLeft(), QPointF(c.closeX, c.closeY)) << c.name;
        EXPECT_EQ(frameOf(window, Kind::miniaturize).topLeft(), QPointF(c.minimizeX, c.minimizeY)) << c.name;
        EXPECT_EQ(frameOf(window, Kind::zoom).topLeft(), QPointF(c.zoomX, c.zoomY)) << c.name;
    }

    // The full-screen button keeps the margin it was measured with, at the
    // top margin unless centred.
    const QRectF full = frameOf(window, Kind::fullScreen);
    // By default the full-screen button sits at kFullScreenButtonRightMargin from the right edge,
    // at the same top margin as the others.
    EXPECT_EQ(full.x(), 400 - FramelessWindow::kFullScreenButtonRightMargin - buttonWidth);
    EXPECT_EQ(full.y(), barBottom + 40 - buttonHeight - 3);
    window.setFullScreenButtonRightMargin(20);
    window.setCenterFullScreenButton(true);
    // Centred, the full-screen button's y is floored rather than rounded.
    EXPECT_EQ(frameOf(window, Kind::fullScreen), QRectF(400 - 20 - buttonWidth, std::floor(barBottom + 20 - 8), 14, 16));

    // A custom button takes the standard one's place and hides it.
    window.setVerticalTrafficLightButtons(false);
    auto* close = INWindowButton::windowButtonWithSize(QSizeF(12, 12), "custom");
    window.setCloseButton(close);
    EXPECT_TRUE(window.standardWindowButton(Kind::close)->isHidden());
    // The 12-point custom button is centred like the standard ones, and minimize moves in to left
    // + 12 + gap.
    EXPECT_EQ(window.frameOfChild(*close), QRectF(left, std::round(barBottom + 20 - 6), 12, 12));
    EXPECT_EQ(frameOf(window, Kind::miniaturize).x(), left + 12 + gap);
    bool closed = false;
    QObject::connect(close, &QAbstractButton::clicked, [&] { closed = true; });
    window.show();
    close->click();
    EXPECT_TRUE(closed);
    // Clicking the custom button emits its clicked signal and also closes the window.
    EXPECT_FALSE(window.isVisible());
}

TEST(INAppStoreWindow, TitleFrame)
{
    const QString title = QStringLiteral("Upload Settings");
    {
        // Without buttons: centred.
        INAppStoreWindow bare(kContent, FramelessWindow::kTitledWindowMask);
        bare.setTitle(title);
        const INAppStoreWindow::TitleLayout layout = bare.titleLayout();
        // With no font set, the native layout is DejaVu Sans at 13 pixels with a grey of 56.
        EXPECT_TRUE(layout.native);
        EXPECT_EQ(layout.font.family(), QStringLiteral("DejaVu Sans"));
        EXPECT_EQ(layout.font.pixelSize(), 13);
        EXPECT_EQ(qGray(layout.color.rgb()), 56);
        const double width = QFontMetricsF(layout.font).horizontalAdvance(title);
        EXPECT_EQ(layout.frame.x(), std::round((400 - width) / 2));
        EXPECT_EQ(layout.frame.y(), 22 - layout.frame.height() - 2);
    }
    INAppStoreWindow window(QRectF(0, 0, 150, 100));
    window.setTitle(title);
    window.setTitleFont(QFont(QStringLiteral("DejaVu Sans"), 12));
    INAppStoreWindow::TitleLayout layout = window.titleLayout();
    // Setting a title font makes the layout non-native.
    EXPECT_FALSE(layout.native);
    // The centred place would overlap the zoom button: 8 after it, and 8
    // before the full-screen button.
    const double zoomRight = frameOf(window, Kind::zoom).right();
    // The 150-wide window is too narrow to centre the title, so the title is squeezed between the
    // zoom and full-screen buttons.
    EXPECT_EQ(layout.frame.x(), zoomRight + 8);
    EXPECT_EQ(layout.frame.right(), frameOf(window, Kind::fullScreen).x() - 8);

    // A title given to the widget itself is the bar's title too.
    window.setWindowTitle(QStringLiteral("Other"));
    EXPECT_EQ(window.title(), QStringLiteral("Other"));
    // "Other" is shorter than "Upload Settings", so the frame narrows.
    EXPECT_LT(window.titleLayout().frame.width(), layout.frame.width());

    window.setTitleBarHeight(50);
    window.setVerticallyCenterTitle(true);
    layout = window.titleLayout();
    // Vertically centred in a 50 bar: the middle sits at 25, plus 1, then floored.
    EXPECT_EQ(layout.frame.y(), std::floor(25 - layout.frame.height() / 2 + 1));
}

// The three looks of the bar, drawn into a picture: the older gradients, the
// flat ones with the pattern, and the flat ones without it.
TEST(INAppStoreWindow, BarDrawingFollowsTheAppKitVersion)
{
    struct Case {
        double version;
        int bottom;    // the gradient's first colour
        int separator;
        int top;       // the last colour, lightened by the highlight
        bool pattern;
    };
    const Case cases[] = {
        {1137, 168, 81, 207, false},
        {1200, 180, 104, 235, true},
        {1343, 180, 104, 235, false},
    };
    for (const Case& c : cases) {
        INAppStoreWindow::setAppKitVersion(c.version);
        INAppStoreWindow window(kContent);
        window.setTitleBarHeight(40);
        activate(window);
        QWidget& bar = *window.titleBarView();
        ASSERT_EQ(bar.height(), 40);

        window.setShowsBaselineSeparator(false);
        window.setDrawsTitlePatternOverlay(false);
        const QImage plain = rendered(bar);
        EXPECT_NEAR(grey(plain, 200, 39), c.bottom, 2) << c.version;
        // The highlight mixes 40% white into the top colour: for 207 this gives 207 + round(0.4 *
        // 48) = 207 + 19 = 226.
        const int highlighted = c.top + static_cast<int>(std::lround(0.4 * (255 - c.top)));
        EXPECT_NEAR(grey(plain, 200, 0), highlighted, 3) << c.version;

        window.setShowsBaselineSeparator(true);
        const QImage separated = rendered(bar);
        EXPECT_NEAR(grey(separated, 200, 39), c.separator, 1) << c.version;
        // The light line above the separator comes with the flat looks.
        const bool lightLine = c.version >= 1138;
        EXPECT_EQ(grey(separated, 200, 38) > grey(plain, 200, 38) + 2, lightLine) << c.version;

        window.setDrawsTitlePatternOverlay(true);
        const QImage patterned = rendered(bar);
        int differing = 0;
        // Samples the first 128 pixels of row 20; more than 10 changed pixels means the pattern
        // was drawn.
        for (int x = 0; x < 128; ++x)
            differing += patterned.pixel(x, 20) != separated.pixel(x, 20) ? 1 : 0;
        EXPECT_EQ(differing > 10, c.pattern) << c.version << ": " << differing;
    }
}

TEST(INAppStoreWindow, InactiveLooksAndNoWordOfCoreUI)
{
    LogCapture log;
    INAppStoreWindow::setAppKitVersion(1200);
    INAppStoreWindow first(kContent);
    INAppStoreWindow second(kContent);
    first.setDrawsTitlePatternOverlay(false);
    second.setShowsBaselineSeparator(false);
    // These windows are never activated, so the rendered greys are the inactive look at version
    // 1200.
    const QImage image = rendered(*second.titleBarView());
    EXPECT_NEAR(grey(image, 10, 21), 225, 2);
    const QImage separated = rendered(*first.titleBarView());
    EXPECT_NEAR(grey(separated, 10, 21), 167, 1);
    // The bars draw themselves: there is nothing here that failed to load.
    for (const std::string& line : log.lines())
        EXPECT_EQ(line.find("CoreUI"), std::string::npos) << line;
}

TEST(INMovableByBackgroundContainerView, MovesInStepsOfTheThreshold)
{
    QPointF gathered;
    // accumulate adds the delta and returns a move only once the gathered distance reaches the
    // threshold. Here 0.5 falls short, but 0.6 + 0.6 = 1.2 returns 1.2 and resets gathered to
    // zero.
    EXPECT_FALSE(INMovableByBackgroundContainerView::accumulate(gathered, QPointF(0.5, 0), 1.0));
    gathered = QPointF();
    EXPECT_FALSE(INMovableByBackgroundContainerView::accumulate(gathered, QPointF(0.6, 0), 1.0));
    const std::optional<QPointF> move = INMovableByBackgroundContainerView::accumulate(gathered, QPointF(0.6, 0), 1.0);
    ASSERT_TRUE(move);
    EXPECT_DOUBLE_EQ(move->x(), 1.2);
    EXPECT_EQ(gathered, QPointF());

    // Dragged by the bar: the window follows the pointer (screen y up).
    INAppStoreWindow window(kContent);
    window.show();
    QWidget& bar = window.titleBarContainer();
    const QRectF start = window.frame();
    const QPointF local(60, 10);
    const QPointF global = bar.mapToGlobal(local);
    QMouseEvent press(QEvent::MouseButtonPress, local, global, Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&bar, &press);
    // The pointer moves by (30, 12) in Qt's downward y; the frame counts y upward, so the window
    // moves by (30, -12).
    QMouseEvent drag(QEvent::MouseMove, local, global + QPointF(30, 12), Qt::NoButton, Qt::LeftButton,
                     Qt::NoModifier);
    QApplication::sendEvent(&bar, &drag);
    EXPECT_EQ(window.frame().topLeft(), start.topLeft() + QPointF(30, -12));
}

TEST(INWindowButton, GroupSharesTheRollOverAndNeverCountsBelowZero)
{
    INAppStoreWindow window(kContent);
    auto* close = INWindowButton::windowButtonWithSize(QSizeF(14, 16), "test.group");
    auto* minimize = INWindowButton::windowButtonWithSize(QSizeF(14, 16), "test.group");
    QImage normal(14, 16, QImage::Format_ARGB32);
    normal.fill(Qt::gray);
    QImage over(14, 16, QImage::Format_ARGB32);
    over.fill(Qt::red);
    for (INWindowButton* button : {close, minimize}) {
        button->setActiveNotKeyWindowImage(normal);
        button->setRolloverImage(over);
    }
    window.setCloseButton(close);
    window.setMinimizeButton(minimize);
    EXPECT_EQ(&close->group(), &minimize->group());
    // An empty identifier gives the same group as the default identifier.
    EXPECT_EQ(&INWindowButtonGroup::groupWithIdentifier(""),
              &INWindowButtonGroup::groupWithIdentifier(INWindowButtonGroup::kDefaultIdentifier));

    int posts = 0;
    os::ObserverToken token = os::NotificationCenter::defaultCenter().addObserver(
        INWindowButtonGroup::kDidUpdateRolloverStateNotification, &close->group(), nullptr,
        [&](const os::Notification&) { ++posts; });
    QEnterEvent enter(QPointF(2, 2), QPointF(2, 2), QPointF(2, 2));
    // Entering one button counts one capture, shows the rollover image on every button of the
    // group, and posts the notification once.
    QApplication::sendEvent(close, &enter);
    EXPECT_EQ(close->group().numberOfCaptures(), 1);
    EXPECT_EQ(minimize->image(), over);
    EXPECT_EQ(posts, 1);

    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(close, &leave);
    QApplication::sendEvent(minimize, &leave);
    // Leaving both buttons brings the count back to zero and restores the normal image.
    EXPECT_EQ(close->group().numberOfCaptures(), 0);
    EXPECT_EQ(minimize->image(), normal);
    close->group().didReleaseMousePointer();
    // A further release leaves the count at zero rather than going below it; by now two
    // notifications have been posted.
    EXPECT_EQ(close->group().numberOfCaptures(), 0);
    EXPECT_EQ(posts, 2);
    // The tracking area reaches 4 beyond the 14 by 16 button on every side: 22 by 24.
    EXPECT_EQ(close->mouseTrackingArea(), QRectF(-4, -4, 22, 24));
}

TEST(INAppStoreWindowDelegateProxy, ForwardsAndDropsSheetsFromUnderTheBar)
{
    struct Delegate : WindowDelegate {
        int resizes = 0;
        bool respondsTo(WindowDelegateMethod method) const override
        {
            // The delegate answers only for windowDidResize, so the proxy should forward only that
            // message.
            return method == WindowDelegateMethod::windowDidResize;
        }
        void windowMessage(WindowDelegateMethod, FramelessWindow&) override { ++resizes; }
    } delegate;
    INAppStoreWindow window(kContent);
    window.setDelegate(&delegate);
    EXPECT_EQ(window.delegate(), &delegate);
    window.setTitleBarHeight(40);
    // Changing the bar height resizes the window, which reaches the delegate once.
    EXPECT_EQ(delegate.resizes, 1);

    auto* toolbar = new QToolBar;
    toolbar->addAction(QStringLiteral("Tool"));
    window.setToolbar(toolbar);
    QWidget sheet;
    // FramelessWindow::delegate() returns the proxy that stands in front of the test's delegate;
    // the static_cast depends on that.
    INAppStoreWindowDelegateProxy& proxy = static_cast<INAppStoreWindowDelegateProxy&>(*window.FramelessWindow::delegate());
    const QRectF rect = proxy.willPositionSheet(window, sheet, QRectF(0, 0, 400, 0));
    // The sheet's top is placed just under the bar and the toolbar: y = height - 22 -
    // toolbarHeight.
    EXPECT_EQ(rect.y(), window.height() - 22 - window.toolbarHeight());
}

} // namespace
