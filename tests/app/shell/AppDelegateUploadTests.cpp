// The upload roads against the stand-in service, S3 and Cognito: what is
// asked of the service, what reaches the pasteboard, the sound, the pop-up and
// the status icon, and how the project list is ordered.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <set>
#include <thread>

#include <QDateTime>
#include <QImage>

#include "app/editor/VLDrawView.h"
#include "app/history/HistoryStore.h"
#include "app/preferences/Preferences.h"
#include "app/service/VLAPI.h"
#include "app/shell/AppDelegate.h"
#include "os/base/Date.h"
#include "os/base/Files.h"
#include "os/base/Format.h"
#include "os/base/ManualClock.h"
#include "os/base/NotificationCenter.h"
#include "os/desktop/ImageData.h"
#include "os/desktop/Pasteboard.h"
#include "os/desktop/SoundPlayer.h"
#include "os/desktop/testing/FakeAppearanceMonitor.h"
#include "os/desktop/testing/FakeFrontApplicationMonitor.h"
#include "os/desktop/testing/FakeReachabilityMonitor.h"
#include "os/desktop/testing/FakeUrlEventSource.h"
#include "tests/support/FileSystemQuirks.h"
#include "tests/support/LogCapture.h"
#include "tests/support/PngBytes.h"
#include "tests/support/QtEventually.h"
#include "tests/support/TestEnvironment.h"
#include "tests/support/standin/FormFields.h"
#include "tests/support/standin/StandInCognito.h"
#include "tests/support/standin/StandInS3.h"
#include "tests/support/standin/StandInService.h"

namespace {

using kestrin::standin::formField;
using kestrin::standin::formFieldNames;
using kestrin::standin::HttpResponse;
using kestrin::testing::spinUntil;
using os::desktop::Pasteboard;
using os::desktop::RecordingPasteboard;
using os::desktop::RecordingSoundPlayer;
using os::desktop::SoundPlayer;


// Returns the PNG encoding of a solid RGB32 image as raw bytes, the form in which the upload calls
// take image data; the size reaches the upload form, so pngData(1200, 600) later shows up as
// "width" 1200.
os::Value::Data pngData(int width, int height)
{
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(Qt::darkCyan);
    const QByteArray png = kestrin::testing::pngBytes(image);
    return os::Value::Data(png.begin(), png.end());
}

// A delegate whose service client, S3 and Cognito are the stand-ins.
class UploadRoadsTest : public ::testing::Test {
protected:
    // The order matters: the service host and cloud credentials are set before the delegate
    // exists, the pasteboard and sound player are swapped for recording ones with the previous
    // ones kept for TearDown, and the history store and scripted replies are ready before
    // makeDelegate builds the delegate that will use them.
    void SetUp() override
    {
        // Every link the tests expect is this host plus a path the service returns, such as host +
        // "/task/1".
        VLAPI::setServiceHost(service.host());
        DeploymentConfiguration configuration;
        configuration.serviceHost = service.host();
        configuration.s3Endpoint = s3.url();
        // Object keys in s3 begin with this bucket string, which is why the upload window test
        // reads "vrln/uploads/" plus the form's "img" field.
        configuration.s3Bucket = "vrln/uploads";
        configuration.cognitoEndpoint = cognito.url();
        configuration.cognitoIdentityPoolId = kestrin::standin::StandInCognito::kIdentityPoolId;
        // The credentials are set through a static call, and makeDelegate hands the delegate an
        // empty DeploymentConfiguration, so this call is what puts the uploads into s3 and
        // cognito.
        AppDelegate::setUpCloudCredentials(configuration);
        // setGeneral returns the pasteboard it replaces, and TearDown puts that one back.
        previousPasteboard = Pasteboard::setGeneral(&pasteboard);
        previousSounds = SoundPlayer::setShared(&sounds);
        // The first test reads this store's newest entry after its upload.
        HistoryStore::setUpDefault("data");
        service.scriptTypicalReplies();
        service.checkImagesIn(s3);
        delegate = makeDelegate();
    }
    // The delegate is destroyed first so it cannot reach the recording pasteboard or sound player
    // once the previous ones are back; clearing the token keeps a stored token from reaching the
    // next test.
    void TearDown() override
    {
        delegate.reset();
        Pasteboard::setGeneral(previousPasteboard);
        SoundPlayer::setShared(previousSounds);
        Preferences::setToken(std::nullopt);
    }

    // Each UI hook the delegate calls is wired to a member vector or counter, so a test can assert
    // on the whole sequence. A caller may pass components with other hooks already set, as the
    // drop test does for uploadFastToTemp, but the five hooks set here always replace whatever the
    // caller put in them.
    std::unique_ptr<AppDelegate> makeDelegate(AppComponents components = {})
    {
        components.setStatusIcon = [this](unsigned status) { icons.push_back(status); };
        components.showStatusPopUp = [this](const std::string& title, const std::string& url, unsigned status,
                                            double progress) {
            // Each pop-up is recorded as "title|url|status|progress" with one decimal, so a link
            // pop-up reads "<title>|<link>|0|0.0" and every failure notice ends in "|2|-1.0", the
            // suffix the failure tests wait for.
            popUps.push_back(title + "|" + url + "|" + std::to_string(status) + "|" + os::format("%.1f", progress));
        };
        components.dismissStatusPopUp = [this] { popUps.push_back(kDismissed); };
        // The value and the start time are kept side by side, so expectSteadyProgress can check
        // that every report shares one start.
        components.showUploadProgress = [this](float progress, double start) {
            progress_.push_back(progress);
            progressStarts.push_back(start);
        };
        // The project list test expects exactly one refresh for each list that loads.
        components.updateProjectMenu = [this] { ++menuUpdates; };
        return std::make_unique<AppDelegate>(AppDelegate::DesktopServices{&urls, &front, &reachability, &appearance},
                                             std::move(components), DeploymentConfiguration{});
    }

    // A road counts as finished once at least one icon was set and the last one is anything but
    // uploading; tests clear icons before each road so the end of an earlier road is not taken for
    // this one.
    bool settled() { return !icons.empty() && icons.back() != AppDelegate::kStatusUploading; }

