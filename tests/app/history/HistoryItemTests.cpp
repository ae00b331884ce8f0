#include <gtest/gtest.h>

#include <QBuffer>
#include <QFile>
#include <QImage>

#include "app/history/HistoryItem.h"
#include "os/base/Files.h"

namespace {

TEST(HistoryItem, ScalesProportionallyAndCentred)
{
    struct Case {
        QSizeF image;
        QRectF expected; // bottom-up
    } cases[] = {
        {{400, 100}, {0, 47.25, 126, 31.5}}, // wide: moved up
        {{100, 400}, {47.25, 0, 31.5, 126}}, // tall: moved right
        {{50, 50}, {0, 0, 126, 126}},        // equal factors: nothing moves
        {{126, 126}, {0, 0, 126, 126}},
        {{3, 1}, {0, 42, 126, 42}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(HistoryItem::proportionalRect(c.image, {126, 126}), c.expected) << c.image.width() << "x"
                                                                                   << c.image.height();
}

// Opaque red 400 x 100: the preview's rows 48 to 77 are fully covered,
// rows 47 and 78 partly (the picture spans 47.25 to 78.75), the rest empty.
TEST(HistoryItem, PreviewOfAWidePictureIsCentredInA126Square)
{
    QImage wide(400, 100, QImage::Format_ARGB32);
    wide.fill(Qt::red);
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    ASSERT_TRUE(wide.save(&buffer, "PNG"));

    QImage preview;
    ASSERT_TRUE(preview.loadFromData(HistoryItem::previewData(png), "PNG"));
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

    EXPECT_TRUE(HistoryItem::previewData(HistoryItem::FilePath{"/nonexistent/picture.png"}).isEmpty());
    EXPECT_TRUE(HistoryItem::previewData(QByteArray("GIF89a broken")).isEmpty());
    EXPECT_TRUE(HistoryItem::imageByScalingImage(QImage(), {126, 126}).isNull());
}

} // namespace
