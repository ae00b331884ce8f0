/*
 * Checks how bundle pictures are read and how a picture becomes a cursor. The main bundle's
 * pictures must load at device pixel ratio 2 with the right sizes in points. A temporary bundle
 * folder tests the @2x-before-plain lookup, its cache, and the null image with one log line for
 * each bad name. Cursor hot spots must map from points to pixels. The folder fixture writes PNGs
 * under images/ of a fresh root and passes that bundle to imageNamed; the other tests use the main
 * bundle.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include <link.h>

#include <QPixmap>

#include "os/base/Bundle.h"
#include "os/desktop/BundleImage.h"
#include "tests/os/desktop/CrosshairScales.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestEnvironment.h"

namespace {

using os::desktop::cursorFromImage;
using os::desktop::imageNamed;

// Size in points is the pixel size divided by the device pixel ratio; for example, 42 x 42 pixels
// at ratio 2 gives 21 x 21.
QSizeF points(const QImage& image) { return image.deviceIndependentSize(); }

TEST(BundleImage, TheMainBundleHasEveryPictureAtItsSizeInPoints)
{
    struct Case {
        std::string name;
        QSizeF points;
    };
    // The eight emoji pictures are emoji_1 to emoji_8, each 35 points square.
    std::vector<Case> cases = {{"aim", {21, 21}}, {"logo", {150, 29}}};
    for (int i = 1; i <= 8; ++i)
        cases.push_back({"emoji_" + std::to_string(i), {35, 35}});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QImage image = imageNamed(c.name);
        ASSERT_FALSE(image.isNull());
        EXPECT_EQ(image.devicePixelRatio(), 2.0);
        EXPECT_EQ(points(image), c.points);
        EXPECT_TRUE(image.hasAlphaChannel());
    }
    // The crosshair: black at the hot spot, white beside its arms, clear in the corners.
    const QImage aim = imageNamed("aim");
    // These are pixel coordinates in the 42-pixel picture, not points.
    EXPECT_EQ(aim.pixelColor(20, 20), QColor(Qt::black));
    EXPECT_EQ(aim.pixelColor(20, 6), QColor(Qt::black));
    EXPECT_EQ(aim.pixelColor(18, 6), QColor(Qt::white));
    EXPECT_EQ(aim.pixelColor(0, 0).alpha(), 0);
}

struct BundleImageFolder : ::testing::Test {
    // Each test gets a fresh temporary root with a bundle over it.
    std::filesystem::path root = kestrin::testing::makeTemporaryDirectory("bundle");
    os::Bundle bundle{root};

    // Writes a solid-colour ARGB PNG of the given pixel size into the bundle's images folder, and
    // fails the test if saving fails.
    void writePicture(const std::string& file, QSize pixels, QColor colour)
    {
        std::filesystem::create_directories(root / "images");
        QImage image(pixels, QImage::Format_ARGB32);
        image.fill(colour);
        ASSERT_TRUE(image.save(QString::fromStdString((root / "images" / file).string()), "PNG"));
    }
};

TEST_F(BundleImageFolder, PrefersTheRetinaFileAndFallsBackToThePlainOne)
{
    writePicture("both.png", {10, 6}, Qt::red);
    writePicture("both@2x.png", {20, 12}, Qt::blue);
    writePicture("plain.png", {10, 6}, Qt::green);
    writePicture("retina@2x.png", {20, 12}, Qt::blue);

    // "both" has a plain and an @2x file. The @2x one wins (blue), and its 20 x 12 pixels at ratio
    // 2 make 10 x 6 points.
    const QImage both = imageNamed("both", bundle);
    EXPECT_EQ(both.pixelColor(0, 0), QColor(Qt::blue));
    EXPECT_EQ(both.devicePixelRatio(), 2.0);
    EXPECT_EQ(points(both), QSizeF(10, 6));
    const QImage plain = imageNamed("plain", bundle);
    EXPECT_EQ(plain.devicePixelRatio(), 1.0);
    EXPECT_EQ(points(plain), QSizeF(10, 6));
    // A name with only an @2x file still loads, again as 10 x 6 points.
    EXPECT_EQ(points(imageNamed("retina", bundle)), QSizeF(10, 6));

    // Cached: replacing the file changes nothing for a name already read.
    writePicture("both@2x.png", {20, 12}, Qt::yellow);
    // Still blue: the first read of "both" is kept although its file now holds yellow.
    EXPECT_EQ(imageNamed("both", bundle).pixelColor(0, 0), QColor(Qt::blue));
}

TEST_F(BundleImageFolder, MissingUnreadableAndForeignNamesGiveANullImageLoggedOnce)
{
    std::filesystem::create_directories(root / "images");
    std::ofstream(root / "images" / "broken.png") << "not a picture";
    writePicture("outside.png", {4, 4}, Qt::red);
    std::filesystem::copy_file(root / "images" / "outside.png", root / "outside.png");

    kestrin::testing::LogCapture log;
    // A missing file, a file that is not a picture, names that climb out of images/ with "..", and
    // the empty name each give a null image.
    for (const char* name : {"missing", "broken", "../outside", "", "images/../outside"}) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(imageNamed(name, bundle).isNull());
    }
    const auto first = log.lines().size();
    // One log line for each of the five names.
    EXPECT_EQ(first, 5u);
    EXPECT_TRUE(log.contains("image \"missing\" not found"));
    EXPECT_TRUE(log.contains("image \"broken\" unreadable"));
    EXPECT_TRUE(imageNamed("missing", bundle).isNull());
    EXPECT_TRUE(imageNamed("broken", bundle).isNull());
    // Asking again for names that already failed adds no log line, so failures are remembered too.
    EXPECT_EQ(log.lines().size(), first);
}

// dl_iterate_phdr callback: it counts each loaded object whose path contains an /imageformats/
// directory, and returning 0 lets the iteration go on.
int loadedImageFormatPlugins(dl_phdr_info* info, size_t, void* count)
{
    if (std::string_view(info->dlpi_name).find("/imageformats/") != std::string_view::npos)
        ++*static_cast<int*>(count);
    return 0;
}

// The bundle's pictures are PNG files that Qt reads itself: reading one loads
// none of the image format plugins (each brings libraries of its own).
TEST(BundleImage, ReadsWithoutLoadingImageFormatPlugins)
{
    // The picture is read first, so any plugin that the read loaded gets counted.
    ASSERT_FALSE(imageNamed("aim").isNull());
    int plugins = 0;
    dl_iterate_phdr(loadedImageFormatPlugins, &plugins);
    EXPECT_EQ(plugins, 0);
}

TEST(BundleImageCursor, TheHotSpotIsThePixelOfThePointInThePictureAtEachScale)
{
    // The crosshair is 21 points; its hot spot (10.5, 10.5) is the cross's
    // centre, which at every scale is the middle one or two pixels of the
    // picture, dark (a cross scaled to 1.5 is grey where its two-pixel lines
    // are blended). The X server takes the hot spot in those pixels.
    for (const CrosshairAtScale& c : kCrosshairScales) {
        SCOPED_TRACE(c.scale);
        // The hot spot is given in the picture's points, and the scale sets the cursor's pixel
        // size. For example, at scale 1.5 the 21 points become 32 pixels and 10.5 points lands on
        // pixel 16.
        const QCursor aim = cursorFromImage(imageNamed("aim"), QPointF(10.5, 10.5), c.scale);
        EXPECT_EQ(aim.shape(), Qt::BitmapCursor);
        EXPECT_EQ(aim.pixmap().size(), QSize(c.pixels, c.pixels));
        EXPECT_EQ(aim.hotSpot(), QPoint(c.hotSpot, c.hotSpot));
        // Pixel hotSpot spans hotSpot to hotSpot + 1, and its middle must be within half a pixel
        // of the picture's middle; at 1.5 that is |16.5 - 16| = 0.5.
        EXPECT_LE(std::abs(c.hotSpot + 0.5 - c.pixels / 2.0), 0.5) << "the middle of the picture";
        const QColor centre = aim.pixmap().toImage().pixelColor(c.hotSpot, c.hotSpot);
        EXPECT_EQ(centre.alpha(), 255);
        EXPECT_LT(centre.lightness(), 100);
    }

    QImage corner(8, 4, QImage::Format_ARGB32);
    corner.fill(Qt::red);
    EXPECT_EQ(cursorFromImage(corner, QPointF(0, 0), 1).hotSpot(), QPoint(0, 0));
    // At scale 1 the point (7.9, 3.2) lies in pixel (7, 3).
    EXPECT_EQ(cursorFromImage(corner, QPointF(7.9, 3.2), 1).hotSpot(), QPoint(7, 3));
    // At scale 2 the cursor is 16 x 8 pixels, and (3.5, 1.5) doubles to (7, 3).
    EXPECT_EQ(cursorFromImage(corner, QPointF(3.5, 1.5), 2).hotSpot(), QPoint(7, 3));
    // (50, -3) doubles to (100, -6), which is clamped to the last column 15 and the first row 0.
    EXPECT_EQ(cursorFromImage(corner, QPointF(50, -3), 2).hotSpot(), QPoint(15, 0)) << "kept inside the picture";
    // A null picture gives the plain arrow cursor.
    EXPECT_EQ(cursorFromImage(QImage(), QPointF(1, 1), 2).shape(), Qt::ArrowCursor);
}

} // namespace