    // What popUps records of the pop-up taken away.
    static constexpr const char* kDismissed = "(dismissed)";

    // The pop-up that announces a link: status 0, progress 0.0.
    static std::string linkPopUp(const std::string& link)
    {
        // Builds the expected record for the pop-up that announces a copied link: the uploaded
        // title, then the link, status 0 and progress 0.0.
        return std::string(AppDelegate::kUploadedTitle) + "|" + link + "|0|0.0";
    }

    // The progress the status pop-up was given: from 0 to 1 and never back,
    // all of it counted from one start, noted when the files began to go up.
    void expectSteadyProgress(double startedAfter) const
    {
        ASSERT_FALSE(progress_.empty());
        EXPECT_TRUE(std::is_sorted(progress_.begin(), progress_.end()));
        EXPECT_GE(progress_.front(), 0.0F);
        EXPECT_FLOAT_EQ(progress_.back(), 1.0F);
        // Each start equals the first one exactly when the count of the first value matches the
        // vector's size.
        EXPECT_EQ(std::count(progressStarts.begin(), progressStarts.end(), progressStarts.front()),
                  static_cast<std::ptrdiff_t>(progressStarts.size()));
        // The shared start lies between the moment the test noted before uploading and now.
        EXPECT_GE(progressStarts.front(), startedAfter);
        EXPECT_LE(progressStarts.front(), os::Date::now().timeIntervalSinceReferenceDate());
    }

    // Walks the recorded calls from newest to oldest and returns the latest string written,
    // passing over image writes; it returns an empty string when no string was written.
    std::string lastPasteboardString() const
    {
        for (auto call = pasteboard.calls().rbegin(); call != pasteboard.calls().rend(); ++call)
            if (call->kind == RecordingPasteboard::Call::Kind::String)
                return call->string.toStdString();
        return {};
    }

