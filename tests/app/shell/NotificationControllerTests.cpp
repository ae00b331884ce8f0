/*
 * Tests for the pop-up notification shown under a status item, and for the About and Action
 * windows. The fixture routes links opened from the notification into a list and advances time
 * with a manual clock. Each test then drives the shared pop-up through showFor or
 * showProgressIfNeededForView and checks its geometry, arrow, title, colours and lifetime. Because
 * the pop-up is a single shared window, the fixture dismisses it after every test so that no state
 * carries into the next one.
 */
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QLabel>
#include <QScreen>

#include "app/shell/AboutController.h"
#include "app/shell/ActionController.h"
#include "app/shell/NotificationController.h"
#include "app/widgets/BackgroundArrowView.h"
#include "app/widgets/FlatButton.h"
#include "app/widgets/KZColors.h"
#include "app/widgets/NSKestrinProgressIndicator.h"
#include "app/widgets/TextAttributes.h"
#include "os/base/Bundle.h"
#include "os/base/Date.h"
#include "tests/app/widgets/WidgetTestSupport.h"

namespace {

using kestrin::testing::advanceRunningQt;

// Fixture shared by the notification tests; it captures opened links and tears down the shared
// pop-up.
struct NotificationControllerTest : ::testing::Test {
    // Time source stepped by advanceRunningQt, so delays expire without waiting in real time.
    os::ManualClock clock;
    // Receives every URL the pop-up asks to open, in order, in place of the desktop.
    std::vector<QUrl> opened;
    // A status item at the top of the screen, near its middle.
    const QRect item{400, 0, 24, 24};

