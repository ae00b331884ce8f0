/*
 * Tests Preferences, the static accessors over an os::UserDefaults store, together with its login
 * item, an autostart desktop entry handled through PTLoginItem. A table gives each key's getter,
 * its fresh answer and whether reading it writes that answer. A helper sets keys to non-default
 * values, so clear() and clearLastProject() can be checked against the fresh answers for just the
 * keys each is meant to reset. Other tests cover writing on set, lenient conversion of stored
 * types, per-project palette colours and autostart files under the config directory.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "app/preferences/PTLoginItem.h"
#include "app/preferences/Preferences.h"
#include "os/base/Files.h"
#include "os/base/UserDefaults.h"
#include "tests/support/TestEnvironment.h"

namespace {

// What a fresh store answers, key by key; `stores` says whether asking writes
// that answer into the store.
struct Default {
    const char* key;
    // The getter is wrapped to return an os::Value, so every row compares the same way.
    std::function<os::Value()> ask;
    // Rows whose getter yields an optional use nullptr here, to match the empty os::Value that
    // optional() gives for no value.
    os::Value answer;
    bool stores;
};

// An absent string becomes an empty os::Value, and a present one becomes a string value.
os::Value optional(const std::optional<std::string>& text)
{
    return text ? os::Value(*text) : os::Value();
}

// The two attributed descriptions have no os::Value form, so their rows check only whether one is
// present.
std::vector<Default> defaultsTable()
{
    using P = Preferences;
    return {
        {P::kGroupedFeedEventsKey, [] { return os::Value(P::groupedFeedEvents()); }, true, true},
        {P::kSendCommentsToNotificationCenterKey,
         [] { return os::Value(P::sendCommentsToNotificationCenter()); }, true, true},
        {P::kFollowPointsCommentedKey, [] { return os::Value(P::followPointsCommented()); }, true, true},
        {P::kDropAutoUploadKey, [] { return os::Value(P::dropAutoUpload()); }, false, false},
        {P::kPlaySoundKey, [] { return os::Value(P::playSound()); }, false, false},
        {P::kFeedUpdatePeriodKey, [] { return os::Value(P::feedUpdatePeriod()); }, 2, false},
        {P::kRunAtStartupKey, [] { return os::Value(P::runAtStartup()); }, false, true},
        {P::kTokenKey, [] { return optional(P::token()); }, nullptr, false},
        {P::kNameKey, [] { return optional(P::name()); }, nullptr, false},
        {P::kLoginUsernameFieldKey, [] { return optional(P::loginUsernameField()); }, nullptr, false},
        {P::kLastProjectIdKey, [] { return os::Value(P::lastProjectId()); }, 0, false},
        {P::kLastPersonIdKey, [] { return os::Value(P::lastPersonId()); }, 0, false},
        {P::kLastAssignDescKey, [] { return optional(P::lastAssignDesc()); }, nullptr, false},
        {P::kLastAttrAssignDescKey, [] { return os::Value(P::lastAttrAssignDesc().has_value()); }, false, false},
        {P::kLastFolderIdKey, [] { return os::Value(P::lastFolderId()); }, 0, false},
        {P::kLastUploadProjectIdKey, [] { return os::Value(P::lastUploadProjectId()); }, 0, false},
        {P::kLastUploadPersonIdKey, [] { return os::Value(P::lastUploadPersonId()); }, 0, false},
        {P::kLastUploadAssignDescKey, [] { return optional(P::lastUploadAssignDesc()); }, nullptr, false},
        {P::kLastUploadAttrAssignDescKey,
         [] { return os::Value(P::lastUploadAttrAssignDesc().has_value()); }, false, false},
        {P::kLastUploadFolderIdKey, [] { return os::Value(P::lastUploadFolderId()); }, 0, false},
        {P::kRetinaFromSketchKey, [] { return os::Value(P::retinaFromSketch()); }, true, false},
        {P::kLastDrawToolKey, [] { return os::Value(P::lastDrawTool()); }, -1, false},
        {P::kLastEmojiKey, [] { return os::Value(P::lastEmoji()); }, -1, false},
    };
}

// Only the rows whose key is listed are checked. Keys match by their text through string_view, not
// by pointer.
void expectFreshAnswers(const std::vector<const char*>& keys)
{
    for (const Default& row : defaultsTable()) {
        if (std::find_if(keys.begin(), keys.end(), [&](const char* k) { return std::string_view(k) == row.key; }) ==
            keys.end())
            continue;
        EXPECT_EQ(row.ask(), row.answer) << row.key;
    }
}

// Sets every key of the table to a value other than its default.
void setEveryKey()
{
    Preferences::setGroupedFeedEvents(false);
    Preferences::setSendCommentsToNotificationCenter(false);
    Preferences::setFollowPointsCommented(false);
    Preferences::setDropAutoUpload(true);
    Preferences::setPlaySound(true);
    Preferences::setFeedUpdatePeriod(7);
    Preferences::setToken("t0k");
    Preferences::setName("alice");
    Preferences::setLoginUsernameField("alice@example.com");
    Preferences::setLastProjectId(11);
    Preferences::setLastPersonId(12);
    Preferences::setLastAssignDesc("task");
    // The bold fragment is read back after a reopen, which expects its weight to show up as
    // font-weight in the HTML.
    Preferences::setLastAttrAssignDesc(QTextDocumentFragment::fromHtml("<b>task</b>"));
    Preferences::setLastFolderId(13);
    Preferences::setLastUploadProjectId(21);
    Preferences::setLastUploadPersonId(22);
    Preferences::setLastUploadAssignDesc("upload");
    Preferences::setLastUploadAttrAssignDesc(QTextDocumentFragment::fromHtml("<i>upload</i>"));
    Preferences::setLastUploadFolderId(23);
    Preferences::setRetinaFromSketch(false);
    Preferences::setLastDrawTool(4);
    Preferences::setLastEmoji(3);
}

// On a fresh store every getter gives its default. Only the three feed options and the
// run-at-startup flag are written by being read, and each is written with the same value it
// returned.
TEST(Preferences, AFreshStoreAnswersTheDefaultsAndStoresOnlyTheFeedOptionsAndTheLoginItem)
{
    os::UserDefaults& store = Preferences::store();
    for (const Default& row : defaultsTable()) {
        EXPECT_EQ(row.ask(), row.answer) << row.key;
        EXPECT_EQ(!store.objectForKey(row.key).isNull(), row.stores) << row.key;
        if (row.stores) {
            EXPECT_EQ(store.objectForKey(row.key), row.answer) << row.key;
        }
    }
}

// Reading each flag records that it happened: firstRun is true only on the first call, and
// introShown is false only on the first call.
TEST(Preferences, FirstRunAndIntroShownFlipOnceForGood)
{
    EXPECT_TRUE(Preferences::firstRun());
    EXPECT_FALSE(Preferences::firstRun());
    EXPECT_FALSE(Preferences::introShown());
    EXPECT_TRUE(Preferences::introShown());

    // Any stored value counts as "already happened", even NO.
    Preferences::store().setBool(Preferences::kFirstRunKey, false);
    EXPECT_FALSE(Preferences::firstRun());
}

// A second UserDefaults opened on the same path sees the values, so each setter must have written
// the file before it returned. Resetting the store with setStore(nullptr) leaves Preferences no
// pointer to the local store.
TEST(Preferences, EverySetterIsOnDiskWhenItReturns)
{
    setEveryKey();
    os::UserDefaults reopened(Preferences::store().path());
    Preferences::setStore(&reopened);
    EXPECT_EQ(Preferences::token(), "t0k");
    EXPECT_EQ(Preferences::feedUpdatePeriod(), 7);
    EXPECT_FALSE(Preferences::retinaFromSketch());
    EXPECT_EQ(Preferences::lastEmoji(), 3);
    ASSERT_TRUE(Preferences::lastAttrAssignDesc().has_value());
    EXPECT_EQ(Preferences::lastAttrAssignDesc()->toPlainText(), QStringLiteral("task"));
    EXPECT_TRUE(Preferences::lastAttrAssignDesc()->toHtml().contains(QStringLiteral("font-weight")));
    Preferences::setStore(nullptr);
}

// clear() resets only the token, name and login field. Project, upload and tool choices keep the
// values setEveryKey gave them.
TEST(Preferences, ClearSignsOutAndKeepsTheLastChoices)
{
    setEveryKey();
    Preferences::clear();
    expectFreshAnswers({Preferences::kTokenKey, Preferences::kNameKey, Preferences::kLoginUsernameFieldKey});
    EXPECT_EQ(Preferences::lastProjectId(), 11);
    EXPECT_EQ(Preferences::lastUploadAssignDesc(), "upload");
    EXPECT_EQ(Preferences::lastDrawTool(), 4);
}

// The emoji, token, name and retina choice keep their set values, while the task choices, upload
// choices and draw tool go back to their defaults.
TEST(Preferences, ClearLastProjectForgetsTheTaskAndUploadChoicesAndTheToolButNotTheEmoji)
{
    setEveryKey();
    Preferences::clearLastProject();
    using P = Preferences;
    expectFreshAnswers({P::kLastProjectIdKey, P::kLastPersonIdKey, P::kLastFolderIdKey, P::kLastAttrAssignDescKey,
                        P::kLastAssignDescKey, P::kLastUploadProjectIdKey, P::kLastUploadPersonIdKey,
                        P::kLastUploadFolderIdKey, P::kLastUploadAttrAssignDescKey, P::kLastUploadAssignDescKey,
                        P::kLastDrawToolKey});
    EXPECT_EQ(P::token(), "t0k");
    EXPECT_EQ(P::name(), "alice");
    EXPECT_EQ(P::lastEmoji(), 3);
    EXPECT_FALSE(P::retinaFromSketch());
}

// The string "5" reads as the integer 5 and the integer 1 reads as true. A number stored under a
// string key gives no value, because it is not turned into text.
TEST(Preferences, StoredValuesOfAnotherTypeConvertLeniently)
{
    os::UserDefaults& store = Preferences::store();
    store.setString(Preferences::kFeedUpdatePeriodKey, "5");
    store.setInteger(Preferences::kDropAutoUploadKey, 1);
    store.setInteger(Preferences::kTokenKey, 42); // not a string: no token
    EXPECT_EQ(Preferences::feedUpdatePeriod(), 5);
    EXPECT_TRUE(Preferences::dropAutoUpload());
    EXPECT_EQ(Preferences::token(), std::nullopt);
}

// A new project id gets a colour from the palette, stored as a dictionary under "color_<id>" and
// returned on every later call, even after the store is reopened. The numeric id 17 and the string
// "17" share that entry. setColor stores any colour, alpha included.
TEST(Preferences, AProjectKeepsItsPaletteColourAcrossAReopenedStore)
{
    const std::filesystem::path file = kestrin::testing::makeTemporaryDirectory() / "prefs.plist";
    QColor first;
    {
        os::UserDefaults store(file);
        Preferences::setStore(&store);
        first = Preferences::colorForProjectId(os::Value(17));
        EXPECT_EQ(Preferences::colorForProjectId(os::Value(17)), first);
        EXPECT_TRUE(store.dictionaryForKey("color_17").has_value());
        Preferences::setStore(nullptr);
    }
    const std::vector<QColor> palette = {{255, 202, 114}, {199, 176, 138}, {177, 213, 126},
                                         {119, 217, 148}, {119, 204, 217}, {119, 148, 217},
                                         {152, 119, 217}, {217, 119, 216}, {217, 119, 126}};
    EXPECT_NE(std::find(palette.begin(), palette.end(), first), palette.end());

    os::UserDefaults reopened(file);
    Preferences::setStore(&reopened);
    EXPECT_EQ(Preferences::colorForProjectId(os::Value(17)), first);
    // A string id with the same text names the same project.
    EXPECT_EQ(Preferences::colorForProjectId(os::Value("17")), first);

    // A colour outside the palette with alpha 0.5 must come back equal.
    const QColor chosen = QColor::fromRgbF(0.1f, 0.2f, 0.3f, 0.5f);
    Preferences::setColor(chosen, os::Value("p-9"));
    EXPECT_EQ(Preferences::colorForProjectId(os::Value("p-9")), chosen);

    // A damaged entry is replaced by a palette colour rather than misread.
    reopened.setString("color_5", "not a colour");
    EXPECT_NE(std::find(palette.begin(), palette.end(), Preferences::colorForProjectId(os::Value(5))), palette.end());
    Preferences::setStore(nullptr);
}

// The folder where this platform's login items live as .desktop files.
std::filesystem::path autostartFolder()
{
    return os::files::configDirectory() / "autostart";
}

// Writes a minimal desktop entry with the given Exec line, replacing any file of that name.
void writeEntry(const std::string& name, const std::string& exec)
{
    std::filesystem::create_directories(autostartFolder());
    std::ofstream(autostartFolder() / name) << "[Desktop Entry]\nType=Application\nName=X\nExec=" << exec << "\n";
}

// On a fresh store, runAtStartup answers false and stores false. It removes an entry whose Exec
// names this application, even under another file name and with extra arguments, and leaves
// unrelated entries alone.
TEST(Preferences, RunAtStartupOnAFreshStoreRemovesTheApplicationsAutostartEntry)
{
    const std::string self = PTLoginItem::applicationURL().string();
    writeEntry("kestrin-by-hand.desktop", self + " --minimized");
    writeEntry("other.desktop", "/usr/bin/true");

    EXPECT_FALSE(Preferences::runAtStartup());
    EXPECT_FALSE(std::filesystem::exists(autostartFolder() / "kestrin-by-hand.desktop"));
    EXPECT_TRUE(std::filesystem::exists(autostartFolder() / "other.desktop"));
    EXPECT_EQ(Preferences::store().objectForKey(Preferences::kRunAtStartupKey), os::Value(false));

    // Once the key is stored, asking leaves the login items alone.
    writeEntry("kestrin-by-hand.desktop", self);
    EXPECT_FALSE(Preferences::runAtStartup());
    EXPECT_TRUE(std::filesystem::exists(autostartFolder() / "kestrin-by-hand.desktop"));
}

// Calling setRunAtStartup(true) twice must leave exactly one file in the autostart folder. The
// count assumes the folder holds no other entries.
TEST(Preferences, SetRunAtStartupAddsAndRemovesTheLoginItem)
{
    const std::filesystem::path self = PTLoginItem::applicationURL();
    Preferences::setRunAtStartup(true);
    EXPECT_TRUE(Preferences::runAtStartup());
    EXPECT_TRUE(PTLoginItem::willStartAtLogin(self));
    Preferences::setRunAtStartup(true); // no second entry
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(autostartFolder()), {}), 1);

    Preferences::setRunAtStartup(false);
    EXPECT_FALSE(Preferences::runAtStartup());
    EXPECT_FALSE(PTLoginItem::willStartAtLogin(self));
}

} // namespace
