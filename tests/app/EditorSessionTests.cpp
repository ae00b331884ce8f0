// The editor as a person uses it on a real desktop: Control shortcuts where
// the design has Command ones, and one editor per screen whatever the hot key.
#include <gtest/gtest.h>

#include <QProcess>

#include "tests/app/SessionSupport.h"
#include "tests/support/QtEventually.h"
#include "tests/support/standin/StandInCognito.h"
#include "tests/support/standin/StandInS3.h"
#include "tests/support/standin/StandInService.h"

namespace {

using kestrin::testing::dragAnAreaWithTheHotKey;
using kestrin::testing::fullScreenWindows;
using kestrin::testing::spinUntil;
using kestrin::testing::waitForTheDefaultHotKeys;
using kestrin::testing::xdotool;

// The application against the stand-ins, signed out, with its log.
struct EditorSession {
    kestrin::standin::StandInCognito cognito;
    kestrin::standin::StandInS3 s3;
    kestrin::standin::StandInService service;
    QProcess application;
    QString log;

    bool start()
    {
        service.scriptTypicalReplies();
        application.setProcessEnvironment(kestrin::testing::standInEnvironment(
            service.host(), s3.url(), cognito.url(), kestrin::standin::StandInCognito::kIdentityPoolId));
        application.setProcessChannelMode(QProcess::MergedChannels);
        application.start(KESTRIN_APP_EXECUTABLE, QStringList());
        return waitForTheDefaultHotKeys(application, log);
    }
    bool logged(const char* text)
    {
        log += QString::fromUtf8(application.readAll());
        return log.contains(QString::fromUtf8(text));
    }
    std::string output()
    {
        log += QString::fromUtf8(application.readAll());
        return log.toStdString();
    }
    ~EditorSession()
    {
        application.terminate();
        application.waitForFinished(10000);
    }
};

// In the area dragged by dragAnAreaWithTheHotKey: the rectangle tool (R) and
// a rectangle drawn with it.
bool drawARectangle()
{
    if (!xdotool({"key", "r"}) || !xdotool({"mousemove", "400", "300", "mousedown", "1"}))
        return false;
    for (int step = 1; step <= 5; ++step)
        if (!xdotool({"mousemove", QString::number(400 + 20 * step), QString::number(300 + 15 * step)}))
            return false;
    return xdotool({"mouseup", "1"});
}

TEST(EditorSession, ControlZUndoesTheLastShape)
{
    EditorSession session;
    ASSERT_TRUE(session.start()) << session.output();
    ASSERT_TRUE(dragAnAreaWithTheHotKey()) << session.output();
    ASSERT_TRUE(drawARectangle()) << session.output();
    ASSERT_TRUE(xdotool({"key", "ctrl+z"}));
    // Nothing is left on the canvas: Escape closes without asking.
    ASSERT_TRUE(xdotool({"key", "Escape"}));
    EXPECT_TRUE(spinUntil([&] { return session.logged("Event monitor removed."); })) << session.output();
    EXPECT_EQ(fullScreenWindows(), 0);
}

TEST(EditorSession, TheHotKeyWhileTheCloseQuestionIsUpOpensNoSecondEditor)
{
    EditorSession session;
    ASSERT_TRUE(session.start()) << session.output();
    ASSERT_TRUE(dragAnAreaWithTheHotKey()) << session.output();
    ASSERT_TRUE(drawARectangle()) << session.output();
    // With a shape drawn, Escape asks; the editor leaves the screen meanwhile.
    ASSERT_TRUE(xdotool({"key", "Escape"}));
    ASSERT_TRUE(spinUntil([] { return fullScreenWindows() == 0; })) << session.output();
    spinUntil([] { return false; }, 500); // the question takes the keyboard once shown

    ASSERT_TRUE(xdotool({"key", "alt+shift+s"}));
    ASSERT_TRUE(spinUntil([&] {
        return session.logged("Capture not started: an editor is open") || fullScreenWindows() > 0;
    })) << session.output();
    EXPECT_EQ(fullScreenWindows(), 0) << "an editor opened while the question was up";

    // "No" (the default button): back to the one editor, with its shape.
    ASSERT_TRUE(xdotool({"key", "Return"}));
    ASSERT_TRUE(spinUntil([] { return fullScreenWindows() > 0; })) << session.output();
    spinUntil([] { return false; }, 500); // a second editor would be mapped by now
    EXPECT_EQ(fullScreenWindows(), 1) << session.output();
}

} // namespace