    NotificationControllerTest()
    {
        // The lambda captures this, so the opener must be cleared before the fixture is destroyed.
        NotificationController::setUrlOpener([this](const QUrl& url) { opened.push_back(url); });
    }
    ~NotificationControllerTest() override
    {
        // Closes the shared pop-up so a notice left by one test cannot change the next.
        NotificationController::dismiss();
        // Drops the lambda that points at this fixture.
        NotificationController::setUrlOpener(nullptr);
    }
    static QRect screen() { return QGuiApplication::primaryScreen()->availableGeometry(); }
    // The title is read from the link button's text, the same text a click acts on.
    static QString titleOf(NotificationController* controller) { return controller->linkButton()->text(); }
};

TEST_F(NotificationControllerTest, WidthFollowsTheTitleAndThePopUpHangsBelowTheItem)
{
    NotificationController* popUp =
        NotificationController::showFor(item, QString("Screenshot uploaded!"), QString(), 0, 0); // 20 characters
    ASSERT_NE(popUp, nullptr);
    // 20 characters at 7 points each plus 30 gives 20 * 7 + 30 = 170.
    EXPECT_EQ(popUp->width(), 170);
    EXPECT_EQ(popUp->arrowView()->arrowX(), 85);
    // The item's centre is 400 + 24 / 2 = 412, and the arrow sits 85 in, so x = 412 - 85.
    EXPECT_EQ(popUp->x(), 412 - 85);
    EXPECT_EQ(popUp->y(), 24); // its top touches the item's bottom
    EXPECT_EQ(popUp->arrowView()->arrowDirection(), BackgroundArrowView::ArrowDirection::Up);
    EXPECT_TRUE(popUp->isVisible());
    EXPECT_TRUE(popUp->testAttribute(Qt::WA_ShowWithoutActivating));
    EXPECT_EQ(titleOf(popUp), "Screenshot uploaded!");
}

TEST_F(NotificationControllerTest, NearTheRightEdgeItEndsFivePointsBeforeItWithItsArrowUnderTheItem)
{
    // An item whose right side is the screen's right edge leaves no room for a centred pop-up.
    const QRect nearEdge(screen().right() - 20, 0, 20, 24);
    NotificationController* popUp = NotificationController::showFor(nearEdge, QString("Copied!"), {}, 0, 0);
    EXPECT_EQ(popUp->geometry().right() + 1, screen().x() + screen().width() - 5);
    // The arrow's position on the screen, to check that it still falls inside the item's width.
    const int arrow = popUp->x() + popUp->arrowView()->arrowX();
    EXPECT_TRUE(arrow > nearEdge.left() + 2 && arrow < nearEdge.right() - 2)
        << "moved to fit, it still points at the item: " << arrow;
    NotificationController::dismiss();

    // At the far left it starts 5 points in, rather than off the screen.
    popUp = NotificationController::showFor(QRect(screen().x(), 0, 20, 24), QString("A long notice title"), {}, 0, 0);
    EXPECT_EQ(popUp->x(), screen().x() + 5);
}

// A title wider than the screen (a saved picture's long path) keeps the
// pop-up on the screen and wraps, every line shown, the path broken where it
// must be; the arrow stays under the item, on the straight edge.
TEST_F(NotificationControllerTest, ATitleWiderThanTheScreenWrapsOnAPopUpThatKeepsToIt)
{
    const QString title = "Upload failed: the picture did not reach the task. The picture is saved as /home/user/" +
                          QString("pictures-of-a-long-name/").repeated(12) + "Vorlane Kestrin_2026-12-13 04-35-02.png";
    // Makes sure the title at 7 points a character plus 30 is wider than the screen, so the
    // wrapping path is the one tested.
    ASSERT_GT(title.size() * 7 + 30, screen().width());
    const QRect nearEdge(screen().right() - 30, 0, 24, 24);
    // Status 2 with a progress of -1.
    NotificationController* popUp = NotificationController::showFor(nearEdge, title, {}, 2, -1);
    ASSERT_NE(popUp, nullptr);
    EXPECT_EQ(popUp->x(), screen().x() + 5);
    // The full screen width less a 5-point margin on each side.
    EXPECT_EQ(popUp->width(), screen().width() - 10);
    FlatButton* text = popUp->linkButton();
    EXPECT_TRUE(text->wordWrap());
    // The wrapped height must be at least three times the one-line height.
    EXPECT_GE(text->heightForWidth(text->width()), 3 * text->heightForWidth(-1)) << "three lines at least";
    EXPECT_GE(text->height(), text->heightForWidth(text->width())) << "every line is shown";
    // The pop-up grows from its base height by exactly the extra height the wrapped lines need.
    EXPECT_EQ(popUp->height(), NotificationController::kHeight + text->heightForWidth(text->width()) -
                                   text->heightForWidth(-1));
    EXPECT_LE(popUp->geometry().bottom(), screen().bottom());
    // Within a point of the item's centre, although the pop-up was pushed left to fit.
    EXPECT_NEAR(popUp->x() + popUp->arrowView()->arrowX(), nearEdge.x() + nearEdge.width() / 2, 1);
    NotificationController::dismiss();

    // At the left edge the arrow stops where the straight edge ends.
    popUp = NotificationController::showFor(QRect(screen().x(), 0, 4, 24), title, {}, 2, -1);
    // With a 4-point item at the screen's left edge, the arrow is held 11 points in rather than at
    // the item's centre.
    EXPECT_EQ(popUp->arrowView()->arrowX(), 11);
}

TEST_F(NotificationControllerTest, AnItemAtTheBottomOpensThePopUpAboveWithTheArrowDown)
{
    // A 24-point item starting 23 above the bottom row ends on the screen's bottom row, so there
    // is no room below it.
    const QRect bottom(300, screen().bottom() - 23, 24, 24);
    NotificationController* popUp = NotificationController::showFor(bottom, QString("Hi there!"), {}, 5, 0);
    // The pop-up's bottom touches the item's top.
    EXPECT_EQ(popUp->geometry().bottom() + 1, bottom.top());
    EXPECT_EQ(popUp->arrowView()->arrowDirection(), BackgroundArrowView::ArrowDirection::Down);
    // The title stays clear of the arrow in both directions.
    EXPECT_LT(popUp->linkButton()->geometry().bottom(), popUp->height() - 13);
}

TEST_F(NotificationControllerTest, WithoutAnItemGeometryItHangsFromTheCursor)
{
    // With an empty item rectangle, the cursor position is where the pop-up hangs.
    QCursor::setPos(200, 100);
    NotificationController* popUp = NotificationController::showFor(QRect(), QString("abc"), {}, 6, 0);
    const QPoint cursor = QCursor::pos();
    // The checks treat the cursor as a one-point item: the top is just below it and the centre is
    // at its middle.
    EXPECT_EQ(popUp->y(), cursor.y() + 1);
    EXPECT_NEAR(popUp->x() + popUp->width() / 2.0, cursor.x() + 0.5, 1);
}

TEST_F(NotificationControllerTest, EachStatusGoesAfterItsOwnTime)
{
    struct Row {
        int status;
        // Seconds before the notice closes by itself; a negative value means it stays open.
        double seconds; // < 0: stays
    };
    const Row rows[] = {{0, 5.0}, {1, 0.8}, {2, 5.0}, {4, 25.0}, {5, 3.0}, {6, -1}, {9, 5.0}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.status);
        NotificationController::showFor(item, QString("Notice"), {}, row.status, -1);
        ASSERT_NE(NotificationController::shared(), nullptr);
        if (row.seconds < 0) {
            // Two minutes pass with no close, so only dismiss ends this notice.
            advanceRunningQt(clock, 120, 1.0);
            EXPECT_NE(NotificationController::shared(), nullptr);
            NotificationController::dismiss();
            EXPECT_EQ(NotificationController::shared(), nullptr);
            continue;
        }
        // Steps to 0.05 s before the notice's time is up, so it must still be open.
        advanceRunningQt(clock, row.seconds - 0.05, 0.05);
        EXPECT_NE(NotificationController::shared(), nullptr);
        // Another 0.1 s puts the clock 0.05 s past the delay, so the notice must have closed.
        advanceRunningQt(clock, 0.1, 0.05);
        EXPECT_EQ(NotificationController::shared(), nullptr);
    }
}

