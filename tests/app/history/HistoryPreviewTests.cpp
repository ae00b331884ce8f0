#include <gtest/gtest.h>

#include <QFile>
#include <QImage>

#include "app/history/HistoryItem.h"
#include "os/base/Files.h"
#include "tests/support/PngBytes.h"

namespace {

// These run Qt's image pipeline, which scales and converts on Qt's own
// worker threads: the thread sanitizer cannot see Qt's locks, so they are
// not unit tests.

// Opaque red 400 x 100: the preview's rows 48 to 77 are fully covered,
// rows 47 and 78 partly (the picture spans 47.25 to 78.75), the rest empty.
TEST(HistoryItem, PreviewOfAWidePictureIsCentredInA126Square)
{
    QImage preview;
    ASSERT_TRUE(preview.loadFromData(HistoryItem::previewData(kestrin::testing::pngBytes(400, 100, Qt::red)), "PNG"));
    ASSERT_EQ(preview.size(), QSize(126, 126));
    for (int x : {0, 63, 125}) {
        EXPECT_EQ(qAlpha(preview.pixel(x, 46)), 0);
        EXPECT_GT(qAlpha(preview.pixel(x, 47)), 0);
        EXPECT_LT(qAlpha(preview.pixel(x, 47)), 255);
        EXPECT_EQ(preview.pixel(x, 48), qRgb(255, 0, 0));
        EXPECT_EQ(preview.pixel(x, 77), qRgb(255, 0, 0));
        EXPECT_GT(qAlpha(preview.pixel(x, 78)), 0);
        EXPECT_LT(qAlpha(preview.pixel(x, 78)), 255);
        EXPECT_EQ(qAlpha(preview.pixel(x, 79)), 0);
    }
}

TEST(HistoryItem, APathAndTheBytesOfItsPictureGiveEqualPreviews)
{
    QImage picture(300, 200, QImage::Format_ARGB32);
    for (int y = 0; y < picture.height(); ++y)
        for (int x = 0; x < picture.width(); ++x)
            picture.setPixel(x, y, qRgba(x % 256, y, (x * y) % 256, 255));
    const std::filesystem::path file = os::files::dataDirectory() / "picture.png";
    std::filesystem::create_directories(file.parent_path());
    ASSERT_TRUE(picture.save(QString::fromStdString(file.string()), "PNG"));
    QFile read(QString::fromStdString(file.string()));
    ASSERT_TRUE(read.open(QIODevice::ReadOnly));
    const QByteArray bytes = read.readAll();

    const QByteArray fromPath = HistoryItem::previewData(HistoryItem::FilePath{file.string()});
    EXPECT_FALSE(fromPath.isEmpty());
    EXPECT_EQ(fromPath, HistoryItem::previewData(bytes));

    // A large picture is decoded straight at a smaller size, from a path or
    // from bytes alike, and still fills the preview's width.
    QImage large(4000, 2000, QImage::Format_RGB32);
    large.fill(Qt::blue);
    const std::filesystem::path largeFile = os::files::dataDirectory() / "large.png";
    ASSERT_TRUE(large.save(QString::fromStdString(largeFile.string()), "PNG"));
    const QByteArray largeFromPath = HistoryItem::previewData(HistoryItem::FilePath{largeFile.string()});
    QImage largePreview;
    ASSERT_TRUE(largePreview.loadFromData(largeFromPath, "PNG"));
    EXPECT_EQ(largePreview.size(), QSize(126, 126));
    EXPECT_EQ(largePreview.pixel(0, 63), qRgb(0, 0, 255));
    EXPECT_EQ(largePreview.pixel(125, 63), qRgb(0, 0, 255));
    EXPECT_EQ(qAlpha(largePreview.pixel(63, 10)), 0);
    QFile largeRead(QString::fromStdString(largeFile.string()));
    ASSERT_TRUE(largeRead.open(QIODevice::ReadOnly));
    EXPECT_EQ(HistoryItem::previewData(largeRead.readAll()), largeFromPath);

    EXPECT_TRUE(HistoryItem::previewData(HistoryItem::FilePath{"/nonexistent/picture.png"}).isEmpty());
    EXPECT_TRUE(HistoryItem::previewData(QByteArray("GIF89a broken")).isEmpty());
    EXPECT_TRUE(HistoryItem::imageByScalingImage(QImage(), {126, 126}).isNull());
}

} // namespace
