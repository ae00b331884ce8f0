// The capture entry of the delegate over two offscreen screens: "Main" (800 x
// 600 at scale 2, primary) and "Side" (640 x 480 at scale 1).
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QGuiApplication>
#include <QScreen>

#include "app/editor/VLDrawView.h"
#include "app/preferences/Preferences.h"
#include "app/shell/AppDelegate.h"
#include "os/base/NotificationCenter.h"
#include "os/desktop/testing/FakeAppearanceMonitor.h"
#include "os/desktop/testing/FakeFrontApplicationMonitor.h"
#include "os/desktop/testing/FakeReachabilityMonitor.h"
#include "os/desktop/testing/FakeUrlEventSource.h"
#include "tests/support/LogCapture.h"
#include "tests/support/QtEventually.h"

namespace {

class AppDelegateCaptureTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(QGuiApplication::screens().size(), 2) << "two-screens.json was not read";
        delegate = std::make_unique<AppDelegate>(
            AppDelegate::DesktopServices{&urls, &front, &reachability, &appearance}, std::move(components),
            DeploymentConfiguration{});
        front.bringToFront({"Text Editor", "org.example.editor"});
        delegate->setupAppFrontSwitchedHandler();
        front.bringToFront({"Text Editor", "org.example.editor"});
    }
    void TearDown() override
    {
        if (delegate)
            for (const QPointer<DrawControllerNew>& editor : delegate->drawControllers())
                delete editor.data();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    os::desktop::testing::FakeUrlEventSource urls;
    os::desktop::testing::FakeFrontApplicationMonitor front;
    os::desktop::testing::FakeReachabilityMonitor reachability;
    os::desktop::testing::FakeAppearanceMonitor appearance;
    AppComponents components;
    std::unique_ptr<AppDelegate> delegate;
};

} // namespace

TEST_F(AppDelegateCaptureTest, OneFullScreenEditorPerScreenAndTheImageOnlyOnTheMainOne)
{
    QImage given(40, 30, QImage::Format_ARGB32_Premultiplied);
    given.fill(Qt::red);
    delegate->newScreenshot(given, true, false);

    EXPECT_EQ(delegate->savedApplicationName(), "Text Editor");
    const auto& editors = delegate->drawControllers();
    ASSERT_EQ(editors.size(), 2U);
    const QList<QScreen*> screens = QGuiApplication::screens();
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(editors[i]);
        EXPECT_EQ(editors[i]->screenToShow(), screens[i]);
        EXPECT_TRUE(editors[i]->window()->isFullScreen());
        EXPECT_EQ(editors[i]->window()->geometry(), screens[i]->geometry());
        EXPECT_TRUE(editors[i]->autoUpload());
        EXPECT_FALSE(editors[i]->openProjectSelection());
    }
    EXPECT_EQ(DrawControllerNew::kFullScreenPresentationOptions, 1058U);
    EXPECT_EQ(editors[0]->drawView()->image(), given);
    EXPECT_NE(editors[1]->drawView()->image().size(), given.size()); // its own screen's picture

    // Later the "aim" cursor is set on the canvases, each at its own screen's
    // scale, with the hot spot in that picture's pixels at the cross's centre;
    // the canvas keeps the same cursor as the mouse moves.
    EXPECT_TRUE(kestrin::testing::spinUntil(
        [&] { return editors[1] && editors[1]->drawView()->cursor().shape() == Qt::BitmapCursor; }));
    const struct {
        int pixels;
        QPoint hotSpot;
    } expected[] = {{42, {21, 21}}, {21, {10, 10}}};
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(screens[i]->name().toStdString());
        for (const QCursor& cursor : {editors[i]->drawView()->cursor(), editors[i]->drawView()->currentCursor()}) {
            EXPECT_EQ(cursor.pixmap().size(), QSize(expected[i].pixels, expected[i].pixels));
            EXPECT_EQ(cursor.hotSpot(), expected[i].hotSpot);
        }
    }
}