TEST_F(NotificationControllerTest, ALaterNoticeKeepsTheWindowAndItsDelayWins)
{
    NotificationController* popUp = NotificationController::showFor(item, QString("Upload failed"), {}, 2, -1);
    const QRect frame = popUp->geometry();
    // Status 2 draws its title in red.
    EXPECT_EQ(TextAttributes::of(*popUp->linkButton()).foreground, QColor(Qt::red));
    // 4 of status 2's 5 seconds have passed.
    advanceRunningQt(clock, 4.0, 0.1);

    // The second notice returns the same window and does not open another.
    EXPECT_EQ(NotificationController::showFor(item, QString("Successful (Ann)"), QString("https://x.test/1"), 1, -1),
              popUp);
    // The frame is kept even though the new title differs.
    EXPECT_EQ(popUp->geometry(), frame);
    EXPECT_EQ(titleOf(popUp), "Successful (Ann)");
    EXPECT_EQ(TextAttributes::of(*popUp->linkButton()).foreground, KZColors::kz_greenyBlueColor());
    // Status 1's 0.8 s counts from the second call: the notice is still open at 0.75 s and gone at
    // 0.85 s, although status 2's 5 s had not run out.
    advanceRunningQt(clock, 0.75, 0.05);
    EXPECT_EQ(NotificationController::shared(), popUp);
    advanceRunningQt(clock, 0.1, 0.05);
    EXPECT_EQ(NotificationController::shared(), nullptr);

    // A longer delay after a shorter one wins too; an absent title is kept.
    NotificationController::showFor(item, QString("Hi there!"), {}, 5, 0);
    // A status-4 notice with no title keeps the status-5 title. Its 25 s then replaces the 3 s,
    // which is why the notice is still open after 20 s.
    NotificationController::showFor(item, std::nullopt, {}, 4, 0);
    EXPECT_EQ(titleOf(NotificationController::shared()), "Hi there!");
    advanceRunningQt(clock, 20, 0.5);
    EXPECT_NE(NotificationController::shared(), nullptr);
}

