// Screen pictures on a real X display: a noise picture is put on the root
// window's background, and both roads must give exactly the pixels Qt's own
// grab gives, the noise among them.

#include <gtest/gtest.h>


#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include <QGuiApplication>
#include <QPixmap>
#include <QScreen>

#include <xcb/xcb.h>

#include "os/desktop/ScreenGrab.h"
#include "tests/support/HeapPages.h"
#include "tests/support/QtEventually.h"

namespace {

using kestrin::testing::spinUntil;
using os::desktop::ScreenGrabber;

// Far from the tray at the top right.
const QRect kNoiseArea(100, 100, 700, 400);

QImage noise(QSize size, std::uint32_t seed)
{
    QImage picture(size, QImage::Format_RGB32);
    std::uint32_t state = seed;
    for (int y = 0; y < size.height(); ++y) {
        auto* row = reinterpret_cast<std::uint32_t*>(picture.scanLine(y));
        for (int x = 0; x < size.width(); ++x) {
            state = state * 1664525U + 1013904223U;
            row[x] = 0xff000000U | (state >> 8);
        }
    }
    return picture;
}

// The picture as the root window's background, on Qt's connection.
void setRootBackground(const QImage& picture)
{
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    xcb_connection_t* connection = x11->connection();
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection)).data;
    const xcb_pixmap_t pixmap = xcb_generate_id(connection);
    xcb_create_pixmap(connection, 24, pixmap, screen->root, static_cast<uint16_t>(picture.width()),
                      static_cast<uint16_t>(picture.height()));
    const xcb_gcontext_t gc = xcb_generate_id(connection);
    xcb_create_gc(connection, gc, pixmap, 0, nullptr);
    const std::size_t maxBytes = static_cast<std::size_t>(xcb_get_maximum_request_length(connection)) * 4 - 64;
    const int bandRows = std::max<int>(1, static_cast<int>(maxBytes / picture.bytesPerLine()));
    for (int y = 0; y < picture.height(); y += bandRows) {
        const int rows = std::min(bandRows, picture.height() - y);
        xcb_put_image(connection, XCB_IMAGE_FORMAT_Z_PIXMAP, pixmap, gc, static_cast<uint16_t>(picture.width()),
                      static_cast<uint16_t>(rows), 0, static_cast<int16_t>(y), 0, 24,
                      static_cast<uint32_t>(rows * picture.bytesPerLine()), picture.constScanLine(y));
    }
    xcb_change_window_attributes(connection, screen->root, XCB_CW_BACK_PIXMAP, &pixmap);
    xcb_clear_area(connection, 0, screen->root, 0, 0, 0, 0);
    xcb_free_gc(connection, gc);
    xcb_free_pixmap(connection, pixmap);
    std::free(xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr)); // a round trip
}

bool samePixels(const QImage& a, const QImage& b, const QRect& area)
{
    const QImage left = a.convertToFormat(QImage::Format_RGB32);
    const QImage right = b.convertToFormat(QImage::Format_RGB32);
    if (!left.rect().contains(area) || !right.rect().contains(area))
        return false;
    for (int y = area.top(); y <= area.bottom(); ++y)
        if (std::memcmp(left.constScanLine(y) + area.x() * 4, right.constScanLine(y) + area.x() * 4,
                        static_cast<std::size_t>(area.width()) * 4) != 0)
            return false;
    return true;
}

// The line of /proc/self/maps that holds `address`.
std::string mappingOf(const void* address)
{
    const auto at = reinterpret_cast<std::uintptr_t>(address);
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);) {
        const std::size_t dash = line.find('-');
        const std::size_t space = line.find(' ');
        if (dash == std::string::npos || space == std::string::npos)
            continue;
        const std::uintptr_t from = std::stoull(line.substr(0, dash), nullptr, 16);
        const std::uintptr_t to = std::stoull(line.substr(dash + 1, space - dash - 1), nullptr, 16);
        if (from <= at && at < to)
            return line;
    }
    return {};
}

class ScreenGrabX11 : public ::testing::Test {
protected:
    QScreen& screen() { return *QGuiApplication::primaryScreen(); }

    // Puts a noise picture on the root window and waits until Qt's grab shows it.
    QImage showNoise(std::uint32_t seed)
    {
        QImage picture = noise(screen().geometry().size(), seed);
        setRootBackground(picture);
        EXPECT_TRUE(spinUntil([&] { return samePixels(screen().grabWindow(0).toImage(), picture, kNoiseArea); }));
        return picture;
    }
};

TEST_F(ScreenGrabX11, BothRoadsGiveQtsPixels)
{
    const QImage shown = showNoise(1);
    const QImage qt = screen().grabWindow(0).toImage();

    ScreenGrabber shared(ScreenGrabber::Road::SharedMemory);
    const QImage fast = shared.grab(screen());
    EXPECT_EQ(shared.lastRoad(), ScreenGrabber::Road::SharedMemory);
    // Xvfb maps memory files, so the picture lives in one.
    EXPECT_NE(mappingOf(fast.constBits()).find("/memfd:screen-picture"), std::string::npos)
        << mappingOf(fast.constBits());
    ASSERT_EQ(fast.size(), qt.size());
    EXPECT_EQ(fast.format(), QImage::Format_RGB32);
    // Every pixel, the top byte of each included.
    EXPECT_TRUE(samePixels(fast, qt, fast.rect()));
    EXPECT_TRUE(samePixels(fast, shown, kNoiseArea));

    ScreenGrabber toolkit(ScreenGrabber::Road::Toolkit);
    const QImage slow = toolkit.grab(screen());
    EXPECT_EQ(toolkit.lastRoad(), ScreenGrabber::Road::Toolkit);
    EXPECT_TRUE(samePixels(slow, qt, slow.rect()));
}

