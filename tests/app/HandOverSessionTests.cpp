// A hand-over as the Sketch plug-in makes one, walked in the running
// application against the stand-in service, S3 and Cognito: a vrln-d:// link
// to a property list of two pictures opens the upload window, the keyboard
// picks a project, OK sends both pictures into it and their links land on the
// clipboard.
#include <gtest/gtest.h>

#include <QImage>
#include <QProcess>
#include <QProcessEnvironment>

#include "os/base/Files.h"
#include "os/base/UserDefaults.h"
#include "os/base/Value.h"
#include "tests/app/SessionSupport.h"
#include "tests/support/PngBytes.h"
#include "tests/support/QtEventually.h"
#include "tests/support/standin/StandInCognito.h"
#include "tests/support/standin/StandInS3.h"
#include "tests/support/standin/StandInService.h"

namespace {

using kestrin::testing::clipboardText;
using kestrin::testing::spinUntil;
using kestrin::testing::xdotool;
using kestrin::testing::waitForTheDefaultHotKeys;

// The window of that exact name, or empty.
QString windowNamed(const QString& name)
{
    QProcess search;
    search.start("xdotool", {"search", "--onlyvisible", "--name", "^" + name + "$"});
    search.waitForFinished(5000);
    return QString::fromUtf8(search.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts).value(0);
}

os::Value pngValue(int width, int height, Qt::GlobalColor color)
{
    const QByteArray png = kestrin::testing::pngBytes(width, height, color);
    return os::Value(os::Value::Data(png.begin(), png.end()));
}

TEST(HandOverSession, TwoPicturesHandedOverGoIntoTheProjectPickedInTheUploadWindow)
{
    kestrin::standin::StandInService service;
    service.scriptTypicalReplies();
    kestrin::standin::StandInCognito cognito;
    kestrin::standin::StandInS3 s3;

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

    // The plug-in's hand-over: the artboards' pictures in a property list.
    const std::filesystem::path handOver =
        os::files::dataDirectory() / "com.vorlane.kestrin" / "Hand-over" / "artboards.plist";
    const os::Value list = os::Value::dictionary(
        {{"artboards", os::Value::array({pngValue(64, 48, Qt::red), pngValue(80, 40, Qt::blue)})}});
    ASSERT_TRUE(os::files::writeAtomically(handOver, *list.toBinaryPropertyList()));
    QProcess second;
    second.setProcessEnvironment(environment);
    second.start(KESTRIN_APP_EXECUTABLE, {QString::fromStdString("vrln-d://" + handOver.string())});
    ASSERT_TRUE(second.waitForFinished(10000));
    EXPECT_EQ(second.exitCode(), 0);

    QString window;
    ASSERT_TRUE(spinUntil([&] {
        log += QString::fromUtf8(application.readAll());
        return !(window = windowNamed("Upload Settings")).isEmpty();
    }, 10000)) << log.toStdString();
    spinUntil([] { return false; }, 300); // in front and key
    // Rows: the public entry, "Mobile app", "Website"; two steps down.
    ASSERT_TRUE(xdotool({"windowactivate", "--sync", window}));
    ASSERT_TRUE(xdotool({"key", "--window", window, "Down"}));
    ASSERT_TRUE(xdotool({"key", "--window", window, "Down"}));
    spinUntil([] { return false; }, 200);
    // OK sits at the window's bottom right.
    QProcess geometry;
    geometry.start("xdotool", {"getwindowgeometry", "--shell", window});
    geometry.waitForFinished(5000);
    int width = 0;
    int height = 0;
    for (const QString& line : QString::fromUtf8(geometry.readAllStandardOutput()).split('\n')) {
        if (line.startsWith("WIDTH="))
            width = line.mid(6).toInt();
        if (line.startsWith("HEIGHT="))
            height = line.mid(7).toInt();
    }
    ASSERT_GT(width, 0);
    ASSERT_TRUE(xdotool({"mousemove", "--window", window, QString::number(width - 40), QString::number(height - 24),
                         "click", "1"}));

    // The application's log is read meanwhile: a full pipe would stop it.
    ASSERT_TRUE(spinUntil([&] {
        log += QString::fromUtf8(application.readAll());
        return service.requests("upload").size() == 2 && s3.keys().size() >= 8; // two pictures, their thumbnails
    }, 20000)) << log.toStdString();
    for (const auto& upload : service.requests("upload")) {
        std::string project;
        for (const auto& [name, value] : upload.form)
            if (name == "projectid")
                project = value;
        EXPECT_EQ(project, "13") << "the project picked, not the public one";
    }
    EXPECT_TRUE(spinUntil([&] {
        log += QString::fromUtf8(application.readAll());
        const QString text = clipboardText();
        return text.split('\n').size() == 2 && text.contains(QString::fromStdString(service.host() + "/draft/"));
    }, 20000)) << log.toStdString() << clipboardText().toStdString();
    EXPECT_FALSE(std::filesystem::exists(handOver)) << "the hand-over file is ours to remove";

    application.terminate();
    ASSERT_TRUE(application.waitForFinished(10000));
}

} // namespace
