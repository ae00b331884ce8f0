// A hot key recorded in the preferences window as a person records it: the
// window opened from the tray menu, the area-capture recorder started from the
// keyboard and keys typed with xdotool. The new key opens the editor at once
// and after a restart; the old one does nothing any more.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include <QProcess>

#include "os/base/Files.h"
#include "os/base/UserDefaults.h"
#include "tests/app/SessionSupport.h"
#include "tests/support/QtEventually.h"

namespace {

using kestrin::testing::fullScreenWindows;
using kestrin::testing::spinUntil;
using kestrin::testing::xdotool;

void pause(int milliseconds)
{
    spinUntil([] { return false; }, milliseconds);
}

os::Value areaRecord()
{
    return os::UserDefaults(os::files::configDirectory() / "com.vorlane.kestrin" / "com.vorlane.kestrin.plist")
        .objectForKey("selectedAreaHotkey");
}

class Application {
public:
    Application()
    {
        process_.setProcessChannelMode(QProcess::MergedChannels);
        process_.start(KESTRIN_APP_EXECUTABLE, QStringList());
    }
    ~Application()
    {
        process_.terminate();
        if (!process_.waitForFinished(10000))
            process_.kill();
    }
    bool waitForStartUp() { return kestrin::testing::waitForTheDefaultHotKeys(process_, log_); }
    qint64 pid() const { return process_.processId(); }
    std::string log() { return (log_ += QString::fromUtf8(process_.readAll())).toStdString(); }

private:
    QProcess process_;
    QString log_;
};

TEST(PreferencesSession, AKeyRecordedInThePreferencesWindowOpensTheEditorAtOnceAndAfterARestart)
{
    {
        Application application;
        ASSERT_TRUE(application.waitForStartUp()) << application.log();
        std::optional<QRect> icon;
        ASSERT_TRUE(spinUntil([&] { return (icon = kestrin::testing::trayIconOf(application.pid())).has_value(); }));
        pause(500);
        // Signed out, Preferences… is the fourth item from the bottom.
        ASSERT_TRUE(kestrin::testing::chooseFromStatusMenu(application.pid(), *icon, {"Up", "Up", "Up", "Up", "Return"}, [] {
            return kestrin::testing::commandOutput("xdotool", {"search", "--onlyvisible", "--name", "App Settings"})
                .has_value();
        })) << application.log();
        pause(500);

        // The area capture's own key, grabbed for the whole display, reaches
        // the recorder that records it: no editor opens.
        const os::Value before = areaRecord();
        ASSERT_TRUE(xdotool({"key", "space"}));
        pause(200);
        ASSERT_TRUE(xdotool({"key", "alt+shift+s"}));
        ASSERT_TRUE(spinUntil([&] { return areaRecord() != before; })) << application.log();
        EXPECT_EQ(areaRecord()["keyCode"].intValue(), 1);
        EXPECT_EQ(areaRecord()["modifierFlags"].integerValue(), 0xA0000);
        pause(300);
        EXPECT_EQ(fullScreenWindows(), 0);

        ASSERT_TRUE(xdotool({"key", "space"}));
        pause(200);
        ASSERT_TRUE(xdotool({"key", "ctrl+alt+k"}));
        ASSERT_TRUE(spinUntil([&] { return areaRecord()["keyCode"].intValue() == 40; })) << application.log();
        EXPECT_EQ(areaRecord()["modifierFlags"].integerValue(), 0xC0000);
        ASSERT_TRUE(xdotool({"key", "Escape"})); // closes the preferences window
        pause(500);

        ASSERT_TRUE(xdotool({"key", "alt+shift+s"}));
        pause(700);
        EXPECT_EQ(fullScreenWindows(), 0) << "the old key does nothing";
        ASSERT_TRUE(xdotool({"key", "ctrl+alt+k"}));
        ASSERT_TRUE(spinUntil([] { return fullScreenWindows() == 1; })) << application.log();
        ASSERT_TRUE(xdotool({"key", "Escape"}));
        ASSERT_TRUE(spinUntil([] { return fullScreenWindows() == 0; }));
    }
    // The defaults are there from the first run: the restarted one has grabbed
    // its keys some moment after its start-up began, so the key is pressed
    // until the editor opens.
    Application restarted;
    ASSERT_TRUE(spinUntil([&] { return restarted.log().find("Startup notification") != std::string::npos; }));
    EXPECT_TRUE(spinUntil([] {
        if (!xdotool({"key", "ctrl+alt+k"}))
            return false;
        return spinUntil([] { return fullScreenWindows() == 1; }, 700);
    })) << restarted.log();
    ASSERT_TRUE(xdotool({"key", "Escape"}));
    EXPECT_TRUE(spinUntil([] { return fullScreenWindows() == 0; }));
}

} // namespace
