/*
 * Checks the delegate's entry points over fakes: task-panel shortcuts, handed-in files, area
 * capture, the image-editor export and the Sketch plug-in install. Each test builds its delegate
 * through makeDelegate, usually with hooks from recordingComponents that append one text step per
 * call to `steps`, so an expectation is just a list of strings. Fast uploads are also kept whole
 * in `fastUploads` for checks on their points and flags. SetUp and TearDown swap the general
 * pasteboard and clear the saved token, because both outlive a single test.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <QImage>
#include <QTimer>

#include "app/preferences/Preferences.h"
#include "app/shell/AppDelegate.h"
#include "os/base/Files.h"
#include "os/base/Format.h"
#include "os/desktop/Pasteboard.h"
#include "os/desktop/testing/FakeAppearanceMonitor.h"
#include "os/desktop/testing/FakeAreaCapture.h"
#include "os/desktop/testing/FakeFrontApplicationMonitor.h"
#include "os/desktop/testing/FakeReachabilityMonitor.h"
#include "os/desktop/testing/FakeScriptRunner.h"
#include "os/desktop/testing/FakeUrlEventSource.h"
#include "tests/support/LogCapture.h"
#include "tests/support/PngBytes.h"
#include "tests/support/TestEnvironment.h"

namespace {

using Steps = std::vector<std::string>;
using os::desktop::Pasteboard;
using os::desktop::ScriptResult;

// The front application the export tests bring forward. Its name is also the first answer the fake
// script runner gives, so the delegate sees a matching process.
const os::desktop::FrontApplication kPhotoshop{"Adobe Photoshop 2024", "com.adobe.Photoshop"};

// Joins items with commas, writing strings as they are and data as "<data>". For example,
// {"/tmp/a.png", data} gives "/tmp/a.png,<data>", and an empty array gives "", which is why a call
// with no files records "temp:|YES".
std::string describe(const os::Value::Array& items)
{
    std::string text;
    for (const os::Value& item : items)
        text += (text.empty() ? "" : ",") + (item.isString() ? *item.asString() : std::string("<data>"));
    return text;
}

// A delegate over fakes whose task-panel and upload hooks record each call.
class EntryPointsTest : public ::testing::Test {
protected:
    // Every argument of one uploadFastToTemp call, so tests can check points and flags that the
    // step text leaves out.
    struct FastUpload {
        os::Value::Array items;
        os::Value::Array points;
        bool disableComments;
        bool skipRetinaCheck;
    };

    // setGeneral answers the pasteboard it replaced, which TearDown puts back.
    void SetUp() override { previousPasteboard = Pasteboard::setGeneral(&pasteboard); }
    void TearDown() override
    {
        Pasteboard::setGeneral(previousPasteboard);
        // Without this, a token set by one test would let the next test's entries act.
        Preferences::setToken(std::nullopt);
    }

    // Flags are written as "YES"/"NO", so a step string fixes both the order of the calls and
    // their arguments.
    AppComponents recordingComponents()
    {
        AppComponents c;
        c.showActionWindow = [this] { steps.push_back("show"); };
        c.setTaskFiles = [this](const os::Value::Array& files) { steps.push_back("files:" + describe(files)); };
        c.setTaskAutoClose = [this](bool close) { steps.push_back(close ? "autoClose:YES" : "autoClose:NO"); };
        c.doTaskScreenshot = [this] { steps.push_back("screenshot"); };
        c.uploadFastToTemp = [this](const os::Value::Array& items, const os::Value::Array& points, bool disable,
                                    bool skip) {
            steps.push_back("fast:" + describe(items));
            fastUploads.push_back({items, points, disable, skip});
        };
        c.uploadToTemp = [this](const os::Value::Array& items, bool disable) {
            steps.push_back("temp:" + describe(items) + (disable ? "|YES" : "|NO"));
        };
        return c;
    }

    // A null runner means the fixture's fake `scripts`. The front-switch handler is set up here,
    // before any test brings an application forward through `front`.
    std::unique_ptr<AppDelegate> makeDelegate(AppComponents components,
                                              os::desktop::ScriptRunner* runner = nullptr)
    {
        auto delegate = std::make_unique<AppDelegate>(
            AppDelegate::DesktopServices{&urls, &front, &reachability, &appearance, &capture,
                                         runner != nullptr ? runner : &scripts},
            std::move(components), DeploymentConfiguration{});
        delegate->setupAppFrontSwitchedHandler();
        return delegate;
    }

    // Decodes the first item of the given upload as PNG and converts it to RGB32, so it compares
    // equal to an RGB32 source picture. It answers a null image when that item is not data, and
    // at() throws when the upload or item is absent.
    QImage uploadedPicture(std::size_t upload) const
    {
        const os::Value::Data* data = fastUploads.at(upload).items.at(0).asData();
        if (data == nullptr)
            return {};
        return QImage::fromData(QByteArray(reinterpret_cast<const char*>(data->data()),
                                           static_cast<qsizetype>(data->size())),
                                "PNG")
            .convertToFormat(QImage::Format_RGB32);
    }

    os::desktop::testing::FakeUrlEventSource urls;
    os::desktop::testing::FakeFrontApplicationMonitor front;
    os::desktop::testing::FakeReachabilityMonitor reachability;
    os::desktop::testing::FakeAppearanceMonitor appearance;
    os::desktop::testing::FakeAreaCapture capture;
    os::desktop::testing::FakeScriptRunner scripts;
    os::desktop::RecordingPasteboard pasteboard;
    Pasteboard* previousPasteboard = nullptr;
    Steps steps;
    std::vector<FastUpload> fastUploads;
};

// Without a token only createTaskWithFiles acts, setting the files before showing the panel. With
// a token, the screen shortcut shows the panel, sets auto-close and then takes the screenshot, in
// that order.
TEST_F(EntryPointsTest, TaskPanelEntriesNeedATokenExceptForHandedInFiles)
{
    auto delegate = makeDelegate(recordingComponents());
    struct Case {
        std::optional<std::string> token;
        std::function<void()> entry;
        Steps expected;
    };
    const os::Value::Array files{os::Value("/tmp/a.png"), os::Value("/tmp/b.png")};
    const Case cases[] = {
        {std::nullopt, [&] { delegate->onCreateTaskShortcut(); }, {}},
        {std::nullopt, [&] { delegate->onCreateTaskWithScreenShortcut(); }, {}},
        {std::nullopt, [&] { delegate->createTaskWithFiles(files); }, {"files:/tmp/a.png,/tmp/b.png", "show"}},
        {"token", [&] { delegate->onCreateTaskShortcut(); }, {"show"}},
        {"token", [&] { delegate->onCreateTaskWithScreenShortcut(); }, {"show", "autoClose:YES", "screenshot"}},
        {"token", [&] { delegate->presentTaskController(); }, {"show"}},
    };
    // One delegate serves every case, so the token is set and the steps are cleared per case, and
    // each expectation covers only its own entry.
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        Preferences::setToken(cases[i].token);
        steps.clear();
        cases[i].entry();
        EXPECT_EQ(steps, cases[i].expected) << "case " << i;
    }
}

// With no hooks wired, each step the entries would take is logged by name instead.
TEST_F(EntryPointsTest, WithoutTheTaskPanelEachMissingStepIsLogged)
{
    Preferences::setToken("token");
    auto delegate = makeDelegate({});
    kestrin::testing::LogCapture log;
    delegate->onCreateTaskWithScreenShortcut();
    delegate->createTaskWithFiles({os::Value("/tmp/a.png")});
    for (const char* step : {"showing the action window", "setAutoClose", "doScreenshot", "setFiles"})
        EXPECT_TRUE(log.contains(os::format("The task panel is missing: %@ not done", step))) << step;
}

// With a token, exactly one file takes the fast road. Two files, or none, go to the temporary
// project with comments disabled. Without a token nothing happens.
TEST_F(EntryPointsTest, FilesGoToTheFastRoadAloneAndToTheTemporaryProjectOtherwise)
{
    auto delegate = makeDelegate(recordingComponents());
    const os::Value a("/tmp/a.png"), b("/tmp/b.png");
    struct Case {
        std::optional<std::string> token;
        os::Value::Array files;
        Steps expected;
    };
    const Case cases[] = {
        {std::nullopt, {a}, {}},
        {std::nullopt, {a, b}, {}},
        {"token", {a}, {"fast:/tmp/a.png"}},
        {"token", {a, b}, {"temp:/tmp/a.png,/tmp/b.png|YES"}},
        {"token", {}, {"temp:|YES"}},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        Preferences::setToken(cases[i].token);
        steps.clear();
        delegate->appGotFiles(cases[i].files);
        EXPECT_EQ(steps, cases[i].expected) << "case " << i;
    }
    // Only the single-file case with a token reached the fast road, so one record is expected.
    ASSERT_EQ(fastUploads.size(), 1u);
    EXPECT_TRUE(fastUploads[0].points.empty());
    EXPECT_TRUE(fastUploads[0].disableComments);
    EXPECT_FALSE(fastUploads[0].skipRetinaCheck);
}

TEST_F(EntryPointsTest, AnAreaCaptureUploadsThePicturesPNGFromThePasteboard)
{
    auto delegate = makeDelegate(recordingComponents());
    QImage picture(12, 7, QImage::Format_RGB32);
    picture.fill(QColor(10, 120, 230));
    capture.answer = picture;
    // The capture ends later, from the event loop, as a person's drag does.
    capture.deferred = true;
    QTimer::singleShot(20, [&] { capture.finish(); });

    kestrin::testing::LogCapture log;
    delegate->makeSelectedAreaScreenshot();
    EXPECT_TRUE(log.contains("makeSelectedAreaScreenshot"));
    EXPECT_FALSE(capture.waiting());
    ASSERT_EQ(fastUploads.size(), 1u);
    ASSERT_EQ(fastUploads[0].items.size(), 1u);
    EXPECT_EQ(uploadedPicture(0), picture);
    EXPECT_TRUE(fastUploads[0].points.empty());
    EXPECT_TRUE(fastUploads[0].disableComments);
    EXPECT_FALSE(fastUploads[0].skipRetinaCheck);

    // A pasteboard that refuses the picture: the capture's own bytes go up.
    pasteboard.setRefusesWrites(true);
    capture.deferred = false;
    delegate->makeSelectedAreaScreenshot();
    ASSERT_EQ(fastUploads.size(), 2u);
    EXPECT_EQ(uploadedPicture(1), picture);
}

TEST_F(EntryPointsTest, ACancelledAreaCaptureUploadsNothingEvenWithAPictureOnThePasteboard)
{
    auto delegate = makeDelegate(recordingComponents());
    QImage earlier(3, 3, QImage::Format_RGB32);
    earlier.fill(Qt::red);
    pasteboard.writeImages({earlier});
    // An empty answer stands for a cancelled capture. One capture is attempted, and the picture
    // already on the pasteboard is not uploaded.
    capture.answer.reset();
    delegate->makeSelectedAreaScreenshot();
    EXPECT_EQ(capture.captures, 1);
    EXPECT_TRUE(steps.empty());
}

TEST_F(EntryPointsTest, PhotoshopExportRunsBothScriptsAndUploadsTheRenamedFile)
{
    // The temporary items folder is reached through a symbolic link and has
    // a space of its own, which the export's renaming does not touch.
    const std::filesystem::path home = kestrin::testing::makeTemporaryDirectory("photoshop");
    std::filesystem::create_directory(home / "Temporary Items");
    std::filesystem::create_directory_symlink(home / "Temporary Items", home / "link");
    Preferences::setToken("token");
    // The answers are given in order: the first script reports the process name, and the export
    // reports the saved path through the symbolic link.
    scripts.answers = {ScriptResult{"Adobe Photoshop 2024", nullptr},
                       ScriptResult{(home / "link" / "Home page v2 final.png").string(), nullptr}};
    auto delegate = makeDelegate(recordingComponents());
    front.bringToFront(kPhotoshop);

    kestrin::testing::LogCapture log;
    delegate->onPhotoshopShortcut();
    ASSERT_EQ(scripts.sources.size(), 2u);
    EXPECT_EQ(scripts.sources[0], AppDelegate::kPhotoshopProcessScript);
    // The export script is its template formatted with the process name the first script answered.
    EXPECT_EQ(scripts.sources[1], os::format(AppDelegate::kPhotoshopExportScript, "Adobe Photoshop 2024"));
    EXPECT_NE(scripts.sources[1].find("tell application \"Adobe Photoshop 2024\"\n"), std::string::npos);
    EXPECT_TRUE(log.contains("photoshopHotKeyPressed"));
    EXPECT_TRUE(log.contains("(null) Adobe Photoshop 2024"));
    EXPECT_TRUE(log.contains("script description: " + (home / "link" / "Home page v2 final.png").string()));
    // The uploaded path has the link resolved and the file name's spaces turned into hyphens,
    // while the folder's own space stays. For example, "link/Home page v2 final.png" becomes
    // "Temporary Items/Home-page-v2-final.png".
    const std::string expected =
        (std::filesystem::canonical(home / "Temporary Items") / "Home-page-v2-final.png").string();
    EXPECT_EQ(steps, (Steps{"fast:" + expected}));
}

TEST_F(EntryPointsTest, PhotoshopExportStopsWhereThereIsNothingToExport)
{
    Preferences::setToken("token");
    auto delegate = makeDelegate(recordingComponents());

    // Another application in front: no script runs.
    front.bringToFront({"Gimp-2.10", "gimp-2.10"});
    {
        kestrin::testing::LogCapture log;
        delegate->photoshopHotKeyPressed();
        EXPECT_TRUE(log.contains("photoshopHotKeyPressed"));
        EXPECT_TRUE(log.contains("Not in Photoshop, so doing nothing"));
        EXPECT_TRUE(scripts.sources.empty());
    }

    front.bringToFront(kPhotoshop);
    // The export answers no path (no document open): no upload.
    scripts.answers = {ScriptResult{"Adobe Photoshop 2024", nullptr}, ScriptResult{}};
    delegate->photoshopHotKeyPressed();
    EXPECT_EQ(scripts.sources.size(), 2u);
    EXPECT_TRUE(steps.empty());

    // This desktop's runner: the first script fails, its error is logged, and
    // nothing more runs.
    auto unavailable = os::desktop::makeUnavailableScriptRunner();
    auto onThisDesktop = makeDelegate(recordingComponents(), unavailable.get());
    front.bringToFront(kPhotoshop);
    kestrin::testing::LogCapture log;
    onThisDesktop->photoshopHotKeyPressed();
    EXPECT_TRUE(log.contains("NSAppleScriptErrorMessage"));
    EXPECT_FALSE(log.contains("script description:"));
    EXPECT_TRUE(steps.empty());
}

// A plug-in bundle with a manifest of `version` (none: no manifest) and a
// file that tells copies apart.
void makePlugin(const std::filesystem::path& plugin, const std::optional<std::string>& version,
                const std::string& marker)
{
    const std::filesystem::path sketch = plugin / "Contents" / "Sketch";
    std::filesystem::create_directories(sketch);
    if (version)
        std::ofstream(sketch / "manifest.json") << "{\"name\": \"Vorlane\", \"version\": " << *version << "}";
    std::ofstream(sketch / "marker") << marker;
}

// "(none)" means no plug-in was found at that path.
std::string markerOf(const std::filesystem::path& plugin)
{
    return os::files::readTextFile(plugin / "Contents" / "Sketch" / "marker").valueOr("(none)");
}

// The carried plug-in replaces the installed one only when its version is higher: equal keeps the
// installed copy. A bare 1.25 loses to "1.3", and an installed copy without a manifest, or no copy
// at all, is replaced. Without a Sketch folder nothing is installed, but the support folder is
// still made.
TEST_F(EntryPointsTest, TheSketchPluginIsInstalledOrReplacedOnlyByAHigherVersion)
{
    struct Case {
        const char* name;
        bool sketchFolder;
        std::optional<std::string> installed; // "-" for a copy without a manifest
        std::string carried;
        std::string expected;
    };
    const Case cases[] = {
        {"older installed", true, "\"1.2\"", "\"1.3\"", "carried"},
        {"newer installed", true, "\"1.3\"", "\"1.2\"", "installed"},
        {"equal", true, "\"1.3\"", "\"1.3\"", "installed"},
        {"numbers and strings", true, "1.25", "\"1.3\"", "carried"},
        {"no manifest installed", true, "-", "\"1.2\"", "carried"},
        {"none installed", true, std::nullopt, "\"1.2\"", "carried"},
        {"no Sketch", false, std::nullopt, "\"1.2\"", "(none)"},
    };
    for (const Case& c : cases) {
        // A fresh directory per case, so no case sees another case's copies.
        const std::filesystem::path top = kestrin::testing::makeTemporaryDirectory("sketch");
        const std::filesystem::path support = top / "support";
        const std::filesystem::path source = top / "app" / "Vorlane.sketchplugin";
        const std::filesystem::path destination = support / AppDelegate::kSketchPluginFolder;
        makePlugin(source, c.carried, "carried");
        // The destination's parent exists only when the case has a Sketch folder. That presence is
        // what decides whether an install happens at all.
        if (c.sketchFolder)
            std::filesystem::create_directories(destination.parent_path());
        if (c.installed)
            makePlugin(destination, *c.installed == "-" ? std::nullopt : c.installed, "installed");

        kestrin::testing::LogCapture log;
        AppDelegate::copySketchPlugin(source, support);
        EXPECT_EQ(markerOf(destination), c.expected) << c.name;
        EXPECT_TRUE(std::filesystem::is_directory(support)) << c.name;
        EXPECT_FALSE(log.contains("Sketch plug-in")) << c.name << ": nothing failed";
    }
}

TEST_F(EntryPointsTest, TheApplicationsOwnPluginGoesIntoSketchsFolderUnderTheDataFolder)
{
    // With no arguments, copySketchPlugin installs the application's own plug-in under the data
    // directory's Sketch plug-ins folder. Its manifest must parse and carry a positive version.
    const std::filesystem::path plugins = os::files::dataDirectory() / "com.bohemiancoding.sketch3" / "Plugins";
    std::filesystem::create_directories(plugins);
    makeDelegate({})->copySketchPlugin();
    const std::filesystem::path installed = plugins / "Vorlane.sketchplugin";
    os::Result<os::Value::Data> manifest = os::files::readFile(installed / AppDelegate::kSketchManifestPath);
    ASSERT_TRUE(manifest);
    os::Result<os::Value> json = os::Value::fromJSON(*manifest);
    ASSERT_TRUE(json);
    EXPECT_GT((*json)[AppDelegate::kSketchManifestVersionKey].doubleValue(), 0.0);
    EXPECT_TRUE(std::filesystem::exists(installed / "Contents" / "Sketch" / "send-artboards.js"));
}

} // namespace