TEST_F(NotificationControllerTest, ProgressIsShownOnlyForSlowUploadsAndClosesWhenComplete)
{
    const auto startedAgo = [](double seconds) {
        return os::Date::now().timeIntervalSinceReferenceDate() - seconds;
    };
    // Neither call shows anything, whether the upload is still running or already complete,
    // because both started only 0.01 s and 0.03 s ago.
    NotificationController::showProgressIfNeededForView(item, 0.5f, startedAgo(0.01));
    NotificationController::showProgressIfNeededForView(item, 1.0f, startedAgo(0.03));
    EXPECT_EQ(NotificationController::shared(), nullptr);

    // An upload 0.1 s old is slow enough to show progress.
    NotificationController::showProgressIfNeededForView(item, 0.25f, startedAgo(0.1));
    NotificationController* popUp = NotificationController::shared();
    ASSERT_NE(popUp, nullptr);
    EXPECT_EQ(titleOf(popUp), "Uploading item ...");
    EXPECT_TRUE(popUp->progressIndicator()->isVisibleTo(popUp));
    // The fraction 0.25 is shown as 25 percent.
    EXPECT_EQ(popUp->progressIndicator()->doubleValue(), 25.0);
    EXPECT_EQ(popUp->link(), "");
    advanceRunningQt(clock, 60, 1.0); // a progress notice has no time of its own
    ASSERT_EQ(NotificationController::shared(), popUp);

    // A complete report closes the progress notice.
    NotificationController::showProgressIfNeededForView(item, 1.0f, startedAgo(2));
    EXPECT_EQ(NotificationController::shared(), nullptr);
}

TEST_F(NotificationControllerTest, ANoticeKeepsItsWholeTimeWhileAnUploadReportsProgress)
{
    const auto startedAgo = [](double seconds) { return os::Date::now().timeIntervalSinceReferenceDate() - seconds; };
    const QString title("Screenshot uploaded and link copied!");
    // Shows a status-0 link notice and then sends one progress report every 1.5 s. The title stays
    // and the bar stays hidden throughout, and the remaining time is then run so the total is 5.05
    // s, just past the notice's 5 s.
    const auto linkNoticeWith = [&](std::vector<float> reports) {
        NotificationController* popUp =
            NotificationController::showFor(item, title, QString("https://vorlane.test/task/1"), 0, 0);
        for (const float progress : reports) {
            NotificationController::showProgressIfNeededForView(item, progress, startedAgo(1));
            advanceRunningQt(clock, 1.5, 0.1);
            ASSERT_EQ(NotificationController::shared(), popUp);
            EXPECT_EQ(titleOf(popUp), title);
            EXPECT_FALSE(popUp->progressIndicator()->isVisibleTo(popUp));
        }
        advanceRunningQt(clock, 5.05 - 1.5 * double(reports.size()), 0.05);
    };

    // An upload still going when the notice has had its 5 s shows its last
    // progress, up to its end.
    linkNoticeWith({0.2f, 0.6f});
    NotificationController* popUp = NotificationController::shared();
    ASSERT_NE(popUp, nullptr);
    EXPECT_EQ(titleOf(popUp), "Uploading item ...");
    EXPECT_TRUE(popUp->progressIndicator()->isVisibleTo(popUp));
    // The last report, 0.6, is what the bar shows once the link notice's time ends.
    EXPECT_NEAR(popUp->progressIndicator()->doubleValue(), 60.0, 1e-4);
    // Completing the upload closes that progress notice.
    NotificationController::showProgressIfNeededForView(item, 1.0f, startedAgo(7));
    EXPECT_EQ(NotificationController::shared(), nullptr);

    // One that ended meanwhile shows nothing after it.
    linkNoticeWith({0.5f, 1.0f});
    EXPECT_EQ(NotificationController::shared(), nullptr);
    advanceRunningQt(clock, 1.0, 0.1);
    EXPECT_EQ(NotificationController::shared(), nullptr);
}

