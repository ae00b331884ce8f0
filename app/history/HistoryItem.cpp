#include "app/history/HistoryItem.h"

#include <QBuffer>
#include <QFile>
#include <QImageReader>
#include <QPainter>

#include "app/history/HistoryStore.h"
#include "os/base/Log.h"
#include "os/desktop/ImageData.h"

namespace {

// A picture larger than this many pixels is decoded straight at a size that
// fits kLargePictureBounds, never whole: a preview needs no more, and an
// upload may be a picture of a gigabyte.
constexpr qint64 kLargePicturePixels = 4096 * 1024;
const QSize kLargePictureBounds(4 * HistoryItem::kPreviewSide, 4 * HistoryItem::kPreviewSide);

bool isLarge(QSize pixels)
{
    return qint64{pixels.width()} * pixels.height() > kLargePicturePixels;
}

// The picture: the file's (as its PNG re-encoding reads), the bytes', or the
// one in memory.
QImage picture(const HistoryItem::ImageSource& data)
{
    if (const auto* bytes = std::get_if<QByteArray>(&data)) {
        QBuffer buffer;
        buffer.setData(*bytes);
        buffer.open(QIODevice::ReadOnly);
        if (const QSize pixels = QImageReader(&buffer).size(); isLarge(pixels))
            return os::desktop::imageFromData(*bytes, os::desktop::sizeWithin(pixels, kLargePictureBounds));
        QImage image;
        image.loadFromData(*bytes);
        return image;
    }
    if (const auto* image = std::get_if<QImage>(&data)) {
        // As its PNG would decode: whole, or straight at the smaller size.
        if (isLarge(image->size()))
            return os::desktop::imageScaled(*image, os::desktop::sizeWithin(image->size(), kLargePictureBounds));
        return os::desktop::imageScaled(*image, image->size());
    }
    const std::string& path = std::get<HistoryItem::FilePath>(data).path;
    if (const QSize pixels = QImageReader(QString::fromStdString(path)).size(); isLarge(pixels))
        return os::desktop::imageFromFile(path, os::desktop::sizeWithin(pixels, kLargePictureBounds));
    // Read back as the picture's own kind: a picture with an alpha channel
    // stays one, though its PNG is RGB when every pixel is opaque (how the
    // picture is drawn at fractional edges depends on it).
    const QImage original(QString::fromStdString(path));
    QImage image;
    image.loadFromData(os::desktop::pngData(original));
    if (!image.isNull() && original.hasAlphaChannel() && !image.hasAlphaChannel())
        image = image.convertToFormat(QImage::Format_ARGB32);
    return image;
}

} // namespace

QRectF HistoryItem::proportionalRect(QSizeF imageSize, QSizeF size)
{
    const float targetWidth = static_cast<float>(size.width());
    const float targetHeight = static_cast<float>(size.height());
    const float width = static_cast<float>(imageSize.width());
    const float height = static_cast<float>(imageSize.height());
    if (width == targetWidth && height == targetHeight)
        return {0, 0, targetWidth, targetHeight};

    const float widthFactor = targetWidth / width;
    const float heightFactor = targetHeight / height;
    const float scale = widthFactor < heightFactor ? widthFactor : heightFactor;
    const float drawnWidth = width * scale;
    const float drawnHeight = height * scale;
    float x = 0;
    float y = 0;
    if (heightFactor > widthFactor)
        y = (targetHeight - drawnHeight) * 0.5f;
    else if (widthFactor > heightFactor)
        x = (targetWidth - drawnWidth) * 0.5f;
    return {x, y, drawnWidth, drawnHeight};
}

QImage HistoryItem::imageByScalingImage(const QImage& image, QSizeF size)
{
    if (image.isNull() || image.width() <= 0 || image.height() <= 0 || size.isEmpty())
        return {};
    const QRectF bottomUp = proportionalRect(image.size(), size);
    // The painter's y runs down: flip the rectangle once, here.
    const QRectF target(bottomUp.x(), size.height() - bottomUp.y() - bottomUp.height(), bottomUp.width(),
                        bottomUp.height());
    QImage scaled(size.toSize(), QImage::Format_ARGB32_Premultiplied);
    scaled.fill(Qt::transparent);
    QPainter painter(&scaled);
    // Edges at fractions of a pixel are blended, as the picture covers them.
    painter.setRenderHints(QPainter::SmoothPixmapTransform | QPainter::Antialiasing);
    painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
    painter.drawImage(target, image, QRectF(image.rect()));
    return scaled;
}

QByteArray HistoryItem::previewData(const ImageSource& data)
{
    if (const auto* ready = std::get_if<Preview>(&data))
        return ready->png;
    const QImage image = picture(data);
    if (image.isNull())
        return {};
    const QImage preview = imageByScalingImage(image, QSizeF(kPreviewSide, kPreviewSide));
    return os::desktop::pngData(preview);
}

void HistoryItem::addHistoryItemWithId(const std::string& itemId, const std::string& name, const std::string& path,
                                       const ImageSource& data)
{
    HistoryStore* store = HistoryStore::defaultStore();
    if (store == nullptr) {
        os::log("History: no store, upload " + itemId + " is not remembered");
        return;
    }
    HistoryItem item{itemId, name, path, previewData(data)};
    if (os::Result<void> added = store->add(item); !added)
        os::log("History: cannot remember upload " + itemId + ": " + added.error().localizedDescription());
}
