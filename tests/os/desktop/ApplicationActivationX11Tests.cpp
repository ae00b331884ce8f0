// The activation notifications on a real X display with a window manager:
// our window taking the focus, and another program's taking it away.

#include <gtest/gtest.h>

#include <QProcess>
#include <QWidget>
#include <mutex>
#include <string>
#include <vector>

#include "os/base/NotificationCenter.h"
#include "os/desktop/ApplicationActivation.h"
#include "tests/support/QtEventually.h"

namespace {

using kestrin::testing::spinUntil;

TEST(ApplicationActivation, FollowsTheFocusInAndOutOfTheApplication)
{
    // Names of the activation notifications, in the order they were posted.
    std::vector<std::string> posted;
    std::vector<os::ObserverToken> observers;
    for (std::string_view name : {os::desktop::kWillBecomeActiveNotification, os::desktop::kDidBecomeActiveNotification,
                                  os::desktop::kWillResignActiveNotification, os::desktop::kDidResignActiveNotification})
        observers.push_back(os::NotificationCenter::defaultCenter().addObserver(
            name, nullptr, nullptr, [&](const os::Notification& notification) { posted.push_back(notification.name); }));
    // The observers are added before posting starts, so the first change is heard.
    os::desktop::postApplicationActivationNotifications();

    QWidget window;
    window.setWindowTitle(QStringLiteral("tally-activation"));
    window.resize(200, 100);
    window.show();
    // The window is activated after show, so the window manager gives this application the focus.
    window.activateWindow();
    ASSERT_TRUE(spinUntil([&] { return !posted.empty(); }));
    EXPECT_EQ(posted.back(), os::desktop::kDidBecomeActiveNotification);

    // xmessage opens a window of another program, which takes the focus, so this application must
    // resign.
    QProcess other;
    other.start(QStringLiteral("xmessage"), {QStringLiteral("-name"), QStringLiteral("kestrin-other"),
                                             QStringLiteral("front")});
    ASSERT_TRUE(spinUntil([&] { return posted.back() == os::desktop::kDidResignActiveNotification; }));

    // xdotool finds our window by its exact title, set above, and activates it; execute blocks
    // until xdotool exits, and 0 is its success status.
    ASSERT_EQ(QProcess::execute(QStringLiteral("xdotool"), {QStringLiteral("search"), QStringLiteral("--name"),
                                                            QStringLiteral("^tally-activation$"),
                                                            QStringLiteral("windowactivate")}),
              0);
    ASSERT_TRUE(spinUntil([&] { return posted.back() == os::desktop::kDidBecomeActiveNotification; }));
    // Each change is posted once, as a will and a did: the pairs alternate.
    ASSERT_EQ(posted.size() % 2, 0u);
    // Steps over will/did pairs. For example, [WillBecome, DidBecome, WillResign, DidResign,
    // WillBecome, DidBecome] gives i = 0, 2, 4, and each did must match its will.
    for (std::size_t i = 0; i < posted.size(); i += 2) {
        const bool becoming = posted[i] == os::desktop::kWillBecomeActiveNotification;
        EXPECT_EQ(posted[i + 1], becoming ? os::desktop::kDidBecomeActiveNotification
                                          : os::desktop::kDidResignActiveNotification) << i;
        // From the second pair on, a pair's will must differ from the previous pair's, so becoming
        // active and resigning alternate.
        if (i >= 2) {
            EXPECT_NE(posted[i], posted[i - 2]) << i;
        }
    }
    // The other program is ended and reaped, so no xmessage window outlives the test.
    other.kill();
    other.waitForFinished();
}

} // namespace
