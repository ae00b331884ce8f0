// The main road as a person walks it, against the stand-in service, S3 and
// Cognito: signed in, the hot key opens the editor, the
// dragged area is sent (auto upload is on), the task's link lands on the clipboard, the picture and its
// three thumbnails in the bucket, the registration at the service and the
// upload in the history that the Uploads menu shows; the analytics kit has
// the session's events in its logs and packages.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <thread>

#include <sys/stat.h>

#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QScreen>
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

// The pictures in the user's pictures folder, without those being written.
std::vector<std::string> picturesKept()
{
    std::vector<std::string> kept =
        os::files::list(std::filesystem::path(std::getenv("HOME")) / "Pictures").valueOr({});
    std::erase_if(kept, [](const std::string& name) { return name.starts_with("."); });
    return kept;
}

// The copies of pictures in the application's private upload folder.
std::vector<std::string> uploadCopies()
{
    std::vector<std::string> copies =
        os::files::list(os::files::cachesDirectory() / "com.vorlane.kestrin" / "Uploads").valueOr({});
    std::erase_if(copies, [](const std::string& name) { return !name.ends_with("_image_to_uload.png"); });
    return copies;
}

unsigned modeOf(const std::filesystem::path& path)
{
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 ? status.st_mode & 07777 : 0;
}

// The stand-in service, S3 and Cognito, and the application running against
// them, signed in, with auto upload on: a dragged area is sent at once.
struct SignedInSession {
    kestrin::standin::StandInCognito cognito;
    kestrin::standin::StandInS3 s3;
    kestrin::standin::StandInService service;
    QProcess application;
    QString log;

