// The task panel as a person uses it, in the running application against the
// stand-in service, S3 and Cognito: Alt+Shift+D opens it under the tray icon,
// a name, a project chosen in the assignment window, a picture dragged from a
// file manager, Return: the task's link is on the clipboard and the picture
// registered into the task.
#include <gtest/gtest.h>

#include <QImage>
#include <QProcess>
#include <QProcessEnvironment>

#include "os/base/Files.h"
#include "tests/app/SessionSupport.h"
#include "tests/support/QtEventually.h"
#include "tests/support/standin/FormFields.h"
#include "tests/support/standin/StandInCognito.h"
#include "tests/support/standin/StandInS3.h"
#include "tests/support/standin/StandInService.h"

namespace {

using kestrin::standin::formField;
using kestrin::testing::clipboardText;
using kestrin::testing::spinUntil;
using kestrin::testing::waitForTheDefaultHotKeys;
using kestrin::testing::xdotool;

// The output of xdotool with these arguments.
QString xdotoolOutput(const QStringList& arguments)
{
    QProcess process;
    process.start("xdotool", arguments);
    process.waitForFinished(5000);
    return QString::fromUtf8(process.readAllStandardOutput()).trimmed();
}

// A window's geometry ("X", "Y", "WIDTH", "HEIGHT") as xdotool reports it.
QRect geometryOf(const QString& window)
{
    QRect rect;
    for (const QString& line : xdotoolOutput({"getwindowgeometry", "--shell", window}).split('\n')) {
        const QStringList pair = line.split('=');
        if (pair.size() != 2)
            continue;
        const int value = pair[1].toInt();
        if (pair[0] == "X")
            rect.moveLeft(value);
        else if (pair[0] == "Y")
            rect.moveTop(value);
        else if (pair[0] == "WIDTH")
            rect.setWidth(value);
        else if (pair[0] == "HEIGHT")
            rect.setHeight(value);
    }
    return rect;
}

TEST(TaskPanelSession, ATaskWithAProjectAndADroppedPictureIsCreatedWithReturn)
{
    kestrin::standin::StandInService service;
    service.scriptTypicalReplies();
    kestrin::standin::StandInCognito cognito;
    kestrin::standin::StandInS3 s3;
    const std::filesystem::path picture = os::files::dataDirectory() / "shot.png";
    QImage image(120, 80, QImage::Format_RGB32);
    image.fill(Qt::darkMagenta);
    ASSERT_TRUE(image.save(QString::fromStdString(picture.string())));

    const QProcessEnvironment environment = kestrin::testing::standInEnvironment(
        service.host(), s3.url(), cognito.url(), kestrin::standin::StandInCognito::kIdentityPoolId);
    QProcess application;
    application.setProcessEnvironment(environment);
    application.setProcessChannelMode(QProcess::MergedChannels);
    kestrin::testing::storeSignIn("Tester", "token-e2e");
    application.start(KESTRIN_APP_EXECUTABLE, QStringList());
    QString log;
    ASSERT_TRUE(waitForTheDefaultHotKeys(application, log)) << log.toStdString();
    ASSERT_TRUE(service.waitForRequests("settings", 1));

    ASSERT_TRUE(xdotool({"key", "alt+shift+d"}));
    QString panel;
    ASSERT_TRUE(spinUntil([&] {
        log += QString::fromUtf8(application.readAll());
        panel = xdotoolOutput({"getactivewindow"});
        return !panel.isEmpty() && geometryOf(panel).width() == 360;
    }, 10000)) << log.toStdString();
    const QRect frame = geometryOf(panel);
    EXPECT_LT(frame.top(), 60) << "under the tray at the top of the screen";

    // A name, then Tab to the description and Tab again: the project choice.
    ASSERT_TRUE(xdotool({"type", "Fix the header"}));
    ASSERT_TRUE(xdotool({"key", "Tab", "Tab"}));
    QString choice;
    ASSERT_TRUE(spinUntil([&] {
        return !(choice = xdotoolOutput({"search", "--onlyvisible", "--name", "^Task Settings$"})).isEmpty();
    }, 10000));
    choice = choice.split('\n').front();
    spinUntil([] { return false; }, 300);
    // "Mobile app", then "Website" (id 11); OK at the bottom right.
    ASSERT_TRUE(xdotool({"windowactivate", "--sync", choice}));
    ASSERT_TRUE(xdotool({"key", "--window", choice, "Down", "Down"}));
    const QRect choiceFrame = geometryOf(choice);
    ASSERT_TRUE(xdotool({"mousemove", "--window", choice, QString::number(choiceFrame.width() - 40),
                         QString::number(choiceFrame.height() - 24), "click", "1"}));
    ASSERT_TRUE(spinUntil([&] { return xdotoolOutput({"search", "--onlyvisible", "--name", "^Task Settings$"}).isEmpty(); }));
    // The panel is back in front before anything is dragged onto it.
    ASSERT_TRUE(spinUntil([&] { return xdotoolOutput({"getactivewindow"}) == panel; }, 10000));
    spinUntil([] { return false; }, 500);

    // A picture dragged from a file manager onto the panel.
    QProcess source;
    source.start(QString(KESTRIN_DRAG_SOURCE), {QString::fromStdString(picture.string()),
                                                QString::number(int(Qt::CopyAction | Qt::MoveAction))});
    ASSERT_TRUE(source.waitForStarted());
    ASSERT_TRUE(spinUntil([&] { return source.canReadLine(); }));
    ASSERT_EQ(source.readLine().trimmed(), "ready");
    spinUntil([] { return false; }, 200);
    const QPoint target = frame.center();
    QStringList moves{"mousemove", "200", "200", "mousedown", "1", "sleep", "0.3"};
    for (const QPoint& p : {QPoint(260, 200), QPoint(900, 200), target - QPoint(6, 0), target})
        moves << "mousemove" << QString::number(p.x()) << QString::number(p.y()) << "sleep" << "0.15";
    moves << "sleep" << "0.3" << "mouseup" << "1";
    ASSERT_TRUE(xdotool(moves));
    ASSERT_TRUE(spinUntil([&] { return source.canReadLine(); }));
    EXPECT_EQ(source.readLine().trimmed(), "result " + QByteArray::number(int(Qt::CopyAction)));
    // The source stays: the panel reads the dragged data from it after the drop.
    spinUntil([] { return false; }, 500);

    ASSERT_TRUE(xdotool({"windowactivate", "--sync", panel}));
    ASSERT_TRUE(xdotool({"key", "Return"}));
    const QString link = QString::fromStdString(service.host() + "/task/1/t");
    EXPECT_TRUE(spinUntil([&] {
        log += QString::fromUtf8(application.readAll());
        return clipboardText() == link;
    }, 20000)) << log.toStdString();
    ASSERT_EQ(service.requests("create_task").size(), 1u);
    ASSERT_EQ(formField(service.requests("create_task")[0].form, "fastLoad"), "1")
        << "the picture is attached\n" << (log + QString::fromUtf8(application.readAll())).toStdString();
    // The application's log is read meanwhile: a full pipe would stop it.
    ASSERT_TRUE(spinUntil([&] {
        log += QString::fromUtf8(application.readAll());
        return !service.requests("upload").empty() && s3.keys().size() >= 4;
    }, 20000)) << log.toStdString();
    const auto tasks = service.requests("create_task");
    ASSERT_EQ(tasks.size(), 1u);
    EXPECT_EQ(formField(tasks[0].form, "name"), "Fix the header");
    EXPECT_EQ(formField(tasks[0].form, "projectid"), "11");
    const auto upload = service.requests("upload").front();
    EXPECT_EQ(formField(upload.form, "templateid"), "1");
    EXPECT_EQ(formField(upload.form, "projectid"), "11");
    EXPECT_EQ(formField(upload.form, "fileName"), "shot.png");
    EXPECT_TRUE(std::filesystem::exists(picture)) << "the dropped file stays where it was";

    source.kill();
    source.waitForFinished();
    application.terminate();
    ASSERT_TRUE(application.waitForFinished(10000));
}

} // namespace
