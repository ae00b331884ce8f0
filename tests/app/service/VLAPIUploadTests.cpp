/*
 * Exercises VLAPI::uploadFiles from end to end against local StandInCognito, StandInS3 and
 * StandInService servers, then inspects what reached each of them: the registration forms the
 * service received, the objects stored in S3, the history store, the Tally events and the captured
 * log. The fixture points the default cloud configuration at those servers and installs a fixed
 * screenshot namer, a default history store, a token and a Tally recorder. Its destructor restores
 * or clears most of that shared state, so each test starts alike. Upload blocks record into an
 * Outcome and flag any call made off the main thread. Helpers spin the Qt event loop until the
 * expected endings or S3 objects appear, and several tests script the service's replies on its
 * server threads to force a known order of answers.
 */
#include "app/service/VLAPI.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include <sys/stat.h>

#include <QCoreApplication>
#include <QRandomGenerator>
#include <QImage>
#include <QThread>
#include <gtest/gtest.h>

#include "app/editor/DrawControllerNew.h"
#include "app/editor/UploadPoint.h"
#include "app/history/HistoryStore.h"
#include "app/preferences/Preferences.h"
#include "app/service/UploadPreparation.h"
#include "app/service/cloud/CloudServiceConfiguration.h"
#include "app/service/cloud/CognitoCredentialsProvider.h"
#include "app/service/cloud/S3TransferManager.h"
#include "kits/TallyKit/Tally.h"
#include "os/base/Files.h"
#include "os/base/NotificationCenter.h"
#include "os/desktop/ImageData.h"
#include "os/desktop/PngEncoder.h"
#include "tests/support/LogCapture.h"
#include "tests/support/PngBytes.h"
#include "tests/support/QtEventually.h"
#include "tests/support/TestEnvironment.h"
#include "tests/support/standin/StandInCognito.h"
#include "tests/support/standin/StandInS3.h"
#include "tests/support/standin/StandInService.h"

namespace {

using kestrin::standin::HeaderList;
using kestrin::standin::HttpResponse;
using kestrin::standin::StandInCognito;
using kestrin::standin::StandInS3;
using kestrin::standin::StandInService;
using kestrin::testing::spinUntil;

// The fixture's screenshot namer returns this, so tests can predict the fileName of image data,
// which is registered with ".png" appended.
constexpr const char* kScreenshotName = "Safari_2026-12-10 08-00-00";

// Scans in form order and returns the first match, so a later field of the same name is never
// seen.
std::string fieldOf(const HeaderList& form, const std::string& name)
{
    for (const auto& [key, value] : form)
        if (key == name)
            return value;
    // A marker rather than an empty string, so a missing field cannot pass for one sent empty.
    return "<absent>";
}

// Keeps duplicates and order, which lets the form tests compare the exact sequence of fields sent.
std::vector<std::string> fieldNames(const HeaderList& form)
{
    std::vector<std::string> names;
    for (const auto& field : form)
        names.push_back(field.first);
    return names;
}

bool isMainThread()
{
    // Compares against the thread owning the QCoreApplication, so an application instance must
    // exist when a block runs.
    return QThread::currentThread() == QCoreApplication::instance()->thread();
}

struct Progress {
    // Bytes sent in this report, the call's running total sent, and the total the call expects for
    // all its files.
    std::int64_t sent, totalSent, totalExpected;
};

// What the blocks of one call saw, each checked to run on the main thread.
struct Outcome {
    // One link per uploadDone, that is, one for each file that was registered.
    std::vector<std::string> done;
    // One entry per success; each entry is the joined links string of the whole call.
    std::vector<std::string> successes;
    std::vector<os::Error> failures;
    std::vector<Progress> progress;
    // Once any block runs off the main thread this stays true for the rest of the call.
    bool offMainThread = false;

    // Counts only endings; uploadDone reports are not endings, so a three-file call that succeeds
    // still ends once.
    std::size_t ends() const { return successes.size() + failures.size(); }
};

// Members are constructed in declaration order, so the servers exist before `api` reads the
// service host, and they are destroyed in reverse order, so `api` goes before the servers it talks
// to.
struct VLAPIUploadTest : ::testing::Test {
    StandInCognito cognito;
    StandInS3 s3;
    StandInService service;
    VLAPI api{service.host() + "/api"};
    kestrin::testing::LogCapture log;
    // Pictures go under the test home; writeFile creates subfolders on demand, so names may
    // contain slashes.
    std::filesystem::path folder = kestrin::testing::testHome() / "pictures";
    // Every Tally event recorded while the fixture lives, as a name and its attributes.
    std::vector<std::pair<std::string, os::Value::Dictionary>> events;
    // The recorder that was in place before the fixture's own; the destructor puts it back.
    Tally::Recorder previousRecorder;

    VLAPIUploadTest()
    {
        // Routes S3 traffic and Cognito credentials to the local servers for every transfer made
        // through the default configuration.
        auto configuration = std::make_shared<cloud::CloudServiceConfiguration>();
        configuration->s3Endpoint = s3.url();
        configuration->credentialsProvider =
            std::make_shared<cloud::CognitoCredentialsProvider>(cognito.url(), StandInCognito::kIdentityPoolId);
        cloud::CloudServiceConfiguration::setDefaultConfiguration(configuration);
        // A zero retry delay keeps the failing-transfer cases from waiting between attempts.
        cloud::S3TransferManager::defaultS3TransferManager().setRetryDelay(os::Seconds(0));
        VLAPI::setScreenshotNamer([] { return std::string(kScreenshotName); });
        HistoryStore::setUpDefault("data");
        // The token is set in Preferences and on the api alike; the signed-out case clears both.
        Preferences::setToken("token-7");
        api.setAPIKey("token-7");
        service.scriptTypicalReplies();
        service.checkImagesIn(s3);
        // The recorder lambda captures `this`, so it must be swapped out before the fixture is
        // destroyed, which is why the destructor restores the previous recorder first.
        previousRecorder = Tally::setRecorder(
            {[this](const std::string& name, const os::Value::Dictionary& attributes) {
                 events.emplace_back(name, attributes);
             },
             nullptr});
        std::filesystem::create_directories(folder);
    }