    // S3 first: the service looks up the registered images in it until it goes.
    kestrin::standin::StandInCognito cognito;
    // Destroyed after service, so service can still reach it while it goes.
    kestrin::standin::StandInS3 s3;
    kestrin::standin::StandInService service;
    os::desktop::testing::FakeUrlEventSource urls;
    os::desktop::testing::FakeFrontApplicationMonitor front;
    os::desktop::testing::FakeReachabilityMonitor reachability;
    os::desktop::testing::FakeAppearanceMonitor appearance;
    // Records every write to the pasteboard, in order, with its kind.
    RecordingPasteboard pasteboard;
    RecordingSoundPlayer sounds;
    // Whatever setGeneral replaced, restored in TearDown; previousSounds does the same for the
    // sound player.
    Pasteboard* previousPasteboard = nullptr;
    SoundPlayer* previousSounds = nullptr;
    std::unique_ptr<AppDelegate> delegate;
    // Every status passed to setStatusIcon, in call order.
    std::vector<unsigned> icons;
    std::vector<std::string> popUps;
    // The progress values passed to showUploadProgress, each paired by index with an entry of
    // progressStarts.
    std::vector<float> progress_;
    std::vector<double> progressStarts;
    // How many times updateProjectMenu was called.
    int menuUpdates = 0;
};

TEST_F(UploadRoadsTest, AScreenshotBecomesATaskWhoseLinkIsCopiedBeforeTheImageGoesUp)
{
    // The fast road needs the temporary project id, which only a loaded project list gives.
    delegate->loadProjects(false);
    ASSERT_TRUE(spinUntil([&] { return !delegate->temporaryProjectId().empty(); }));
    service.server().setLatency(std::chrono::milliseconds(150)); // the icon shows "uploading" meanwhile

    const os::Value point = os::Value::dictionary(
        {{"left", 12.5}, {"top", 40}, {"comment", "Fix this"}, {"arrows", os::Value::Array()}, {"color", 1}});
    // Noted before the upload starts, so expectSteadyProgress can check that progress was counted
    // from a later moment.
    const double started = os::Date::now().timeIntervalSinceReferenceDate();
    delegate->uploadFastToTemp({os::Value(pngData(1200, 600))}, {point}, true, false);
    // A 20-second limit, because the road includes the service latency and the four s3 objects.
    ASSERT_TRUE(spinUntil([&] { return settled(); }, 20000));

    // Exactly two icons: uploading while the request waits on the latency, then normal; an error
    // icon or a second uploading icon would fail here.
    EXPECT_EQ(icons, (std::vector<unsigned>{AppDelegate::kStatusUploading, AppDelegate::kStatusNormal}));
    const auto tasks = service.requests("ur_create_task");
    ASSERT_EQ(tasks.size(), 1U);
    const std::string name = formField(tasks[0].form, "name");
    EXPECT_TRUE(std::regex_match(name, std::regex(R"(Screenshot_\d{4}-\d\d-\d\d \d\d-\d\d-\d\d)"))) << name;
    // The task form carries exactly these four fields in this order, with no image data.
    EXPECT_EQ(formFieldNames(tasks[0].form), (std::vector<std::string>{"name", "description", "fastLoad", "projectid"}));
    EXPECT_EQ(formField(tasks[0].form, "fastLoad"), "1");
    EXPECT_EQ(formField(tasks[0].form, "projectid"), delegate->temporaryProjectId());

    // The link copied is the host followed by the path in the scripted reply to the task request.
    const std::string link = service.host() + "/task/1";
    EXPECT_EQ(lastPasteboardString(), link);
    EXPECT_EQ(popUps, std::vector<std::string>{linkPopUp(link)});
    // The click sound plays once, when the link is copied.
    EXPECT_EQ(sounds.played(), (std::vector<std::string>{AppDelegate::kClickSound}));

    const auto uploads = service.requests("ur_upload");
    ASSERT_EQ(uploads.size(), 1U);
    EXPECT_EQ(formField(uploads[0].form, "projectid"), delegate->temporaryProjectId());
    // The fast road registers its upload with templateid "1"; the several-files road sends
    // "(none)".
    EXPECT_EQ(formField(uploads[0].form, "templateid"), "1");
    EXPECT_EQ(formField(uploads[0].form, "points[][comment]"), "Fix this");
    // The picture is named again as it goes up (a second later, maybe).
    const std::regex screenshotFile(R"(Screenshot_\d{4}-\d\d-\d\d \d\d-\d\d-\d\d\.png)");
    EXPECT_TRUE(std::regex_match(formField(uploads[0].form, "fileName"), screenshotFile));
    EXPECT_EQ(formField(uploads[0].form, "width"), "1200");
    // A picture that goes up leaves four objects in s3, the picture and its thumbnails, and
    // progress is checked only once all four are there.
    ASSERT_TRUE(spinUntil([&] { return s3.keys().size() == 4; }));
    expectSteadyProgress(started);

    // The upload leaves a single history entry named by the form's file name and pointing at the
    // draft, not the task.
    const auto history = HistoryStore::defaultStore()->newest();
    ASSERT_TRUE(history.ok());
    ASSERT_EQ(history->size(), 1U);
    EXPECT_EQ(history->front().name, formField(uploads[0].form, "fileName"));
    EXPECT_EQ(history->front().path, service.host() + "/draft/1");
}

TEST_F(UploadRoadsTest, TheEditorsPictureIsEncodedBesideTheTaskAndItsPixelsGoUpAfterTheLink)
{
    delegate->loadProjects(false);
    ASSERT_TRUE(spinUntil([&] { return !delegate->temporaryProjectId().empty(); }));
    // A gradient on every channel, so a picture re-encoded or cropped on the way would not match
    // pixel for pixel.
    QImage picture(900, 500, QImage::Format_ARGB32_Premultiplied);
    for (int y = 0; y < picture.height(); ++y)
        for (int x = 0; x < picture.width(); ++x)
            picture.setPixel(x, y, qRgb(x % 256, y % 256, (x * y) % 256));
    const os::Value point = os::Value::dictionary(
        {{"left", 12.5}, {"top", 40}, {"comment", "Fix this"}, {"arrows", os::Value::Array()}, {"color", 1}});
    // The call returns whether the picture was taken for upload; the road itself then runs on its
    // own.
    ASSERT_TRUE(delegate->uploadPictureFastToTemp(picture, {point}, true, false));
    ASSERT_TRUE(spinUntil([&] { return settled(); }, 20000));

    EXPECT_EQ(icons.back(), AppDelegate::kStatusNormal);
    ASSERT_EQ(service.requests("ur_create_task").size(), 1U);
    EXPECT_EQ(lastPasteboardString(), service.host() + "/task/1");
    const auto uploads = service.requests("ur_upload");
    ASSERT_EQ(uploads.size(), 1U);
    EXPECT_EQ(formField(uploads[0].form, "templateid"), "1");
    EXPECT_EQ(formField(uploads[0].form, "points[][comment]"), "Fix this");
    EXPECT_EQ(formField(uploads[0].form, "width"), "900");
    ASSERT_TRUE(spinUntil([&] { return s3.keys().size() == 4; }));
    // The stored picture is the one handed over, pixel for pixel.
    const auto stored = s3.object(s3.keys().front());
    ASSERT_TRUE(stored.has_value());
    // Both sides are converted to RGB32, since the picture was made premultiplied ARGB and the
    // stored PNG decodes to its own format.
    const QImage decoded = QImage::fromData(QByteArray::fromStdString(stored->body)).convertToFormat(QImage::Format_RGB32);
    EXPECT_EQ(decoded, picture.convertToFormat(QImage::Format_RGB32));

    // Its thumbnails, made from the picture in memory, are those its PNG
    // gives when it comes as data.
    const QByteArray png = kestrin::testing::pngBytes(picture);
    // Cleared so that settled waits for the second road and not the end of the first.
    icons.clear();
    delegate->uploadFastToTemp({os::Value(os::Value::Data(png.begin(), png.end()))}, {point}, true, false);
    ASSERT_TRUE(spinUntil([&] { return settled(); }, 20000));
    ASSERT_EQ(icons.back(), AppDelegate::kStatusNormal);
    // Four more objects from the data road join the four from the picture road.
    ASSERT_TRUE(spinUntil([&] { return s3.keys().size() == 8; }, 20000)) << s3.keys().size();
    const std::vector<std::string> keys = s3.keys();
    std::vector<std::string> fromPicture, fromData; // in the order they happened to be stored
    // The first four keys belong to the picture road and the last four to the data road, because
    // the second road starts only after the first has stored all four.
    for (std::size_t i = 0; i < keys.size(); ++i) {
        const auto object = s3.object(keys[i]);
        ASSERT_TRUE(object.has_value()) << keys[i];
        (i < 4 ? fromPicture : fromData).push_back(object->body);
    }
    // Both sets are sorted, because within one road the thumbnails need not be stored in the same
    // order; what must match is the set of bodies.
    std::sort(fromPicture.begin(), fromPicture.end());
    std::sort(fromData.begin(), fromData.end());
    EXPECT_EQ(fromPicture, fromData);
}

// Four replies to the task request each count as a task not created: success false, a reply
// without a link, an HTTP 500, and the expired-token message.
TEST_F(UploadRoadsTest, ATaskTheServiceDidNotCreateCopiesNothingAndUploadsNothing)
{
    const struct {
        const char* what;
        HttpResponse reply;
    } cases[] = {
        {"success false", HttpResponse::json(R"({"success":false,"task_id":5,"link":"/task/5"})")},
        {"no link", HttpResponse::json(R"({"success":1,"task_id":5})")},
        {"server error", HttpResponse::text("down", 500)},
        {"expired token", HttpResponse::json(R"({"success":0,"message":"Undefined @user"})")},
    };
    // All four cases run on one delegate, and nothing is checked for copying, sound or upload
    // until the end, so none of them may leave any.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        icons.clear();
        service.reply("ur_create_task", c.reply);
        delegate->uploadFastToTemp({os::Value(pngData(40, 20))}, {}, true, true);
        ASSERT_TRUE(spinUntil([&] { return settled(); }));
        // Each case, on its own, must end at the error icon.
        EXPECT_EQ(icons.back(), AppDelegate::kStatusError);
    }
    EXPECT_TRUE(pasteboard.calls().empty());
    EXPECT_TRUE(sounds.played().empty());
    EXPECT_TRUE(service.requests("ur_upload").empty());
}

