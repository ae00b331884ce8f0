// The main road as a person walks it, against the stand-in service, S3 and
// Cognito: signed in, the hot key opens the editor, the
// dragged area is sent (auto upload is on), the task's link lands on the clipboard, the picture and its
// three thumbnails in the bucket, the registration at the service and the
// upload in the history that the Uploads menu shows; the analytics kit has
// the session's events in its logs and packages.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include <QImage>
#include <QProcess>

#include "app/history/HistoryStore.h"
#include "os/base/Files.h"
#include "os/base/UserDefaults.h"
#include "tests/app/SessionSupport.h"
#include "tests/support/QtEventually.h"
#include "tests/support/standin/StandInCognito.h"
#include "tests/support/standin/StandInS3.h"
#include "tests/support/standin/StandInService.h"
#include "tests/support/tally/TallyPackage.h"

namespace {

using kestrin::testing::clipboardText;
using kestrin::testing::dragAnAreaWithTheHotKey;
using kestrin::testing::spinUntil;
using kestrin::testing::waitForTheDefaultHotKeys;

// The names of the analytics events the application left on disk, custom
// events by their type; every package and log must decode.
std::vector<std::string> analyticsEvents()
{
    namespace tally = kestrin::testing::tally;
    std::vector<std::string> names;
    const std::filesystem::path events = os::files::cachesDirectory() / "com.blackbox.data" / "com.vorlane.kestrin" /
                                         "analytics" / "v2" / "events";
    for (const std::string& name : os::files::list(events).valueOr({})) {
        const std::filesystem::path file = events / name;
        const std::string text = os::files::readTextFile(file).valueOr("");
        os::Result<std::vector<tally::LogLine>> lines = os::Error("e2e", 1, "unexpected file " + name);
        if (file.extension() == ".multipartmime") {
            os::Result<tally::Package> package = tally::decodePackage(text, file.stem().string());
            lines = package ? os::Result<std::vector<tally::LogLine>>(package->lines) : package.error();
        } else if (file.extension() == ".log") {
            lines = tally::decodeLog(text);
        }
        EXPECT_TRUE(lines) << (lines ? "" : lines.error().localizedDescription());
        if (!lines)
            continue;
        for (const tally::LogLine& line : lines.value())
            names.push_back(line.name == "custom" ? os::Value(line.payload)["custom_type"].stringValue() : line.name);
    }
    return names;
}

// The stand-in service, S3 and Cognito, and the application running against
// them, signed in, with auto upload on: a dragged area is sent at once.
struct SignedInSession {
    kestrin::standin::StandInCognito cognito;
    kestrin::standin::StandInS3 s3;
    kestrin::standin::StandInService service;
    QProcess application;
    QString log;