TEST_F(ScreenGrabX11, APictureKeepsItsPixelsWhileTheNextIsTaken)
{
    ScreenGrabber grabber;
    const QImage firstShown = showNoise(2);
    QImage first = grabber.grab(screen());
    ASSERT_TRUE(samePixels(first, firstShown, kNoiseArea));

    // The first picture still lives (an upload may still be encoding it): the
    // next one goes elsewhere and the first stays as it was.
    const QImage secondShown = showNoise(3);
    QImage second = grabber.grab(screen());
    EXPECT_NE(second.constBits(), first.constBits());
    EXPECT_TRUE(samePixels(second, secondShown, kNoiseArea));
    EXPECT_TRUE(samePixels(first, firstShown, kNoiseArea));

    // Copies hold the memory too; once every copy is gone it is taken again.
    const uchar* firstMemory = first.constBits();
    const QImage copy = first;
    first = QImage();
    const QImage thirdShown = showNoise(4);
    QImage third = grabber.grab(screen());
    EXPECT_NE(third.constBits(), firstMemory);
    EXPECT_TRUE(samePixels(copy, firstShown, kNoiseArea));
    EXPECT_TRUE(samePixels(third, thirdShown, kNoiseArea));

    // Freed memory is taken again rather than more of it made.
    const uchar* secondMemory = second.constBits();
    const uchar* thirdMemory = third.constBits();
    second = QImage();
    third = QImage();
    const QImage fourth = grabber.grab(screen());
    EXPECT_TRUE(fourth.constBits() == secondMemory || fourth.constBits() == thirdMemory);
    EXPECT_TRUE(samePixels(fourth, thirdShown, kNoiseArea));
    EXPECT_TRUE(samePixels(copy, firstShown, kNoiseArea));
}

// How many screen-sized shared mappings this process holds: the pictures'
// memory files, or System V segments where the server takes no files.
int attachedSegments()
{
    std::ifstream maps("/proc/self/maps");
    int count = 0;
    for (std::string line; std::getline(maps, line);)
        count += line.find("/memfd:screen-picture") != std::string::npos || line.find("/SYSV") != std::string::npos
                     ? 1
                     : 0;
    return count;
}

// The pages that no picture holds are given back, on both sides, while their
// segment stays mapped and attached, ready; a picture that lives keeps its
// own. The next grab takes a kept segment again, with the screen's pixels.
TEST_F(ScreenGrabX11, FreeMemoryIsGivenBackAndAPictureStillHeldKeepsItsOwn)
{
    using heap_testing::residentPages;
    const int before = attachedSegments();
    ScreenGrabber grabber;
    const QImage shown = showNoise(5);
    QImage held = grabber.grab(screen());
    QImage dropped = grabber.grab(screen());
    ASSERT_EQ(grabber.lastRoad(), ScreenGrabber::Road::SharedMemory);
    const auto size = static_cast<std::size_t>(held.sizeInBytes());
    const auto heldMemory = reinterpret_cast<std::uintptr_t>(held.constBits());
    const auto droppedMemory = reinterpret_cast<std::uintptr_t>(dropped.constBits());
    dropped = QImage();
    EXPECT_EQ(attachedSegments(), before + 2);
    ASSERT_GT(residentPages(droppedMemory, size), size / 8192);

    grabber.releaseFree();
    EXPECT_EQ(attachedSegments(), before + 2) << "the free segment is kept";
    EXPECT_EQ(residentPages(droppedMemory, size), 0U);
    EXPECT_GT(residentPages(heldMemory, size), size / 8192);
    EXPECT_TRUE(samePixels(held, shown, kNoiseArea));

    held = QImage();
    grabber.releaseFree();
    EXPECT_EQ(residentPages(heldMemory, size), 0U);

    const QImage again = grabber.grab(screen());
    EXPECT_EQ(grabber.lastRoad(), ScreenGrabber::Road::SharedMemory);
    const auto againMemory = reinterpret_cast<std::uintptr_t>(again.constBits());
    EXPECT_TRUE(againMemory == heldMemory || againMemory == droppedMemory);
    EXPECT_EQ(attachedSegments(), before + 2);
    EXPECT_TRUE(samePixels(again, shown, kNoiseArea));
}

TEST_F(ScreenGrabX11, APictureAskedAheadShowsTheScreenAsItWasWhenAskedAndOnlyOnce)
{
    ScreenGrabber grabber;
    const QImage asked = showNoise(5);
    grabber.askAhead(screen());
    // What the connection sends after the request (an editor's window mapped
    // over the screen) is not in its picture.
    const QImage later = noise(screen().geometry().size(), 6);
    setRootBackground(later);
    const QImage ahead = grabber.grab(screen());
    EXPECT_EQ(grabber.lastRoad(), ScreenGrabber::Road::SharedMemory);
    EXPECT_TRUE(samePixels(ahead, asked, kNoiseArea));
    // The next grab asks anew.
    EXPECT_TRUE(samePixels(grabber.grab(screen()), later, kNoiseArea));
    EXPECT_TRUE(samePixels(ahead, asked, kNoiseArea));
}

} // namespace