TEST_F(UploadRoadsTest, ARefusedUploadEndsAtTheErrorIconAfterTheLinkWasCopied)
{
    // This default reply turns down every registration for the rest of the test.
    service.setDefaultReply("ur_upload", HttpResponse::json(R"({"success":false,"message":"Quota exceeded"})"));
    delegate->uploadFastToTemp({os::Value(pngData(40, 20))}, {}, false, true);
    ASSERT_TRUE(spinUntil([&] { return settled(); }, 20000));
    EXPECT_EQ(icons.back(), AppDelegate::kStatusError);
    // The link was copied as soon as the task was created, so it stays on the pasteboard although
    // the upload later failed.
    EXPECT_EQ(lastPasteboardString(), service.host() + "/task/1");
}

// The user's pictures folder in the test's HOME.
std::filesystem::path picturesFolder()
{
    // The folder is taken from the HOME the test environment provides.
    return std::filesystem::path(std::getenv("HOME")) / "Pictures";
}

// The file a failure notice ("title|url|status|progress") names.
std::filesystem::path keptFile(const std::string& popUp)
{
    // The marker is the kept-picture format with nothing in place of the path; the path is read as
    // whatever follows the marker up to the next '|', and a notice without the marker gives an
    // empty path, as a dropped file's notice does.
    const std::string marker = os::format(AppDelegate::kPictureKeptFormat, std::string());
    const std::size_t at = popUp.find(marker);
    if (at == std::string::npos)
        return {};
    const std::size_t start = at + marker.size();
    // If no '|' follows, find gives npos and substr takes the rest of the string.
    return popUp.substr(start, popUp.find('|', start) - start);
}

// Each seed gives a picture of another width (90 + seed) and another pattern, so a kept file can
// be matched to the Send it came from; RGB32 lets the picture be compared directly with a decoded
// file converted to RGB32.
QImage patterned(int seed)
{
    QImage picture(90 + seed, 50, QImage::Format_RGB32);
    for (int y = 0; y < picture.height(); ++y)
        for (int x = 0; x < picture.width(); ++x)
            picture.setPixel(x, y, qRgb((x * seed) % 256, y * 5 % 256, (x + y + seed * 40) % 256));
    return picture;
}

TEST_F(UploadRoadsTest, AFailedSendKeepsThePictureAndSaysWhatDidNotArrive)
{
    delegate->loadProjects(false);
    ASSERT_TRUE(spinUntil([&] { return !delegate->temporaryProjectId().empty(); }));
    // Every Send below is named alike: none of the kept pictures may replace another.
    os::ManualClock clock(os::Date::now());
    // Each case sets up one failure before its Send, names the title the notice must carry, and
    // says whether the task was created, so the link pop-up came first.
    const struct {
        const char* what;
        std::function<void()> fail;
        const char* title;
        bool linkAnnounced;
    } cases[] = {
        {"service down", [&] { service.reply("ur_create_task", HttpResponse::text("down", 500)); },
         AppDelegate::kTaskNotCreatedTitle, false},
        {"task refused", [&] { service.reply("ur_create_task", HttpResponse::json(R"({"success":false})")); },
         AppDelegate::kTaskNotCreatedTitle, false},
        {"S3 refuses the picture", [&] { s3.refuseNext(1, 403, "AccessDenied"); },
         AppDelegate::kPictureNotArrivedTitle, true},
        {"registration refused",
         [&] { service.reply("ur_upload", HttpResponse::json(R"({"success":false,"message":"Quota exceeded"})")); },
         AppDelegate::kPictureNotArrivedTitle, true},
    };
    std::set<std::filesystem::path> kept;
    int seed = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        icons.clear();
        popUps.clear();
        progress_.clear();
        // The failure is set up before the Send, so it lands on this case's own requests.
        c.fail();
        // seed++ gives each case its own picture, so that a file kept by one case cannot pass for
        // another's.
        const QImage picture = patterned(seed++);
        ASSERT_TRUE(delegate->uploadPictureFastToTemp(picture, {}, true, true));
        ASSERT_TRUE(spinUntil([&] { return !popUps.empty() && popUps.back().ends_with("|2|-1.0"); }, 20000));

        EXPECT_EQ(icons.back(), AppDelegate::kStatusError);
        // The failure takes a pop-up of its own, sized for it, in place of the link's.
        ASSERT_EQ(popUps.size(), c.linkAnnounced ? 3U : 2U);
        if (c.linkAnnounced) {
            EXPECT_TRUE(popUps.front().starts_with(AppDelegate::kUploadedTitle)) << popUps.front();
        }
        // Whatever came before, the pop-up just before the notice is always the dismissal.
        EXPECT_EQ(popUps[popUps.size() - 2], kDismissed);
        if (c.linkAnnounced) { // and the upload's progress has reached its end
            ASSERT_FALSE(progress_.empty());
            EXPECT_FLOAT_EQ(progress_.back(), 1.0F);
        }
        const std::filesystem::path file = keptFile(popUps.back());
        // The notice is the title, a space, the kept-picture text with the path, an empty url,
        // status 2 and progress -1.0.
        EXPECT_EQ(popUps.back(), std::string(c.title) + " " +
                                     os::format(AppDelegate::kPictureKeptFormat, file.string()) + "||2|-1.0");
        EXPECT_EQ(file.parent_path(), picturesFolder());
        EXPECT_TRUE(file.filename().string().starts_with("Screenshot_")) << file;
        // The kept file decodes to the very picture handed over.
        EXPECT_EQ(QImage(QString::fromStdString(file.string())).convertToFormat(QImage::Format_RGB32), picture);
        kept.insert(file);
    }
    // Four distinct paths, although the frozen clock gave every Send the same name.
    EXPECT_EQ(kept.size(), std::size(cases));
}

