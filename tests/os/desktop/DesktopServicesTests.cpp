// The desktop stand-ins that need no X display: autostart entries, the
// reachability monitor and the appearance monitor's palette fallback.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <tuple>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QPalette>

#include "os/desktop/AppearanceMonitor.h"
#include "os/desktop/LoginItemList.h"
#include "os/desktop/ReachabilityMonitor.h"
#include "tests/support/TestEnvironment.h"
#include "tests/support/QtEventually.h"

namespace {

using os::desktop::XdgAutostartList;

using kestrin::testing::spinUntil;

TEST(XdgAutostartList, ReadsTheProgramOfAnExecLine)
{
    // programOfExec takes the first word of an Exec value. Quotes keep spaces within it, and a
    // backslash inside quotes takes the next character literally. %% becomes %, and field codes
    // after the program are dropped. An unterminated quote or an empty line gives an empty
    // program.
    const std::pair<const char*, const char*> table[] = {
        {"/usr/bin/app %u", "/usr/bin/app"},
        {"  app", "app"},
        {R"("/opt/my app/bin" --flag)", "/opt/my app/bin"},
        {R"("/opt/a\"b\$c\\d" %U)", R"(/opt/a"b$c\d)"},
        {R"("/opt/unterminated)", ""},
        {"/opt/100%%/app %u", "/opt/100%/app"},
        {R"("/opt/50%% off/app" %F)", "/opt/50% off/app"},
        {"", ""},
    };
    for (const auto& [exec, program] : table)
        EXPECT_EQ(XdgAutostartList::programOfExec(exec), program) << exec;
}

TEST(XdgAutostartList, QuotesAProgramForExecSoThatItReadsBackTheSame)
{
    // quotedForExec doubles each %. It quotes a path that has a space or one of ", $ and \, and
    // puts a backslash before each of those characters.
    const std::pair<const char*, const char*> table[] = {
        {"/usr/bin/app", "/usr/bin/app"},
        {"/opt/100%/app", "/opt/100%%/app"}, // a lone "%" would start a field code
        {"/opt/my app/x", R"("/opt/my app/x")"},
        {R"(/opt/a"b$c\d%u)", R"("/opt/a\"b\$c\\d%%u")"},
    };
    for (const auto& [path, exec] : table) {
        EXPECT_EQ(XdgAutostartList::quotedForExec(path), exec) << path;
        // Round trip: the quoted program followed by an argument must read back as the bare path.
        EXPECT_EQ(XdgAutostartList::programOfExec(std::string(exec) + " --flag"), path) << path;
    }
}

TEST(XdgAutostartList, WritesEntriesItReadsBackAndSkipsHiddenOnes)
{
    const std::filesystem::path folder = kestrin::testing::makeTemporaryDirectory() / "autostart";
    // A file name with a space, a $ and a backslash, to exercise quoting in the entry written for
    // it; the file must exist for its canonical path.
    const std::filesystem::path odd = kestrin::testing::makeTemporaryDirectory() / "my app$1\\x";
    std::ofstream(odd) << "";
    XdgAutostartList list(folder, "com.example.app", "Example");
    // An entry of our name that is there already is not replaced.
    std::filesystem::create_directories(folder);
    // An entry already carrying the application's name is kept, so insert writes
    // com.example.app-2.desktop instead.
    std::ofstream(folder / "com.example.app.desktop") << "[Desktop Entry]\nExec=/usr/bin/plain\n";
    ASSERT_TRUE(list.insert(odd).ok());

    std::ofstream(folder / "hidden.desktop") << "[Desktop Entry]\nExec=/usr/bin/hidden\nHidden=true\n";
    std::ofstream(folder / "other.desktop") << "[Other Group]\nExec=/nope\n[Desktop Entry]\nExec=/usr/bin/other -x\n";
    std::ofstream(folder / "notes.txt") << "Exec=/usr/bin/notes\n";

    // Only .desktop files count, and only their [Desktop Entry] group is read. The entry with
    // Hidden=true is left out, so three of the five files remain.
    auto items = list.items();
    ASSERT_TRUE(items.ok());
    ASSERT_EQ(items->size(), 3u);
    // The inserted entry reads back as the canonical path of the odd file.
    EXPECT_EQ((*items)[0].executable, std::filesystem::canonical(odd));
    EXPECT_EQ((*items)[0].entry, folder / "com.example.app-2.desktop");
    EXPECT_EQ((*items)[1].executable, "/usr/bin/plain");
    EXPECT_EQ((*items)[2].executable, "/usr/bin/other");

    // remove deletes only the given item's file; the plain entry that shares the name stays.
    ASSERT_TRUE(list.remove((*items)[0]).ok());
    EXPECT_FALSE(std::filesystem::exists(folder / "com.example.app-2.desktop"));
    EXPECT_TRUE(std::filesystem::exists(folder / "com.example.app.desktop"));
}

TEST(Reachability, StatusTextsAndAFirstReportAfterStartingToMonitor)
{
    using S = os::desktop::ReachabilityStatus;
    EXPECT_EQ(os::desktop::reachabilityStatusString(S::Unknown), "Unknown");
    EXPECT_EQ(os::desktop::reachabilityStatusString(S::NotReachable), "Not Reachable");
    EXPECT_EQ(os::desktop::reachabilityStatusString(S::ReachableViaWWAN), "Reachable via WWAN");
    EXPECT_EQ(os::desktop::reachabilityStatusString(S::ReachableViaWiFi), "Reachable via WiFi");
    // The log's line says only what carries the network.
    using M = os::desktop::ReachabilityMedium;
    // The description names the medium only when it is known, keeps the WWAN text for cellular,
    // and drops the medium when the status is Not Reachable or Unknown.
    const std::tuple<S, M, const char*> described[] = {
        {S::ReachableViaWiFi, M::Unknown, "Reachable"},
        {S::ReachableViaWiFi, M::Ethernet, "Reachable via Ethernet"},
        {S::ReachableViaWiFi, M::WiFi, "Reachable via WiFi"},
        {S::ReachableViaWWAN, M::Cellular, "Reachable via WWAN"},
        {S::NotReachable, M::WiFi, "Not Reachable"},
        {S::Unknown, M::Ethernet, "Unknown"},
    };
    for (const auto& [status, medium, text] : described)
        EXPECT_EQ(os::desktop::reachabilityDescription(status, medium), text);

    // Whatever backend this machine has (or none: Unknown), the block set
    // after startMonitoring() hears the current status.
    auto monitor = os::desktop::makeQtReachabilityMonitor();
    monitor->startMonitoring();
    std::vector<S> reported;
    // The block is set only after startMonitoring, yet it still hears the status current at that
    // point.
    monitor->setReachabilityStatusChangeBlock([&](S status) { reported.push_back(status); });
    ASSERT_TRUE(spinUntil([&] { return !reported.empty(); }));
    // The first report equals the status the monitor answers now.
    EXPECT_EQ(reported.front(), monitor->networkReachabilityStatus());
    monitor->stopMonitoring();
    // Stopping resets the status to Unknown.
    EXPECT_EQ(monitor->networkReachabilityStatus(), S::Unknown);
}

TEST(Appearance, WithoutAPortalFollowsThePaletteLightness)
{
    // Points the session bus at a socket that does not exist, so no desktop portal can answer and
    // the palette decides.
    kestrin::testing::ScopedEnvironment noBus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus");
    const QPalette light = QGuiApplication::palette();
    QPalette dark = light;
    // A Window colour of (30, 30, 30) is dark by lightness; the default palette must read as
    // light, as the check below requires.
    dark.setColor(QPalette::Window, QColor(30, 30, 30));

    auto monitor = os::desktop::makeDesktopAppearanceMonitor();
    EXPECT_FALSE(monitor->isDark());
    int changes = 0;
    // Each palette switch calls the callback once, so the count goes to 1 and then to 2.
    monitor->start([&] { ++changes; });
    QGuiApplication::setPalette(dark);
    EXPECT_TRUE(spinUntil([&] { return changes == 1; }));
    EXPECT_TRUE(monitor->isDark());
    QGuiApplication::setPalette(light);
    EXPECT_TRUE(spinUntil([&] { return changes == 2; }));
    EXPECT_FALSE(monitor->isDark());
}

} // namespace
