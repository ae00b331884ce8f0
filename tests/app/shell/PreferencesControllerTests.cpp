// The preferences window: what it shows signed in and out, Escape, start at
// login, and the hot-key recorders with the registrar behind them.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <vector>

#include <QCheckBox>
#include <QFrame>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QTest>

#include "app/preferences/Preferences.h"
#include "app/shell/HotKeyRegistrar.h"
#include "app/shell/PrefGeneralController.h"
#include "app/shell/PreferencesController.h"
#include "app/shell/SRRecorderControl.h"
#include "app/widgets/FramelessWindow.h"
#include "os/base/UserDefaults.h"
#include "os/desktop/LoginItemList.h"
#include "os/desktop/testing/FakeHotKeyCenter.h"
#include "tests/support/QtEventually.h"
#include "tests/support/TestEnvironment.h"

namespace {

using Combo = os::desktop::HotKeyCombo;
using kestrin::testing::spinUntil;

// Each test gets a fresh temporary defaults file, installed as the Preferences store. The six
// default hot keys are written into it before any window opens, so the recorders start from the
// defaults.
class PreferencesWindowTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        Preferences::setStore(&defaults);
        PrefGeneralController::saveShortcutDefaults();
    }
    void TearDown() override
    {
        // The window is destroyed while the store it was opened with is still installed, the
        // reverse of the order in SetUp.
        window.reset();
        Preferences::setStore(nullptr);
    }
    PreferencesController& open()
    {
        // Any earlier window is replaced. The logout callback only counts calls, for the sign-out
        // check.
        window = std::make_unique<PreferencesController>(&center, [this] { ++logouts; });
        window->showWindow();
        return *window;
    }
    // Valid only after open(), since it dereferences window.
    PrefGeneralController& pane() const { return window->contentViewController(); }

    // Members are initialised in declaration order, so defaultsFile must come before defaults,
    // which takes its path.
    std::filesystem::path defaultsFile = kestrin::testing::makeTemporaryDirectory() / "defaults.plist";
    os::UserDefaults defaults{defaultsFile};
    os::desktop::testing::FakeHotKeyCenter center;
    std::unique_ptr<PreferencesController> window;
    int logouts = 0;
};

TEST_F(PreferencesWindowTest, SignedInTheWindowShowsTheTaskKeysAndTheNameSignedOutItHidesThem)
{
    struct Case {
        std::optional<std::string> token;
        std::optional<std::string> name;
        const char* title;
    };
    // open() runs in each pass, so every case sees a new window built under that case's token and
    // name. Visibility follows the token alone, while the name only shows in the title, e.g. "App
    // Settings (Ada)".
    for (const Case& c : {Case{std::nullopt, std::nullopt, "App Settings"}, Case{"t0k", "Ada", "App Settings (Ada)"}}) {
        SCOPED_TRACE(c.title);
        Preferences::setToken(c.token);
        Preferences::setName(c.name);
        PreferencesController& shown = open();
        PrefGeneralController& p = pane();
        const bool signedIn = c.token.has_value();
        for (const QWidget* widget : std::initializer_list<const QWidget*>{
                 p.selectedAreaOpen, p.createTask, p.createScreenshot, p.taskTextField, p.taskScreenTextField,
                 p.screenshotProjectTextField, p.hl3, p.hl4})
            EXPECT_EQ(widget->isVisible(), signedIn) << widget->metaObject()->className();
        EXPECT_EQ(p.signOutButton->isVisible(), signedIn);
        for (const QWidget* widget : std::initializer_list<const QWidget*>{p.selectedArea, p.photoshop, p.sketch, p.startupCheck})
            EXPECT_TRUE(widget->isVisible());
        EXPECT_EQ(shown.chromeWindow().windowTitle().toStdString(), c.title);
    }
    // Signing out from the window closes it and signs out.
    pane().signOutButton->click();
    // After the click the window is hidden and the logout callback has run exactly once, so
    // logouts goes from 0 to 1.
    EXPECT_FALSE(window->isVisible());
    EXPECT_EQ(logouts, 1);
    // Opened again signed out, it shows what signed out allows.
    Preferences::clear();
    // The same window object is shown again, not rebuilt. showWindow must therefore refresh
    // visibility and title from the now cleared preferences.
    window->showWindow();
    EXPECT_FALSE(pane().createTask->isVisible());
    EXPECT_EQ(window->chromeWindow().windowTitle().toStdString(), "App Settings");
}

// A window of the application's own, which records the keys it receives.
class OtherWindow : public QWidget {
public:
    std::vector<int> keys;

protected:
    // Stores the Qt key code of every press that reaches this window.
    void keyPressEvent(QKeyEvent* event) override { keys.push_back(event->key()); }
};