// NFS, sshfs and other FUSE file systems refuse a rename's no-replace flag,
// some make no hard links either: a failed Send's picture is kept there too,
// and never in place of a picture kept before under the same name.
TEST_F(UploadRoadsTest, AFailedSendKeepsThePictureOnFileSystemsWithoutANoReplaceRename)
{
    os::ManualClock clock(os::Date::now()); // every Send below is named alike
    const struct {
        const char* fileSystem;
        bool withoutHardLinks;
    } cases[] = {{"without the flag", false}, {"without the flag or hard links", true}};
    // Counted before any Send, so the final check can tell that exactly the kept pictures were
    // added; a missing folder counts as empty.
    const std::size_t before = os::files::list(picturesFolder()).valueOr({}).size();
    std::set<std::filesystem::path> kept;
    int seed = 5;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fileSystem);
        // The quirks hold only for this loop pass, and each pass makes the file system refuse the
        // no-replace flag, and in the second pass hard links as well.
        kestrin::testing::FileSystemQuirks quirks(c.withoutHardLinks);
        // Two Sends per case under the same name: the second must land beside the first, not in
        // its place.
        for (int send = 0; send < 2; ++send) {
            popUps.clear();
            service.reply("ur_create_task", HttpResponse::text("down", 500));
            const QImage picture = patterned(seed++);
            ASSERT_TRUE(delegate->uploadPictureFastToTemp(picture, {}, true, true));
            ASSERT_TRUE(spinUntil([&] { return !popUps.empty() && popUps.back().ends_with("|2|-1.0"); }, 20000));
            const std::filesystem::path file = keptFile(popUps.back());
            ASSERT_FALSE(file.empty()) << popUps.back();
            EXPECT_EQ(QImage(QString::fromStdString(file.string())).convertToFormat(QImage::Format_RGB32), picture);
            kept.insert(file);
        }
        // Shows that the keeping of pictures really met the refused operation in this case.
        EXPECT_GT(kestrin::testing::FileSystemQuirks::refusals(), 0);
    }
    EXPECT_EQ(kept.size(), 4U);
    // Four new entries and no more: no temporary file remains beside the kept pictures.
    EXPECT_EQ(os::files::list(picturesFolder()).valueOr({}).size(), before + 4) << "no file left half-written";
}

TEST_F(UploadRoadsTest, AFailedUploadKeepsImageDataAsItIsOrOnThePasteboardAndLeavesAFileWhereItIs)
{
    const QByteArray png = kestrin::testing::pngBytes(patterned(3));
    const os::Value data(os::Value::Data(png.begin(), png.end()));
    // Clears the pop-ups and scripts an HTTP 500 for the next task request, so each Send below
    // fails before anything goes up.
    const auto failOnce = [&] {
        popUps.clear();
        service.reply("ur_create_task", HttpResponse::text("down", 500));
    };
    // Waits up to 20 seconds for a failure notice, which ends in "|2|-1.0".
    const auto failed = [&] {
        return spinUntil([&] { return !popUps.empty() && popUps.back().ends_with("|2|-1.0"); }, 20000);
    };

    failOnce();
    delegate->uploadFastToTemp({data}, {}, true, true);
    ASSERT_TRUE(failed());
    const std::filesystem::path file = keptFile(popUps.back());
    ASSERT_FALSE(file.empty()) << popUps.back();
    // Image data is kept byte for byte as handed over, not decoded and encoded again.
    EXPECT_EQ(os::files::readFile(file).valueOr({}), *data.asData()) << "the bytes handed over, unchanged";

    // A file handed in stays where it is: the notice says only what failed.
    const std::filesystem::path dropped = kestrin::testing::makeTemporaryDirectory("dropped") / "mine.png";
    ASSERT_TRUE(os::files::writeAtomically(dropped, *data.asData()));
    failOnce();
    delegate->uploadFastToTemp({os::Value(dropped.string())}, {}, true, true);
    ASSERT_TRUE(failed());
    // The notice for a file handed in carries the title alone: no path, since nothing was kept.
    EXPECT_EQ(popUps.back(), std::string(AppDelegate::kTaskNotCreatedTitle) + "||2|-1.0");

    // Where no picture can be written, it goes to the pasteboard as Copy puts one.
    std::filesystem::remove_all(picturesFolder());
    ASSERT_TRUE(os::files::writeAtomically(picturesFolder(), std::string_view("not a folder")));
    failOnce();
    delegate->uploadFastToTemp({data}, {}, true, true);
    ASSERT_TRUE(failed());
    // The blocking file is taken away again once the failure has been reported.
    std::filesystem::remove(picturesFolder());
    // The notice joins the task-not-created title and the clipboard title, with no path.
    EXPECT_EQ(popUps.back(), std::string(AppDelegate::kTaskNotCreatedTitle) + " " +
                                 AppDelegate::kPictureOnClipboardTitle + "||2|-1.0");
    ASSERT_FALSE(pasteboard.calls().empty());
    const RecordingPasteboard::Call& copied = pasteboard.calls().back();
    // The last pasteboard write is a single image, which equals the picture the data encoded.
    ASSERT_EQ(copied.kind, RecordingPasteboard::Call::Kind::Images);
    ASSERT_EQ(copied.images.size(), 1U);
    EXPECT_EQ(copied.images[0].convertToFormat(QImage::Format_RGB32), patterned(3));
}

