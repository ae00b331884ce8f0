// Signing in as a person does: signed out, Sign In from the tray menu opens
// the service's sign-in page in the browser (a stand-in that fetches the
// page, the http handler of this HOME), and a poll later the application is
// signed in and its menu offers Sign Out with the user's name. The menu is
// photographed into the test-artifacts folder once signed in.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>

#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QProcess>
#include <QScreen>

#include "os/base/Files.h"
#include "os/base/UserDefaults.h"
#include "tests/app/SessionSupport.h"
#include "tests/support/QtEventually.h"
#include "tests/support/TestEnvironment.h"
#include "tests/support/standin/StandInCognito.h"
#include "tests/support/standin/StandInS3.h"
#include "tests/support/standin/StandInService.h"

namespace {

namespace fs = std::filesystem;
using kestrin::testing::spinUntil;
using kestrin::testing::xdotool;

// Installs a browser of the test's own as the desktop's handler of web pages:
// a shell script (`body` after "#!/bin/sh") and its desktop entry, through
// xdg-mime. Returns the script's path.
fs::path installBrowser(const std::string& name, const std::string& body)
{
    const fs::path script = kestrin::testing::testHome() / "bin" / name;
    fs::create_directories(script.parent_path());
    std::ofstream(script) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(script, fs::perms::owner_all);
    const fs::path applications = os::files::dataDirectory() / "applications";
    fs::create_directories(applications);
    std::ofstream(applications / (name + ".desktop"))
        << "[Desktop Entry]\nType=Application\nName=" << name << "\nExec=" << script.string()
        << " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n";
    EXPECT_EQ(QProcess::execute("xdg-mime", {"default", QString::fromStdString(name + ".desktop"),
                                              "x-scheme-handler/http", "x-scheme-handler/https"}),
              0);
    return script;
}

// The stand-in browser: fetches the page it is given, as the user's browser
// would load it.
void installStandInBrowser()
{
    installBrowser("standin-browser", "exec curl -fsS -o /dev/null \"$1\"");
}

void photograph(const std::string& name)
{
    const fs::path folder = KESTRIN_TEST_ARTIFACTS_DIR;
    fs::create_directories(folder);
    QGuiApplication::primaryScreen()->grabWindow(0).toImage().save(
        QString::fromStdString((folder / ("signin-" + name + ".png")).string()));
}

TEST(SignInSession, SignInFromTheTrayMenuOpensThePageAndSignsInAtTheNextPoll)
{
    installStandInBrowser();
    kestrin::standin::StandInCognito cognito;
    kestrin::standin::StandInS3 s3;
    kestrin::standin::StandInService service;
    service.scriptTypicalReplies();
    service.requireBrowserSignIn();

    QProcess application;
    application.setProcessEnvironment(
        kestrin::testing::standInEnvironment(service.host(), s3.url(), cognito.url(),
                                             kestrin::standin::StandInCognito::kIdentityPoolId));
    application.setProcessChannelMode(QProcess::MergedChannels);
    application.start(KESTRIN_APP_EXECUTABLE, QStringList());
    QString log;
    ASSERT_TRUE(kestrin::testing::waitForTheDefaultHotKeys(application, log)) << log.toStdString();
    std::optional<QRect> icon;
    ASSERT_TRUE(spinUntil([&] { return (icon = kestrin::testing::trayIconOf(application.processId())).has_value(); }));
    spinUntil([] { return false; }, 500); // the first-run notice settles

    // Signed out: Sign In is the third item from the bottom (above About and Quit).
    ASSERT_TRUE(kestrin::testing::chooseFromStatusMenu(application.processId(), *icon, {"Up", "Up", "Up", "Return"},
                                                       [&] { return !service.requests("iwannagohome").empty(); }))
        << (log += QString::fromUtf8(application.readAll())).toStdString();
    ASSERT_TRUE(spinUntil([&] { return !service.signInPages().empty(); }, 15000))
        << "the browser opened no page\n" << (log += QString::fromUtf8(application.readAll())).toStdString();
    EXPECT_EQ(service.signInPages().front(), "magic-1/seed-1");
    const fs::path defaultsFile = os::files::configDirectory() / "com.vorlane.kestrin" / "com.vorlane.kestrin.plist";
    // The token is stored first, then the name.
    ASSERT_TRUE(spinUntil([&] { return os::UserDefaults(defaultsFile).objectForKey("name").isString(); }, 15000));
    EXPECT_LE(service.requests("login_iwgh").size(), 2U) << "within two polls";
    const os::UserDefaults defaults(defaultsFile);
    EXPECT_EQ(defaults.stringForKey("token").value_or(""), "token-magic-1");
    EXPECT_EQ(defaults.stringForKey("name").value_or(""), "Stand-in User");

    // The menu now offers Sign Out with the name (see signin-menu-signed-in.png).
    spinUntil([] { return false; }, 500);
    ASSERT_TRUE(kestrin::testing::openStatusMenu(application.processId(), *icon));
    spinUntil([] { return false; }, 500);
    photograph("menu-signed-in");
    ASSERT_TRUE(xdotool({"key", "Escape"}));

    application.terminate();
    ASSERT_TRUE(application.waitForFinished(10000));
}

// Where the browser cannot be opened (its handler fails, and so does every
// other way xdg-open tries), the notice says so and gives the address.
TEST(SignInSession, WhereNoBrowserOpensTheNoticeSaysSoAndGivesTheAddress)
{
    const fs::path script = installBrowser("broken-browser", "exit 1");
    kestrin::standin::StandInCognito cognito;
    kestrin::standin::StandInS3 s3;
    kestrin::standin::StandInService service;
    service.scriptTypicalReplies();
    QProcessEnvironment environment = kestrin::testing::standInEnvironment(
        service.host(), s3.url(), cognito.url(), kestrin::standin::StandInCognito::kIdentityPoolId);
    environment.insert("BROWSER", script.string().c_str());
    QProcess application;
    application.setProcessEnvironment(environment);
    application.setProcessChannelMode(QProcess::MergedChannels);
    application.start(KESTRIN_APP_EXECUTABLE, QStringList());
    QString log;
    ASSERT_TRUE(kestrin::testing::waitForTheDefaultHotKeys(application, log)) << log.toStdString();
    std::optional<QRect> icon;
    ASSERT_TRUE(spinUntil([&] { return (icon = kestrin::testing::trayIconOf(application.processId())).has_value(); }));
    spinUntil([] { return false; }, 500); // the first-run notice settles
    ASSERT_TRUE(kestrin::testing::chooseFromStatusMenu(application.processId(), *icon, {"Up", "Up", "Up", "Return"},
                                                       [&] { return !service.requests("iwannagohome").empty(); }))
        << (log += QString::fromUtf8(application.readAll())).toStdString();

    // The notice is as wide as its title needs: 7 points a character and 30.
    const QString title = QString::fromStdString("The browser could not be opened. To sign in, open " +
                                                 service.host() + "/users/riwgh/magic-1/seed-1");
    const int width = static_cast<int>(title.size()) * 7 + 30;
    EXPECT_TRUE(spinUntil([&] {
        const std::vector<QRect> windows = kestrin::testing::visibleWindowsOf(application.processId());
        return std::any_of(windows.begin(), windows.end(), [&](const QRect& window) { return window.width() == width; });
    }, 15000)) << [&] {
        std::string widths;
        for (const QRect& window : kestrin::testing::visibleWindowsOf(application.processId()))
            widths += std::to_string(window.width()) + " ";
        return "windows " + widths + "not " + std::to_string(width) + "\n" +
               (log += QString::fromUtf8(application.readAll())).toStdString();
    }();
    photograph("no-browser");

    application.terminate();
    ASSERT_TRUE(application.waitForFinished(10000));
}

// A sign-in link opened while no sign-in from the menu waits asks first, and
// "No" (the default button, Return) signs no one in; while one waits, the
// link is its answer and is taken without asking.
TEST(SignInSession, ASignInLinkAsksUnlessTheUsersSignInWaitsForIt)
{
    kestrin::standin::StandInCognito cognito;
    kestrin::standin::StandInS3 s3;
    kestrin::standin::StandInService service;
    service.scriptTypicalReplies();
    service.requireBrowserSignIn(); // the polls wait for a page this browser never fetches
    const QProcessEnvironment environment = kestrin::testing::standInEnvironment(
        service.host(), s3.url(), cognito.url(), kestrin::standin::StandInCognito::kIdentityPoolId);
    // The service's page answers with a sign-in link, opened as a browser
    // opens one: a second instance hands it to the running one.
    installBrowser("answering-browser", std::string("exec ") + KESTRIN_APP_EXECUTABLE + " 'vrln-auth://Walker@token-walker'");
    const fs::path defaultsFile = os::files::configDirectory() / "com.vorlane.kestrin" / "com.vorlane.kestrin.plist";
    QProcess application;
    application.setProcessEnvironment(environment);
    application.setProcessChannelMode(QProcess::MergedChannels);
    application.start(KESTRIN_APP_EXECUTABLE, QStringList());
    QString log;
    const auto output = [&] { return (log += QString::fromUtf8(application.readAll())).toStdString(); };
    ASSERT_TRUE(kestrin::testing::waitForTheDefaultHotKeys(application, log)) << output();
    std::optional<QRect> icon;
    ASSERT_TRUE(spinUntil([&] { return (icon = kestrin::testing::trayIconOf(application.processId())).has_value(); }));
    spinUntil([] { return false; }, 500); // the first-run notice settles

    // A web page opens a link of its own.
    QProcess second;
    second.setProcessEnvironment(environment);
    second.start(KESTRIN_APP_EXECUTABLE, {"vrln-auth://Mallory@token-mallory"});
    ASSERT_TRUE(second.waitForFinished(10000));
    // The question comes to the front; Return answers its default, "No".
    ASSERT_TRUE(spinUntil([&] {
        const std::optional<QString> active = kestrin::testing::commandOutput("xdotool", {"getactivewindow"});
        const std::optional<QString> pid =
            active ? kestrin::testing::commandOutput("xdotool", {"getwindowpid", active->trimmed()}) : std::nullopt;
        return pid && pid->trimmed().toLongLong() == application.processId();
    }, 10000)) << output();
    spinUntil([] { return false; }, 300);
    photograph("sign-in-question");
    ASSERT_TRUE(xdotool({"key", "Return"}));
    EXPECT_TRUE(spinUntil([&] { return output().find("Sign-in URL declined") != std::string::npos; })) << output();
    EXPECT_FALSE(os::UserDefaults(defaultsFile).objectForKey("token").isString());

    // Sign In from the menu: the page's link is taken as its answer.
    ASSERT_TRUE(kestrin::testing::chooseFromStatusMenu(application.processId(), *icon, {"Up", "Up", "Up", "Return"},
                                                       [&] { return !service.requests("iwannagohome").empty(); }))
        << output();
    ASSERT_TRUE(spinUntil([&] { return os::UserDefaults(defaultsFile).objectForKey("name").isString(); }, 15000))
        << output();
    const os::UserDefaults defaults(defaultsFile);
    EXPECT_EQ(defaults.stringForKey("token").value_or(""), "token-walker");
    EXPECT_EQ(defaults.stringForKey("name").value_or(""), "Walker");
    EXPECT_EQ(QString::fromStdString(output()).count("Sign-in URL declined"), 1) << output();

    application.terminate();
    ASSERT_TRUE(application.waitForFinished(10000));
}

} // namespace