TEST_F(PreferencesWindowTest, EscapeClosesThisWindowOnlyAndCancelsARecordingFirst)
{
    OtherWindow other;
    other.show();
    PreferencesController& shown = open();

    // Escape typed in another window must reach that window, so the preferences window must not
    // take Escape for the whole application.
    QTest::keyClick(other.windowHandle(), Qt::Key_Escape);
    EXPECT_EQ(other.keys, std::vector<int>{Qt::Key_Escape}) << "other windows' keys pass";
    EXPECT_TRUE(shown.isVisible());

    // While a recorder records, the first Escape goes to it and ends the recording; the window
    // stays open.
    pane().selectedArea->beginRecording();
    QTest::keyClick(pane().selectedArea, Qt::Key_Escape);
    EXPECT_FALSE(pane().selectedArea->isRecording());
    EXPECT_TRUE(shown.isVisible()) << "Escape cancelled the recording";

    // The Escape goes to the chrome window's handle, because the visible top-level is the frame,
    // not the controller.
    QTest::keyClick(shown.chromeWindow().windowHandle(), Qt::Key_Escape);
    EXPECT_FALSE(shown.isVisible());
    EXPECT_TRUE(other.isVisible());
}

TEST_F(PreferencesWindowTest, StartAtLoginWritesAndRemovesTheAutostartEntry)
{
    // Counts .desktop files in the XDG autostart folder, and gives 0 when the folder does not
    // exist. The checks compare absolute counts, so the folder must hold no other entries when the
    // test starts.
    const auto entries = [] {
        std::size_t count = 0;
        const auto folder = os::desktop::XdgAutostartList::defaultFolder();
        if (std::filesystem::is_directory(folder))
            for (const auto& entry : std::filesystem::directory_iterator(folder))
                count += entry.path().extension() == ".desktop" ? 1 : 0;
        return count;
    };
    open();
    EXPECT_FALSE(pane().startupCheck->isChecked());
    // One click must update both the preference and the autostart file. A second click must undo
    // both.
    pane().startupCheck->click();
    EXPECT_TRUE(Preferences::runAtStartup());
    EXPECT_EQ(entries(), 1U);
    pane().startupCheck->click();
    EXPECT_FALSE(Preferences::runAtStartup());
    EXPECT_EQ(entries(), 0U);
}

TEST_F(PreferencesWindowTest, SettingThePaneUpTwiceBindsEachRecorderOnce)
{
    open();
    // The load steps run a second time after open() has already run them.
    window->windowDidLoad();
    pane().viewDidLoad();
    SRRecorderControl& recorder = *pane().createTask;
    EXPECT_EQ(recorder.displayedText().toStdString(), "Alt+Shift+D");
    recorder.beginRecording();
    // The call log must hold exactly one suspend and then one resume. A binding made twice would
    // show up as repeated entries here.
    EXPECT_EQ(center.calls(), std::vector<std::string>{"suspend"});
    QTest::keyClick(&recorder, Qt::Key_K, Qt::ControlModifier | Qt::AltModifier);
    EXPECT_EQ(center.calls(), (std::vector<std::string>{"suspend", "resume"}));
    // Control+Alt+K is stored as key code 40, the same combination the registrar tests expect as
    // Combo{40, 0xC0000}.
    EXPECT_EQ(defaults.objectForKey(PrefGeneralController::kCreateTaskHotkeyKey)["keyCode"].intValue(), 40);
    EXPECT_EQ(recorder.displayedText().toStdString(), "Alt+Ctrl+K");
}

// The recorder on its own, bound to a defaults file, with the registrar that
// grabs what it records.
class RecorderTest : public ::testing::Test {
protected:
    RecorderTest()
    {
        // Binds to the selected-area key of a file with no defaults saved. Setting the centre
        // makes beginRecording suspend it and the end of a recording resume it.
        recorder.bind(*defaults, PrefGeneralController::kSelectedAreaHotkeyKey);
        recorder.setHotKeyCenter(&center);
        recorder.show();
    }
    std::unique_ptr<HotKeyRegistrar> makeRegistrar(os::UserDefaults& store)
    {
        // Only doScreenshot is wired, to a counter, and the menu items are left empty.
        HotKeyRegistrar::Actions actions;
        actions.doScreenshot = [this] { ++screenshots; };
        return std::make_unique<HotKeyRegistrar>(store, center, HotKeyRegistrar::MenuItems{}, std::move(actions));
    }
    os::Value record() const { return defaults->objectForKey(PrefGeneralController::kSelectedAreaHotkeyKey); }

    std::filesystem::path file = kestrin::testing::makeTemporaryDirectory() / "defaults.plist";
    std::unique_ptr<os::UserDefaults> defaults = std::make_unique<os::UserDefaults>(file);
    os::desktop::testing::FakeHotKeyCenter center;
    SRRecorderControl recorder;
    int screenshots = 0;
};