TEST_F(UploadRoadsTest, SeveralFilesGoToTheTemporaryProjectAndTheirLinksToThePasteboard)
{
    const std::filesystem::path folder = kestrin::testing::makeTemporaryDirectory("files");
    os::Value::Array files;
    for (const char* name : {"first.png", "second.png"}) {
        const os::Value::Data png = pngData(60, 30);
        ASSERT_TRUE(os::files::writeAtomically(folder / name, png));
        files.emplace_back((folder / name).string());
    }
    const double started = os::Date::now().timeIntervalSinceReferenceDate();
    // uploadToTemp finds the temporary project from the project list by itself, which the second
    // half of this test shows by replying with a list that has none.
    delegate->uploadToTemp(files, true);
    ASSERT_TRUE(spinUntil([&] { return settled(); }, 20000));

    EXPECT_EQ(icons.back(), AppDelegate::kStatusNormal);
    const std::string links = lastPasteboardString();
    EXPECT_EQ(popUps, std::vector<std::string>{linkPopUp(links)});
    expectSteadyProgress(started);
    // One draft link per file, separated by a newline, is copied as one string.
    EXPECT_TRUE(std::regex_match(links, std::regex(service.host() + "/draft/\\d+\n" + service.host() + "/draft/\\d+")))
        << links;
    const auto uploads = service.requests("ur_upload");
    ASSERT_EQ(uploads.size(), 2U);
    EXPECT_EQ(formField(uploads[0].form, "projectid"), formField(uploads[1].form, "projectid"));
    // Files sent this way carry templateid "(none)", where the fast road sends "1".
    EXPECT_EQ(formField(uploads[0].form, "templateid"), "(none)");
    // One click sound for the whole batch, not one for each file.
    EXPECT_EQ(sounds.played(), (std::vector<std::string>{AppDelegate::kClickSound}));

    // Without a temporary project nothing goes up.
    icons.clear();
    // A list with no temporary project, so the road has nowhere to send the files.
    service.reply("settings", HttpResponse::json(R"({"success":1,"result":{"projects":[{"id":1,"name":"A"}]}})"));
    delegate->uploadToTemp(files, true);
    ASSERT_TRUE(spinUntil([&] { return settled(); }));
    EXPECT_EQ(icons.back(), AppDelegate::kStatusError);
    // Still the two registrations from before: this road sent none.
    EXPECT_EQ(service.requests("ur_upload").size(), 2U);
}

TEST_F(UploadRoadsTest, AFileThatFailsEndsTheSeveralFilesRoadAtTheErrorIconWithTheOthersLinksCopied)
{
    const std::filesystem::path folder = kestrin::testing::makeTemporaryDirectory("partly");
    os::Value::Array files;
    for (const char* name : {"refused.png", "taken.png"}) {
        ASSERT_TRUE(os::files::writeAtomically(folder / name, pngData(60, 30)));
        files.emplace_back((folder / name).string());
    }
    // Whichever of the two answers last, the road ends in the error icon, and
    // the link of the one that was registered is on the pasteboard.
    for (const std::string last : {"taken.png", "refused.png"}) {
        SCOPED_TRACE(last);
        icons.clear();
        popUps.clear();
        pasteboard.clearCalls();
        // The number of registrations before this round lets the reply wait for both of this
        // round's requests.
        const std::size_t before = service.requests("ur_upload").size();
        // The reply for the file chosen to answer last waits until both registrations have arrived
        // and then another 300 ms, so the other answer is handled first; refused.png is always
        // turned down and the other always gets draft 77.
        service.setDefaultReply("ur_upload", [&, before, last](const kestrin::standin::StandInService::Request& request) {
            const std::string name = formField(request.form, "fileName");
            if (name == last) {
                EXPECT_TRUE(service.waitForRequests("ur_upload", before + 2));
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
            }
            if (name == "refused.png")
                return HttpResponse::json(R"({"success":false,"message":"Quota exceeded"})");
            return HttpResponse::json(R"({"success":true,"draft_url":"/draft/77","draft_id":77})");
        });
        delegate->uploadToTemp(files, true);
        ASSERT_TRUE(spinUntil([&] { return settled(); }, 20000));
        // A predicate that never holds just lets events run for 300 ms, time for any late icon,
        // pop-up or copy to show up.
        spinUntil([] { return false; }, 300); // nothing may follow
        // Exactly uploading then error, with no normal icon in between, whichever answer came
        // last.
        EXPECT_EQ(icons, (std::vector<unsigned>{AppDelegate::kStatusUploading, AppDelegate::kStatusError}));
        EXPECT_EQ(lastPasteboardString(), service.host() + "/draft/77");
        // This road shows no pop-up at all; popUps.front() is read only when the check fails, when
        // the vector is not empty.
        EXPECT_TRUE(popUps.empty()) << popUps.front();
    }
}

TEST_F(UploadRoadsTest, AServiceThatNeverAnswersEndsTheRoadAtTheErrorIconAfterAMinute)
{
    // The clock moves only when the test advances it, so the time-out depends on the advances
    // below.
    os::ManualClock clock;
    service.neverAnswer("ur_create_task");
    delegate->uploadFastToTemp({os::Value(pngData(40, 20))}, {}, true, true);
    ASSERT_TRUE(spinUntil([&] { return service.requests("ur_create_task").size() == 1; }));
    spinUntil([] { return false; }, 300); // the client hears of its last sent bytes
    // Advancing one second at a time, with events handled after each step, stops one second short
    // of the request time-out.
    for (int second = 0; second < VLAPI::kRequestTimeoutSeconds - 1; ++second) {
        clock.advance(os::Seconds(1));
        QCoreApplication::processEvents();
    }
    // Still only the uploading icon: the road must not end before the time-out.
    EXPECT_EQ(icons, std::vector<unsigned>{AppDelegate::kStatusUploading});
    // The time-out counts from the request's last progress, and on a loaded
    // machine the client hears of its last sent bytes a moment after the
    // server has the request: the minute may end a few seconds later.
    bool ended = false;
    for (int second = 0; second < 5 && !ended; ++second) {
        clock.advance(os::Seconds(1));
        ended = spinUntil([&] { return settled(); }, 1000);
    }
    EXPECT_TRUE(ended);
    EXPECT_EQ(icons, (std::vector<unsigned>{AppDelegate::kStatusUploading, AppDelegate::kStatusError}));
    // No task was created, so nothing was copied.
    EXPECT_TRUE(pasteboard.calls().empty());
}

TEST_F(UploadRoadsTest, TheDeploymentsBucketReceivesTheObjects)
{
    DeploymentConfiguration configuration;
    configuration.s3Endpoint = s3.url();
    configuration.s3Bucket = "team/shots";
    configuration.cognitoEndpoint = cognito.url();
    configuration.cognitoIdentityPoolId = kestrin::standin::StandInCognito::kIdentityPoolId;
    // The credentials are set again while the delegate already exists; the next upload must use
    // the new bucket.
    AppDelegate::setUpCloudCredentials(configuration);
    delegate->uploadFastToTemp({os::Value(pngData(60, 30))}, {}, false, true);
    ASSERT_TRUE(spinUntil([&] { return s3.keys().size() == 4; }));
    for (const std::string& key : s3.keys())
        EXPECT_EQ(key.rfind("team/shots/", 0), 0U) << key;
}