    // False when start-up did not get as far as the loaded projects.
    bool start()
    {
        service.scriptTypicalReplies();
        service.checkImagesIn(s3);
        const std::filesystem::path defaultsFile =
            os::files::configDirectory() / "com.vorlane.kestrin" / "com.vorlane.kestrin.plist";
        {
            os::UserDefaults defaults(defaultsFile);
            defaults.setBool("dropAutoUpload", true);
            defaults.synchronize();
        }
        application.setProcessEnvironment(kestrin::testing::standInEnvironment(
            service.host(), s3.url(), cognito.url(), kestrin::standin::StandInCognito::kIdentityPoolId));
        application.setProcessChannelMode(QProcess::MergedChannels);
        kestrin::testing::storeSignIn("Tester", "token-e2e");
        application.start(KESTRIN_APP_EXECUTABLE, QStringList());
        // Start-up loads the projects: the temporary one is where the task goes.
        return waitForTheDefaultHotKeys(application, log) &&
               spinUntil([&] { return os::UserDefaults(defaultsFile).objectForKey("token").isString(); }) &&
               service.waitForRequests("settings", 1);
    }
    std::string output()
    {
        log += QString::fromUtf8(application.readAll());
        return log.toStdString();
    }
};

TEST(UploadSession, AScreenshotTakenWithTheHotKeyIsSharedEndToEnd)
{
    SignedInSession session;
    ASSERT_TRUE(session.start()) << session.output();
    kestrin::standin::StandInService& service = session.service;
    kestrin::standin::StandInS3& s3 = session.s3;
    QProcess& application = session.application;
    QString& log = session.log;

    ASSERT_TRUE(dragAnAreaWithTheHotKey()) << log.toStdString();

    const std::string taskLink = service.host() + "/task/1";
    EXPECT_TRUE(spinUntil([&] {
        log += QString::fromUtf8(application.readAll());
        return clipboardText().toStdString() == taskLink;
    }, 20000)) << log.toStdString();
    ASSERT_TRUE(service.waitForRequests("upload", 1, std::chrono::seconds(20))) << log.toStdString();
    EXPECT_TRUE(service.refusals().empty()) << service.refusals().front().reason;
    ASSERT_TRUE(s3.waitForObjects(4, std::chrono::seconds(20)));

    const auto tasks = service.requests("create_task");
    ASSERT_EQ(tasks.size(), 1U);
    ASSERT_FALSE(tasks[0].form.empty());
    EXPECT_EQ(tasks[0].form[0], (std::pair<std::string, std::string>{"authid", "token-e2e"}));
    const auto upload = service.requests("upload").front();
    std::string image;
    for (const auto& [name, value] : upload.form)
        if (name == "img")
            image = value;
    EXPECT_EQ(upload.form[0], (std::pair<std::string, std::string>{"authid", "token-e2e"}));
    ASSERT_FALSE(image.empty());
    const auto stored = s3.object("vrln/uploads/" + image);
    ASSERT_TRUE(stored.has_value());
    const QImage picture = QImage::fromData(QByteArray::fromStdString(stored->body));
    EXPECT_EQ(picture.size(), QSize(400, 300));
    for (const char* prefix : {"thumb_", "project_thumb_", "blur_"}) {
        const std::vector<std::string> keys = s3.keys();
        EXPECT_TRUE(std::any_of(keys.begin(), keys.end(),
                                [&](const std::string& key) { return key.find(prefix + image) != std::string::npos; }))
            << prefix;
    }

    // The Uploads menu lists what the history holds.
    EXPECT_TRUE(spinUntil([&] {
        auto store = HistoryStore::open(HistoryStore::location("data"));
        if (!store)
            return false;
        auto newest = (*store)->newest();
        return newest && newest->size() == 1 && newest->front().path.starts_with(service.host() + "/draft/");
    })) << log.toStdString();

    application.terminate();
    ASSERT_TRUE(application.waitForFinished(10000));

    const std::vector<std::string> events = analyticsEvents();
    for (const char* name : {"app_installed", "app_launched", "actionUpload", "app_terminated"})
        EXPECT_NE(std::find(events.begin(), events.end(), name), events.end()) << name;
}

TEST(UploadSession, ASendThatFailsLeavesThePictureWithTheUserAndSaysSo)
{
    SignedInSession session;
    ASSERT_TRUE(session.start()) << session.output();
    // S3 refuses the picture: the task exists, and its link is out, but the
    // picture never reaches it.
    session.s3.refuseNext(20, 403, "AccessDenied");
    ASSERT_TRUE(dragAnAreaWithTheHotKey()) << session.output();

    const std::filesystem::path pictures = std::filesystem::path(std::getenv("HOME")) / "Pictures";
    std::vector<std::string> kept;
    ASSERT_TRUE(spinUntil([&] { // a file being written is hidden until it is whole
        kept = os::files::list(pictures).valueOr({});
        std::erase_if(kept, [](const std::string& name) { return name.starts_with("."); });
        return !kept.empty();
    }, 20000)) << session.output();
    ASSERT_EQ(kept.size(), 1U);
    EXPECT_EQ(QImage(QString::fromStdString((pictures / kept[0]).string())).size(), QSize(400, 300));
    EXPECT_EQ(clipboardText().toStdString(), session.service.host() + "/task/1") << "the link was announced";

    // The failure has a pop-up of its own, as wide as its title needs: 7
    // points a character and 30.
    const std::string title = "Upload failed: the picture did not reach the task. The picture is saved as " +
                              (pictures / kept[0]).string();
    const int width = static_cast<int>(QString::fromStdString(title).size()) * 7 + 30;
    EXPECT_TRUE(spinUntil([&] {
        const std::vector<QRect> windows = kestrin::testing::visibleWindowsOf(session.application.processId());
        return std::any_of(windows.begin(), windows.end(), [&](const QRect& window) { return window.width() == width; });
    })) << session.output();
    EXPECT_TRUE(session.service.requests("upload").empty());

    session.application.terminate();
    EXPECT_TRUE(session.application.waitForFinished(10000));
}

} // namespace
