/*
 * Exercises the general pasteboard against the real Qt clipboard, and the sound player, together
 * with their recording replacements. Pasteboard::general() and SoundPlayer::shared() are
 * process-wide. setGeneral and setShared swap them and return the previous one, so a test can put
 * it back. Writes add to what the pasteboard already holds, so every pasteboard test calls
 * clearContents first. The clipboard helper then shows which formats a write offered. The sound
 * tests watch the player only through the log lines that LogCapture collects.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include <QClipboard>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QMimeData>

#include "os/desktop/ImageData.h"
#include "os/desktop/Pasteboard.h"
#include "os/desktop/SoundPlayer.h"
#include "tests/support/LogCapture.h"

namespace {

using os::desktop::Pasteboard;
using os::desktop::RecordingPasteboard;
using os::desktop::RecordingSoundPlayer;
using os::desktop::SoundPlayer;

// A 7 by 5 ARGB32 picture. The background is transparent, one corner is opaque and the opposite
// corner has alpha 128, so round trips are checked on opaque pixels and on partly transparent
// ones.
QImage picture()
{
    QImage image(7, 5, QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    image.setPixelColor(0, 0, QColor(10, 200, 30));
    image.setPixelColor(6, 4, QColor(250, 0, 0, 128));
    return image;
}

// Reads the QClipboard::Clipboard mode, which on X11 is the CLIPBOARD selection and not the
// primary selection.
const QMimeData& clipboard() { return *QGuiApplication::clipboard()->mimeData(QClipboard::Clipboard); }

TEST(Pasteboard, WritesImagesAsPNGAndQtImage)
{
    Pasteboard& board = Pasteboard::general();
    board.clearContents();
    ASSERT_TRUE(board.writeImages({picture()}));
    EXPECT_TRUE(clipboard().hasFormat(Pasteboard::kPNGMimeType));
    EXPECT_TRUE(clipboard().hasImage());
    // Decoding and converting to ARGB32 lets the check compare pixels and format, whatever pixel
    // layout the PNG was stored in.
    const QImage png = QImage::fromData(clipboard().data(Pasteboard::kPNGMimeType), "PNG");
    EXPECT_EQ(png.convertToFormat(QImage::Format_ARGB32), picture());

    // Bytes made beforehand are offered as they are.
    const QByteArray made = os::desktop::pngData(picture());
    board.clearContents();
    ASSERT_TRUE(board.writePNG(picture(), made));
    EXPECT_EQ(clipboard().data(Pasteboard::kPNGMimeType), made);
    EXPECT_TRUE(clipboard().hasImage());

    // A picture known by its bytes alone is offered as Qt's image too,
    // decoded from them when asked for; with other types beside it.
    board.clearContents();
    // Only bytes are given here. The hasImage check below shows that Qt's image type is still
    // offered next to the PNG and the later string.
    ASSERT_TRUE(board.writePNG(made));
    ASSERT_TRUE(board.writeString("beside"));
    EXPECT_EQ(clipboard().data(Pasteboard::kPNGMimeType), made);
    ASSERT_TRUE(clipboard().hasImage());
    EXPECT_EQ(qvariant_cast<QImage>(clipboard().imageData()).convertToFormat(QImage::Format_ARGB32), picture());
    EXPECT_EQ(clipboard().text(), "beside");
    // An empty byte array is refused rather than written.
    EXPECT_FALSE(board.writePNG(QByteArray()));
}

TEST(Pasteboard, RefusedWritesLeaveTheContentsAlone)
{
    Pasteboard& board = Pasteboard::general();
    board.clearContents();
    ASSERT_TRUE(board.writeString("kept"));
    // Refused writes: an empty list, a list holding a null image, a picture with empty bytes, and
    // a null picture with bytes. None of them may replace "kept" or leave a PNG type behind.
    EXPECT_FALSE(board.writeImages({}));
    EXPECT_FALSE(board.writeImages({picture(), QImage()}));
    EXPECT_FALSE(board.writeURLs({}));
    EXPECT_FALSE(board.writePNG(picture(), QByteArray()));
    EXPECT_FALSE(board.writePNG(QImage(), "\x89PNG"));
    EXPECT_EQ(clipboard().text(), "kept");
    EXPECT_FALSE(clipboard().hasFormat(Pasteboard::kPNGMimeType));
}

TEST(Pasteboard, WritesAddUpUntilTheNextClear)
{
    Pasteboard& board = Pasteboard::general();
    const QList<QUrl> links{QUrl("https://example.test/a"), QUrl("https://example.test/b")};
    board.clearContents();
    ASSERT_TRUE(board.writeString("first"));
    ASSERT_TRUE(board.writeURLs(links));
    // Writing the same type again replaces that type alone, so the URLs from the previous write
    // survive.
    ASSERT_TRUE(board.writeString("second")); // replaces the string only
    EXPECT_EQ(clipboard().text(), "second");
    EXPECT_EQ(clipboard().urls(), links);
    EXPECT_TRUE(clipboard().hasFormat(Pasteboard::kURLsMimeType));

    board.clearContents();
    ASSERT_TRUE(board.writeImages({picture()}));
    EXPECT_FALSE(clipboard().hasText());
    EXPECT_FALSE(clipboard().hasUrls());

    // Once another owner has taken the clipboard, our earlier types stay gone.
    QGuiApplication::clipboard()->setText("someone else");
    ASSERT_TRUE(board.writeString("ours"));
    EXPECT_EQ(clipboard().text(), "ours");
    EXPECT_FALSE(clipboard().hasImage());
}

TEST(Pasteboard, AReplacementStandsInForTheGeneralPasteboardAndRecords)
{
    RecordingPasteboard recording;
    // setGeneral returns the board it replaces. The same call then restores it, and that second
    // call must hand back the recording.
    Pasteboard* previous = Pasteboard::setGeneral(&recording);
    Pasteboard& board = Pasteboard::general();
    board.clearContents();
    EXPECT_TRUE(board.writeImages({picture()}));
    recording.setRefusesWrites(true);
    EXPECT_FALSE(board.writeString("no"));
    EXPECT_EQ(Pasteboard::setGeneral(previous), &recording);

    using Kind = RecordingPasteboard::Call::Kind;
    // The refused write is recorded too. That makes three calls: clear, images accepted, and
    // string refused.
    ASSERT_EQ(recording.calls().size(), 3u);
    EXPECT_EQ(recording.calls()[0].kind, Kind::Clear);
    EXPECT_EQ(recording.calls()[1].kind, Kind::Images);
    EXPECT_TRUE(recording.calls()[1].accepted);
    EXPECT_EQ(recording.calls()[1].images.front(), picture());
    EXPECT_EQ(recording.calls()[2].string, "no");
    EXPECT_FALSE(recording.calls()[2].accepted);
    EXPECT_NE(&Pasteboard::general(), &recording);
}

// Pumps the event loop for the given time in slices of at most 10 ms, so queued player work and
// its log lines can arrive.
void spin(int milliseconds)
{
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < milliseconds)
        QGuiApplication::processEvents(QEventLoop::AllEvents, 10);
}

// The test machine may have no audio device: playing must neither block (the
// test's time-out) nor crash, and repeated plays reuse the one player.
TEST(SoundPlayer, PlaysTheBundlesClickAndIgnoresWhatIsNotThere)
{
    kestrin::testing::LogCapture log;
    SoundPlayer& player = SoundPlayer::shared();
    // Two plays at once, then one more after a pause, all go to the same shared player. None of
    // them may log a failure.
    player.play("Click.mp3");
    player.play("Click.mp3");
    spin(300);
    player.play("Click.mp3");
    spin(100);
    EXPECT_FALSE(log.contains("not found"));
    EXPECT_FALSE(log.contains("sounds unavailable")); // its module is found beside the program

    player.play("Missing.mp3");
    EXPECT_TRUE(log.contains("sound \"Missing.mp3\" not found"));
    // A name with a parent-directory step is refused before any lookup.
    player.play("../Info.plist");
    EXPECT_TRUE(log.contains("sound name \"../Info.plist\" refused"));
}

// Without its module (not installed, or removed) the application plays no
// sound and says why once; nothing else changes.
TEST(SoundPlayer, WithoutItsModuleSaysSoOnceAndPlaysNothing)
{
    kestrin::testing::LogCapture log;
    // A module path that cannot be loaded. Across two plays the unavailability line must appear
    // exactly once, so the matching lines are counted rather than just searched for.
    std::unique_ptr<SoundPlayer> player = SoundPlayer::overModule("/nonexistent/kestrin/sound.so");
    player->play("Click.mp3");
    player->play("Click.mp3");
    spin(50);
    const std::vector<std::string> lines = log.lines();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& line) {
                                return line.find("sounds unavailable: /nonexistent/kestrin/sound.so could not be "
                                                 "loaded: ") != std::string::npos;
                            }),
              1);
    // Even without the module, an unknown sound name is still reported by name.
    player->play("Missing.mp3");
    EXPECT_TRUE(log.contains("sound \"Missing.mp3\" not found"));
}

TEST(SoundPlayer, AReplacementRecordsTheNamesPlayed)
{
    RecordingSoundPlayer recording;
    // The previous player is restored before Missing.mp3 is played, so only Click.mp3 ends up in
    // the record.
    SoundPlayer* previous = SoundPlayer::setShared(&recording);
    SoundPlayer::shared().play("Click.mp3");
    SoundPlayer::setShared(previous);
    SoundPlayer::shared().play("Missing.mp3");
    EXPECT_EQ(recording.played(), (std::vector<std::string>{"Click.mp3"}));
}

} // namespace