    // Undoes the constructor's global settings; the screenshot namer and retry delay stay as set,
    // and the next fixture sets them again.
    ~VLAPIUploadTest() override
    {
        Tally::setRecorder(previousRecorder);
        HistoryStore::setDefault(nullptr);
        cloud::CloudServiceConfiguration::setDefaultConfiguration(nullptr);
        Preferences::setToken(std::nullopt);
    }

    std::string writePicture(const std::string& name, int width, int height)
    {
        // A solid darkCyan PNG of the given pixel size; returns the path it was written to.
        return writeFile(name, kestrin::testing::pngBytes(width, height, Qt::darkCyan).toStdString());
    }

    std::string writeFile(const std::string& name, const std::string& bytes)
    {
        const auto path = folder / name;
        std::filesystem::create_directories(path.parent_path());
        // The ofstream temporary is closed at the end of this statement, so the bytes are on disk
        // before the path is returned; an existing file is overwritten.
        std::ofstream(path, std::ios::binary) << bytes;
        return path.string();
    }

    // Defaults describe a plain call: fromSketch off, project 42, no folders, templates, assignees
    // or points, and a progress block. Designated initialisers such as {.forceRetina = true}
    // override single fields.
    struct Arguments {
        bool fromSketch = false;
        bool forceRetina = false;
        os::Value projectId = 42;
        os::Value folders{};
        os::Value templates{};
        os::Value assignees{};
        os::Value points{};
        bool withProgress = true;
    };

    // Runs one call until it has ended `ends` times (success or failure).
    Outcome upload(const os::Value::Array& files) { return upload(files, Arguments{}); }
    // The blocks capture the local Outcome by reference, so they are only valid while this frame
    // lives. The fixed 200 ms spin after the wait gives late block calls a window to land while it
    // still does.
    Outcome upload(const os::Value::Array& files, const Arguments& arguments, std::size_t ends = 1)
    {
        Outcome outcome;
        // Each block gets its own copy of `check`; the copies share the Outcome through its
        // reference capture.
        auto check = [&outcome] { outcome.offMainThread |= !isMainThread(); };
        VLAPI::UploadBlocks blocks;
        blocks.uploadDone = [&, check](const std::string& link) { check(), outcome.done.push_back(link); };
        blocks.success = [&, check](const std::string& links) { check(), outcome.successes.push_back(links); };
        blocks.failure = [&, check](const os::Error& error) { check(), outcome.failures.push_back(error); };
        // With withProgress off the progress block stays unset, which lets a test check that the
        // bytes sent are still logged.
        if (arguments.withProgress)
            blocks.progress = [&, check](std::int64_t sent, std::int64_t totalSent, std::int64_t totalExpected) {
                check(), outcome.progress.push_back({sent, totalSent, totalExpected});
            };
        api.uploadFiles(files, arguments.fromSketch, arguments.forceRetina, arguments.projectId, arguments.folders,
                        arguments.templates, arguments.assignees, arguments.points, std::move(blocks));
        // EXPECT rather than ASSERT, so on a timeout the Outcome is still returned and the counts
        // it holds show up in the failures that follow. The spin after it uses an always-false
        // predicate and ignores the result: it just runs the loop for 200 ms.
        EXPECT_TRUE(spinUntil([&] { return outcome.ends() >= ends; }));
        // Late calls (a second end, thumbnails) would show here.
        spinUntil([] { return false; }, 200);
        EXPECT_FALSE(outcome.offMainThread);
        return outcome;
    }

    // Every request on the "upload" path over the whole test, not just the last call; tests take
    // differences from a count taken earlier, or back(), to find the current call's forms.
    std::vector<StandInService::Request> registrations() const { return service.requests("upload"); }