TEST_F(AppDelegateCaptureTest, FullScreenForAllEditorsAndClosingLeavesNoDanglingEditor)
{
    delegate->onSelectedAreaShortcut();
    const auto& editors = delegate->drawControllers();
    ASSERT_EQ(editors.size(), 2U);
    EXPECT_FALSE(editors[0]->autoUpload());
    delegate->exitAllWindowToFullscreen();
    EXPECT_FALSE(editors[0]->isVisible());
    EXPECT_FALSE(editors[1]->isVisible());
    delegate->enterAllWindowToFullscreen();
    EXPECT_TRUE(editors[0]->window()->isFullScreen());
    EXPECT_TRUE(editors[1]->window()->isFullScreen());

    os::NotificationCenter::defaultCenter().post(VLDrawView::kDrawingCloseNotification);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(editors[0].isNull());
    EXPECT_TRUE(editors[1].isNull());
    delegate->enterAllWindowToFullscreen(); // nothing left to reach
}

TEST_F(AppDelegateCaptureTest, TheUploadWindowCaptureNeedsAToken)
{
    kestrin::testing::LogCapture log;
    delegate->onSelectedAreaOpenShortcut();
    EXPECT_TRUE(delegate->drawControllers().empty());
    EXPECT_FALSE(log.contains(AppDelegate::kSelectedAreaOpenLog));

    Preferences::setToken("secret");
    delegate->onSelectedAreaOpenShortcut();
    EXPECT_TRUE(log.contains(AppDelegate::kSelectedAreaOpenLog));
    ASSERT_EQ(delegate->drawControllers().size(), 2U);
    EXPECT_TRUE(delegate->drawControllers()[0]->openProjectSelection());
}

TEST_F(AppDelegateCaptureTest, AFastUploadHookReplacesTheRoad)
{
    AppComponents wired;
    std::vector<bool> calls;
    wired.uploadFastToTemp = [&](const os::Value::Array& images, const os::Value::Array&, bool disableComments,
                                 bool skipRetinaCheck) {
        EXPECT_EQ(images.size(), 1U);
        calls = {disableComments, skipRetinaCheck};
    };
    AppDelegate other({&urls, &front, &reachability, &appearance}, std::move(wired), DeploymentConfiguration{});
    other.uploadFastToTemp({os::Value(os::Value::Data{1, 2})}, {}, true, false);
    EXPECT_EQ(calls, (std::vector<bool>{true, false}));
}

// The hot key pressed again while editing: one editor per screen, so the
// open editors stay the capture and no second one is made. Editors that have
// closed but are not yet deleted leave the list for a new capture, and none
// outlives the delegate it calls back into.
TEST_F(AppDelegateCaptureTest, TheHotKeyWhileEditingOpensNoSecondEditor)
{
    kestrin::testing::LogCapture log;
    delegate->onSelectedAreaShortcut();
    const std::vector<QPointer<DrawControllerNew>> first = delegate->drawControllers();
    ASSERT_EQ(first.size(), 2U);
    // Hidden behind the close question or the save panel counts as open.
    delegate->exitAllWindowToFullscreen();
    delegate->onSelectedAreaShortcut();
    delegate->enterAllWindowToFullscreen();
    delegate->onSelectedAreaShortcut();
    EXPECT_EQ(delegate->drawControllers(), first);
    EXPECT_TRUE(log.contains(AppDelegate::kCaptureAlreadyOpenLog));

    os::NotificationCenter::defaultCenter().post(VLDrawView::kDrawingCloseNotification);
    delegate->onSelectedAreaShortcut(); // before the closed editors are deleted
    const std::vector<QPointer<DrawControllerNew>> later = delegate->drawControllers();
    ASSERT_EQ(later.size(), 2U);
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_TRUE(first[i]) << i;
        EXPECT_NE(first[i], later[i]) << i;
    }
    delegate.reset();
    for (const auto* editors : {&first, &later})
        for (const QPointer<DrawControllerNew>& editor : *editors)
            EXPECT_TRUE(editor.isNull());
}
