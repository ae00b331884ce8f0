/*
 * Tests the title-bar window and its app-store wrapper. The title bar height grows the frame
 * downwards from the standard 22 points, and the three traffic-light buttons are laid out from a
 * fixed left margin. A delegate proxy passes resize messages on, once each even when the delegate
 * resizes again. Replacing a view moves its children, and vibrancy only happens when the
 * visual-effect class exists. The factory picks the window class from a cached system answer, and
 * the defensive window logs calls it lacks. VisualEffectView::setClassExists is process-wide, so
 * each test that turns it on turns it off again.
 */
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QLabel>
#include <QVBoxLayout>

#include "app/widgets/INAppStoreWindow.h"
#include "app/widgets/VisualEffectView.h"
#include "app/widgets/WAYAppStoreWindow.h"
#include "app/widgets/WAYDefensiveWindow.h"
#include "app/widgets/WAYWindowDelegateProxy.h"
#include "tests/support/LogCapture.h"

namespace {

using kestrin::testing::LogCapture;

// Every window here is built around this content rectangle, with its origin at (100, 100) and a
// size of 400 by 300.
constexpr QRectF kContent(100, 100, 400, 300);

// The buttons' frames in the bar's own space (y up from its bottom).
QRectF inBar(const WAYWindow& window, const QAbstractButton& button)
{
    // The bar sits at the top of the window, so its bottom edge lies window.height() -
    // bar.height() above the window's bottom.
    const QWidget& bar = *window.titleBarView();
    QRectF frame = window.frameOfChild(button);
    // Shifting down by that gap turns window space into bar space. With a window 350 tall and a
    // 50-tall bar, a button at y 318 in the window is at y 18 in the bar.
    frame.translate(0, -(window.height() - bar.height()));
    return frame;
}

TEST(WAYWindow, TitleBarHeightGrowsDownwardsFromTheStandardHeight)
{
    WAYWindow window(kContent);
    EXPECT_EQ(WAYWindow::defaultTitleBarHeight(), 22.0F);
    EXPECT_EQ(window.titleBarHeight(), 22);
    EXPECT_TRUE(window.hidesTitle());
    // A new window already has the full-size content mask, so its content runs under the title
    // bar.
    EXPECT_NE(window.styleMask() & FramelessWindow::kFullSizeContentViewWindowMask, 0U);
    const QRectF start = window.frame();

    // Below the standard height: the standard height, an accessory of none.
    window.setTitleBarHeight(10);
    // A height below 22 is raised to 22. An accessory controller still exists, but its view is 0
    // tall and the frame is unchanged.
    EXPECT_EQ(window.titleBarHeight(), 22);
    ASSERT_NE(window.dummyTitlebarAccessoryViewController(), nullptr);
    EXPECT_EQ(window.dummyTitlebarAccessoryViewController()->view->height(), 0);
    EXPECT_EQ(window.frame(), start);

    // The first real height grows the frame by its difference to 22.
    window.setTitleBarHeight(40);
    // 40 - 22 = 18 points are added to the frame.
    EXPECT_EQ(window.frame().height(), start.height() + 18);
    EXPECT_EQ(window.titleBarView()->height(), 40);
    EXPECT_EQ(window.titlebarAccessoryViewControllers().size(), 1U);
    // 20 more keep the top edge in place.
    const QRectF before = window.frame();
    window.setTitleBarHeight(60);
    // In this y-up space, growing by 20 lowers the origin by 20 while the top edge stays put. The
    // accessory's full-screen minimum follows the new height.
    EXPECT_EQ(window.frame().y(), before.y() - 20);
    EXPECT_EQ(window.frame().y() + window.frame().height(), before.y() + before.height());
    EXPECT_EQ(window.dummyTitlebarAccessoryViewController()->fullScreenMinHeight, 60);
}

TEST(WAYWindow, ButtonsShareOneCentreAndStepByTheirWidthAndSix)
{
    WAYWindow window(kContent);
    // With a 50-point bar, each button's centre is expected at y 25. The buttons are 14 wide, so
    // they sit at x 7, 27 and 47.
    window.setTitleBarHeight(50);
    ASSERT_EQ(window.standardButtons().size(), 3U);
    EXPECT_EQ(WAYWindow::defaultTrafficLightButtonsLeftMargin(), 7.0F);
    EXPECT_EQ(WAYWindow::defaultTrafficLightButtonsTopMargin(), 3.0F);
    for (std::size_t i = 0; i < 3; ++i) {
        const QRectF frame = inBar(window, *window.standardButtons()[i]);
        EXPECT_EQ(frame.x(), 7 + (14 + 6) * static_cast<double>(i));
        EXPECT_EQ(frame.center().y(), 25);
    }
    window.setCenterTrafficLightButtons(false);
    // Without centring, a 16-tall button hangs 3 points below the bar's top, so its bottom is at
    // 50 - 16 - 3 = 31.
    EXPECT_EQ(inBar(window, *window.standardButtons()[0]).y(), 50 - 16 - 3);
}

TEST(WAYWindowDelegateProxy, AMessageThatCallsBackIsDeliveredOnce)
{
    struct Delegate : WindowDelegate {
        WAYWindow* window = nullptr;
        int resizes = 0;
        // Only windowDidResize is claimed, so the proxy answers yes for it and no for
        // windowDidMove.
        bool respondsTo(WindowDelegateMethod method) const override
        {
            return method == WindowDelegateMethod::windowDidResize;
        }
        void windowMessage(WindowDelegateMethod, FramelessWindow&) override
        {
            ++resizes;
            // Resizing again from inside the message.
            QRectF frame = window->frame();
            frame.setWidth(frame.width() + 10);
            // This setFrame runs from inside the message, which makes the delegation re-entrant.
            window->setFrame(frame, false);
        }
    } delegate;
    WAYWindow window(kContent);
    delegate.window = &window;
    window.setDelegate(&delegate);
    EXPECT_EQ(window.delegate(), &delegate);
    EXPECT_TRUE(window.delegateProxy().respondsTo(WindowDelegateMethod::windowDidResize));
    EXPECT_FALSE(window.delegateProxy().respondsTo(WindowDelegateMethod::windowDidMove));

    QRectF frame = window.frame();
    frame.setWidth(500);
    window.setFrame(frame, false);
    EXPECT_EQ(delegate.resizes, 1);
    // The nested resize takes effect (500 + 10), but the delegate counts only one message. The
    // window also handles its own resize, which keeps the third button at 7 + 2 * 20.
    EXPECT_EQ(window.frame().width(), 510);
    // The window took its own message too: the buttons are in place.
    EXPECT_EQ(inBar(window, *window.standardButtons()[2]).x(), 7 + 2 * 20);
}

TEST(WAYWindow, ReplacingAViewMovesItsChildrenAndWarnsOfLayouts)
{
    // The capture is made before the window so that it records the warning from replaceSubview.
    LogCapture log;
    WAYWindow window(kContent);
    QWidget* content = window.contentView();
    auto* placed = new QLabel(QStringLiteral("placed"), content);
    placed->setGeometry(5, 6, 50, 20);
    // A layout on the content view is what makes replaceSubview warn.
    auto* column = new QVBoxLayout(content);
    auto* laidOut = new QLabel(QStringLiteral("laid out"));
    column->addWidget(laidOut);

    QWidget* replacement = window.replaceSubview(content, [] { return new QWidget; });
    EXPECT_EQ(window.contentView(), replacement);
    EXPECT_EQ(placed->parentWidget(), replacement);
    // Children that were placed by hand keep their geometry in the replacement view.
    EXPECT_EQ(placed->geometry(), QRect(5, 6, 50, 20));
    EXPECT_EQ(laidOut->parentWidget(), replacement);
    EXPECT_TRUE(log.contains(
        "WARNING: [WAYWindow replaceSubview:withView:resizing:] does not work yet with NSView instances, that use "
        "auto-layout."));
    int warnings = 0;
    for (const std::string& line : log.lines())
        warnings += line.find("auto-layout") != std::string::npos ? 1 : 0;
    // Even with a placed child and a laid-out child, the layout warning appears exactly once.
    EXPECT_EQ(warnings, 1);

    // Vibrancy needs the visual-effect view.
    window.setContentViewAppearanceVibrantDark();
    // While the visual-effect class is absent, asking for vibrancy leaves the content view as it
    // was.
    EXPECT_EQ(window.contentView(), replacement);
    VisualEffectView::setClassExists(true);
    window.setContentViewAppearanceVibrantDark();
    auto* effect = dynamic_cast<VisualEffectView*>(window.contentView());
    ASSERT_NE(effect, nullptr);
    // Once the class exists, the content view becomes a visual-effect view with the dark material,
    // and the children move into it.
    EXPECT_EQ(effect->material(), VisualEffectView::kMaterialDark);
    EXPECT_EQ(placed->parentWidget(), effect);
    VisualEffectView::setClassExists(false);
}

TEST(WAYAppStoreWindow, CreateChoosesTheClassOnceAndTheDefensiveWindowAbsorbs)
{
    // The system answer is cached, so it is reset first; without the visual-effect class, create
    // returns the older window class.
    WAYAppStoreWindow::resetCachedSystemAnswer();
    std::unique_ptr<WAYAppStoreWindow> older = WAYAppStoreWindow::create(kContent, FramelessWindow::kDefaultStyleMask);
    EXPECT_NE(dynamic_cast<INAppStoreWindow*>(older.get()), nullptr);
    // The answer is cached: switching the view on changes nothing until reset.
    VisualEffectView::setClassExists(true);
    EXPECT_FALSE(WAYAppStoreWindow::isYosemiteOrGreater());
    WAYAppStoreWindow::resetCachedSystemAnswer();
    std::unique_ptr<WAYAppStoreWindow> newer = WAYAppStoreWindow::create(kContent, FramelessWindow::kDefaultStyleMask);
    // The flag is turned off again before anything else can see it; the window that was already
    // created stays the defensive kind.
    VisualEffectView::setClassExists(false);
    auto* defensive = dynamic_cast<WAYDefensiveWindow*>(newer.get());
    ASSERT_NE(defensive, nullptr);

    LogCapture log;
    // A call the defensive window does not implement logs this warning and is dropped instead of
    // failing.
    newer->setShowsTitle(true);
    EXPECT_TRUE(log.contains("WARNING: Instances of 'WAYWindow' do not implement setShowsTitle:; yet. Prevented an "
                             "exception for sending unrecognized selector."));
    EXPECT_FALSE(newer->showsTitle());
    EXPECT_TRUE(log.contains("do not implement showsTitle; yet."));
    // Calls it lacks return empty values: a null button, a threshold of 0 and an invalid colour.
    EXPECT_EQ(newer->closeButton(), nullptr);
    EXPECT_EQ(newer->mouseDragDetectionThreshold(), 0);
    EXPECT_FALSE(newer->titleTextColor().isValid());
    // What both windows have works on either.
    const std::size_t before = log.lines().size();
    for (WAYAppStoreWindow* window : {older.get(), newer.get()}) {
        window->setTitleBarHeight(44);
        EXPECT_EQ(window->titleBarHeight(), 44);
        window->setCenterTrafficLightButtons(false);
        EXPECT_FALSE(window->centerTrafficLightButtons());
        EXPECT_EQ(window->titleBarView()->window(), &window->window());
    }
    EXPECT_EQ(log.lines().size(), before);
}

} // namespace
