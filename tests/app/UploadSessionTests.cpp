// The main road as a person walks it, against the stand-in service, S3 and
// Cognito: signed in by a vrln-auth:// link, the hot key opens the editor, the
// dragged area is sent (auto upload is on), the task's link lands on the clipboard, the picture and its
// three thumbnails in the bucket, the registration at the service and the
// upload in the history that the Uploads menu shows; the analytics kit has
// the session's events in its logs and packages.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include <QImage>
#include <QProcess>
#include <QProcessEnvironment>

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

TEST(UploadSession, AScreenshotTakenWithTheHotKeyIsSharedEndToEnd)
{
    kestrin::standin::StandInCognito cognito;
    kestrin::standin::StandInS3 s3;
    kestrin::standin::StandInService service;
    service.scriptTypicalReplies();
    service.checkImagesIn(s3);

    const std::filesystem::path defaultsFile =
        os::files::configDirectory() / "com.vorlane.kestrin" / "com.vorlane.kestrin.plist";
    {
        os::UserDefaults defaults(defaultsFile);
        defaults.setBool("dropAutoUpload", true);
        defaults.synchronize();
    }

    QProcess application;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("VORLANE_SERVICE_HOST", QString::fromStdString(service.host()));
    environment.insert("VORLANE_S3_ENDPOINT", QString::fromStdString(s3.url()));
    environment.insert("VORLANE_COGNITO_ENDPOINT", QString::fromStdString(cognito.url()));
    environment.insert("VORLANE_COGNITO_IDENTITY_POOL_ID", kestrin::standin::StandInCognito::kIdentityPoolId);
    application.setProcessEnvironment(environment);
    application.setProcessChannelMode(QProcess::MergedChannels);
    application.start(KESTRIN_APP_EXECUTABLE, {"vrln-auth://Tester@token-e2e"});
    QString log;
    ASSERT_TRUE(waitForTheDefaultHotKeys(application, log)) << log.toStdString();
    ASSERT_TRUE(spinUntil([&] { return os::UserDefaults(defaultsFile).objectForKey("token").isString(); }));
    // Start-up loaded the projects: the temporary one is where the task goes.
    ASSERT_TRUE(service.waitForRequests("settings", 1));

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

} // namespace