    // In a reply handler (on a server thread): holds this reply back until
    // `count` registrations have arrived and the others have had time to be
    // answered, so that it completes last.
    void answerLast(std::size_t count) const
    {
        // The count is a total since the test started, so callers pass their earlier count plus
        // the files of this call.
        EXPECT_TRUE(service.waitForRequests("upload", count));
        // The other replies have already been received; this pause lets them be answered before
        // this one returns.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }

    // The objects stored under the bucket, by key.
    std::map<std::string, StandInS3::Object> objects() const
    {
        std::map<std::string, StandInS3::Object> found;
        for (const std::string& path : s3.keys())
            found.emplace(path.substr(std::string("vrln/uploads/").size()), *s3.object(path));
        // Keys come back without the "vrln/uploads/" prefix, which is the form registrations use
        // in their "img" field.
        return found;
    }

    // Nothing of an upload is left in its private folder, and nothing ever
    // goes to the shared temporary folder.
    bool temporaryFolderEmpty() const
    {
        const auto shared = os::files::list(os::files::temporaryDirectory());
        const auto own = os::files::list(UploadPreparation::temporaryFolder());
        // The private folder may not exist yet or may already be gone, so a failed listing counts
        // as empty there. A failed listing of the shared folder makes this false.
        return shared.ok() && shared.value().empty() && (!own.ok() || own.value().empty());
    }

    // Dereferences the default store and unwraps newest() with value(), so a test that cleared the
    // default store must not call this.
    std::vector<HistoryItem> history() const { return HistoryStore::defaultStore()->newest().value(); }
};

QSize jpegSize(const StandInS3::Object& object)
{
    // Decodes strictly as JPEG; an empty QSize means the body was not one, and the size
    // comparisons then fail.
    const QImage image = QImage::fromData(QByteArray::fromStdString(object.body), "JPEG");
    return image.isNull() ? QSize() : image.size();
}

TEST_F(VLAPIUploadTest, SendsThePictureAndItsThumbnailsAndRegistersIt)
{
    // A 2:1 picture, so the expected thumbnails below are 300 x 150, 141 x 141 and 40 x 20.
    const std::string path = writePicture("shot.png", 1200, 600);
    const Outcome outcome = upload({path});

    ASSERT_EQ(outcome.successes.size(), 1u);
    EXPECT_TRUE(outcome.failures.empty());
    // With the typical scripted replies the first registration is draft 1, and the link reported
    // is the service host plus its draft path.
    const std::string link = service.host() + "/draft/1";
    EXPECT_EQ(outcome.successes[0], link);
    EXPECT_EQ(outcome.done, std::vector<std::string>{link});

    // Four objects: the picture and three thumbnails. Thumbnails may still be going up after
    // success, so this waits rather than counting at once.
    ASSERT_TRUE(spinUntil([&] { return s3.keys().size() == 4; }));
    const auto stored = objects();
    ASSERT_EQ(registrations().size(), 1u);
    const HeaderList form = registrations()[0].form;
    const std::string key = fieldOf(form, "img");
    // The key is a 32-character stem followed by the source's own extension, here ".png".
    ASSERT_EQ(key.size(), 32u + 4u) << key;
    const std::string stem = key.substr(0, 32);
    EXPECT_EQ(key, stem + ".png");
    EXPECT_EQ(fieldOf(form, "fileName"), "shot.png");
    EXPECT_EQ(fieldOf(form, "width"), "1200");
    EXPECT_EQ(fieldOf(form, "height"), "600");

    // The picture goes up unchanged; the thumbnails are JPEGs of their sizes.
    ASSERT_TRUE(stored.contains(key));
    EXPECT_EQ(stored.at(key).body, os::files::readTextFile(path).value());
    // Each thumbnail key embeds the picture key; the blur key ends in ".png" although its body is
    // checked as a JPEG like the others.
    const std::pair<std::string, QSize> thumbnails[] = {
        {"thumb_" + stem + ".png_thumb.jpg", {300, 150}},
        {"project_thumb_" + stem + ".png_project_thumb.jpg", {141, 141}},
        {"blur_" + stem + ".png", {40, 20}},
    };
    for (const auto& [thumbnailKey, size] : thumbnails) {
        ASSERT_TRUE(stored.contains(thumbnailKey)) << thumbnailKey;
        EXPECT_EQ(jpegSize(stored.at(thumbnailKey)), size) << thumbnailKey;
    }
    // Every stored object, the picture and the thumbnails alike, must carry the x-amz-acl header
    // with public-read-write.
    for (const auto& [objectKey, object] : stored) {
        const auto acl = std::find_if(object.headers.begin(), object.headers.end(),
                                      [](const auto& header) { return header.first == "x-amz-acl"; });
        ASSERT_NE(acl, object.headers.end()) << objectKey;
        EXPECT_EQ(acl->second, "public-read-write");
    }

    // Progress reaches the call's total, and every step is logged.
    ASSERT_FALSE(outcome.progress.empty());
    // For a single file the expected total is just its size, and the last report shows all of it
    // sent.
    const auto size = static_cast<std::int64_t>(stored.at(key).body.size());
    EXPECT_EQ(outcome.progress.back().totalSent, size);
    EXPECT_EQ(outcome.progress.back().totalExpected, size);
    EXPECT_TRUE(log.contains("Sent " + std::to_string(size) + " of " + std::to_string(size) + " bytes"));
    EXPECT_TRUE(log.contains("Scale factor:"));
    EXPECT_TRUE(log.contains("upload response: "));

    // Remembered in the history, counted once as a success.
    const auto items = history();
    ASSERT_EQ(items.size(), 1u);
    // The history item id is the draft id from the reply, and its path is the full link.
    EXPECT_EQ(items[0].itemId, "1");
    EXPECT_EQ(items[0].name, "shot.png");
    EXPECT_EQ(items[0].path, link);
    EXPECT_FALSE(items[0].preview.isEmpty());
    // The whole call produces a single Tally event, with success true.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].first, "actionUpload");
    EXPECT_EQ(events[0].second["success"], os::Value(true));

    // No temporary copy or thumbnail file is left behind, and nothing failed.
    EXPECT_TRUE(spinUntil([&] { return temporaryFolderEmpty(); }));
    // No "Error while" line may appear in the log, so every thumbnail upload and every file
    // removal must have succeeded.
    EXPECT_FALSE(log.contains("Error while")) << "every thumbnail went up and its file went";
}

TEST_F(VLAPIUploadTest, ThumbnailsGoUpWhenTheRegistrationEndsTheCallFirst)
{
    // A large picture handed over as data: decoding it for the thumbnails
    // outlasts its transfer and its registration (with no history to
    // remember it in), so the call has ended by the time its thumbnails are
    // made.
    HistoryStore::setDefault(nullptr);
    // At 4000 x 4000 decoding is slow, hence the 30 s allowance for the four objects below.
    const QByteArray png = kestrin::testing::pngBytes(4000, 4000, Qt::darkCyan);
    const Outcome outcome = upload({os::Value(os::Value::Data(png.begin(), png.end()))});
    ASSERT_EQ(outcome.successes.size(), 1u);
    EXPECT_TRUE(spinUntil([&] { return s3.keys().size() == 4; }, 30000)) << s3.keys().size() << " objects";
    // The test expects this line never to be logged, so work left after the call has ended must
    // not be cut off.
    EXPECT_FALSE(log.contains("its remaining blocks are dropped"));
    EXPECT_TRUE(spinUntil([&] { return temporaryFolderEmpty(); }));
}

TEST_F(VLAPIUploadTest, TwoFilesOfOneNameGetTwoKeysAndOneJoinedLinksString)
{
    // The second file's registration answers last, so the order is known.
    service.setDefaultReply("upload", [this](const StandInService::Request& request) {
        // Both files are named shot.png, so they are told apart by width; the 20-pixel file's
        // reply waits until both registrations have arrived.
        const bool second = fieldOf(request.form, "width") == "20";
        if (second)
            answerLast(2);
        // The 10-pixel file becomes draft 1 and the 20-pixel file draft 2.
        const int id = second ? 2 : 1;
        return HttpResponse::json(R"({"success": true, "draft_url": "/draft/)" + std::to_string(id) +
                                  R"(", "draft_id": )" + std::to_string(id) + "}");
    });
    const std::string first = writePicture("a/shot.png", 10, 10);
    const std::string second = writePicture("b/shot.png", 20, 20);
    // The 20-pixel file is listed first, but its reply is held back and answered last, and the
    // expected links put it last: joined with a newline in the order the registrations were
    // answered.
    const Outcome outcome = upload({second, first});

    ASSERT_EQ(outcome.successes.size(), 1u);
    const std::string host = service.host();
    EXPECT_EQ(outcome.successes[0], host + "/draft/1\n" + host + "/draft/2");
    EXPECT_EQ(outcome.done, (std::vector<std::string>{host + "/draft/1", host + "/draft/2"}));
    EXPECT_TRUE(outcome.failures.empty());

