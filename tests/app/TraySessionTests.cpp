// The application as a person sees it on a desktop with a tray (the session's
// trayer): its icon in the tray, "Hi there!" hanging under the icon on the
// first launch only, and the offline icon where there is no network. Each
// step leaves a screenshot in the build tree's test-artifacts folder.

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QProcess>
#include <QRect>
#include <QScreen>

#include "tests/app/SessionSupport.h"
#include "tests/support/QtEventually.h"

namespace {

using kestrin::testing::spinUntil;
using kestrin::testing::visibleWindowsOf;

void pause(int milliseconds)
{
    spinUntil([] { return false; }, milliseconds);
}

// The ids of the visible windows titled `title`.
QStringList windowsTitled(const QString& title)
{
    const std::optional<QString> ids =
        kestrin::testing::commandOutput("xdotool", {"search", "--onlyvisible", "--name", title});
    return ids ? ids->split('\n', Qt::SkipEmptyParts) : QStringList();
}

// "Hi there!": nine characters, 7 points each and 30 more; the pop-up's height.
constexpr int kFirstRunPopUpWidth = 9 * 7 + 30;
constexpr int kPopUpHeight = 56;

QImage screenshot(const std::string& name)
{
    const QImage image = QGuiApplication::primaryScreen()->grabWindow(0).toImage();
    const std::filesystem::path folder = KESTRIN_TEST_ARTIFACTS_DIR;
    std::filesystem::create_directories(folder);
    image.save(QString::fromStdString((folder / ("tray-" + name + ".png")).string()));
    return image;
}

// The pixels of `area` that differ clearly from its top-left pixel (the
// background the icon or pop-up is drawn on).
std::vector<QColor> inkIn(const QImage& image, const QRect& area)
{
    std::vector<QColor> ink;
    const QColor background = image.pixelColor(area.topLeft());
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x) {
            const QColor pixel = image.pixelColor(x, y);
            const int difference = std::abs(pixel.red() - background.red()) +
                                   std::abs(pixel.green() - background.green()) +
                                   std::abs(pixel.blue() - background.blue());
            if (difference > 90)
                ink.push_back(pixel);
        }
    return ink;
}

QColor averageOf(const std::vector<QColor>& colors)
{
    long red = 0, green = 0, blue = 0;
    for (const QColor& color : colors) {
        red += color.red();
        green += color.green();
        blue += color.blue();
    }
    const long count = std::max<long>(1, static_cast<long>(colors.size()));
    return QColor(static_cast<int>(red / count), static_cast<int>(green / count), static_cast<int>(blue / count));
}

// One run of the application, started as the README's run command starts it
// (optionally without any network), ended with SIGTERM.
class RunningApplication {
public:
    explicit RunningApplication(bool offline)
    {
        process_.setProcessChannelMode(QProcess::MergedChannels);
        if (offline)
            process_.start("unshare", {"--map-root-user", "--net", KESTRIN_APP_EXECUTABLE});
        else
            process_.start(KESTRIN_APP_EXECUTABLE, QStringList());
    }
    ~RunningApplication()
    {
        process_.terminate();
        if (!process_.waitForFinished(10000))
            process_.kill();
        process_.waitForFinished(2000);
    }
    RunningApplication(const RunningApplication&) = delete;
    RunningApplication& operator=(const RunningApplication&) = delete;

    bool waitForStartUp()
    {
        return spinUntil([this] {
            log_ += QString::fromUtf8(process_.readAll());
            return log_.contains("Startup notification");
        });
    }
    qint64 pid() const { return process_.processId(); }
    bool hasEnded() const { return process_.state() == QProcess::NotRunning; }
    bool exitedWithStatusZero() const
    {
        return hasEnded() && process_.exitStatus() == QProcess::NormalExit && process_.exitCode() == 0;
    }
    const QString& log() { return log_ += QString::fromUtf8(process_.readAll()); }

    // The icon: the application's window inside the tray.
    std::optional<QRect> trayIcon() const { return kestrin::testing::trayIconOf(pid()); }
    std::optional<QRect> firstRunPopUp() const
    {
        for (const QRect& window : visibleWindowsOf(pid()))
            if (window.width() == kFirstRunPopUpWidth && window.height() == kPopUpHeight)
                return window;
        return std::nullopt;
    }

private:
    QProcess process_;
    QString log_;
};