TEST_F(NotificationControllerTest, TheTitleOpensOnlyAWebLink)
{
    NotificationController* popUp = NotificationController::showFor(item, QString("Hi there!"), QString(), 5, 0);
    // With an empty link, a click opens nothing.
    popUp->linkButton()->click();
    EXPECT_TRUE(opened.empty());
    // The status menu's check: nothing but a web page goes to the desktop.
    for (const char* link : {"file:///etc/passwd", "/home/user/run.desktop", "vrln-auth://Ann@token",
                             "javascript:alert(1)", "https://", "smb://host/share"}) {
        // Each call reuses the same window, so popUp still refers to the shown pop-up.
        NotificationController::showFor(item, QString("Link copied"), QString(link), 0, 0);
        popUp->linkButton()->click();
        EXPECT_TRUE(opened.empty()) << link;
    }
    // Both https and an upper-case HTTP scheme are opened, each as the exact URL given.
    for (const char* link : {"https://vorlane.test/t/42", "HTTP://vorlane.test/draft/7"}) {
        NotificationController::showFor(item, QString("Link copied"), QString(link), 0, 0);
        popUp->linkButton()->click();
        ASSERT_FALSE(opened.empty()) << link;
        EXPECT_EQ(opened.back(), QUrl(link));
    }
    // Only the two web links reached the opener.
    EXPECT_EQ(opened.size(), 2u);
}

TEST_F(NotificationControllerTest, ProgressBarTakesTheBlueOnClear)
{
    // Status 3 at progress 50, so half the bar is filled.
    NotificationController* popUp = NotificationController::showFor(item, QString("Uploading item ..."), {}, 3, 50);
    // The filled part's colour, given as floating-point components.
    EXPECT_EQ(popUp->progressIndicator()->progressColor(),
              QColor::fromRgbF(0.21568627655506134f, 0.4901960790157318f, 1.0f));
    // The empty part is fully transparent.
    EXPECT_EQ(popUp->progressIndicator()->emptyColor().alpha(), 0);
    // The empty part shows the panel behind it; the filled part the blue.
    // (The window's shape starts at the arrow's tip: the picture starts there.)
    const QRect bar = popUp->progressIndicator()->geometry().translated(-popUp->mask().boundingRect().topLeft());
    const QImage image = kestrin::testing::rendered(*popUp);
    // Near the right end, past the halfway fill, the pixel is the panel's own colour.
    EXPECT_EQ(image.pixelColor(bar.right() - 2, bar.center().y()), KZColors::kz_whiteTwoColor());
    // Near the left end, inside the fill, the pixel is the blue.
    EXPECT_EQ(image.pixelColor(bar.left() + 2, bar.center().y()), QColor(55, 125, 255));
}

TEST(AboutController, ShowsTheNameAndTheBuild)
{
    AboutController about;
    EXPECT_EQ(about.nameLabel()->text(), "Vorlane Kestrin 2.0");
    // The build label is "build " followed by the bundle's version.
    EXPECT_EQ(about.buildLabel()->text(), QString::fromStdString("build " + os::Bundle::main().version()));
    EXPECT_FALSE(os::Bundle::main().version().empty());
}

TEST(ActionController, IsAClearWindowAboveOthersHoldingItsContent)
{
    ActionController action;
    EXPECT_TRUE(action.windowFlags().testFlag(Qt::WindowStaysOnTopHint));
    EXPECT_TRUE(action.windowFlags().testFlag(Qt::FramelessWindowHint));
    auto* panel = new QLabel("panel");
    // setContent reparents the panel into the content view.
    action.setContent(panel);
    EXPECT_EQ(panel->parentWidget(), action.contentView());
    action.resize(200, 100);
    // After resizing, a pixel near the bottom-right corner outside the panel's content is fully
    // transparent.
    EXPECT_EQ(kestrin::testing::rendered(action).pixelColor(190, 95).alpha(), 0);
}

} // namespace