    const auto forms = registrations();
    ASSERT_EQ(forms.size(), 2u);
    // The same file name yields different keys, so a key does not come from the name alone.
    EXPECT_NE(fieldOf(forms[0].form, "img"), fieldOf(forms[1].form, "img"));
    EXPECT_EQ(fieldOf(forms[0].form, "fileName"), "shot.png");
    EXPECT_EQ(fieldOf(forms[1].form, "fileName"), "shot.png");
    // Two files with four objects each makes eight.
    ASSERT_TRUE(spinUntil([&] { return s3.keys().size() == 8; }));
    EXPECT_EQ(history().size(), 2u);

    // The progress of both files adds up to the call's total.
    std::int64_t sent = 0;
    // Summing each report's `sent` must reach the expected total, so no bytes are counted twice or
    // dropped across the two files.
    for (const Progress& step : outcome.progress)
        sent += step.sent;
    EXPECT_EQ(sent, outcome.progress.back().totalExpected);
    EXPECT_EQ(outcome.progress.back().totalSent, outcome.progress.back().totalExpected);
    EXPECT_TRUE(spinUntil([&] { return temporaryFolderEmpty(); }));
}

TEST_F(VLAPIUploadTest, SketchExportsLoseTheirRetinaSuffixAndHalfTheirSize)
{
    // Both flags on: "@2x" is dropped from the name, and 2000 x 1000 pixels is registered as 1000
    // x 500.
    Arguments sketch;
    sketch.fromSketch = true;
    sketch.forceRetina = true;
    ASSERT_EQ(upload({writePicture("Artboard@2x.png", 2000, 1000)}, sketch).successes.size(), 1u);
    const HeaderList form = registrations().back().form;
    EXPECT_EQ(fieldOf(form, "fileName"), "Artboard.png");
    EXPECT_EQ(fieldOf(form, "width"), "1000");
    EXPECT_EQ(fieldOf(form, "height"), "500");

    // Not from Sketch: name and size as they are.
    ASSERT_EQ(upload({writePicture("Other@2x.png", 2000, 1000)}, {.forceRetina = true}).successes.size(), 1u);
    // With only forceRetina set, the name and the pixel size are registered unchanged.
    EXPECT_EQ(fieldOf(registrations().back().form, "fileName"), "Other@2x.png");
    EXPECT_EQ(fieldOf(registrations().back().form, "width"), "2000");
}