// Builds a settings reply listing the given projects in order, each named "P" plus its id with one
// user, Ann, id 7; for example {{1, false}, {3, true}} lists P1 not temporary, then P3 temporary.
std::string projectList(const std::vector<std::pair<int, bool>>& projects)
{
    std::string text;
    for (const auto& [id, temporary] : projects)
        text += (text.empty() ? "" : ",") + os::format(R"({"id":%d,"name":"P%d","temporary":%@,"users":[{"id":7,"name":"Ann"}]})",
                                                      id, id, std::string(temporary ? "true" : "false"));
    return R"({"success":1,"result":{"projects":[)" + text + "]}}";
}

// The ids of the projects in list order, as strings, for comparing orderings.
std::vector<std::string> idsOf(const os::Value::Array& projects)
{
    std::vector<std::string> ids;
    for (const os::Value& project : projects)
        ids.push_back(project["id"].stringValue());
    return ids;
}

// The delegate lists projects in reverse of the reply's order, with only this list's temporary
// project moved to the front, and the list without public drops that project.
TEST_F(UploadRoadsTest, TheProjectListPutsOnlyThisListsTemporaryProjectFirst)
{
    using Ids = std::vector<std::string>;
    const struct {
        const char* what;
        std::vector<std::pair<int, bool>> list;
        Ids projects;
        Ids withoutPublic;
    } cases[] = {
        {"temporary third of five", {{1, false}, {2, false}, {3, true}, {4, false}, {5, false}},
         {"3", "5", "4", "2", "1"}, {"5", "4", "2", "1"}},
        {"none temporary", {{1, false}, {2, false}}, {"2", "1"}, {"2", "1"}},
        // The id of the last temporary project (3) is still known, but this
        // list has no temporary project: nothing moves.
        {"stale temporary id", {{3, false}, {4, false}}, {"4", "3"}, {"4", "3"}},
        {"empty", {}, {}, {}},
    };
    // One reload notification arrives for each list that loads, and waiting for it ensures the
    // delegate has finished with that list before checking.
    int observed = 0;
    const os::ObserverToken observer = os::NotificationCenter::defaultCenter().addObserver(
        AppDelegate::kReloadProjectsNotification, delegate.get(), nullptr, [&](const os::Notification&) { ++observed; });
    int loads = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        service.reply("settings", HttpResponse::json(projectList(c.list)));
        delegate->loadProjects(false);
        ++loads;
        ASSERT_TRUE(spinUntil([&] { return observed == loads; }));
        EXPECT_EQ(idsOf(delegate->projects()), c.projects);
        EXPECT_EQ(idsOf(delegate->projectsWithoutPublic()), c.withoutPublic);
        // Every project gains an assignee list with an unassigned entry of id 0 first, followed by
        // the project's single user, so two in all.
        for (const os::Value& project : delegate->projects()) {
            const os::Value& assignees = project["assignees"];
            ASSERT_EQ(assignees.count(), 2U);
            EXPECT_EQ(assignees[0]["name"].stringValue(), AppDelegate::kUnassignedName);
            EXPECT_EQ(assignees[0]["id"].intValue(), 0);
        }
    }
    // After the later lists with no temporary project, the id of the last temporary project is
    // still known.
    EXPECT_EQ(delegate->temporaryProjectId(), "3");
    // The project menu was refreshed once for each list that loaded.
    EXPECT_EQ(menuUpdates, loads);

    service.reply("settings", HttpResponse::json(projectList({{1, false}, {9, true}})));
    delegate->loadProjects(false);
    ASSERT_TRUE(spinUntil([&] { return observed == loads + 1; }));
    // The temporary project, moved to the front, is shown under the public project name instead of
    // its own.
    EXPECT_EQ(delegate->projects().front()["name"].stringValue(), AppDelegate::kPublicProjectName);

    // A list that does not load changes nothing.
    service.reply("settings", HttpResponse::text("down", 500));
    delegate->loadProjects(false);
    // One settings request per loadProjects call: four from the loop, one for the list with 9, and
    // this one.
    ASSERT_TRUE(spinUntil([&] { return service.requests("settings").size() == static_cast<std::size_t>(loads + 2); }));
    spinUntil([] { return false; }, 200);
    // After the failed load the list is still the one from the previous reply, 9 first.
    EXPECT_EQ(idsOf(delegate->projects()), (Ids{"9", "1"}));
}

TEST_F(UploadRoadsTest, ScreenshotsAreNamedAfterTheFrontApplicationAndTheTime)
{
    // 2026-03-04 05:06:07 in the local zone.
    const QDateTime local(QDate(2026, 3, 4), QTime(5, 6, 7));
    // The frozen clock turns that local time into the date that newScreenshot uses when it names
    // the capture.
    os::ManualClock clock(os::Date::fromTimeIntervalSince1970(static_cast<double>(local.toSecsSinceEpoch())));
    const struct {
        std::string application;
        std::string name;
    } cases[] = {
        {"", "Screenshot_2026-03-04 05-06-07"},
        {"Firefox", "Firefox_2026-03-04 05-06-07"},
        {"a/b\\c*d?e\"f<g>h|i", "a-b-c-d-e-f-g-h-i_2026-03-04 05-06-07"},
        {" Spaced Out", "Spaced Out_2026-03-04 05-06-07"},
        {"\xEF\xBF\xBFNoncharacter", "Noncharacter_2026-03-04 05-06-07"},
    };
    // The handler must be set up, or bringing an application to the front would not reach the
    // delegate.
    delegate->setupAppFrontSwitchedHandler();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.application);
        front.bringToFront({c.application, "org.example"});
        // Each case brings its application to the front and takes a new screenshot, whose name is
        // then read back.
        delegate->newScreenshot(std::nullopt, false, false);
        EXPECT_EQ(delegate->nameForScreenshoot(), c.name);
        // Closed, so that the next capture opens (one editor per screen).
        os::NotificationCenter::defaultCenter().post(VLDrawView::kDrawingCloseNotification);
    }
}

