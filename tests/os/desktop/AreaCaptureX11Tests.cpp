// The area capture on a real X display: a pattern window of known pixels is
// on the screen, xdotool drags over it as a person would, and the PNG bytes
// must be exactly the pixels under the drag.

#include <gtest/gtest.h>

#include <QApplication>
#include <QPainter>
#include <QProcess>
#include <QScreen>
#include <QWidget>
#include <QWindow>

#include "os/desktop/AreaCapture.h"
#include "os/desktop/Pasteboard.h"
#include "tests/support/QtEventually.h"

namespace {

using kestrin::testing::spinUntil;
using os::desktop::Pasteboard;

// A 200 x 100 window at (200, 150) in four quadrants, so that a shifted or
// scaled capture shows at the edges between them.
const QRect kPatternFrame(200, 150, 200, 100);
const QColor kTopLeft(255, 0, 0), kTopRight(0, 0, 255), kBottomLeft(255, 255, 0), kBottomRight(0, 160, 0);

class PatternWindow final : public QWidget {
public:
    PatternWindow() : QWidget(nullptr, Qt::Window | Qt::FramelessWindowHint)
    {
        setGeometry(kPatternFrame);
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        const int w = width() / 2, h = height() / 2;
        painter.fillRect(0, 0, w, h, kTopLeft);
        painter.fillRect(w, 0, w, h, kTopRight);
        painter.fillRect(0, h, w, h, kBottomLeft);
        painter.fillRect(w, h, w, h, kBottomRight);
    }
};

std::vector<QWidget*> visibleOverlays()
{
    std::vector<QWidget*> overlays;
    for (QWidget* widget : QApplication::topLevelWidgets())
        if (widget->objectName() == "AreaCaptureOverlay" && widget->isVisible())
            overlays.push_back(widget);
    return overlays;
}

class AreaCaptureX11 : public ::testing::Test {
protected:
    void SetUp() override
    {
        pattern.show();
        // The pattern is on the screen once a picture of the screen shows it.
        ASSERT_TRUE(spinUntil([] {
            const QImage screen = QGuiApplication::primaryScreen()->grabWindow(0).toImage();
            return screen.pixelColor(kPatternFrame.topLeft() + QPoint(1, 1)) == kTopLeft &&
                   screen.pixelColor(kPatternFrame.bottomRight() - QPoint(1, 1)) == kBottomRight;
        }));
    }

    // Starts a capture, waits for its overlays, lets xdotool act, and waits
    // for the answer.
    std::optional<QByteArray> capture(const QStringList& xdotool)
    {
        bool done = false;
        std::optional<QByteArray> result;
        capturer->captureArea([&](std::optional<QByteArray> png) {
            done = true;
            result = std::move(png);
        });
        EXPECT_TRUE(spinUntil([] {
            const auto overlays = visibleOverlays();
            return !overlays.empty() && overlays.front()->windowHandle()->isExposed() &&
                   overlays.front()->isActiveWindow();
        })) << "no overlay came up";
        QProcess tool;
        tool.start("xdotool", xdotool);
        EXPECT_TRUE(spinUntil([&] { return done; })) << "the capture did not end";
        tool.waitForFinished();
        EXPECT_TRUE(spinUntil([] { return visibleOverlays().empty(); })) << "an overlay stayed";
        return result;
    }