    // False when start-up did not get as far as the loaded projects. The
    // application runs under `umask` when one is given.
    bool start(std::optional<mode_t> umask = std::nullopt)
    {
        if (umask)
            application.setChildProcessModifier([mask = *umask] { ::umask(mask); });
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
    // Starts the application again, as it was started, once it has ended.
    bool relaunch()
    {
        const std::size_t settings = service.requests("settings").size();
        application.start(KESTRIN_APP_EXECUTABLE, {});
        return application.waitForStarted() && service.waitForRequests("settings", settings + 1);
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
    ASSERT_TRUE(session.start(077)) << session.output();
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
    EXPECT_EQ(modeOf(pictures / kept[0]), 0600U) << "the user's umask 077 lets no one else read it";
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

// S3 so slow that the picture is still going up when the application is told
// to end: the task and its link exist, the picture would be lost. It is kept
// in the pictures folder as a failed Send's is, with the mode the user's
// umask gives, once only, and the next launch finds nothing more to keep.
TEST(UploadSession, AQuitDuringASlowSendKeepsThePictureAsAFailedSendDoes)
{
    const struct {
        const char* how;
        bool fromTheMenu;
    } quits[] = {{"Quit from the tray menu", true}, {"SIGTERM", false}};
    for (const auto& quit : quits) {
        SCOPED_TRACE(quit.how);
        const std::vector<std::string> before = picturesKept();
        SignedInSession session;
        ASSERT_TRUE(session.start(077)) << session.output();
        session.s3.setReadBytesPerSecond(200);
        ASSERT_TRUE(dragAnAreaWithTheHotKey()) << session.output();
        ASSERT_TRUE(spinUntil([&] { return clipboardText().toStdString() == session.service.host() + "/task/1"; },
                              20000))
            << session.output();
        spinUntil([] { return false; }, 1500);
        ASSERT_TRUE(session.service.requests("upload").empty()) << "the picture has not gone up yet";

        if (quit.fromTheMenu) {
            std::optional<QRect> icon;
            ASSERT_TRUE(spinUntil([&] { return (icon = kestrin::testing::trayIconOf(session.application.processId())).has_value(); }));
            // Quit is the menu's last item.
            ASSERT_TRUE(kestrin::testing::chooseFromStatusMenu(
                session.application.processId(), *icon, {"Up", "Return"},
                [&] { return session.application.state() == QProcess::NotRunning; }))
                << session.output();
        } else {
            session.application.terminate();
        }
        ASSERT_TRUE(session.application.state() == QProcess::NotRunning ||
                    session.application.waitForFinished(20000))
            << session.output();
        EXPECT_EQ(session.application.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(session.application.exitCode(), 0) << session.output();

        const std::vector<std::string> after = picturesKept();
        ASSERT_EQ(after.size(), before.size() + 1) << session.output();
        std::string kept;
        for (const std::string& name : after)
            if (std::find(before.begin(), before.end(), name) == before.end())
                kept = name;
        const std::filesystem::path file = std::filesystem::path(std::getenv("HOME")) / "Pictures" / kept;
        EXPECT_TRUE(kept.starts_with("Screenshot_")) << kept;
        EXPECT_EQ(QImage(QString::fromStdString(file.string())).size(), QSize(400, 300));
        EXPECT_EQ(modeOf(file), 0600U) << "umask 077";
        EXPECT_NE(session.output().find("Picture of the unfinished upload saved as " + file.string()),
                  std::string::npos)
            << session.output();
        EXPECT_TRUE(uploadCopies().empty()) << "the next launch would keep it a second time";
    }
}

// A run that ends without a Quit in the middle of an upload (killed) leaves
// the picture's copy in its private upload folder: the next launch keeps it
// in the pictures folder, says so, and removes the copy only then.
TEST(UploadSession, ThePictureOfAnUploadThatARunLeftUnfinishedIsKeptByTheNextLaunch)
{
    SignedInSession session;
    ASSERT_TRUE(session.start(077)) << session.output();
    session.s3.setReadBytesPerSecond(200);
    ASSERT_TRUE(dragAnAreaWithTheHotKey()) << session.output();
    ASSERT_TRUE(spinUntil([&] { return clipboardText().toStdString() == session.service.host() + "/task/1"; }, 20000))
        << session.output();
    ASSERT_TRUE(spinUntil([] { return !uploadCopies().empty(); })) << session.output();
    session.application.kill();
    ASSERT_TRUE(session.application.waitForFinished(10000));
    ASSERT_EQ(uploadCopies().size(), 1U);
    ASSERT_TRUE(picturesKept().empty());

    session.s3.setReadBytesPerSecond(0);
    ASSERT_TRUE(session.relaunch()) << session.output();
    std::vector<std::string> kept;
    ASSERT_TRUE(spinUntil([&] { return !(kept = picturesKept()).empty(); }, 20000)) << session.output();
    ASSERT_EQ(kept.size(), 1U);
    const std::filesystem::path file = std::filesystem::path(std::getenv("HOME")) / "Pictures" / kept[0];
    EXPECT_TRUE(kept[0].starts_with("Screenshot_")) << kept[0];
    EXPECT_EQ(QImage(QString::fromStdString(file.string())).size(), QSize(400, 300));
    EXPECT_EQ(modeOf(file), 0600U) << "umask 077";
    EXPECT_TRUE(spinUntil([] { return uploadCopies().empty(); })) << session.output();

    // Said in a pop-up of its own: 7 points a character and 30.
    const std::string title =
        "An upload did not finish before Vorlane Kestrin ended. The picture is saved as " + file.string();
    const int width = static_cast<int>(QString::fromStdString(title).size()) * 7 + 30;
    EXPECT_TRUE(spinUntil([&] {
        const std::vector<QRect> windows = kestrin::testing::visibleWindowsOf(session.application.processId());
        return std::any_of(windows.begin(), windows.end(), [&](const QRect& window) { return window.width() == width; });
    })) << session.output();

    session.application.terminate();
    EXPECT_TRUE(session.application.waitForFinished(10000));
}

// A long pictures path: the failure's title is wider than the screen. Its
// pop-up keeps to the screen and grows taller with the title's lines, and its
// arrow, moved along with it, stands under the icon.
TEST(UploadSession, AFailureWithALongPicturesPathIsSaidOnAPopUpThatKeepsToTheScreen)
{
    const std::filesystem::path pictures =
        std::filesystem::path(std::getenv("HOME")) / "Pictures of a project with a rather long name" /
        "screenshots kept after a failed send, sorted by the day they were taken" / "December of this year" /
        "the second week, from the morning meetings with the design team and the reviews";
    std::filesystem::create_directories(pictures);
    {
        std::ofstream dirs(os::files::configDirectory() / "user-dirs.dirs");
        dirs << "XDG_PICTURES_DIR=\"" << pictures.string() << "\"\n";
    }
    SignedInSession session;
    ASSERT_TRUE(session.start()) << session.output();
    session.s3.refuseNext(20, 403, "AccessDenied");
    ASSERT_TRUE(dragAnAreaWithTheHotKey()) << session.output();
    ASSERT_TRUE(spinUntil([&] { return !os::files::list(pictures).valueOr({}).empty(); }, 20000)) << session.output();

    const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
    const int width = screen.width() - 10; // 5 points from either edge
    QRect popUp;
    ASSERT_TRUE(spinUntil([&] {
        for (const QRect& window : kestrin::testing::visibleWindowsOf(session.application.processId()))
            if (window.width() == width && window.height() > 56)
                popUp = window;
        return !popUp.isNull();
    })) << session.output();
    EXPECT_EQ(popUp.x(), screen.x() + 5);
    EXPECT_LE(popUp.bottom(), screen.bottom());
    const std::optional<QRect> icon = kestrin::testing::trayIconOf(session.application.processId());
    ASSERT_TRUE(icon.has_value());

    // On the screen: the arrow (the panel's colour above its top edge, which
    // lies 13 points down; the tip is at 8) stands under the icon, not at the
    // pop-up's middle.
    const int row = popUp.y() + 11;
    const QPoint body(popUp.left() + 8, popUp.y() + 25); // beside the title's column
    const auto arrowSpan = [&](const QImage& shot) {
        QRect span;
        for (int x = popUp.left(); x <= popUp.right(); ++x)
            if (shot.pixelColor(x, row) == shot.pixelColor(body))
                span |= QRect(x, row, 1, 1);
        return span;
    };
    QRect arrow;
    spinUntil([&] {
        arrow = arrowSpan(QGuiApplication::primaryScreen()->grabWindow(0).toImage());
        return !arrow.isEmpty();
    }, 3000);
    ASSERT_FALSE(arrow.isEmpty()) << "no arrow on the screen";
    EXPECT_LE(arrow.width(), 8);
    EXPECT_TRUE(arrow.center().x() >= icon->left() && arrow.center().x() <= icon->right())
        << "the arrow at " << arrow.center().x() << ", the icon from " << icon->left() << " to " << icon->right();

    session.application.terminate();
    EXPECT_TRUE(session.application.waitForFinished(10000));
}

} // namespace
