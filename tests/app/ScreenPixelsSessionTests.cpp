// The pictures of a dragged area are the screen's own pixels, at a scale of
// 1.5 where a whole point is not a whole pixel: the application runs with
// QT_SCALE_FACTOR=1.5 against the stand-in service, S3 and Cognito, over a
// desktop whose background gives every pixel its own colour. An area dragged
// from pixels that are not on whole points is copied (the Copy button) and
// sent (the Send button); the copy's picture and the stored PNG are compared
// pixel for pixel with the screen, and the registered size is whole points.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include <QGuiApplication>
#include <QImage>
#include <QProcess>
#include <QScreen>
#include <xcb/xcb.h>

#include "os/base/Files.h"
#include "os/base/UserDefaults.h"
#include "tests/app/SessionSupport.h"
#include "tests/support/QtEventually.h"
#include "tests/support/standin/StandInCognito.h"
#include "tests/support/standin/StandInS3.h"
#include "tests/support/standin/StandInService.h"

namespace {

using kestrin::testing::fullScreenWindows;
using kestrin::testing::spinUntil;
using kestrin::testing::xdotool;

constexpr double kScale = 1.5;

// Every pixel its own colour: red and green the low bits of x and y, blue
// their high bits.
QRgb patternAt(int x, int y)
{
    return qRgb(x & 0xff, y & 0xff, ((x >> 8) * 16 + (y >> 8)) & 0xff);
}

QImage pattern(QSize size)
{
    QImage image(size, QImage::Format_RGB32);
    for (int y = 0; y < size.height(); ++y)
        for (int x = 0; x < size.width(); ++x)
            image.setPixel(x, y, patternAt(x, y));
    return image;
}

// The desktop's background (the root window's) becomes `image`, of the
// screen's size and 32-bit pixels, as the X server's 24-bit visual takes them.
bool setBackground(const QImage& image)
{
    xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(connection) != 0) {
        xcb_disconnect(connection);
        return false;
    }
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection)).data;
    const xcb_pixmap_t pixmap = xcb_generate_id(connection);
    xcb_create_pixmap(connection, screen->root_depth, pixmap, screen->root, static_cast<uint16_t>(image.width()),
                      static_cast<uint16_t>(image.height()));
    const xcb_gcontext_t gc = xcb_generate_id(connection);
    xcb_create_gc(connection, gc, pixmap, 0, nullptr);
    // In bands of rows that each fit in one request.
    const auto rowBytes = static_cast<uint32_t>(image.bytesPerLine());
    const uint32_t requestBytes = xcb_get_maximum_request_length(connection) * 4 - 64;
    const int rows = std::max(1, static_cast<int>(requestBytes / rowBytes));
    for (int y = 0; y < image.height(); y += rows) {
        const int band = std::min(rows, image.height() - y);
        xcb_put_image(connection, XCB_IMAGE_FORMAT_Z_PIXMAP, pixmap, gc, static_cast<uint16_t>(image.width()),
                      static_cast<uint16_t>(band), 0, static_cast<int16_t>(y), 0, screen->root_depth,
                      rowBytes * static_cast<uint32_t>(band), image.constScanLine(y));
    }
    xcb_generic_error_t* error = xcb_request_check(
        connection, xcb_change_window_attributes_checked(connection, screen->root, XCB_CW_BACK_PIXMAP, &pixmap));
    xcb_clear_area(connection, 0, screen->root, 0, 0, 0, 0);
    xcb_free_gc(connection, gc);
    xcb_free_pixmap(connection, pixmap); // the root window keeps it
    std::free(xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr)); // all done
    const bool done = error == nullptr && xcb_connection_has_error(connection) == 0;
    std::free(error);
    xcb_disconnect(connection);
    return done;
}

// Opens the editor with the default area hot key and drags from `from` to
// `to` (screen pixels).
bool dragWithTheHotKey(QPoint from, QPoint to)
{
    if (!xdotool({"key", "alt+shift+s"}) || !spinUntil([] { return fullScreenWindows() == 1; }))
        return false;
    spinUntil([] { return false; }, 300); // the editor takes the pointer once it is in front
    if (!xdotool({"mousemove", QString::number(from.x()), QString::number(from.y()), "mousedown", "1"}))
        return false;
    for (int step = 1; step <= 10; ++step) {
        const QPoint at = from + (to - from) * step / 10;
        if (!xdotool({"mousemove", QString::number(at.x()), QString::number(at.y())}))
            return false;
    }
    return xdotool({"mouseup", "1"});
}

bool click(QPointF pointsOnScreen)
{
    const QPoint pixels = (pointsOnScreen * kScale).toPoint();
    return xdotool({"mousemove", QString::number(pixels.x()), QString::number(pixels.y()), "click", "1"});
}