    PatternWindow pattern;
    std::unique_ptr<os::desktop::AreaCapture> capturer = os::desktop::makeScreenAreaCapture();
};

TEST_F(AreaCaptureX11, ADragGivesThePixelsUnderItAsPNGAndOnThePasteboard)
{
    // From (250, 180) to (350, 230): the pattern's (50, 30) to (150, 80),
    // across both of its middle lines.
    const std::optional<QByteArray> png =
        capture({"mousemove", "250", "180", "mousedown", "1", "mousemove", "300", "200", "mousemove", "350", "230",
                 "mouseup", "1"});
    ASSERT_TRUE(png.has_value());
    ASSERT_TRUE(png->startsWith("\x89PNG"));
    const QImage image = QImage::fromData(*png, "PNG");
    ASSERT_EQ(image.size(), QSize(100, 50));
    const std::pair<QPoint, QColor> table[] = {
        {{0, 0}, kTopLeft},     {{49, 0}, kTopLeft},     {{50, 0}, kTopRight},      {{99, 19}, kTopRight},
        {{0, 19}, kTopLeft},    {{0, 20}, kBottomLeft},  {{49, 49}, kBottomLeft},   {{50, 20}, kBottomRight},
        {{99, 49}, kBottomRight},
    };
    for (const auto& [pixel, colour] : table)
        EXPECT_EQ(image.pixelColor(pixel), colour) << pixel.x() << "," << pixel.y();

    const QImage onPasteboard = QImage::fromData(Pasteboard::general().dataForType(Pasteboard::kPNGType), "PNG");
    EXPECT_EQ(onPasteboard.convertToFormat(QImage::Format_RGB32), image.convertToFormat(QImage::Format_RGB32));
}

TEST_F(AreaCaptureX11, EscapeOrAClickWithoutADragCancelsAndLeavesThePasteboard)
{
    const QStringList cancels[] = {
        {"key", "Escape"},
        {"mousemove", "300", "200", "click", "1"},
    };
    for (const QStringList& cancel : cancels) {
        Pasteboard::general().clearContents();
        ASSERT_TRUE(Pasteboard::general().writeString("kept"));
        EXPECT_EQ(capture(cancel), std::nullopt) << cancel.join(' ').toStdString();
        EXPECT_TRUE(Pasteboard::general().dataForType(Pasteboard::kPNGType).isEmpty());
        EXPECT_EQ(Pasteboard::general().dataForType(Pasteboard::kStringMimeType), "kept");
    }
}

TEST_F(AreaCaptureX11, ASecondCaptureWhileOneRunsIsRefused)
{
    bool firstDone = false;
    capturer->captureArea([&](std::optional<QByteArray>) { firstDone = true; });
    std::optional<std::optional<QByteArray>> second;
    capturer->captureArea([&](std::optional<QByteArray> png) { second = std::move(png); });
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(*second, std::nullopt);
    EXPECT_FALSE(firstDone);
    // The first still ends as usual.
    ASSERT_TRUE(spinUntil([] { return !visibleOverlays().empty() && visibleOverlays().front()->isActiveWindow(); }));
    QProcess::execute("xdotool", {"key", "Escape"});
    EXPECT_TRUE(spinUntil([&] { return firstDone; }));
}

// The window manager closes an overlay: the capture ends as cancelled, every
// overlay goes, and the next capture is not refused as still running.
TEST_F(AreaCaptureX11, AnOverlayClosedFromOutsideCancelsTheCapture)
{
    int answers = 0;
    std::optional<QByteArray> answer{QByteArray("not yet")};
    capturer->captureArea([&](std::optional<QByteArray> png) {
        ++answers;
        answer = std::move(png);
    });
    ASSERT_TRUE(spinUntil([] { return !visibleOverlays().empty(); }));
    visibleOverlays().front()->close(); // its close event may come from the event loop
    ASSERT_TRUE(spinUntil([&] { return answers == 1; }));
    EXPECT_EQ(answer, std::nullopt);
    EXPECT_TRUE(spinUntil([] { return visibleOverlays().empty(); }));

    const std::optional<QByteArray> png =
        capture({"mousemove", "250", "180", "mousedown", "1", "mousemove", "350", "230", "mouseup", "1"});
    ASSERT_TRUE(png.has_value());
    EXPECT_EQ(QImage::fromData(*png, "PNG").size(), QSize(100, 50));
    EXPECT_EQ(answers, 1);
}

} // namespace