TEST_F(RecorderTest, RecordsTheKeysMacCodeWithCocoaFlagsAndRefusesABareKey)
{
    struct Case {
        Qt::Key key;
        Qt::KeyboardModifiers modifiers;
        QString text; // as the X server's keymap types it
        int keyCode;
        std::int64_t flags;
        std::string characters; // charactersIgnoringModifiers
    };
    const Case cases[] = {
        {Qt::Key_S, Qt::AltModifier | Qt::ShiftModifier, "S", 1, 0xA0000, "S"},
        // Control types a control character: the key's own character is kept.
        {Qt::Key_D, Qt::ControlModifier | Qt::ShiftModifier, "\x04", 2, 0x60000, "D"},
        {Qt::Key_F5, Qt::NoModifier, "", 96, 0, "\uF708"},
        {Qt::Key_1, Qt::MetaModifier, "1", 18, 0x100000, "1"},
    };
    // Each pass starts a recording, sends one key event, and expects the recording to end, the
    // centre to be resumed and the record overwritten.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.keyCode);
        recorder.beginRecording();
        EXPECT_TRUE(center.isSuspended());
        // sendKeyEvent is used so that each case can supply its own typed text. For example
        // Ctrl+Shift+D types "\x04", yet the record keeps "D".
        QTest::sendKeyEvent(QTest::Click, &recorder, c.key, c.text, c.modifiers);
        EXPECT_FALSE(recorder.isRecording());
        EXPECT_FALSE(center.isSuspended());
        const os::Value written = record();
        EXPECT_EQ(written["keyCode"].intValue(), c.keyCode);
        EXPECT_EQ(written["modifierFlags"].integerValue(), c.flags);
        EXPECT_EQ(written["charactersIgnoringModifiers"].stringValue(), c.characters);
    }
    // A bare letter is no hot key: refused, and the recorder still records.
    const os::Value before = record();
    recorder.beginRecording();
    QTest::keyClick(&recorder, Qt::Key_A);
    QTest::keyClick(&recorder, Qt::Key_Shift, Qt::ShiftModifier); // a modifier alone makes nothing either
    EXPECT_TRUE(recorder.isRecording());
    EXPECT_EQ(record(), before);
    EXPECT_EQ(recorder.displayedText().toStdString(), SRRecorderControl::kRecordingText);
    // Cancelling writes nothing and still resumes the centre.
    recorder.cancelRecording();
    EXPECT_EQ(record(), before);
    EXPECT_FALSE(center.isSuspended());
}

TEST_F(RecorderTest, ARecordedKeyIsGrabbedAtOnceAndAClearedOneStaysClearedAfterARestart)
{
    // The registrar exists before the defaults are saved. prepareShortcutRecorder runs after them,
    // so it registers the saved selected-area default.
    auto registrar = makeRegistrar(*defaults);
    PrefGeneralController::saveShortcutDefaults(*defaults);
    registrar->prepareShortcutRecorder();
    ASSERT_EQ(center.hotKeyWithIdentifier(HotKeyRegistrar::kSelectedAreaHotkeyPath)->combo, (Combo{1, 0xA0000}));

    // Recording the key that is grabbed reaches the recorder: the centre lets it through.
    recorder.beginRecording();
    // While the recorder records, the centre is suspended, so a press of the grabbed key is not
    // handled and returns false.
    EXPECT_FALSE(center.press(HotKeyRegistrar::kSelectedAreaHotkeyPath));
    QTest::keyClick(&recorder, Qt::Key_K, Qt::ControlModifier | Qt::AltModifier);
    // The new combination is grabbed as soon as it is recorded. A press of it then runs
    // doScreenshot once.
    EXPECT_EQ(center.hotKeyWithIdentifier(HotKeyRegistrar::kSelectedAreaHotkeyPath)->combo, (Combo{40, 0xC0000}));
    EXPECT_TRUE(center.press(HotKeyRegistrar::kSelectedAreaHotkeyPath));
    EXPECT_EQ(screenshots, 1);

    // Clearing writes an empty dictionary rather than removing the key. Since saveShortcutDefaults
    // fills only keys holding no value, this keeps the key cleared across the restart below.
    recorder.clear();
    EXPECT_EQ(record(), os::Value::dictionary({}));
    EXPECT_FALSE(center.hotKeyWithIdentifier(HotKeyRegistrar::kSelectedAreaHotkeyPath));
    EXPECT_EQ(recorder.displayedText().toStdString(), SRRecorderControl::kPlaceholderText);

    // A restart: the defaults read from the file, the defaults stored, the keys registered.
    registrar.reset();
    os::UserDefaults reopened(file);
    PrefGeneralController::saveShortcutDefaults(reopened);
    EXPECT_EQ(reopened.objectForKey(PrefGeneralController::kSelectedAreaHotkeyKey), os::Value::dictionary({}));
    os::desktop::testing::FakeHotKeyCenter restarted;
    // No menu items and no actions, since only registration is checked.
    HotKeyRegistrar again(reopened, restarted, {}, {});
    again.prepareShortcutRecorder();
    EXPECT_FALSE(restarted.hotKeyWithIdentifier(HotKeyRegistrar::kSelectedAreaHotkeyPath));
    // Other keys still get their defaults, so the restart did register hot keys.
    EXPECT_TRUE(restarted.hotKeyWithIdentifier(HotKeyRegistrar::kCreateTaskHotkeyPath));
}

} // namespace
