/*
 * Tests AppDelegate's start-up, icons, front-application tracking and URL handling.
 * recordingComponents replaces every AppComponents callback with one that appends a string to
 * `steps`, or a record to icons, activeIcons or drops, so a test can compare the whole sequence of
 * calls with an expected list. Events are raised by driving the fake URL source and the
 * front-application, reachability and appearance monitors directly. launch runs the two launch
 * callbacks in order. The URL tests call registerApp before urls.open, and the looped cases clear
 * or set Preferences before each case.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include <QAction>
#include <QCoreApplication>
#include <QDate>
#include <QElapsedTimer>
#include <QLocale>

#include "app/preferences/Preferences.h"
#include "app/service/UploadPreparation.h"
#include "app/shell/AppDelegate.h"
#include "app/shell/HandOverFolder.h"
#include "os/base/Files.h"
#include "os/base/Format.h"
#include "os/base/UserDefaults.h"
#include "os/desktop/UrlHandOver.h"
#include "os/desktop/testing/FakeAppearanceMonitor.h"
#include "os/desktop/testing/FakeFrontApplicationMonitor.h"
#include "os/desktop/testing/FakeReachabilityMonitor.h"
#include "os/desktop/testing/FakeUrlEventSource.h"
#include "os/desktop/testing/ScriptedAlert.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestEnvironment.h"
#include "tests/support/QtEventually.h"

namespace {

using os::desktop::ReachabilityStatus;
using Steps = std::vector<std::string>;

using kestrin::testing::spinUntil;

std::string keyText(const std::optional<std::string>& key)
{
    // An unset key shows as "(null)" while an empty one shows as nothing, so std::nullopt gives
    // "apiKey:(null)" and "" gives "apiKey:".
    return key ? *key : "(null)";
}

// A delegate over fakes whose components record each call as a step.
class AppDelegateTest : public ::testing::Test {
protected:
    // One call of statusItemDidDropFiles: the items, the selection flag and the fromSketch flag,
    // exactly as passed.
    struct Drop {
        os::Value::Array items;
        bool selection;
        bool fromSketch;
    };

    AppComponents recordingComponents()
    {
        // whenStatusItemShows is left unset here. With that, StartUpRunsItsStepsInOrder sees all
        // twelve steps during applicationDidFinishLaunching; tests that set it see start-up stop
        // at the icon.
        AppComponents c;
        c.setUpCloudCredentials = [this](const DeploymentConfiguration& configuration) {
            steps.push_back("credentials:" + configuration.cognitoIdentityPoolId);
        };
        c.startKits = [this] { steps.push_back("kits"); };
        c.prepareStatusItem = [this] { steps.push_back("statusItem"); };
        c.setUpHistoryStore = [this](const std::string& name) { steps.push_back("history:" + name); };
        c.instantiateControllers = [this] { steps.push_back("controllers"); };
        c.setAPIKey = [this](const std::optional<std::string>& key) { steps.push_back("apiKey:" + keyText(key)); };
        c.moveToApplicationsFolderIfNecessary = [this] { steps.push_back("move"); };
        c.copySketchPlugin = [this] { steps.push_back("sketchPlugin"); };
        c.prepareShortcutRecorder = [this] { steps.push_back("shortcutRecorder"); };
        c.saveShortcutDefaults = [this] { steps.push_back("shortcutDefaults"); };
        c.loadProjects = [this](bool notice) { steps.push_back(notice ? "loadProjects:YES" : "loadProjects:NO"); };
        c.showStatusPopUp = [this](const std::string& title, const std::string& url, unsigned status, double progress) {
            steps.push_back("popUp:" + title + "|" + url + "|" + std::to_string(status) + "|" +
                            std::to_string(progress));
        };
        c.setStatusIcon = [this](unsigned status) { icons.push_back(status); };
        c.setActiveIcon = [this](bool active) { activeIcons.push_back(active); };
        c.statusItemDidDropFiles = [this](const os::Value::Array& items, bool selection, bool fromSketch) {
            drops.push_back({items, selection, fromSketch});
        };
        return c;
    }

    std::unique_ptr<AppDelegate> makeDelegate(AppComponents components, os::desktop::UrlEventSource* source = nullptr)
    {
        // The pool id is echoed by the credentials step, giving "credentials:eu-central-1:pool".
        // The URL source defaults to the fixture's `urls` unless a test passes its own.
        DeploymentConfiguration configuration;
        configuration.cognitoIdentityPoolId = "eu-central-1:pool";
        return std::make_unique<AppDelegate>(
            AppDelegate::DesktopServices{source != nullptr ? source : &urls, &front, &reachability, &appearance},
            std::move(components), configuration);
    }

    static void launch(AppDelegate& delegate)
    {
        // Will-finish comes before did-finish, as on the platform, with a notification named as
        // the platform names it.
        delegate.applicationWillFinishLaunching();
        delegate.applicationDidFinishLaunching({"NSApplicationDidFinishLaunchingNotification", nullptr, {}});
    }

    os::desktop::testing::FakeUrlEventSource urls;
    os::desktop::testing::FakeFrontApplicationMonitor front;
    os::desktop::testing::FakeReachabilityMonitor reachability;
    os::desktop::testing::FakeAppearanceMonitor appearance;
    Steps steps;
    std::vector<unsigned> icons;
    std::vector<bool> activeIcons;
    std::vector<Drop> drops;
};

TEST_F(AppDelegateTest, StartUpRunsItsStepsInOrder)
{
    // The store behind Preferences, read directly to check keys the delegate writes during
    // start-up.
    os::UserDefaults& store = Preferences::store();
    AppComponents components = recordingComponents();
    // Where a step is the delegate's own, the next component checks that it ran.
    kestrin::testing::LogCapture log;
    components.startKits = [&] {
        EXPECT_TRUE(store.boolForKey(AppDelegate::kCrashOnExceptionsKey)) << "step 2 before the kits";
        EXPECT_TRUE(log.contains("Startup notification: ")) << "step 3 before 4";
        steps.push_back("kits");
    };
    // front.started() being true while reachability is not yet monitoring places the
    // front-application monitor before the move and reachability after it.
    components.moveToApplicationsFolderIfNecessary = [&] {
        EXPECT_TRUE(front.started()) << "step 10 before 11";
        EXPECT_FALSE(reachability.monitoring()) << "step 12 after 11";
        steps.push_back("move");
    };
    components.copySketchPlugin = [&] {
        EXPECT_TRUE(reachability.monitoring()) << "step 12 before 13";
        EXPECT_FALSE(appearance.started()) << "step 14 after 13";
        steps.push_back("sketchPlugin");
    };
    components.saveShortcutDefaults = [&] {
        EXPECT_TRUE(appearance.started()) << "step 14 before 15";
        steps.push_back("shortcutDefaults");
    };
    // The run-at-startup key is still unset when projects load and set by the time the pop-up
    // shows, so it is written between these two calls.
    components.loadProjects = [&](bool) {
        EXPECT_TRUE(store.objectForKey(Preferences::kRunAtStartupKey).isNull()) << "step 17 after 16";
        steps.push_back("loadProjects:NO");
    };
    components.showStatusPopUp = [&](const std::string& title, const std::string&, unsigned, double) {
        EXPECT_FALSE(store.objectForKey(Preferences::kRunAtStartupKey).isNull()) << "step 17 before 18";
        steps.push_back("popUp:" + title);
    };
    // What a run killed mid-upload left in the private upload folder is a
    // picture that did not arrive: it is kept for the user, and said so.
    ASSERT_TRUE(UploadPreparation::prepareTemporaryFolder().ok());
    const auto leftover = UploadPreparation::temporaryFolder() / "killed_image_to_uload.png";
    std::ofstream(leftover) << "left";
    auto delegate = makeDelegate(std::move(components));
    delegate->applicationWillFinishLaunching();
    // applicationWillFinishLaunching installs the URL handler but runs no component.
    EXPECT_TRUE(urls.hasHandler());
    EXPECT_TRUE(steps.empty());
    delegate->applicationDidFinishLaunching({"NSApplicationDidFinishLaunchingNotification", nullptr, {}});

    // All twelve steps run within applicationDidFinishLaunching. "apiKey:(null)" appears because
    // no token is stored, and this override records only the welcome pop-up's title.
    EXPECT_EQ(steps, (Steps{"credentials:eu-central-1:pool", "kits", "statusItem", "history:data", "controllers",
                            "apiKey:(null)", "move", "sketchPlugin", "shortcutRecorder", "shortcutDefaults",
                            "loadProjects:NO", "popUp:Hi there!"}));
    const std::filesystem::path kept = kestrin::testing::testHome() / "Pictures" / "Screenshot.png";
    // The unfinished-upload pop-up comes as a 13th step through the event loop, after start-up has
    // returned. It names the leftover's new place under testHome()/Pictures, where the file kept
    // its content and left the upload folder.
    ASSERT_TRUE(kestrin::testing::spinUntil([&] { return steps.size() == 13; }));
    EXPECT_EQ(steps.back(), "popUp:" + std::string(AppDelegate::kUnfinishedUploadTitle) + " " +
                                os::format(AppDelegate::kPictureKeptFormat, kept.string()));
    EXPECT_EQ(os::files::readTextFile(kept).valueOr(""), "left");
    EXPECT_FALSE(std::filesystem::exists(leftover));
    EXPECT_TRUE(log.contains("Startup notification: NSApplicationDidFinishLaunchingNotification"));
    // Start-up stores false under kRunAtStartupKey rather than leaving it unset.
    EXPECT_EQ(store.objectForKey(Preferences::kRunAtStartupKey), os::Value(false));
    EXPECT_TRUE(delegate->projects().empty());
}

// The icon is all a person waits for at start-up: the steps after the status
// item wait until it shows in the tray. The kits come before it, so that a
// crash while the icon is on its way is reported.
TEST_F(AppDelegateTest, StartUpGoesOnOnceTheStatusItemShows)
{
    AppComponents components = recordingComponents();
    std::function<void()> rest;
    // The continuation is kept without being called, so start-up stops after "statusItem" and the
    // remaining steps wait for rest().
    components.whenStatusItemShows = [&](std::function<void()> then) {
        steps.push_back("waitForIcon");
        rest = std::move(then);
    };
    auto delegate = makeDelegate(std::move(components));
    launch(*delegate);
    EXPECT_EQ(steps, (Steps{"credentials:eu-central-1:pool", "kits", "statusItem", "waitForIcon"}));
    ASSERT_TRUE(rest);

    rest();
    EXPECT_EQ(steps, (Steps{"credentials:eu-central-1:pool", "kits", "statusItem", "waitForIcon", "history:data",
                            "controllers", "apiKey:(null)", "move", "sketchPlugin", "shortcutRecorder",
                            "shortcutDefaults", "loadProjects:NO", "popUp:Hi there!||5|0.000000"}));
}

TEST_F(AppDelegateTest, OnlyTheFirstLaunchShowsTheWelcomePopUp)
{
    launch(*makeDelegate(recordingComponents()));
    ASSERT_FALSE(steps.empty());
    EXPECT_EQ(steps.back(), "popUp:Hi there!||5|0.000000");

    steps.clear();
    // The second launch reads the Preferences left by the first, and ends with loading projects
    // instead of the welcome pop-up.
    launch(*makeDelegate(recordingComponents()));
    ASSERT_FALSE(steps.empty());
    EXPECT_EQ(steps.back(), "loadProjects:NO");
}

TEST_F(AppDelegateTest, AStoredTokenReachesTheServiceClientButAnEmptyOneDoesNot)
{
    struct Case {
        std::optional<std::string> stored;
        Steps keys;
    };
    // Three stored values: nothing gives "apiKey:(null)", an empty token gives no apiKey step at
    // all, and "abc" is passed on. The last case leaves "abc" stored, which the code below relies
    // on.
    for (const Case& c : {Case{std::nullopt, {"apiKey:(null)"}}, Case{"", {}}, Case{"abc", {"apiKey:abc"}}}) {
        Preferences::setToken(c.stored);
        steps.clear();
        launch(*makeDelegate(recordingComponents()));
        Steps keys;
        std::copy_if(steps.begin(), steps.end(), std::back_inserter(keys),
                     [](const std::string& step) { return step.starts_with("apiKey:"); });
        EXPECT_EQ(keys, c.keys) << keyText(c.stored);
    }

    // Without a service client plugged in, the delegate keeps the key itself.
    auto delegate = makeDelegate({});
    launch(*delegate);
    EXPECT_EQ(delegate->apiKey(), "abc");
    os::desktop::testing::ScriptedAlert alert;
    // AlternateReturn is the "Yes" button of the sign-in question, so getUrl replaces the key.
    alert.answer(os::desktop::Alert::AlternateReturn);
    delegate->getUrl("vrln-auth://zoe@fresh");
    EXPECT_EQ(delegate->apiKey(), "fresh");
}

TEST_F(AppDelegateTest, OnlyAnUnreachableNetworkShowsTheOfflineIcon)
{
    auto delegate = makeDelegate(recordingComponents());
    launch(*delegate);
    kestrin::testing::LogCapture log;
    // NotReachable alternates with each other status, so every row changes the state; only
    // NotReachable gives kStatusOffline, and Unknown counts as normal.
    const std::pair<ReachabilityStatus, unsigned> table[] = {
        {ReachabilityStatus::NotReachable, AppDelegate::kStatusOffline},
        {ReachabilityStatus::Unknown, AppDelegate::kStatusNormal},
        {ReachabilityStatus::NotReachable, AppDelegate::kStatusOffline},
        {ReachabilityStatus::ReachableViaWWAN, AppDelegate::kStatusNormal},
        {ReachabilityStatus::NotReachable, AppDelegate::kStatusOffline},
        {ReachabilityStatus::ReachableViaWiFi, AppDelegate::kStatusNormal},
    };
    for (const auto& [status, icon] : table) {
        reachability.setStatus(status);
        ASSERT_FALSE(icons.empty());
        EXPECT_EQ(icons.back(), icon) << static_cast<int>(status);
        EXPECT_EQ(delegate->status(), icon);
    }
    EXPECT_TRUE(log.contains("Reachability: Not Reachable"));
    EXPECT_TRUE(log.contains("Reachability: Reachable via WWAN"));
    // A network of no known medium is reachable, not reachable "via WiFi".
    EXPECT_TRUE(log.lines().back().ends_with("Reachability: Reachable")) << log.lines().back();
    EXPECT_FALSE(log.contains("WiFi"));
    reachability.setMedium(os::desktop::ReachabilityMedium::Ethernet);
    reachability.setStatus(ReachabilityStatus::ReachableViaWiFi);
    EXPECT_TRUE(log.lines().back().ends_with("Reachability: Reachable via Ethernet")) << log.lines().back();

    // Terminating stops the reachability monitoring that start-up began.
    delegate->applicationWillTerminate();
    EXPECT_FALSE(reachability.monitoring());
}

TEST_F(AppDelegateTest, FollowsTheFrontApplication)
{
    auto delegate = makeDelegate(recordingComponents());
    launch(*delegate);
    kestrin::testing::LogCapture log;
    // isInPhotosop is decided by the identifier matching kPhotoshopIdentifier; the name is only
    // recorded as currentApplicationName.
    front.bringToFront({"Photoshop", AppDelegate::kPhotoshopIdentifier});
    EXPECT_TRUE(delegate->isInPhotosop());
    EXPECT_EQ(delegate->currentApplicationName(), "Photoshop");
    front.bringToFront({"Gimp-2.10", "gimp-2.10"});
    EXPECT_FALSE(delegate->isInPhotosop());
    EXPECT_EQ(delegate->currentApplicationName(), "Gimp-2.10");
    EXPECT_TRUE(log.contains("Application switched: "));
    // The switch is logged with the application's details as quoted key-value text.
    EXPECT_TRUE(log.contains("NSApplicationName = \"Gimp-2.10\";"));
}

TEST_F(AppDelegateTest, StartsWithoutAFrontApplicationHandler)
{
    // The front-application handler cannot be installed; start-up logs this and still runs to the
    // welcome pop-up.
    front.installable = false;
    kestrin::testing::LogCapture log;
    launch(*makeDelegate(recordingComponents()));
    EXPECT_TRUE(log.contains("Could not install event handler"));
    EXPECT_EQ(steps.back(), "popUp:Hi there!||5|0.000000");
}

TEST_F(AppDelegateTest, ADarkModeChangeReloadsTheIconWithTheCurrentHighlight)
{
    auto delegate = makeDelegate(recordingComponents());
    launch(*delegate);
    delegate->setActive(true);
    // Cleared so only the reload caused by the appearance change is recorded, and it must carry
    // the highlight set just before.
    activeIcons.clear();
    kestrin::testing::LogCapture log;
    appearance.setDark(true);
    EXPECT_TRUE(log.contains("Dark mode changed"));
    EXPECT_EQ(activeIcons, std::vector<bool>{true});
}

TEST_F(AppDelegateTest, ChangeAutoUploadFlipsTheItemAndStoresItsState)
{
    auto delegate = makeDelegate(recordingComponents());
    QAction item;
    // Each call flips the item's check state and stores the new state in Preferences.
    delegate->changeAutoUpload(item);
    EXPECT_TRUE(item.isChecked());
    EXPECT_TRUE(Preferences::dropAutoUpload());
    delegate->changeAutoUpload(item);
    EXPECT_FALSE(item.isChecked());
    EXPECT_FALSE(Preferences::dropAutoUpload());
}

TEST_F(AppDelegateTest, GenerateTaskNameIsUntitledAndTodaysShortDate)
{
    // The default locale is fixed first, so the expected date is built in the same locale as the
    // name; the short format has no time, hence no ':'.
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    const std::string name = makeDelegate({})->generateTaskName();
    EXPECT_EQ(name, "Untitled_" + QLocale().toString(QDate::currentDate(), QLocale::ShortFormat).toStdString());
    EXPECT_EQ(name.find(':'), std::string::npos) << "no time";
}

// -- URLs ------------------------------------------------------------------

std::filesystem::path writeHandOverFile(const std::string& name, const os::Value& contents)
{
    // The value is encoded as a binary property list and written into the hand-over folder.
    // value() assumes both preparing the folder and encoding succeed.
    const std::filesystem::path folder = HandOverFolder::prepare().value();
    const std::filesystem::path file = folder / name;
    const os::Value::Data bytes = contents.toBinaryPropertyList().value();
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
    return file;
}

std::filesystem::path writeOutsideFile(const std::string& name)
{
    // A fresh temporary directory keeps the file out of the hand-over folder; its content "keep
    // me" lets cases check that it survives.
    const std::filesystem::path file = kestrin::testing::makeTemporaryDirectory("outside") / name;
    std::ofstream(file) << "keep me";
    return file;
}

TEST_F(AppDelegateTest, SignInUrls)
{
    struct Case {
        std::string url;
        std::optional<std::string> name;
        std::optional<std::string> token;
        std::string logged; // the "Url event" line: a token never shows
    };
    const Case cases[] = {
        {"vrln-auth://alice@tok1", "alice", "tok1", "vrln-auth://alice@<token>"},
        {"vrln-auth://alice@tok1@ignored", "alice", "tok1", "vrln-auth://alice@<token>"},
        // The scheme at the start decides: a sign-in's text inside another
        // URL signs nobody in (and its token stays out of the log all the same).
        {"vrln-d://vrln-auth://carol@tok3", std::nullopt, std::nullopt, "vrln-d://vrln-auth://carol@<token>"},
        {"https://x.test/?next=vrln-auth://carol@tok3", std::nullopt, std::nullopt,
         "https://x.test/?next=vrln-auth://carol@<token>"},
        {"VRLN-AUTH://dana@tok4", "dana", "tok4", "VRLN-AUTH://dana@<token>"},
        // Without a name's "@" all of it may be a token.
        {"vrln-auth://alice", std::nullopt, std::nullopt, "vrln-auth://<token>"},
        {"vrln-auth://@tok", std::nullopt, std::nullopt, "vrln-auth://@<token>"},
        {"vrln-auth://alice@@tok", std::nullopt, std::nullopt, "vrln-auth://alice@<token>"},
        {"vrln-auth://alice@", std::nullopt, std::nullopt, "vrln-auth://alice@"},
        {"mailto:alice@example.com", std::nullopt, std::nullopt, "mailto:alice@example.com"},
    };
    for (const Case& c : cases) {
        // Each case gets cleared Preferences and a new delegate, so one case's sign-in cannot
        // change the next.
        Preferences::clear();
        steps.clear();
        auto delegate = makeDelegate(recordingComponents());
        delegate->registerApp();
        kestrin::testing::LogCapture log;
        os::desktop::testing::ScriptedAlert alert; // asked, and answered "Yes"
        alert.answer(os::desktop::Alert::AlternateReturn);
        ASSERT_TRUE(urls.open(c.url));
        // Only a URL that yields a token asks; the "Yes" answer scripted above is taken in that
        // case.
        EXPECT_EQ(alert.shown.size(), c.token ? 1U : 0U) << c.url;
        const auto lines = log.lines();
        EXPECT_NE(std::find(lines.begin(), lines.end(), "Url event: " + c.logged), lines.end()) << c.url;
        if (c.token) {
            // The raw token never appears anywhere in the log, not even in the masked line.
            EXPECT_FALSE(log.contains(*c.token)) << c.url;
        }
        EXPECT_EQ(Preferences::name(), c.name) << c.url;
        EXPECT_EQ(Preferences::token(), c.token) << c.url;
        EXPECT_EQ(steps, c.token ? Steps{"apiKey:" + *c.token} : Steps{}) << c.url;
        if (c.url.starts_with("vrln-auth://") && !c.token) {
            // A URL with the sign-in scheme that signs nobody in leaves a "Sign-in URL ignored"
            // line.
            EXPECT_TRUE(log.contains("Sign-in URL ignored")) << c.url;
        }
        EXPECT_TRUE(drops.empty());
    }
}

TEST_F(AppDelegateTest, HandOverUrlsReadAndDeleteOnlyOurOwnFiles)
{
    // The array mixes a path string and raw bytes, so the drop check covers both kinds of item.
    const os::Value artboards = os::Value::array({"/home/someone/a.png", os::Value::Data{0x89, 'P', 'N', 'G'}});
    struct Case {
        const char* what;
        std::function<std::string()> prepare; // returns the path for the URL
        bool signedIn;
        bool dropped;
        bool deleted;
    };
    std::vector<std::filesystem::path> kept;
    const std::vector<Case> cases = {
        {"artboards",
         [&] { return writeHandOverFile("a.plist", os::Value::dictionary({{"artboards", artboards}})).string(); },
         false, true, true},
        {"artboards, signed in",
         [&] { return writeHandOverFile("b.plist", os::Value::dictionary({{"artboards", artboards}})).string(); },
         true, true, true},
        {"no artboards",
         [] { return writeHandOverFile("c.plist", os::Value::dictionary({{"other", 1}})).string(); }, false, false,
         true},
        {"not a property list",
         [] {
             const auto file = HandOverFolder::prepare().value() / "d.plist";
             std::ofstream(file) << "garbage";
             return file.string();
         },
         false, false, true},
        {"far larger than any hand-over (never read)",
         [] {
             const auto file = HandOverFolder::prepare().value() / "k.plist";
             EXPECT_TRUE(kestrin::testing::makeSparseFile(file));
             return file.string();
         },
         false, false, true},
        {"outside the folder", [&] { return (kept = {writeOutsideFile("e.plist")}).front().string(); }, false, false,
         false},
        {"outside by ..",
         [&] {
             kept = {writeOutsideFile("f.plist")};
             std::filesystem::path path = HandOverFolder::location();
             // Appends one ".." for each component of the folder's relative path, which climbs to
             // the root; the outside file's relative path is then appended. For a folder at /a/b/c
             // this gives /a/b/c/../../../ followed by the outside path, spelled under the folder
             // but leading outside it.
             for ([[maybe_unused]] const auto& component : HandOverFolder::location().relative_path())
                 path /= "..";
             return (path / kept.front().relative_path()).string();
         },
         false, false, false},
        {"symbolic link in the folder",
         [&] {
             kept = {writeOutsideFile("g.plist")};
             const auto link = HandOverFolder::prepare().value() / "g.plist";
             // A link inside the folder pointing outside; both the link and its target must
             // survive.
             std::filesystem::create_symlink(kept.front(), link);
             kept.push_back(link);
             return link.string();
         },
         false, false, false},
        {"the folder itself", [] { return HandOverFolder::prepare().value().string(); }, false, false, false},
        {"the folder replaced by a symbolic link",
         [&] {
             kept = {writeOutsideFile("j.plist")};
             const std::filesystem::path folder = HandOverFolder::location();
             // The folder is replaced by a link to the outside directory. As the last case, it is
             // undone right after the loop.
             std::filesystem::remove_all(folder);
             std::filesystem::create_directory_symlink(kept.front().parent_path(), folder);
             return (folder / "j.plist").string();
         },
         false, false, false},
    };
    for (const Case& c : cases) {
        // The prepare lambdas fill `kept`, so it is cleared before each one runs.
        kept.clear();
        drops.clear();
        // Signed in with token "t", the drop's selection flag is true; signed out, it is false.
        Preferences::setToken(c.signedIn ? std::optional<std::string>("t") : std::nullopt);
        const std::string path = c.prepare();
        auto delegate = makeDelegate(recordingComponents());
        delegate->registerApp();
        kestrin::testing::LogCapture log;
        ASSERT_TRUE(urls.open("vrln-d://" + path)) << c.what;
        ASSERT_EQ(drops.size(), c.dropped ? 1u : 0u) << c.what;
        if (c.dropped) {
            EXPECT_EQ(drops[0].items, *artboards.asArray()) << c.what;
            EXPECT_EQ(drops[0].selection, c.signedIn) << c.what;
            EXPECT_TRUE(drops[0].fromSketch) << c.what;
        }
        // symlink_status checks the path itself and not what a link points at, so a kept link
        // counts as existing even if its target were gone.
        EXPECT_EQ(!std::filesystem::exists(std::filesystem::symlink_status(path)), c.deleted) << c.what;
        for (const auto& file : kept)
            EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(file))) << c.what << " " << file;
        if (!c.deleted) {
            EXPECT_TRUE(log.contains("Hand-over refused for " + path)) << c.what;
        }
        // A file of ours that hands nothing over goes with a word why.
        EXPECT_EQ(log.contains("Hand-over file " + path), c.deleted && !c.dropped) << c.what;
        // No hand-over signs anyone in.
        EXPECT_FALSE(Preferences::name().has_value()) << c.what;
    }

    // remove on a symbolic link removes only the link, so the outside directory stays and the
    // folder can be prepared again below.
    std::filesystem::remove(HandOverFolder::location()); // the symbolic link of the last case

    // What the last URL handed over: a refused one hands over nothing.
    auto delegate = makeDelegate(recordingComponents());
    delegate->registerApp();
    // artboards() keeps what the last accepted hand-over carried; a refused one resets it to null.
    urls.open("vrln-d://" + writeHandOverFile("h.plist", os::Value::dictionary({{"artboards", artboards}})).string());
    EXPECT_EQ(delegate->artboards(), artboards);
    urls.open("vrln-d://" + writeOutsideFile("i.plist").string());
    EXPECT_TRUE(delegate->artboards().isNull());
}

TEST_F(AppDelegateTest, AUrlThatLaunchesTheApplicationArrivesAfterStartUp)
{
    // The delegate reads URLs from this hand-over in place of `urls`, and it is made primary
    // first.
    os::desktop::UrlHandOver handOver(kestrin::testing::makeTemporaryDirectory("run") / "url-handover");
    ASSERT_EQ(handOver.becomePrimary(), os::desktop::UrlHandOver::Role::Primary);
    auto delegate = makeDelegate(recordingComponents(), &handOver);
    os::desktop::testing::ScriptedAlert alert;
    alert.answer(os::desktop::Alert::AlternateReturn);
    delegate->applicationWillFinishLaunching();
    // A URL enqueued between the two launch callbacks is not handled during
    // applicationDidFinishLaunching.
    handOver.enqueue("vrln-auth://dana@tok9");
    delegate->applicationDidFinishLaunching({"NSApplicationDidFinishLaunchingNotification", nullptr, {}});
    EXPECT_FALSE(Preferences::token().has_value());

    // The token arrives later through the event loop, after the welcome pop-up, so "apiKey:tok9"
    // is the last step.
    ASSERT_TRUE(spinUntil([] { return Preferences::token().has_value(); }));
    EXPECT_EQ(Preferences::token(), "tok9");
    ASSERT_GE(steps.size(), 2u);
    EXPECT_EQ(steps[steps.size() - 2], "popUp:Hi there!||5|0.000000");
    EXPECT_EQ(steps.back(), "apiKey:tok9");
}

// A second instance may hand URLs over while start-up still waits for the
// icon: they are held and handled once each, in order, after start-up.
TEST_F(AppDelegateTest, UrlsThatArriveWhileStartUpWaitsForTheIconAreHandledAfterIt)
{
    const os::Value artboards = os::Value::array({"/home/someone/a.png"});
    const std::filesystem::path file =
        writeHandOverFile("early.plist", os::Value::dictionary({{"artboards", artboards}}));
    AppComponents components = recordingComponents();
    std::function<void()> rest;
    // The continuation is held, so start-up waits at the icon while the URLs below arrive.
    components.whenStatusItemShows = [&](std::function<void()> then) { rest = std::move(then); };
    auto delegate = makeDelegate(std::move(components));
    launch(*delegate);
    ASSERT_TRUE(rest);
    os::desktop::testing::ScriptedAlert alert; // each sign-in asked, and answered "Yes"
    // Three "Yes" answers: two for the sign-ins held during start-up and one for the link opened
    // after it.
    for (int i = 0; i < 3; ++i)
        alert.answer(os::desktop::Alert::AlternateReturn);

    ASSERT_TRUE(urls.open("vrln-auth://ann@tok1"));
    ASSERT_TRUE(urls.open("vrln-d://" + file.string()));
    ASSERT_TRUE(urls.open("vrln-auth://bea@tok2"));
    // While start-up waits, the held URLs change nothing: no token, no drop, and the hand-over
    // file is still there.
    EXPECT_FALSE(Preferences::token().has_value());
    EXPECT_TRUE(drops.empty());
    EXPECT_TRUE(std::filesystem::exists(file));

    rest();
    const auto popUp = std::find(steps.begin(), steps.end(), "popUp:Hi there!||5|0.000000");
    ASSERT_NE(popUp, steps.end());
    // The two sign-ins follow the welcome pop-up in arrival order; the hand-over between them
    // shows as a drop, not a step.
    EXPECT_EQ(Steps(popUp + 1, steps.end()), (Steps{"apiKey:tok1", "apiKey:tok2"}));
    EXPECT_EQ(Preferences::token(), "tok2");
    EXPECT_EQ(Preferences::name(), "bea");
    ASSERT_EQ(drops.size(), 1u);
    EXPECT_EQ(drops[0].items, *artboards.asArray());
    EXPECT_FALSE(std::filesystem::exists(file));

    // From here on a URL is handled as it comes.
    ASSERT_TRUE(urls.open("vrln-auth://cy@tok3"));
    EXPECT_EQ(steps.back(), "apiKey:tok3");
}


// Any web page can open a sign-in link: with no sign-in of the user waiting
// for one, it asks first, naming both accounts, and "No" changes nothing.
TEST_F(AppDelegateTest, ASignInUrlNobodyWaitsForAsksFirst)
{
    Preferences::setToken("ann-token");
    Preferences::setName("Ann");
    auto delegate = makeDelegate(recordingComponents());
    delegate->registerApp();
    os::desktop::testing::ScriptedAlert alert;
    // Meanwhile another link comes: it waits for the answer.
    alert.whileShown = [&] {
        if (alert.shown.size() == 1) {
            EXPECT_TRUE(urls.open("vrln-auth://bob@bob-token"));
        }
    };
    // The answers are taken in order: "No" for the first alert and "Yes" for the second.
    alert.answer(os::desktop::Alert::DefaultReturn);
    alert.answer(os::desktop::Alert::AlternateReturn);
    ASSERT_TRUE(urls.open("vrln-auth://mallory@evil-token"));
    // Only one alert has been shown by the time open returns; the link opened meanwhile waits for
    // the first answer.
    ASSERT_EQ(alert.shown.size(), 1U);
    EXPECT_EQ(alert.shown[0].messageText, "Sign in to Vorlane as \"mallory\"?");
    EXPECT_NE(alert.shown[0].informativeText.find("You are signed in as \"Ann\" now"), std::string::npos);
    EXPECT_EQ(alert.shown[0].defaultButton, "No");
    EXPECT_EQ(alert.shown[0].alternateButton, "Yes");
    EXPECT_EQ(Preferences::token(), "ann-token");
    EXPECT_EQ(Preferences::name(), "Ann");
    EXPECT_TRUE(steps.empty());

    // The waiting link raises its own alert after the first is answered, and its "Yes" signs in.
    ASSERT_TRUE(spinUntil([&] { return alert.shown.size() == 2; }));
    EXPECT_EQ(alert.shown[1].messageText, "Sign in to Vorlane as \"bob\"?");
    EXPECT_EQ(Preferences::token(), "bob-token");
    EXPECT_EQ(steps, Steps{"apiKey:bob-token"});

    // Signed out, it says so.
    Preferences::clear();
    // With no scripted answer left, the third alert changes nothing, and its informative text is
    // kSignInSignedOutNow, since nobody is signed in.
    ASSERT_TRUE(urls.open("vrln-auth://carl@carl-token"));
    ASSERT_EQ(alert.shown.size(), 3U);
    EXPECT_EQ(alert.shown[2].informativeText, AppDelegate::kSignInSignedOutNow);
    EXPECT_FALSE(Preferences::token().has_value());
}

} // namespace
