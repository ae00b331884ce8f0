/*
 * Builds a StatusItem over a RecordingStatusBarItem, a FakeAppearanceMonitor and a history store
 * of the test's own, then checks the tray picture, the menu's validation and the menu's actions.
 * The fixture wires the AppDelegate's components back into the status item, so delegate->setStatus
 * and setActive reach the icon. The status item's hooks append to plain vectors (opened links,
 * notices, screenshots, drops), and each test reads these afterward. The pasteboard, the sound
 * player and the default history store are process-wide and are installed by the constructor and
 * cleared by the destructor. Preferences are written and read back through static calls.
 */
#include <gtest/gtest.h>

#include <QAction>
#include <QMenu>
#include <QMimeData>
#include <QWidget>

#include "app/history/HistoryStore.h"
#include "app/preferences/Preferences.h"
#include "app/shell/AppDelegate.h"
#include "app/status/StatusItem.h"
#include "os/base/Files.h"
#include "os/desktop/Pasteboard.h"
#include "os/desktop/SoundPlayer.h"
#include "os/desktop/StatusBarItem.h"
#include "os/desktop/testing/FakeAppearanceMonitor.h"
#include "tests/support/LogCapture.h"
#include "tests/support/PngBytes.h"
#include "tests/support/QtEventually.h"

namespace {

using Tag = StatusItem::Tag;

// A delegate and its status item over a recording tray, a fake appearance and
// a history store of the test's own.
class StatusItemTest : public ::testing::Test {
protected:
    StatusItemTest()
    {
        AppComponents components;
        // statusItem is assigned only after the delegate is built, so these callbacks dereference
        // it only when they are invoked after that point.
        components.setStatusIcon = [this](unsigned status) { statusItem->setStatus(status); };
        components.setActiveIcon = [this](bool active) { statusItem->setActive(active); };
        // Each drop is recorded with its item array wrapped in an os::Value, together with the two
        // flags as they arrived, so tests can count and index the items later.
        components.statusItemDidDropFiles = [this](const os::Value::Array& items, bool selection, bool fromSketch) {
            drops.push_back({os::Value(items), selection, fromSketch});
        };
        DeploymentConfiguration configuration;
        // The delegate builds the links that the browser and gallery items open from this host;
        // MenuActions expects the host itself and its /public path.
        configuration.serviceHost = "https://vorlane.test";
        // Only the appearance service is supplied; the other three desktop services are null.
        delegate = std::make_unique<AppDelegate>(AppDelegate::DesktopServices{nullptr, nullptr, nullptr, &appearance},
                                                 std::move(components), configuration);
        // Starting the fake with this callback sends every simulated appearance change to
        // darkModeChanged, which the icon tests rely on to pick the picture again.
        appearance.start([this] { delegate->darkModeChanged(); });

        // A raw pointer is kept before ownership moves into StatusItem, so tests can still inspect
        // whether the tray is shown, its menu, its icon and its count of icon changes.
        auto item = std::make_unique<os::desktop::RecordingStatusBarItem>();
        tray = item.get();
        StatusItem::Hooks hooks;
        hooks.isDarkMode = [this] { return appearance.isDark(); };
        hooks.openUrl = [this](const QUrl& url) { opened.push_back(url.toString().toStdString()); };
        hooks.showNotificationTitle = [this](const std::string& title, const std::string& text, const std::string& url) {
            notices.push_back(title + "|" + text + "|" + url);
        };
        hooks.closePreview = [this] { ++previewCloses; };
        hooks.newScreenshot = [this](bool autoUpload) { screenshots.push_back(autoUpload); };
        statusItem = std::make_unique<StatusItem>(*delegate, std::move(item), std::move(hooks));
        // After this the tray is shown with the status menu attached, as the first icon test
        // checks before changing anything.
        statusItem->prepareStatusItem();

        // EXPECT_TRUE rather than ASSERT_TRUE because gtest's fatal assertions need a function
        // returning void, which a constructor is not.
        auto store = HistoryStore::open(os::files::dataDirectory() / "history-test.sqlite");
        EXPECT_TRUE(store);
        HistoryStore::setDefault(std::move(*store));
        os::desktop::Pasteboard::setGeneral(&pasteboard);
        os::desktop::SoundPlayer::setShared(&sounds);
    }
    ~StatusItemTest() override
    {
        // Clears the global pointers to fixture members before those members are destroyed, so the
        // next test starts with no recorder installed.
        os::desktop::Pasteboard::setGeneral(nullptr);
        os::desktop::SoundPlayer::setShared(nullptr);
        HistoryStore::setDefault(nullptr);
    }