TEST_F(VLAPIUploadTest, EveryKnownFormatIsSizedAndPhotoshopFilesAreKeyedAsPNG)
{
    QImage picture(120, 60, QImage::Format_RGB32);
    picture.fill(Qt::darkCyan);
    // readTextFile is used here only to get the fixture's raw bytes into a string.
    const std::string psd = os::files::readTextFile(kestrin::testing::sourceDirectory() /
                                                    "tests/app/service/fixtures/design.psd")
                                .value();
    struct Case {
        const char* name;
        std::string bytes;
        const char* extension;
        std::size_t objects; // the picture, and its thumbnails where a reader decodes it
    };
    // The expected key extension is lower case even for "Scan.TIFF", and both .psd names are keyed
    // with "png".
    const Case cases[] = {
        {"Scan.TIFF", kestrin::testing::imageBytes(picture, "TIFF").toStdString(), "tiff", 4},
        {"page.webp", kestrin::testing::imageBytes(picture, "WEBP").toStdString(), "webp", 4},
        // A PNG under a Photoshop name, and a real Photoshop file (made by
        // ImageMagick) whose composite no installed reader decodes: sized
        // from its header, sent without thumbnails.
        {"Design.PsD", kestrin::testing::pngBytes(picture).toStdString(), "png", 4},
        {"Layers.psd", psd, "png", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // S3 keeps objects across loop turns, so each case counts from this baseline.
        const std::size_t stored = s3.keys().size();
        ASSERT_EQ(upload({writeFile(c.name, c.bytes)}).successes.size(), 1u);
        const HeaderList form = registrations().back().form;
        EXPECT_EQ(fieldOf(form, "fileName"), c.name);
        EXPECT_EQ(fieldOf(form, "width"), "120");
        EXPECT_EQ(fieldOf(form, "height"), "60");
        const std::string key = fieldOf(form, "img");
        EXPECT_TRUE(key.ends_with(std::string(".") + c.extension)) << key;
        ASSERT_TRUE(spinUntil([&] { return s3.keys().size() == stored + c.objects; }));
        // After the expected count is reached, a further 200 ms shows that no extra thumbnail
        // arrives late, for instance for the file sent without thumbnails.
        spinUntil([] { return false; }, 200);
        EXPECT_EQ(s3.keys().size(), stored + c.objects);
        // Only the objects whose keys contain this picture's stem belong to this case.
        const std::string stem = key.substr(0, 32);
        for (const auto& [objectKey, object] : objects()) {
            if (objectKey.find(stem) == std::string::npos)
                continue;
            // Each of this picture's objects, thumbnails included, carries the key's extension
            // somewhere in its key.
            EXPECT_NE(objectKey.find(std::string(".") + c.extension), std::string::npos) << objectKey;
            if (objectKey == key)
                EXPECT_EQ(object.body, c.bytes);
            else
                EXPECT_EQ(jpegSize(object).width(), objectKey.starts_with("thumb_") ? 300 : objectKey.starts_with("blur_") ? 40 : 141);
        }
        // newest() lists the latest upload first, so front() is this case's item.
        EXPECT_EQ(history().front().name, c.name);
    }
    EXPECT_TRUE(spinUntil([&] { return temporaryFolderEmpty(); }));
}

TEST_F(VLAPIUploadTest, AScale2ScreenshotRegistersItsPointsWithPointRecordsInPixels)
{
    // What the editor's send makes on a scale-2 screen: a 200 x 150 point
    // area as a 400 x 300 pixel PNG that states 144 dots per inch, and the
    // point records in pixels.
    QImage area(400, 300, QImage::Format_ARGB32_Premultiplied);
    // A device pixel ratio of 2 is what makes pngData state 144 dots per inch in the file.
    area.setDevicePixelRatio(2);
    area.fill(Qt::blue);
    const QByteArray png = os::desktop::pngData(area);
    const VLRect chosen(100, 100, 200, 150);
    const auto point = std::make_shared<VLDrawItem>();
    point->setType(VLDrawModePoint);
    point->setBounds(VLRect(150, 150, 32, 32));
    point->setText(QString("here"));
    point->setColor(DrawControllerNew::color1());
    Arguments arguments;
    // The point is converted by dictionaryFromItem with the chosen area and scale 2; the form
    // values it must yield are 132 for left and 168 for top.
    arguments.points = os::Value::array({DrawControllerNew::dictionaryFromItem(*point, chosen, 2)});

    ASSERT_EQ(upload({os::Value(os::Value::Data(png.begin(), png.end()))}, arguments).successes.size(), 1u);
    const HeaderList form = registrations().back().form;
    // 400 pixels at scale 2 register as 200 points wide, and 300 pixels as 150 high.
    EXPECT_EQ(fieldOf(form, "width"), "200");
    EXPECT_EQ(fieldOf(form, "height"), "150");
    EXPECT_EQ(fieldOf(form, "points[][left]"), "132");
    EXPECT_EQ(fieldOf(form, "points[][top]"), "168");
    EXPECT_EQ(fieldOf(form, "points[][comment]"), "here");

    // The picture itself goes up in its pixels; a 1x picture counts a pixel a
    // point.
    ASSERT_TRUE(spinUntil([&] { return s3.keys().size() == 4; }));
    // The stored body is the same bytes as the PNG, still 400 x 300 pixels; only the registered
    // size is in points.
    EXPECT_EQ(objects().at(fieldOf(form, "img")).body, png.toStdString());
    // An RGB32 picture made without a pixel ratio registers its 400 x 300 pixels unchanged.
    QImage plain(400, 300, QImage::Format_RGB32);
    plain.fill(Qt::red);
    const QByteArray plainPNG = os::desktop::pngData(plain);
    ASSERT_EQ(upload({os::Value(os::Value::Data(plainPNG.begin(), plainPNG.end()))}).successes.size(), 1u);
    EXPECT_EQ(fieldOf(registrations().back().form, "width"), "400");
    EXPECT_EQ(fieldOf(registrations().back().form, "height"), "300");
}

TEST_F(VLAPIUploadTest, APictureInMemoryGoesUpAsItsPNGWithThePreviewOfThePictureItself)
{
    // Noise at a size whose preview has blended edges: a preview scaled from
    // anything but the picture would differ.
    const QImage picture = kestrin::testing::noisePicture(301, 157, 5);
    // The call is handed the encoding object itself; the stored body must equal what wait()
    // finally yields.
    const auto encoding = os::desktop::PngEncoding::start(picture);
    s3.setReadBytesPerSecond(200000); // the preview is ready before the registration ends

    ASSERT_EQ(upload({os::Value::object(encoding)}).successes.size(), 1u);
    // Set back to zero once the call has ended, before waiting for the thumbnails.
    s3.setReadBytesPerSecond(0);
    const HeaderList form = registrations().back().form;
    EXPECT_EQ(fieldOf(form, "width"), "301");
    EXPECT_EQ(fieldOf(form, "height"), "157");
    ASSERT_TRUE(spinUntil([&] { return s3.keys().size() == 4; }));
    EXPECT_EQ(objects().at(fieldOf(form, "img")).body, encoding->wait().toStdString());
    ASSERT_EQ(history().size(), 1u);
    // The preview must match previewData of the QImage itself, not of the PNG bytes or of a
    // decoded copy.
    EXPECT_EQ(history()[0].preview, HistoryItem::previewData(picture));
    EXPECT_TRUE(spinUntil([&] { return temporaryFolderEmpty(); }));
}

TEST_F(VLAPIUploadTest, ImageDataHasThePreviewOfItsOwnBytesMadeWhileItGoesUp)
{
    // Made on the call's queue while the picture goes up, from the bytes
    // themselves, not from the picture decoded for the thumbnails.
    const QByteArray png = os::desktop::pngData(kestrin::testing::noisePicture(301, 157, 7));
    s3.setReadBytesPerSecond(200000);

    ASSERT_EQ(upload({os::Value(os::Value::Data(png.begin(), png.end()))}).successes.size(), 1u);
    s3.setReadBytesPerSecond(0);
    ASSERT_TRUE(spinUntil([&] { return s3.keys().size() == 4; }));
    ASSERT_EQ(history().size(), 1u);
    // Here the preview must match previewData of the PNG bytes as they were given.
    EXPECT_EQ(history()[0].preview, HistoryItem::previewData(png));
    EXPECT_TRUE(spinUntil([&] { return temporaryFolderEmpty(); }));
}

TEST_F(VLAPIUploadTest, TheProgressTotalIsEveryFilesSizeFromTheFirstByte)
{
    // A small file first, then one that takes a while to read and decode:
    // the small one's bytes are counted against both sizes all the same.
    QImage noise(1600, 1600, QImage::Format_RGB32);
    // A seeded generator fills every pixel at random, so the PNG compresses poorly and is large.
    QRandomGenerator random(5);
    for (int y = 0; y < noise.height(); ++y) {
        auto* row = reinterpret_cast<QRgb*>(noise.scanLine(y));
        for (int x = 0; x < noise.width(); ++x)
            row[x] = random.generate();
    }
    const std::string small = writePicture("small.png", 10, 10);
    const std::string large = writeFile("large.png", kestrin::testing::pngBytes(noise).toStdString());
    // The expected total is the sum of both files' sizes on disk.
    const std::int64_t total = static_cast<std::int64_t>(std::filesystem::file_size(small) +
                                                         std::filesystem::file_size(large));

    const Outcome outcome = upload({small, large});
    ASSERT_FALSE(outcome.progress.empty());
    std::int64_t sent = 0;
    std::int64_t previous = 0;
    for (const Progress& step : outcome.progress) {
        sent += step.sent;
        // Every report, the small file's first ones included, must already state the total of both
        // files.
        EXPECT_EQ(step.totalExpected, total);
        // The total sent is read when the report runs, so it may be ahead of
        // the reports so far, never behind them nor beyond the total.
        EXPECT_GE(step.totalSent, previous);
        EXPECT_LE(step.totalSent, total);
        previous = step.totalSent;
    }
    // The per-report amounts sum to the total, and the last running total equals it.
    EXPECT_EQ(sent, total);
    EXPECT_EQ(previous, total);
}

TEST_F(VLAPIUploadTest, CopiesAndThumbnailsArePrivateWhileTheyExist)
{
    // Image data goes up from a copy; S3 reads slowly, so the copy is there
    // to look at while it goes up.
    s3.setReadBytesPerSecond(20000);
    // Random pixels barely compress, so this 300 x 300 PNG takes many seconds to read at 20,000
    // bytes per second, which is why the spin below allows up to 60 s.
    QImage picture(300, 300, QImage::Format_RGB32);
    QRandomGenerator random(9);
    for (int y = 0; y < picture.height(); ++y)
        for (int x = 0; x < picture.width(); ++x)
            picture.setPixel(x, y, random.generate());
    const QByteArray png = kestrin::testing::pngBytes(picture);
    ::umask(0);

    // The blocks are built by hand so the folder can be polled while the call runs, rather than
    // only after it ends.
    VLAPI::UploadBlocks blocks;
    bool ended = false;
    blocks.success = [&](const std::string&) { ended = true; };
    blocks.failure = [&](const os::Error&) { ended = true; };
    api.uploadFiles({os::Value(os::Value::Data(png.begin(), png.end()))}, false, false, 42, {}, {}, {}, {},
                    std::move(blocks));
    const auto uploads = UploadPreparation::temporaryFolder();
    std::set<std::string> seen;
    bool allPrivate = true;
    // Each turn of the loop lists the private folder. An lstat failure means the file vanished
    // between listing and stat, and it is skipped.
    spinUntil([&] {
        for (const std::string& name : os::files::list(uploads).valueOr({})) {
            struct stat status {};
            if (::lstat((uploads / name).c_str(), &status) == 0) {
                // A name ending in "_image_to_uload.png" counts as the copy; any other file counts
                // as a thumbnail.
                seen.insert(name.ends_with("_image_to_uload.png") ? "copy" : "thumbnail");
                // Masking with 07777 keeps the permission and special bits; they must be exactly
                // 0600, owner read and write only. The umask of 0 set above keeps the process
                // umask from narrowing the modes that show up here.
                allPrivate &= (status.st_mode & 07777) == 0600;
            }
        }
        // Polling continues until the call has ended and all four objects are stored, so the
        // thumbnail files are watched as well.
        return ended && s3.keys().size() == 4;
    }, 60000);
    ::umask(022);
    s3.setReadBytesPerSecond(0);
    EXPECT_TRUE(ended);
    EXPECT_TRUE(seen.contains("copy"));
    EXPECT_TRUE(allPrivate);
    struct stat status {};
    ASSERT_EQ(::lstat(uploads.c_str(), &status), 0);
    // The folder itself must be owner-only, mode 0700.
    EXPECT_EQ(status.st_mode & 07777, 0700u);
    EXPECT_TRUE(spinUntil([&] { return temporaryFolderEmpty(); }));
}

TEST_F(VLAPIUploadTest, ImageDataIsNamedByTheScreenshotNamer)
{
    const QByteArray png = kestrin::testing::pngBytes(30, 20, Qt::red);
    const os::Value data(os::Value::Data(png.begin(), png.end()));
    // Without a progress block the bytes sent are still logged.
    const Outcome outcome = upload({data}, {.withProgress = false});
    ASSERT_EQ(outcome.successes.size(), 1u);
    const HeaderList form = registrations()[0].form;
    // Image data has no file name, so the namer's string plus ".png" is used, both in the form and
    // in the history.
    EXPECT_EQ(fieldOf(form, "fileName"), std::string(kScreenshotName) + ".png");
    EXPECT_EQ(fieldOf(form, "width"), "30");
    EXPECT_TRUE(outcome.progress.empty());
    // The "Sent" line is logged even with no progress block, giving the full byte count of the
    // data.
    EXPECT_TRUE(log.contains("Sent " + std::to_string(png.size()) + " of " + std::to_string(png.size()) + " bytes"));
    EXPECT_EQ(history()[0].name, std::string(kScreenshotName) + ".png");
    EXPECT_FALSE(history()[0].preview.isEmpty());
}

TEST_F(VLAPIUploadTest, RegistrationFormsCarryTheCallsArgumentsInOrder)
{
    Arguments all;
    all.projectId = 42;
    // Templates, assignees and folders are handed out by file position: the first file gets 501,
    // assignee 7 and folder f1; the second gets 502 and a folder, but no assignee, since that list
    // has one entry.
    all.templates = os::Value::array({501, 502});
    all.assignees = os::Value::array({7});
    all.folders = os::Value::array({"f1", "f2"});
    // The single point is sent with both files.
    all.points = os::Value::array({os::Value::dictionary({{"left", 10.5}, {"top", 20.0}, {"comment", "fix"}})});
    const std::string first = writePicture("one.png", 8, 8);
    const std::string second = writePicture("two.png", 8, 8);
    ASSERT_EQ(upload({first, second}, all).successes.size(), 1u);

    auto forms = registrations();
    ASSERT_EQ(forms.size(), 2u);
    // The two registrations may arrive in either order, so they are sorted by fileName before
    // fields are compared.
    std::sort(forms.begin(), forms.end(),
              [](const auto& a, const auto& b) { return fieldOf(a.form, "fileName") < fieldOf(b.form, "fileName"); });
    // The fields must come in exactly this order, with authid first and img last.
    EXPECT_EQ(fieldNames(forms[0].form),
              (std::vector<std::string>{"authid", "projectid", "templateid", "assigned_id", "folderid",
                                        "points[][left]", "points[][top]", "points[][comment]", "fileName", "width",
                                        "height", "img"}));
    EXPECT_EQ(fieldOf(forms[0].form, "authid"), "token-7");
    EXPECT_EQ(fieldOf(forms[0].form, "projectid"), "42");
    EXPECT_EQ(fieldOf(forms[0].form, "templateid"), "501");
    EXPECT_EQ(fieldOf(forms[0].form, "folderid"), "f1");
    // The 10.5 is sent as written, with no rounding.
    EXPECT_EQ(fieldOf(forms[0].form, "points[][left]"), "10.5");
    // The second file has a template and a folder but no assignee of its own.
    EXPECT_EQ(fieldNames(forms[1].form),
              (std::vector<std::string>{"authid", "projectid", "templateid", "folderid", "points[][left]",
                                        "points[][top]", "points[][comment]", "fileName", "width", "height", "img"}));
    EXPECT_EQ(fieldOf(forms[1].form, "templateid"), "502");

    // Signed out: "ur_upload", no "authid", only what is always sent.
    Preferences::setToken(std::nullopt);
    // Signed out means no token in Preferences and no API key on the api; the registration then
    // goes to "ur_upload" instead of "upload".
    api.setAPIKey(std::nullopt);
    ASSERT_EQ(upload({first}).successes.size(), 1u);
    // These requests are separate from registrations(), which only lists the "upload" path.
    const auto signedOut = service.requests("ur_upload");
    ASSERT_EQ(signedOut.size(), 1u);
    EXPECT_EQ(fieldNames(signedOut[0].form),
              (std::vector<std::string>{"projectid", "fileName", "width", "height", "img"}));
}

TEST_F(VLAPIUploadTest, EveryFailureEndsTheCallWithAnError)
{
    struct Case {
        const char* name;
        std::function<void(VLAPIUploadTest&)> arrange;
        std::string domain;
        std::int64_t code;
        std::string description; // empty: not checked
        // How many registrations the case makes, and the success values its Tally events must
        // carry, in order.
        std::size_t registrations;
        std::vector<bool> events;
    };
    // A refusal is a reply whose JSON has success false; it is registered once and yields two
    // Tally events, true then false. A 503 transport failure yields no events and leaves the
    // domain unchecked. A 403 from S3 on the first put stops the file before any registration and
    // fails in the S3TransferManager domain with code 403.
    const Case cases[] = {
        {"refused",
         [](VLAPIUploadTest& t) {
             t.service.reply("upload", HttpResponse::json(R"({"success": false, "message": "Project is closed"})"));
         },
         VLAPI::kErrorDomain, VLAPI::kErrorCode, "Project is closed", 1, {true, false}},
        {"transport",
         [](VLAPIUploadTest& t) { t.service.reply("upload", HttpResponse::text("down", 503)); },
         "", 0, "", 1, {}},
        {"image transfer",
         [](VLAPIUploadTest& t) { t.s3.refuseNext(1, 403, "AccessDenied"); },
         cloud::S3TransferManager::kErrorDomain, 403, "", 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The arrange functions take the fixture as an argument, so they can script its servers
        // without capturing it.
        VLAPIUploadTest& t = *this;
        // The servers and the history accumulate across cases, so each case measures against these
        // counts; events are cleared instead.
        const std::size_t registeredBefore = registrations().size();
        const std::size_t objectsBefore = s3.keys().size();
        const std::size_t historyBefore = history().size();
        events.clear();
        c.arrange(t);

        const Outcome outcome = upload({writePicture(std::string(c.name) + ".png", 100, 50)});
        EXPECT_TRUE(outcome.successes.empty());
        EXPECT_TRUE(outcome.done.empty());
        ASSERT_EQ(outcome.failures.size(), 1u);
        if (!c.domain.empty()) {
            EXPECT_EQ(outcome.failures[0].domain(), c.domain);
            EXPECT_EQ(outcome.failures[0].code(), c.code);
        }
        if (!c.description.empty()) {
            EXPECT_EQ(outcome.failures[0].localizedDescription(), c.description);
        }
        EXPECT_EQ(registrations().size() - registeredBefore, c.registrations);
        // No failed case adds a history item.
        EXPECT_EQ(history().size(), historyBefore);
        std::vector<bool> successes;
        for (const auto& event : events)
            successes.push_back(event.second["success"].boolValue());
        EXPECT_EQ(successes, c.events);
        // A failed image transfer sends no thumbnails; a registered-or-not
        // file that went up does.
        if (c.registrations == 0) {
            // No object is stored at all, not even a thumbnail.
            EXPECT_EQ(s3.keys().size(), objectsBefore);
        }
        EXPECT_TRUE(spinUntil([&] { return temporaryFolderEmpty(); }));
    }
    // Checked after the loop: the refused case must have logged its message.
    EXPECT_TRUE(log.contains("upload error: Project is closed"));
}

TEST_F(VLAPIUploadTest, AnUnknownUserExpiresTheTokenAndFailsTheCall)
{
    int expired = 0;
    // The observer handle is kept in a local, so the observer stays registered for the whole test.
    auto observer = os::NotificationCenter::defaultCenter().addObserver(
        VLAPI::kTokenExpiredNotification, nullptr, nullptr, [&](const os::Notification&) { ++expired; });
    service.reply("upload", HttpResponse::json(R"({"success": false, "message": "Undefined @user"})"));

    const Outcome outcome = upload({writePicture("shot.png", 10, 10)});
    // Exactly one token-expired notification is posted for the call.
    EXPECT_EQ(expired, 1);
    EXPECT_TRUE(outcome.successes.empty());
    ASSERT_EQ(outcome.failures.size(), 1u);
    EXPECT_EQ(outcome.failures[0].domain(), VLAPI::kErrorDomain);
    EXPECT_EQ(outcome.failures[0].code(), VLAPI::kErrorCode);
    // The failure carries the VLAPI domain, code and the fixed undefined-user message, not the
    // reply's text.
    EXPECT_EQ(outcome.failures[0].localizedDescription(), VLAPI::kUndefinedUserMessage);
}

TEST_F(VLAPIUploadTest, ACallWithAFailedFileEndsOnceWithTheFailureAfterTheOthersLinks)
{
    // "b" is refused; "a" and "c" are registered. Whichever answers last, the
    // call ends once, with b's failure, and a's and c's links have come.
    const struct {
        // The three files' replies differ only in which one is held back until all three have
        // arrived.
        const char* what;
        std::string last; // the file whose registration answers last
    } cases[] = {{"the refusal first", "c.png"}, {"the refusal last", "b.png"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::size_t before = registrations().size();
        const std::size_t historyBefore = history().size();
        // c and before are captured by value because the handler runs on a server thread; `before
        // + 3` waits for all three files of this call.
        service.setDefaultReply("upload", [this, c, before](const StandInService::Request& request) {
            const std::string name = fieldOf(request.form, "fileName");
            if (name == c.last)
                answerLast(before + 3);
            if (name == "b.png")
                return HttpResponse::json(R"({"success": 0, "message": "No room"})");
            const std::string id = name == "a.png" ? "1" : "3";
            return HttpResponse::json(R"({"success": 1, "draft_url": "/draft/)" + id + R"(", "draft_id": )" + id + "}");
        });
        const Outcome outcome =
            upload({writePicture("a.png", 4, 4), writePicture("b.png", 4, 4), writePicture("c.png", 4, 4)});
        EXPECT_TRUE(outcome.successes.empty());
        ASSERT_EQ(outcome.failures.size(), 1u);
        EXPECT_EQ(outcome.failures[0].localizedDescription(), "No room");
        // The order of a's and c's links is not fixed, so they are sorted before comparing.
        auto done = outcome.done;
        std::sort(done.begin(), done.end());
        EXPECT_EQ(done, (std::vector<std::string>{service.host() + "/draft/1", service.host() + "/draft/3"}));
        // Files registered before or after the failure are still remembered in the history.
        EXPECT_EQ(history().size(), historyBefore + 2);
    }

    // A transport failure of the file that ends the call ends it likewise.
    const std::size_t before = registrations().size();
    service.setDefaultReply("upload", [this, before](const StandInService::Request& request) {
        if (fieldOf(request.form, "fileName") == "b.png") {
            // Two files in this call, so the held reply waits for before + 2.
            answerLast(before + 2);
            return HttpResponse::text("gone", 500);
        }
        return HttpResponse::json(R"({"success": true, "draft_url": "/draft/5", "draft_id": 5})");
    });
    const Outcome lastFails = upload({writePicture("a.png", 4, 4), writePicture("b.png", 4, 4)});
    EXPECT_TRUE(lastFails.successes.empty());
    // a's link still comes, yet the call ends only with b's failure.
    EXPECT_EQ(lastFails.done.size(), 1u);
    EXPECT_EQ(lastFails.failures.size(), 1u);
}

TEST_F(VLAPIUploadTest, AnUnknownUserEndsOnlyItsOwnRegistration)
{
    // "a" is answered "Undefined @user" once "b" (same call) and "c" (another
    // call) are in flight; theirs come 300 ms later and still count.
    service.setDefaultReply("upload", [this](const StandInService::Request& request) {
        // Every reply first waits until all three registrations, a and b from the first call and c
        // from the second, have arrived. a is answered at once; b and c sleep a further 300 ms.
        answerLast(3);
        if (fieldOf(request.form, "fileName") == "a.png")
            return HttpResponse::json(R"({"success": false, "message": "Undefined @user"})");
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const std::string id = fieldOf(request.form, "fileName") == "b.png" ? "2" : "3";
        return HttpResponse::json(R"({"success": true, "draft_url": "/draft/)" + id + R"(", "draft_id": )" + id + "}");
    });
    int expired = 0;
    // The local handle keeps the observer registered for the whole test.
    auto observer = os::NotificationCenter::defaultCenter().addObserver(
        VLAPI::kTokenExpiredNotification, nullptr, nullptr, [&](const os::Notification&) { ++expired; });

    Outcome first;
    Outcome second;
    // These blocks do not check the thread and have no progress block; they capture the Outcome by
    // reference, and both Outcomes live until the spin below ends.
    const auto blocksFor = [](Outcome& outcome) {
        VLAPI::UploadBlocks blocks;
        blocks.uploadDone = [&outcome](const std::string& link) { outcome.done.push_back(link); };
        blocks.success = [&outcome](const std::string& links) { outcome.successes.push_back(links); };
        blocks.failure = [&outcome](const os::Error& error) { outcome.failures.push_back(error); };
        return blocks;
    };
    api.uploadFiles({writePicture("a.png", 4, 4), writePicture("b.png", 4, 4)}, false, false, 42, {}, {}, {}, {},
                    blocksFor(first));
    api.uploadFiles({writePicture("c.png", 4, 4)}, false, false, 42, {}, {}, {}, {}, blocksFor(second));
    // Each call must end exactly once.
    ASSERT_TRUE(spinUntil([&] { return first.ends() == 1 && second.ends() == 1; }));

    // A single expiry, from a's reply alone.
    EXPECT_EQ(expired, 1);
    ASSERT_EQ(first.failures.size(), 1u);
    EXPECT_EQ(first.failures[0].localizedDescription(), VLAPI::kUndefinedUserMessage);
    // b's link still counts toward the first call even though a ended it with a failure.
    EXPECT_EQ(first.done, std::vector<std::string>{service.host() + "/draft/2"});
    EXPECT_EQ(second.successes, std::vector<std::string>{service.host() + "/draft/3"});
    // b and c are remembered; a is not.
    EXPECT_EQ(history().size(), 2u);
}

TEST_F(VLAPIUploadTest, UndecodableAndUnreadableFiles)
{
    // Bytes that are no picture still go up and are registered with no size,
    // but have no thumbnails.
    const Outcome garbage = upload({writeFile("notes.png", "not a picture")});
    // Bytes that do not decode are still registered, with width and height "0".
    ASSERT_EQ(garbage.successes.size(), 1u);
    EXPECT_EQ(fieldOf(registrations()[0].form, "width"), "0");
    EXPECT_EQ(fieldOf(registrations()[0].form, "height"), "0");
    // A 300 ms pause shows that no thumbnail arrives late; only the file itself is stored.
    spinUntil([] { return false; }, 300);
    EXPECT_EQ(s3.keys().size(), 1u);

    // A file that cannot be read even with "_" for "-" fails the call and
    // sends nothing.
    const Outcome missing = upload({(folder / "no-such-file.png").string()});
    // A missing file fails with a POSIX-domain error.
    EXPECT_TRUE(missing.successes.empty());
    ASSERT_EQ(missing.failures.size(), 1u);
    EXPECT_EQ(missing.failures[0].domain(), os::Error::kPOSIXDomain);
    // The put count stays at the first upload's single put, so the missing file was never sent.
    EXPECT_EQ(s3.putCount(), 1);
    EXPECT_EQ(registrations().size(), 1u);

    // An empty call ends at once with no links.
    const Outcome empty = upload({});
    // An empty call succeeds once with an empty links string rather than not ending at all.
    EXPECT_EQ(empty.successes, std::vector<std::string>{""});
}

} // namespace
