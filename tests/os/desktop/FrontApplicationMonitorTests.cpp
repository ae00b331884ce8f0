// The front-application monitor on a real X display with a window manager:
// other programs' windows come to the front and the monitor names them.

#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QProcess>

#include "os/desktop/FrontApplicationMonitor.h"
#include "tests/support/QtEventually.h"

namespace {

using kestrin::testing::spinUntil;

// A small X client whose WM_CLASS is ("<instance>", "Xmessage").
std::unique_ptr<QProcess> showMessage(const QString& instance)
{
    auto process = std::make_unique<QProcess>();
    process->start(QStringLiteral("xmessage"), {QStringLiteral("-name"), instance, QStringLiteral("front")});
    return process;
}

TEST(FrontApplicationMonitor, NamesEachApplicationThatComesToTheFront)
{
    auto monitor = os::desktop::makeX11FrontApplicationMonitor();
    std::vector<os::desktop::FrontApplication> switches;
    ASSERT_TRUE(monitor->start([&] { switches.push_back(monitor->activeApplication()); }));

    auto first = showMessage(QStringLiteral("kestrin-first"));
    ASSERT_TRUE(spinUntil([&] { return !switches.empty() && switches.back().identifier == "kestrin-first"; }));
    EXPECT_EQ(switches.back().name, "Xmessage");

    auto second = showMessage(QStringLiteral("kestrin-second"));
    ASSERT_TRUE(spinUntil([&] { return switches.back().identifier == "kestrin-second"; }));
    EXPECT_EQ(monitor->activeApplication(), switches.back());

    // And back: the window manager clears the active window on the way,
    // which is no application coming to the front.
    const std::size_t before = switches.size();
    ASSERT_EQ(QProcess::execute(QStringLiteral("xdotool"), {QStringLiteral("search"), QStringLiteral("--classname"),
                                                            QStringLiteral("kestrin-first"),
                                                            QStringLiteral("windowactivate")}),
              0);
    ASSERT_TRUE(spinUntil([&] { return switches.back().identifier == "kestrin-first"; }));
    EXPECT_EQ(switches.size(), before + 1);

    // Each report names an application, never the same one twice in a row.
    for (std::size_t i = 0; i < switches.size(); ++i) {
        EXPECT_NE(switches[i], os::desktop::FrontApplication{}) << i;
        if (i > 0) {
            EXPECT_NE(switches[i], switches[i - 1]) << i;
        }
    }
    for (auto* process : {first.get(), second.get()}) {
        process->kill();
        process->waitForFinished();
    }
}

TEST(FrontApplicationMonitor, CannotStartWithoutADisplay)
{
    const QByteArray display = qgetenv("DISPLAY");
    qunsetenv("DISPLAY");
    auto monitor = os::desktop::makeX11FrontApplicationMonitor();
    qputenv("DISPLAY", display);
    EXPECT_FALSE(monitor->start([] {}));
    EXPECT_EQ(monitor->activeApplication(), os::desktop::FrontApplication{});
}

} // namespace