TEST(TraySession, TheIconShowsWithTheFirstRunNoticeOnceAndTheOfflineIconWithoutNetwork)
{
    QColor normalInk;
    {
        RunningApplication application(false);
        ASSERT_TRUE(application.waitForStartUp()) << application.log().toStdString();

        std::optional<QRect> icon;
        std::optional<QRect> popUp;
        ASSERT_TRUE(spinUntil([&] {
            icon = application.trayIcon();
            popUp = application.firstRunPopUp();
            return icon && popUp;
        })) << "the icon in the tray and the first-run pop-up\n" << application.log().toStdString();
        spinUntil([] { return false; }, 300); // let both finish painting
        const QImage shot = screenshot("first-launch");

        const std::vector<QColor> ink = inkIn(shot, *icon);
        EXPECT_GT(ink.size(), 20u) << "the icon's glyph is drawn";
        normalInk = averageOf(ink);

        // The pop-up hangs under the icon, within the screen, and shows its title.
        EXPECT_EQ(popUp->top(), icon->bottom() + 1);
        EXPECT_LE(popUp->left(), icon->center().x());
        EXPECT_GE(popUp->right(), icon->center().x());
        EXPECT_LE(popUp->right(), QGuiApplication::primaryScreen()->geometry().right() - 5);
        EXPECT_GT(inkIn(shot, popUp->adjusted(8, 14, -8, -4)).size(), 30u) << "the title is drawn";

        // A first-run notice goes after 3 seconds.
        EXPECT_TRUE(spinUntil([&] { return !application.firstRunPopUp(); }, 6000)) << "the pop-up stays";
    }
    {
        RunningApplication application(false);
        ASSERT_TRUE(application.waitForStartUp()) << application.log().toStdString();
        ASSERT_TRUE(spinUntil([&] { return application.trayIcon().has_value(); }));
        spinUntil([] { return false; }, 1500);
        screenshot("second-launch");
        EXPECT_FALSE(application.firstRunPopUp()) << "the first-run notice shows on the first launch only";
    }

    if (!kestrin::testing::commandOutput("unshare", {"--map-root-user", "--net", "true"}))
        GTEST_SKIP() << "this machine cannot start a process without network (unshare refused)";
    RunningApplication application(true);
    ASSERT_TRUE(application.waitForStartUp()) << application.log().toStdString();
    std::optional<QRect> icon;
    ASSERT_TRUE(spinUntil([&] { return (icon = application.trayIcon()).has_value(); }));
    ASSERT_TRUE(spinUntil([&] { return application.log().contains("Reachability: Not Reachable"); }))
        << application.log().toStdString();
    spinUntil([] { return false; }, 500);
    const QImage shot = screenshot("offline");
    const std::vector<QColor> ink = inkIn(shot, *icon);
    ASSERT_GT(ink.size(), 20u) << "the offline icon's glyph is drawn";
    const QColor offlineInk = averageOf(ink);
    EXPECT_GT(std::abs(offlineInk.red() - normalInk.red()) + std::abs(offlineInk.green() - normalInk.green()) +
                  std::abs(offlineInk.blue() - normalInk.blue()),
              40)
        << "the offline icon differs from the normal one";
}

// The About window is the application's to keep: it opens, closes (as the
// window manager closes it) and opens again any number of times, and Quit
// afterwards ends the process normally.
TEST(TraySession, AboutOpensAndClosesAgainAndAgainAndQuitEndsWithStatusZero)
{
    RunningApplication application(false);
    ASSERT_TRUE(application.waitForStartUp()) << application.log().toStdString();
    std::optional<QRect> icon;
    ASSERT_TRUE(spinUntil([&] { return (icon = application.trayIcon()).has_value(); }));
    ASSERT_TRUE(spinUntil([&] { return !application.firstRunPopUp(); }, 6000));
    const QString title = "About Vorlane Kestrin";
    for (int round = 0; round < 3; ++round) {
        // Signed out, About is the second item from the bottom, above Quit.
        ASSERT_TRUE(kestrin::testing::chooseFromStatusMenu(application.pid(), *icon, {"Up", "Up", "Return"},
                                                           [&] { return windowsTitled(title).size() == 1; }))
            << "round " << round << "\n" << application.log().toStdString();
        pause(300);
        // The search can miss a window the server is still mapping on a
        // loaded machine: ask again rather than take a first of nothing.
        QStringList found;
        ASSERT_TRUE(spinUntil([&] { return !(found = windowsTitled(title)).isEmpty(); }))
            << "round " << round << "\n" << application.log().toStdString();
        const QString window = found.first();
        ASSERT_TRUE(kestrin::testing::xdotool({"windowactivate", "--sync", window, "key", "alt+F4"}));
        ASSERT_TRUE(spinUntil([&] { return windowsTitled(title).isEmpty(); }))
            << "round " << round << "\n" << application.log().toStdString();
        pause(300);
    }
    ASSERT_TRUE(kestrin::testing::chooseFromStatusMenu(application.pid(), *icon, {"Up", "Return"},
                                                       [&] { return application.hasEnded(); }))
        << application.log().toStdString();
    EXPECT_TRUE(application.exitedWithStatusZero()) << application.log().toStdString();
}

} // namespace