// The image on the clipboard as PNG, or a null image.
QImage clipboardImage()
{
    QProcess xclip;
    xclip.start("xclip", {"-selection", "clipboard", "-t", "image/png", "-o"});
    xclip.waitForFinished(5000);
    return QImage::fromData(xclip.readAllStandardOutput(), "PNG");
}

bool samePixels(const QImage& a, const QImage& b)
{
    return a.size() == b.size() &&
           a.convertToFormat(QImage::Format_RGB32) == b.convertToFormat(QImage::Format_RGB32);
}

} // namespace

TEST(ScreenPixelsSession, AnAreaDraggedAtOneAndAHalfIsCopiedAndSentAsTheScreensPixels)
{
    const QImage screen = pattern(QGuiApplication::primaryScreen()->size());
    ASSERT_TRUE(setBackground(screen));

    kestrin::standin::StandInCognito cognito;
    kestrin::standin::StandInS3 s3;
    kestrin::standin::StandInService service;
    service.scriptTypicalReplies();
    service.checkImagesIn(s3);
    QProcessEnvironment environment = kestrin::testing::standInEnvironment(
        service.host(), s3.url(), cognito.url(), kestrin::standin::StandInCognito::kIdentityPoolId);
    environment.insert("QT_SCALE_FACTOR", QString::number(kScale));
    QProcess application;
    QString log;
    application.setProcessEnvironment(environment);
    application.setProcessChannelMode(QProcess::MergedChannels);
    kestrin::testing::storeSignIn("Tester", "token-e2e");
    application.start(KESTRIN_APP_EXECUTABLE, QStringList{});
    const auto output = [&] {
        log += QString::fromUtf8(application.readAll());
        return log.toStdString();
    };
    ASSERT_TRUE(kestrin::testing::waitForTheDefaultHotKeys(application, log));
    ASSERT_TRUE(service.waitForRequests("settings", 1)) << output();

    // Pixels 301 to 901 across and 201 to 581 down: points 200.67 to 600.67
    // and 134 to 387.33, edges that fall inside whole points. The picture's
    // 253.33 points high make a card of 263.
    const QRect dragged(QPoint(301, 201), QSize(600, 380));
    const QImage expected = screen.copy(dragged);
    // The action bar hangs 10 points below the area, its right end 10 points
    // left of the area's; Copy is its third button (80 wide, 5 apart) and
    // Send its fourth.
    const double right = (dragged.x() + dragged.width()) / kScale, bottom = (dragged.y() + dragged.height()) / kScale;
    const QPointF copyButton(right - 355 + 2 * 85 + 40, bottom + 10 + 17.5);
    const QPointF sendButton(right - 355 + 3 * 85 + 45, bottom + 10 + 17.5);

    ASSERT_TRUE(dragWithTheHotKey(dragged.topLeft(), dragged.topLeft() + QPoint(dragged.width(), dragged.height()))) << output();
    spinUntil([] { return false; }, 300); // the bars come with the release
    ASSERT_TRUE(click(copyButton));
    QImage copied;
    ASSERT_TRUE(spinUntil([&] { return !(copied = clipboardImage()).isNull(); }, 10000)) << output();
    // The picture lies on the card 5 points in from the top left, from the
    // pixel that holds 7.5.
    const QRect inCard(QPoint(7, 7), dragged.size());
    ASSERT_TRUE(QRect(QPoint(), copied.size()).contains(inCard)) << copied.width() << " x " << copied.height();
    EXPECT_TRUE(samePixels(copied.copy(inCard), expected)) << "the copy is not the screen's pixels";
    ASSERT_TRUE(spinUntil([] { return fullScreenWindows() == 0; })) << output();

    ASSERT_TRUE(dragWithTheHotKey(dragged.topLeft(), dragged.topLeft() + QPoint(dragged.width(), dragged.height()))) << output();
    spinUntil([] { return false; }, 300);
    ASSERT_TRUE(click(sendButton));
    ASSERT_TRUE(service.waitForRequests("upload", 1, std::chrono::seconds(20))) << output();
    const auto upload = service.requests("upload").front();
    std::string image, width, height;
    for (const auto& [name, value] : upload.form) {
        if (name == "img")
            image = value;
        else if (name == "width")
            width = value;
        else if (name == "height")
            height = value;
    }
    // 600 x 380 pixels are 400 x 253.33 points: registered in whole points.
    EXPECT_EQ(width, "400");
    EXPECT_EQ(height, "253");
    const auto stored = s3.object("vrln/uploads/" + image);
    ASSERT_TRUE(stored.has_value());
    const QImage sent = QImage::fromData(QByteArray::fromStdString(stored->body), "PNG");
    EXPECT_EQ(sent.size(), dragged.size());
    EXPECT_TRUE(samePixels(sent, expected)) << "the sent picture is not the screen's pixels";

    application.terminate();
    EXPECT_TRUE(application.waitForFinished(10000));
}