    // Opens and closes the status menu as a click does.
    void openMenu()
    {
        // popup followed by hide drives the menu through a show and a hide: the tests rely on the
        // show to refresh validation and on the hide to lower the highlight and close the preview.
        statusItem->statusMenu().popup(QPoint(0, 0));
        statusItem->statusMenu().hide();
    }
    // The result of menuItemWithTag is dereferenced unchecked, so every tag passed here must exist
    // in the menu.
    QAction& item(int tag) { return *statusItem->menuItemWithTag(tag); }
    static QStringList titles(const QMenu* menu)
    {
        QStringList out;
        // A null menu gives an empty list, so a missing submenu simply compares unequal to the
        // expected titles.
        if (menu != nullptr)
            for (const QAction* action : menu->actions())
                out << action->text();
        return out;
    }
    static void signIn(const char* name)
    {
        // Signing in is only a stored token and name; validation and the sign-out title read these
        // back.
        Preferences::setToken(std::string("token"));
        Preferences::setName(std::string(name));
    }

    struct Drop {
        os::Value items;
        bool selection;
        bool fromSketch;
    };
    os::desktop::testing::FakeAppearanceMonitor appearance;
    std::unique_ptr<AppDelegate> delegate;
    os::desktop::RecordingStatusBarItem* tray = nullptr;
    std::unique_ptr<StatusItem> statusItem;
    os::desktop::RecordingPasteboard pasteboard;
    os::desktop::RecordingSoundPlayer sounds;
    std::vector<std::string> opened;
    std::vector<std::string> notices;
    std::vector<bool> screenshots;
    std::vector<Drop> drops;
    int previewCloses = 0;
};

TEST_F(StatusItemTest, IconStatesFollowTheAppearance)
{
    struct Case {
        unsigned status;
        const char* dark;
        const char* light;
    } cases[] = {
        {0, "ico-tray-black-normal", "ico-tray-white-normal"},
        {1, "ico-tray-black-newfeed", "ico-tray-white-newfeed"},
        {2, "ico-tray-internerlost", "ico-tray-internerlost"},
        {3, "ico-tray-black-active", "ico-tray-white-active"},
        {4, "ico-tray-error", "ico-tray-error"},
        {5, "ico-tray-uploading", "ico-tray-uploading"},
    };
    EXPECT_TRUE(tray->shown());
    EXPECT_EQ(tray->menu(), &statusItem->statusMenu());
    EXPECT_EQ(statusItem->iconName(), "ico-tray-white-normal");
    // Light comes first. The fixture starts light, which is why the first expectation is the white
    // normal picture.
    for (bool dark : {false, true}) {
        appearance.setDark(dark);
        for (const Case& c : cases) {
            delegate->setStatus(c.status);
            // Statuses 2, 4 and 5 use one picture in both appearances; the rest switch between
            // black (dark) and white (light).
            EXPECT_EQ(statusItem->iconName(), dark ? c.dark : c.light) << c.status << (dark ? " dark" : " light");
            EXPECT_FALSE(tray->icon().isNull()) << statusItem->iconName() << " is in the bundle";
            EXPECT_EQ(statusItem->getStatus(), c.status);
        }
        // Values beyond the table are stored and change no picture.
        const int changes = tray->iconChanges();
        // 9 is past the six-entry table. The status is stored but the tray is not redrawn, so the
        // name stays at status 5's picture.
        delegate->setStatus(9);
        EXPECT_EQ(statusItem->getStatus(), 9u);
        EXPECT_EQ(tray->iconChanges(), changes);
        EXPECT_EQ(statusItem->iconName(), "ico-tray-uploading");
    }
}

TEST_F(StatusItemTest, AnAppearanceChangeReappliesTheHighlightOverAnyState)
{
    delegate->setStatus(4);
    // The appearance change draws the normal picture over error status 4: it reapplies only the
    // highlight state and ignores the status.
    appearance.setDark(true);
    EXPECT_EQ(statusItem->iconName(), "ico-tray-black-normal");

    delegate->setActive(true);
    // With active set, the reapplied picture is the active one in the light appearance.
    appearance.setDark(false);
    EXPECT_EQ(statusItem->iconName(), "ico-tray-white-active");
}

TEST_F(StatusItemTest, ValidationHidesItemsByTagAndSignIn)
{
    // tag, hidden signed out, hidden signed in
    const int rows[][3] = {
        {1, 0, 0}, {2, 1, 0}, {3, 1, 0}, {4, 1, 0}, {5, 1, 0}, {6, 0, 0}, {7, 0, 1}, {8, 0, 0},
        {9, 0, 0}, {10, 0, 0}, {11, 1, 0}, {12, 0, 0}, {13, 0, 0}, {99, 1, 1}, {999, 0, 0},
    };
    QMenu menu;
    for (bool signedIn : {false, true}) {
        // Sign-in happens once, between the passes; the first pass sees the fixture's signed-out
        // preferences.
        if (signedIn)
            signIn("Ann");
        for (const auto& row : rows) {
            // Each row gets a fresh action with its tag in the kestrinTag property. For example,
            // tag 7 stays visible when signed out and is hidden when signed in, tag 99 is hidden
            // either way, and tag 999 is never hidden.
            QAction action;
            action.setProperty("kestrinTag", row[0]);
            // Starting disabled shows that validation enables any action it leaves visible.
            action.setEnabled(false);
            EXPECT_TRUE(statusItem->validateMenuItem(action));
            // validateMenuItem returned true for every row, and visibility alone carries the
            // answer.
            EXPECT_EQ(!action.isVisible(), row[signedIn ? 2 : 1] != 0) << "tag " << row[0] << " signed in " << signedIn;
            // Qt reports a hidden action disabled.
            EXPECT_TRUE(action.isEnabled() || !action.isVisible()) << "tag " << row[0];
        }
    }
}

TEST_F(StatusItemTest, OpeningTheMenuShowsWhatTheSignInAllows)
{
    openMenu();
    EXPECT_FALSE(item(Tag::kTagCreateTask).isVisible());
    EXPECT_FALSE(item(Tag::kTagSignOut).isVisible());
    EXPECT_FALSE(item(Tag::kTagProjects).isVisible());
    EXPECT_TRUE(item(Tag::kTagSignIn).isVisible());
    EXPECT_FALSE(item(Tag::kTagUploads).isVisible());
    EXPECT_FALSE(item(Tag::kTagDebug).isVisible());
    EXPECT_TRUE(item(Tag::kTagQuit).isVisible());

    signIn("Ann Lee");
    Preferences::setDropAutoUpload(true);
    // A single project is not enough to show the Projects submenu.
    delegate->setProjects({os::Value::dictionary({{"name", "Public"}, {"url", "https://vorlane.test/p/0"}})});
    openMenu();
    EXPECT_TRUE(item(Tag::kTagCreateTask).isVisible());
    EXPECT_TRUE(item(Tag::kTagUploads).isVisible());
    EXPECT_FALSE(item(Tag::kTagSignIn).isVisible());
    EXPECT_EQ(item(Tag::kTagSignOut).text(), "Sign Out (Ann Lee)");
    EXPECT_TRUE(item(Tag::kTagAutoUpload).isChecked());
    EXPECT_FALSE(item(Tag::kTagProjects).isVisible()) << "only the public entry";

    delegate->setProjects({os::Value::dictionary({{"name", "Public"}, {"url", "https://vorlane.test/p/0"}}),
                           os::Value::dictionary({{"name", "Site"}, {"url", "https://vorlane.test/p/7"}})});
    openMenu();
    ASSERT_TRUE(item(Tag::kTagProjects).isVisible());
    QMenu* projects = item(Tag::kTagProjects).menu();
    EXPECT_EQ(titles(projects), (QStringList{"Public", "Site"}));
    // The second entry opens its project's link through the openUrl hook.
    projects->actions().at(1)->trigger();
    EXPECT_EQ(opened, (std::vector<std::string>{"https://vorlane.test/p/7"}));
}

TEST_F(StatusItemTest, UploadsListsTheTwentyGreatestIdsWithShortTitles)
{
    // 25 uploads with ids 85 to 109, added in a shuffled order.
    for (int i = 0; i < 25; ++i) {
        // Because 7 and 25 share no factor, (i * 7) % 25 visits each of 0 to 24 exactly once. The
        // ids therefore come out as 85, 92, 99, 106, 88 and so on, with no repeats.
        const int id = 85 + (i * 7) % 25;
        HistoryItem::addHistoryItemWithId(std::to_string(id),
                                          "Screenshot " + std::to_string(id) + " of the quarterly planning board and the roadmap review",
                                          "https://vorlane.test/u/" + std::to_string(id), QByteArray());
    }
    openMenu();
    QMenu* uploads = item(Tag::kTagUploads).menu();
    ASSERT_NE(uploads, nullptr);
    QStringList expected;
    // Only the twenty greatest ids, 109 down to 90, are listed. Each title is cut after 50
    // characters: for id 109 the cut falls right after "and", and "..." follows it.
    for (int id = 109; id >= 90; --id)
        expected << QString("Screenshot %1 of the quarterly planning board and...").arg(id);
    EXPECT_EQ(titles(uploads), expected);
    for (const QAction* entry : uploads->actions())
        EXPECT_LE(entry->text().size(), 53) << "50 and the ellipsis";

    // Choosing an entry opens its link; copying it puts the link on the
    // pasteboard with the notice and the click.
    uploads->actions().at(0)->trigger();
    EXPECT_EQ(opened, (std::vector<std::string>{"https://vorlane.test/u/109"}));
    // The highlight is raised first so the copy can be seen lowering it.
    delegate->setActive(true);
    // Copying the second entry (id 108) makes two pasteboard calls, and the second carries the
    // link. The recorded notice joins title, text and link with '|'.
    statusItem->menuActionCopy(*uploads->actions().at(1));
    EXPECT_FALSE(delegate->active());
    ASSERT_EQ(pasteboard.calls().size(), 2u);
    EXPECT_EQ(pasteboard.calls()[1].string, "https://vorlane.test/u/108");
    EXPECT_EQ(notices, (std::vector<std::string>{"Screenshot uploaded and link copied!|https://vorlane.test/u/108|"
                                                 "https://vorlane.test/u/108"}));
    EXPECT_EQ(sounds.played(), (std::vector<std::string>{"Click.mp3"}));
}

TEST_F(StatusItemTest, UploadsWithoutAStoreOrAValidLinkDoNothing)
{
    signIn("Ann");
    // No URL, and links that are no web page: a local file, a launcher, a script.
    const char* links[] = {"not a url at all", "file:///usr/share/applications/xterm.desktop",
                           "javascript:alert(1)", "https://"};
    for (const char* link : links)
        HistoryItem::addHistoryItemWithId("1", link, link, QByteArray());
    openMenu();
    QMenu* uploads = item(Tag::kTagUploads).menu();
    ASSERT_EQ(uploads->actions().size(), 4);
    for (QAction* entry : uploads->actions())
        entry->trigger();
    // None of the four is a web link with a host, so triggering any of them opens nothing.
    EXPECT_TRUE(opened.empty());

    // With no default store, opening the menu still yields an empty, enabled Uploads submenu and
    // logs a line beginning "History: ".
    HistoryStore::setDefault(nullptr);
    kestrin::testing::LogCapture log;
    openMenu();
    ASSERT_NE(item(Tag::kTagUploads).menu(), nullptr);
    EXPECT_TRUE(item(Tag::kTagUploads).menu()->actions().isEmpty());
    EXPECT_TRUE(item(Tag::kTagUploads).isEnabled());
    EXPECT_TRUE(log.contains("History: "));
}

TEST_F(StatusItemTest, MenuActions)
{
    item(Tag::kTagOpenBrowser).trigger();
    item(Tag::kTagGallery).trigger();
    EXPECT_EQ(opened, (std::vector<std::string>{"https://vorlane.test", "https://vorlane.test/public"}));

    // Auto Upload flips the stored choice once per click, whatever Qt's own toggle did.
    for (bool expected : {true, false, true}) {
        item(Tag::kTagAutoUpload).trigger();
        EXPECT_EQ(Preferences::dropAutoUpload(), expected);
        EXPECT_EQ(item(Tag::kTagAutoUpload).isChecked(), expected);
    }
    item(Tag::kTagScreenshot).trigger();
    // The screenshot item asks for a new screenshot with auto upload on.
    EXPECT_EQ(screenshots, (std::vector<bool>{true}));

    // Sign-out keeps the history and the last choices; the project list empties.
    HistoryItem::addHistoryItemWithId("3", "Kept", "https://vorlane.test/u/3", QByteArray());
    signIn("Ann");
    Preferences::setLastProjectId(42);
    delegate->setProjects({os::Value::dictionary({{"name", "A"}})});
    // Sign-out clears the token and name and empties the projects, but leaves the last project id
    // (42) and the one history row.
    item(Tag::kTagSignOut).trigger();
    EXPECT_FALSE(Preferences::token());
    EXPECT_FALSE(Preferences::name());
    EXPECT_TRUE(delegate->projects().empty());
    EXPECT_EQ(Preferences::lastProjectId(), 42);
    EXPECT_EQ(HistoryStore::defaultStore()->newest()->size(), 1u);

    // Closing the menu lowers the highlight and closes the preview.
    delegate->setActive(true);
    openMenu();
    EXPECT_FALSE(delegate->active());
    EXPECT_GE(previewCloses, 1);
}

TEST_F(StatusItemTest, DropsReachTheUploadRoadWithoutSelection)
{
    QMimeData data;
    data.setData("image/png", kestrin::testing::pngBytes(3, 2, Qt::red));
    // PNG data with no file behind it arrives as a single data item, not selected and marked as
    // coming from the sketch path.
    statusItem->drop().dragEnded(data);
    ASSERT_EQ(drops.size(), 1u);
    EXPECT_FALSE(drops[0].selection);
    EXPECT_TRUE(drops[0].fromSketch);
    ASSERT_EQ(drops[0].items.count(), 1u);
    EXPECT_TRUE(drops[0].items[0].isData());
}

TEST_F(StatusItemTest, SenderNameOfAnAssignee)
{
    const os::Value assignees = os::Value(os::Value::Array{os::Value::dictionary({{"id", 5}, {"name", "Ann"}}),
                                                           os::Value::dictionary({{"id", 5}, {"name", "Bea"}}),
                                                           os::Value::dictionary({{"id", 6}, {"name", "Cy"}})});
    delegate->setProjects({os::Value::dictionary({{"id", 1}, {"assignees", assignees}})});
    // Two assignees share id 5 and the lookup keeps the last, Bea. An unknown assignee, or a
    // project id that matches no project, gives "Unnamed".
    EXPECT_EQ(statusItem->senderNameWithId(5, 1), "Bea") << "the last match";
    EXPECT_EQ(statusItem->senderNameWithId(6, 1), "Cy");
    EXPECT_EQ(statusItem->senderNameWithId(7, 1), "Unnamed");
    EXPECT_EQ(statusItem->senderNameWithId(5, 2), "Unnamed");
}

} // namespace
