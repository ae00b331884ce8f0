// The general pasteboard as other X11 programs see it: xclip reads the
// CLIPBOARD selection back while our event loop answers its requests.

#include <gtest/gtest.h>

#include <QEventLoop>
#include <QFile>
#include <QImage>
#include <QProcess>
#include <QTimer>

#include "os/desktop/Pasteboard.h"
#include "tests/support/PngBytes.h"
#include "tests/support/QtEventually.h"
#include "tests/support/TestEnvironment.h"

namespace {

using os::desktop::Pasteboard;

// Runs xclip to print one target of the CLIPBOARD selection. The wait happens in a nested event
// loop rather than waitForFinished, because this process's own clipboard owner has to keep
// answering xclip's requests. The 10-second single shot ends the loop if xclip never exits. Output
// is returned even when the state or exit-code checks fail.
QByteArray xclipOutput(const QString& target)
{
    QProcess xclip;
    QEventLoop loop;
    QObject::connect(&xclip, &QProcess::finished, &loop, &QEventLoop::quit);
    QTimer::singleShot(10000, &loop, &QEventLoop::quit);
    xclip.start("xclip", {"-selection", "clipboard", "-o", "-t", target});
    loop.exec();
    EXPECT_EQ(xclip.state(), QProcess::NotRunning) << "xclip did not finish";
    EXPECT_EQ(xclip.exitCode(), 0) << xclip.readAllStandardError().toStdString();
    return xclip.readAllStandardOutput();
}

TEST(PasteboardX11, OtherProgramsReadTheTypesWritten)
{
    QImage image(9, 4, QImage::Format_ARGB32);
    image.fill(QColor(20, 40, 200));
    Pasteboard& board = Pasteboard::general();
    board.clearContents();
    ASSERT_TRUE(board.writeImages({image}));
    ASSERT_TRUE(board.writeURLs({QUrl("https://example.test/x")}));

    // TARGETS lists the formats the selection's owner offers. Both types written above must be
    // among them.
    const QByteArray targets = xclipOutput("TARGETS");
    EXPECT_TRUE(targets.contains("image/png")) << targets.toStdString();
    EXPECT_TRUE(targets.contains("text/uri-list")) << targets.toStdString();
    const QImage read = QImage::fromData(xclipOutput("image/png"), "PNG");
    EXPECT_EQ(read.convertToFormat(QImage::Format_ARGB32), image);
    EXPECT_TRUE(xclipOutput("text/uri-list").startsWith("https://example.test/x"));

    board.clearContents();
    ASSERT_TRUE(board.writeString("Screenshot link ✓"));
    EXPECT_EQ(QString::fromUtf8(xclipOutput("UTF8_STRING")), "Screenshot link ✓");
}

TEST(PasteboardX11, ReadsThePNGThatAnotherProgramOwns)
{
    QImage image(7, 3, QImage::Format_ARGB32);
    image.fill(QColor(200, 10, 60));
    const std::filesystem::path file = kestrin::testing::makeTemporaryDirectory() / "owned.png";
    QFile out(QString::fromStdString(file.string()));
    ASSERT_TRUE(out.open(QIODevice::WriteOnly));
    out.write(kestrin::testing::pngBytes(image));
    out.close();

    // xclip keeps serving the selection in the background until it is taken.
    QProcess xclip;
    xclip.start("xclip", {"-selection", "clipboard", "-t", "image/png", "-i", out.fileName()});
    ASSERT_TRUE(xclip.waitForFinished(10000));
    Pasteboard& board = Pasteboard::general();
    // The change of owner reaches Qt through events, so the data is polled until the PNG bytes
    // from xclip show up.
    ASSERT_TRUE(kestrin::testing::spinUntil([&] { return !board.dataForType(Pasteboard::kPNGType).isEmpty(); }));
    const QImage read = QImage::fromData(board.dataForType(Pasteboard::kPNGType), "PNG");
    EXPECT_EQ(read.convertToFormat(QImage::Format_ARGB32), image);
    // xclip offered only image/png, so no string type may appear.
    EXPECT_TRUE(board.dataForType(Pasteboard::kStringMimeType).isEmpty());
    board.clearContents();
}

} // namespace
