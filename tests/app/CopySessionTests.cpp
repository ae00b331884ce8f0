// Copy of a whole 4K screen in the running application, used through the
// desktop (the test runs on a 3840 x 2160 display): the tray answers while
// the card and its PNG are being made, the clipboard keeps what it held until
// the PNG is ready and then pastes the card with the screen's own pixels, and
// Quit with a copy in flight finishes it before the application ends.
//
// The application is a test build: KESTRIN_TEST_HOLD_COPIES keeps each copy
// in flight until the file it names exists, so "meanwhile" is not a race.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include <QImage>
#include <QProcess>
#include <QProcessEnvironment>

#include "tests/app/SessionSupport.h"
#include "tests/support/QtEventually.h"

namespace {

using kestrin::testing::fullScreenWindows;
using kestrin::testing::spinUntil;
using kestrin::testing::xdotool;

constexpr int kWidth = 3840;
constexpr int kHeight = 2160;
// The Copy button of an editor whose area is the whole screen: the action
// bar sits in the area's bottom-right corner, Copy third of its four buttons.
constexpr int kCopyX = 3558;
constexpr int kCopyY = 2131;

void pause(int milliseconds)
{
    spinUntil([] { return false; }, milliseconds);
}

// The formats the clipboard's owner offers, as xclip lists them.
QString clipboardTargets()
{
    return kestrin::testing::commandOutput("xclip", {"-selection", "clipboard", "-t", "TARGETS", "-o"}).value_or("");
}

// What pasting the clipboard as a PNG gives.
QImage pastedPicture()
{
    QProcess xclip;
    xclip.start("xclip", {"-selection", "clipboard", "-t", "image/png", "-o"});
    xclip.waitForFinished(20000);
    return QImage::fromData(xclip.readAllStandardOutput(), "PNG");
}

// Puts `text` on the clipboard as another program would (xclip stays its
// owner in the background until another takes it).
bool copyText(const QString& text)
{
    QProcess xclip;
    xclip.start("xclip", {"-selection", "clipboard", "-i"});
    xclip.write(text.toUtf8());
    xclip.closeWriteChannel();
    return xclip.waitForFinished(5000) && spinUntil([&] { return kestrin::testing::clipboardText() == text; });
}

// A picture the crop can be checked against: stripes of colour on the root
// window, a different colour every 7 pixels across and 5 down.
QImage paintTheRootWindow()
{
    QImage pattern(kWidth, kHeight, QImage::Format_RGB32);
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x)
            pattern.setPixel(x, y, qRgb((x / 7 * 40) % 256, (y / 5 * 60) % 256, ((x / 7 + y / 5) * 90) % 256));
    const std::filesystem::path file = std::filesystem::temp_directory_path() / "kestrin-copy-root.png";
    pattern.save(QString::fromStdString(file.string()));
    // display(1) of ImageMagick sets a picture as the root window's background.
    QProcess::execute("display", {"-window", "root", QString::fromStdString(file.string())});
    std::filesystem::remove(file);
    return pattern;
}

// Opens the editor with the hot key and drags an area over the whole screen.
bool dragTheWholeScreen()
{
    if (!xdotool({"key", "alt+shift+s"}) || !spinUntil([] { return fullScreenWindows() == 1; }))
        return false;
    pause(300); // the editor takes the pointer once it is in front
    if (!xdotool({"mousemove", "0", "0", "mousedown", "1"}))
        return false;
    for (int step = 1; step <= 10; ++step)
        if (!xdotool({"mousemove", QString::number(kWidth * step / 10 - 1), QString::number(kHeight * step / 10 - 1)}))
            return false;
    return xdotool({"mouseup", "1"});
}


TEST(CopySession, AWholeScreenCopyLeavesTheTrayAnsweringThenPastesTheCardAndQuitFinishesIt)
{
    const QImage screen = paintTheRootWindow();
    const std::filesystem::path release = std::filesystem::path(std::getenv("HOME")) / "release-copies";
    QProcess application;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("KESTRIN_TEST_HOLD_COPIES", QString::fromStdString(release.string()));
    application.setProcessEnvironment(environment);
    application.setProcessChannelMode(QProcess::MergedChannels);
    application.start(KESTRIN_APP_EXECUTABLE, QStringList());
    QString log;
    const auto output = [&] {
        log += QString::fromUtf8(application.readAll());
        return log.toStdString();
    };
    ASSERT_TRUE(kestrin::testing::waitForTheDefaultHotKeys(application, log)) << output();
    std::optional<QRect> icon;
    ASSERT_TRUE(spinUntil([&] { return (icon = kestrin::testing::trayIconOf(application.processId())).has_value(); }))
        << output();
    ASSERT_TRUE(copyText("before"));

    ASSERT_TRUE(dragTheWholeScreen()) << output();
    ASSERT_TRUE(xdotool({"mousemove", QString::number(kCopyX), QString::number(kCopyY), "click", "1"}));
    ASSERT_TRUE(spinUntil([] { return fullScreenWindows() == 0; })) << output();

    // The copy is in flight: the tray's menu opens, and a paste gets what the
    // clipboard held before, not a card half made.
    EXPECT_TRUE(kestrin::testing::openStatusMenu(application.processId(), *icon)) << output();
    EXPECT_FALSE(clipboardTargets().contains("image/png"));
    EXPECT_EQ(kestrin::testing::clipboardText(), "before");
    xdotool({"key", "Escape"});
    ASSERT_TRUE(spinUntil([&] { return !kestrin::testing::statusMenuShown(application.processId()); }));

    std::ofstream(release).put('\n');
    ASSERT_TRUE(spinUntil([] { return clipboardTargets().contains("image/png"); }, 30000)) << output();
    const QImage card = pastedPicture();
    // The area (the pointer's last pixel is the drag's end, so one short of
    // the screen each way) on a card 5 pixels wider each side, its pixels
    // the screen's own.
    ASSERT_EQ(card.size(), QSize(kWidth - 1 + 10, kHeight - 1 + 10));
    for (const QPoint at : {QPoint(0, 0), QPoint(1234, 567), QPoint(kWidth - 2, kHeight - 2), QPoint(3001, 17)})
        EXPECT_EQ(card.pixel(at + QPoint(5, 5)) | 0xff000000, screen.pixel(at)) << at.x() << "," << at.y();

    // Quit while a copy is held: the application finishes it, then ends.
    std::filesystem::remove(release);
    ASSERT_TRUE(dragTheWholeScreen()) << output();
    ASSERT_TRUE(xdotool({"mousemove", QString::number(kCopyX), QString::number(kCopyY), "click", "1"}));
    ASSERT_TRUE(spinUntil([] { return fullScreenWindows() == 0; })) << output();
    // Signed out, Quit is the menu's last item.
    ASSERT_TRUE(kestrin::testing::chooseFromStatusMenu(application.processId(), *icon, {"Up", "Return"},
                                                       [&] { return !kestrin::testing::statusMenuShown(application.processId()); }))
        << output();
    pause(500);
    EXPECT_EQ(application.state(), QProcess::Running) << "it waits for the copy";
    std::ofstream(release).put('\n');
    ASSERT_TRUE(application.waitForFinished(30000)) << output();
    EXPECT_EQ(application.exitCode(), 0);
    EXPECT_NE(output().find("Copy finished while quitting"), std::string::npos) << log.toStdString();
}

} // namespace