TEST_F(UploadRoadsTest, RetinaIsAskedOnlyForImageDataOnADenseScreen)
{
    // A single byte is enough: only the item's kind matters here.
    const os::Value data(os::Value::Data{1});
    const os::Value path("/tmp/shot.png");
    const struct {
        os::Value item;
        bool skip;
        double scale;
        bool retina;
    } cases[] = {
        {data, false, 2.0, true}, {data, false, 1.0, false}, {data, true, 2.0, false},
        {path, false, 2.0, false}, {data, false, 1.5, true},
    };
    // Retina is asked only for image data, when skip is off and the scale is above 1, so 1.5
    // counts as well as 2.0, and a path never does.
    for (const auto& c : cases)
        EXPECT_EQ(AppDelegate::forceRetinaForUpload({c.item}, c.skip, c.scale), c.retina)
            << c.item.description() << " " << c.skip << " " << c.scale;
}

TEST_F(UploadRoadsTest, DroppedItemsGoToTheFastUploadOrTheUploadWindow)
{
    std::vector<bool> skips;
    AppComponents components;
    // This hook replaces the fast upload, so the test sees what a drop passes to it without any
    // upload taking place.
    components.uploadFastToTemp = [&](const os::Value::Array&, const os::Value::Array& points, bool disable,
                                      bool skip) {
        EXPECT_TRUE(points.empty());
        EXPECT_FALSE(disable);
        skips.push_back(skip);
    };
    auto dropping = makeDelegate(std::move(components));
    // A drop without selection goes to the fast upload with no points and disable off.
    dropping->statusItemDidDropFiles({os::Value("/tmp/a.png")}, false, true);
    EXPECT_EQ(skips, (std::vector<bool>{true})) << "the offscreen screen has scale 1.0";

    const std::filesystem::path file = kestrin::testing::makeTemporaryDirectory("handed") / "a.png";
    ASSERT_TRUE(os::files::writeAtomically(file, pngData(40, 30)));
    const os::Value data(pngData(4, 3));
    // A drop with selection opens the upload window with both items, in the order they came.
    dropping->statusItemDidDropFiles({os::Value(file.string()), data}, true, false);
    EXPECT_TRUE(dropping->multipleFiles());
    AssignWindowController* window = dropping->assignWindowController();
    ASSERT_NE(window, nullptr);
    EXPECT_TRUE(window->isVisible());
    EXPECT_FALSE(window->assignOnlyMode());
    EXPECT_FALSE(window->fromSketch());
    ASSERT_EQ(window->artboards().size(), 2u);
    // A file keeps its path and is named by its file name; image data has no path, is named
    // "Untitled" and carries its own bytes.
    EXPECT_EQ(window->artboards()[0]->filePath, file.string());
    EXPECT_EQ(window->artboards()[0]->artboardName, "a.png");
    EXPECT_FALSE(window->artboards()[1]->filePath);
    EXPECT_EQ(window->artboards()[1]->artboardName, "Untitled");
    EXPECT_EQ(window->artboards()[1]->imageData, os::desktop::byteArray(*data.asData()));
    // Nothing is decoded at hand-over: the window shows no picture.
    EXPECT_TRUE(window->artboards()[0]->artboardImage.isNull());
    EXPECT_TRUE(window->artboards()[1]->artboardImage.isNull());
    // The delegate and the window each ask for the list once.
    EXPECT_TRUE(spinUntil([&] { return service.requests("settings").size() == 2; }));

    // Every hand-over with selection gets a window of its own.
    QPointer<AssignWindowController> first = window;
    dropping->statusItemDidDropFiles({os::Value("/tmp/c.png")}, true, true);
    EXPECT_TRUE(spinUntil([&] { return first.isNull(); }));
    ASSERT_NE(dropping->assignWindowController(), nullptr);
    // The new window reports fromSketch, as this call's last argument is true where the first
    // window's was false.
    EXPECT_TRUE(dropping->assignWindowController()->fromSketch());
}

TEST_F(UploadRoadsTest, TheUploadWindowSendsAHandedOverPicturesOwnBytes)
{
    // "Send to project" from an editor at scale 2: a PNG of 144 dpi, 50 x 25 points.
    QImage picture = patterned(10);
    // patterned(10) is 100 x 50 pixels; at a ratio of 2.0 that is 50 x 25 points, the size the
    // upload form must carry.
    picture.setDevicePixelRatio(2.0);
    const QByteArray png = os::desktop::pngData(picture);
    delegate->statusItemDidDropFiles({os::Value(os::Value::Data(png.begin(), png.end()))}, true, false);
    AssignWindowController* window = delegate->assignWindowController();
    ASSERT_NE(window, nullptr);
    // The list must hold at least two projects before the second row can be selected.
    ASSERT_TRUE(spinUntil([&] { return delegate->projects().size() >= 2; }));
    QCoreApplication::processEvents(); // the window reloads its list
    window->selectRow(1);
    window->assign();
    ASSERT_TRUE(spinUntil([&] { return settled(); }, 20000));
    EXPECT_EQ(icons.back(), AppDelegate::kStatusNormal);

    const auto uploads = service.requests("ur_upload");
    ASSERT_EQ(uploads.size(), 1U);
    EXPECT_EQ(formField(uploads[0].form, "width"), "50");
    EXPECT_EQ(formField(uploads[0].form, "height"), "25");
    // The object's key is the bucket, a slash and the form's "img" field, and its body is the PNG
    // exactly as handed over.
    const auto stored = s3.object("vrln/uploads/" + formField(uploads[0].form, "img"));
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->body, png.toStdString());
}

TEST_F(UploadRoadsTest, AnExpiredTokenEndsTheUploadWithTheErrorIcon)
{
    // Posting the notification alone, with no upload started, gives the error icon and no other.
    os::NotificationCenter::defaultCenter().post(VLAPI::kTokenExpiredNotification);
    EXPECT_EQ(icons, (std::vector<unsigned>{AppDelegate::kStatusError}));
}

} // namespace
