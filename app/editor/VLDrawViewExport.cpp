// The images made from the canvas, and the copy command.
#include <algorithm>
#include <vector>
#include <cmath>
#include <cstring>
#include <iterator>
#include <memory>
#include <optional>

#include <QPainter>

#include "app/editor/PictureCopy.h"
#include "app/editor/VLDrawView.h"
#include "app/editor/VLGraphicsContext.h"
#include "app/editor/VLNotice.h"
#include "app/editor/VLText.h"
#include "os/base/Bundle.h"
#include "os/base/NotificationCenter.h"
#include "os/desktop/BundleImage.h"
#include "os/desktop/ImageData.h"
#include "os/desktop/PngEncoder.h"
#include "os/desktop/SideBySide.h"
#include "os/desktop/SoundPlayer.h"

// What the presentation image is made of, taken from the canvas; composing
// it touches no canvas, so a copy composes it off the main thread.
struct VLFormParts {
    struct Row {
        QString number;
        QString text;
        double offset; // below the list's top
    };
    VLRect area;
    std::function<VLCrop()> picture; // makes the crop
    QImage logo;
    double scale = 1;
    double listHeight = 0;
    double columnWidth = 0;
    bool hasList = false;
    std::vector<Row> rows;
};

namespace {

constexpr const char* kCopiedTitle = "Copied!";
constexpr const char* kClickSound = "Click.mp3";
constexpr const char* kLogoImage = "logo";

const QColor kListColor = QColor::fromRgbF(88 / 255.0F, 88 / 255.0F, 88 / 255.0F, 1);
constexpr int kListFontSize = 13;
constexpr double kListMinimumWidth = 20;
constexpr double kListMeasureWidth = 300;
constexpr double kListWidthMin = 150;
constexpr double kListWidthMax = 300;
constexpr double kRowSpacing = 10;

QImage makeImage(QSize pixels, double scale)
{
    QImage image = os::desktop::blankImage(pixels, QImage::Format_ARGB32_Premultiplied); // transparent
    image.setDevicePixelRatio(scale);
    return image;
}

// The pixels of a picture `points` in size at `scale`.
QSize pixelSize(const VLSize& points, double scale)
{
    return {std::max(1, static_cast<int>(std::lround(points.width * scale))),
            std::max(1, static_cast<int>(std::lround(points.height * scale)))};
}

QImage makeImage(const VLSize& points, double scale) { return makeImage(pixelSize(points, scale), scale); }

// The device pixels of the model rectangle `r` on a picture `height` points
// high: each edge on the nearest pixel edge, so an area in whole points
// takes whole pixels of the screen at any scale (a point is 1.5 pixels at
// 1.5). None where the arithmetic leaves the pixels' range.
std::optional<QRect> screenPixels(const VLRect& r, double height, double scale)
{
    const double left = std::round(r.x() * scale), right = std::round(r.maxX() * scale);
    const double top = std::round((height - r.maxY()) * scale), bottom = std::round((height - r.y()) * scale);
    constexpr double kLargest = 1 << 30;
    for (const double v : {left, right, top, bottom})
        if (!(std::fabs(v) < kLargest))
            return std::nullopt;
    return QRect(static_cast<int>(left), static_cast<int>(top), static_cast<int>(right - left),
                 static_cast<int>(bottom - top));
}

// Formats whose pixels a source-mode drawing into premultiplied ARGB copies
// as they are, so the picture's own memory can stand for the crop.
bool copiedAsTheyAre(QImage::Format format)
{
    return format == QImage::Format_ARGB32_Premultiplied || format == QImage::Format_RGB32;
}

void releasePicture(void* picture)
{
    delete static_cast<QImage*>(picture);
}

// The pixels of `image` under the model rectangle `r` of a view whose
// height in points is the image's.
QRectF sourcePixels(const QImage& image, const VLRect& r)
{
    const double scale = image.devicePixelRatio();
    const double height = image.height() / scale;
    return {r.x() * scale, (height - r.maxY()) * scale, r.width() * scale, r.height() * scale};
}

// A comment as one row of the list: its line breaks dropped.
QString rowText(const QString& comment)
{
    QString text = comment;
    text.remove(QLatin1Char('\n'));
    qsizetype start = 0, end = text.size();
    auto isNewline = [](QChar c) {
        return c == u'\r' || c == u'\n' || c == u'\v' || c == u'\f' || c == QChar(0x85) ||
               c == QChar::LineSeparator || c == QChar::ParagraphSeparator;
    };
    while (start < end && isNewline(text[start]))
        ++start;
    while (end > start && isNewline(text[end - 1]))
        --end;
    return text.mid(start, end - start);
}

// The corner of the pixel that holds a target's top left corner, at scale
// `s`. (A corner a rounding error short of a pixel's edge is on it.)
QPointF pixelCorner(const QRectF& target, double s)
{
    constexpr double kSlack = 1e-6;
    return {std::floor(target.x() * s + kSlack) / s, std::floor(target.y() * s + kSlack) / s};
}

// Where the card's picture lands (drawn from the pixel that holds its
// corner) and whether it is opaque there.
VLShadowInk pictureInk(VLGraphicsContext& g, const VLRect& pictureRect, const QImage& picture, bool opaque)
{
    const double s = g.painter().device()->devicePixelRatioF();
    if (picture.devicePixelRatio() != s)
        return {{pictureRect}, false};
    const QPointF corner = pixelCorner(g.toUpright(pictureRect), s);
    const double w = picture.width() / s, h = picture.height() / s;
    return {{VLRect(corner.x(), g.viewHeight() - corner.y() - h, w, h)}, opaque};
}

// The card's size in points, where its picture lies, and the picture as it
// is drawn there.
struct CardLayout {
    VLCrop crop;
    bool opaque = false;  // the picture
    bool layered = false; // the crop's drawing laid over its picture on the card
    QImage picture;
    VLSize size;
    double margin = 0;
    VLRect pictureRect;
};

CardLayout layOut(const VLFormParts& parts)
{
    CardLayout card;
    const VLRect& area = parts.area;
    card.crop = parts.picture();
    const VLCrop& crop = card.crop;
    // The picture's opacity is the crop's (the drawing is laid over it
    // source-atop). An opaque picture at the card's scale gets the drawing
    // laid over it on the card itself, where the picture's pixels are then as
    // they are in the crop: no copy of the whole crop first.
    card.opaque = crop.opaque || VLImageIsOpaque(crop.picture);
    card.layered = card.opaque && !crop.drawing.isNull() && crop.picture.devicePixelRatio() == parts.scale;
    card.picture = card.layered ? crop.picture : crop.flattened();
    const bool hasList = parts.hasList;
    card.margin = hasList ? 60 : 5;
    // The rows start a margin below the top; a list taller than the picture
    // gets the same margin below its last row (clear of the logo) instead of
    // running past the card.
    const double formWidth = hasList ? area.width() + 120 + parts.columnWidth + 50 : area.width() + 10;
    const double formHeight =
        hasList ? std::max(parts.listHeight, area.height()) + 2 * card.margin : area.height() + 10;
    card.size = VLSize{std::round(static_cast<float>(formWidth)), std::round(static_cast<float>(formHeight))};
    // Without a list the picture lies 5 points in from the top left: an area
    // of whole pixels need not be whole points (at 1.5), and the card's
    // rounding to whole points then goes to its bottom edge, as it goes to
    // its right edge, instead of moving the picture.
    const double pictureY = hasList ? card.margin : card.size.height - card.margin - area.height();
    card.pictureRect = VLRect(card.margin, pictureY, area.width(), area.height());
    return card;
}

// The card's pixels that its picture covers, drawn from the pixel that holds
// its corner.
QRect picturePixels(const CardLayout& layout, double scale)
{
    const VLRect& r = layout.pictureRect;
    const QPointF corner =
        pixelCorner(QRectF(r.x(), layout.size.height - r.maxY(), r.width(), r.height()), scale) * scale;
    return {QPoint(static_cast<int>(std::lround(corner.x())), static_cast<int>(std::lround(corner.y()))),
            layout.picture.size()};
}

// Paints the card with `painter`, begun on a picture at the card's scale:
// the whole card, or, translated, a part of it (what falls outside that
// picture is left out).
void paintCard(QPainter& painter, const VLFormParts& parts, const CardLayout& layout)
{
    const VLSize& size = layout.size;
    const VLRect& pictureRect = layout.pictureRect;
    const QImage& picture = layout.picture;
    const VLCrop& crop = layout.crop;
    const bool opaque = layout.opaque, layered = layout.layered;
    const double margin = layout.margin, listHeight = parts.listHeight, columnWidth = parts.columnWidth;
    const QFont font = VLSystemFont(kListFontSize);
    VLGraphicsContext g(painter, size.height);

    const VLRect card(5, 5, size.width - 10, size.height - 10);
    const VLShadowInk ink = pictureInk(g, pictureRect, picture, opaque);
    // The white under an opaque picture on whole pixels would only be
    // covered by it: on a card of a whole 4K screen, all its pixels written
    // twice.
    QRect covered;
    if (ink.opaque && !picture.isNull())
        g.upright([&](QPainter& p) {
            // Where the card's pixel (0, 0) lies on the picture painted on.
            const QPointF origin = p.deviceTransform().map(QPointF());
            covered = picturePixels(layout, picture.devicePixelRatio())
                          .translated(static_cast<int>(std::lround(origin.x())), static_cast<int>(std::lround(origin.y())));
        });
    g.fillRect(card, Qt::white, covered);
    const VLShadow shadow{QColor::fromRgbF(0, 0, 0, 0.13F), 4, {0, -2}};
    VLDrawWithShadow(
        g, shadow, VLRect(0, 0, size.width, size.height),
        [&](VLGraphicsContext& layer) { layer.strokeRect(card, Qt::white, 1); },
        VLShadowInk{VLGraphicsContext::strokeRectBands(card, 1), false});
    if (!picture.isNull()) {
        VLDrawWithShadow(g, shadow, pictureRect, [&](VLGraphicsContext& layer) {
            const QRectF target = layer.toUpright(pictureRect);
            layer.upright([&](QPainter& p) {
                // The screen's pixels as they are: the picture at its own size
                // from the pixel that holds its corner, not stretched over the
                // area (at 1.5 the 5 points in are 7.5 pixels).
                const double s = p.device()->devicePixelRatioF();
                if (picture.devicePixelRatio() != s)
                    p.drawImage(target, picture);
                else if (const QPointF corner = pixelCorner(target, s);
                         !opaque || !VLDrawOpaqueImageInBands(p, corner, picture))
                    p.drawImage(corner, picture);
                if (layered && picture.devicePixelRatio() == s) {
                    p.save();
                    p.setCompositionMode(QPainter::CompositionMode_SourceAtop);
                    p.drawImage(pixelCorner(target, s) + QPointF(crop.drawingAt.x() / s, crop.drawingAt.y() / s),
                                crop.drawing);
                    p.restore();
                }
            });
        }, ink);
    }

    const VLRect& area = parts.area;
    for (const VLFormParts::Row& row : parts.rows) {
        const double top = size.height - margin - row.offset;
        const VLRect numberRect = VLRect(area.width() + 2 * margin, top - listHeight, 50, listHeight).integral();
        const VLRect textRect = VLRect(area.width() + 2 * margin + 20, top - listHeight, columnWidth, listHeight).integral();
        const QRectF numberUpright = g.toUpright(numberRect), textUpright = g.toUpright(textRect);
        g.upright([&](QPainter& p) {
            VLDrawTextBlock(p, row.number, font, numberUpright, kListColor);
            VLDrawTextBlock(p, row.text, font, textUpright, kListColor);
        });
    }

    if (parts.hasList && !parts.logo.isNull()) {
        const QRectF logoRect = g.toUpright({size.width - 170, 15, 150, 29});
        g.upright([&](QPainter& p) { p.drawImage(logoRect, parts.logo); });
    }
}

QImage composeForm(const VLFormParts& parts, const CardLayout& layout)
{
    QImage result = makeImage(layout.size, parts.scale);
    // Every page of the card will be written, most by the bands that copy
    // the picture, some first by a shadow's strip a row at a time: given
    // their memory now, side by side, rather than a fault at a time.
    if (!result.isNull())
        os::desktop::populateSideBySide(result.bits(), static_cast<std::size_t>(result.sizeInBytes()));
    QPainter painter(&result);
    paintCard(painter, parts, layout);
    return result;
}

// The card for its PNG alone, never whole in memory: what lies around its
// opaque picture in bands (above and below it, and slices of its sides), the
// picture's own memory, and where a drawing lies over the picture, the
// picture's pixels there with the drawing laid over them. Its rows are the
// whole card's, pixel for pixel.
class CardRows {
public:
    // None unless the picture is opaque on whole pixels of the card.
    static std::shared_ptr<const CardRows> make(const VLFormParts& parts, const CardLayout& layout)
    {
        const double scale = parts.scale;
        const QImage& picture = layout.picture;
        if (!layout.opaque || picture.isNull() || picture.devicePixelRatio() != scale ||
            picture.format() != QImage::Format_ARGB32_Premultiplied)
            return nullptr;
        auto card = std::make_shared<CardRows>();
        card->size_ = pixelSize(layout.size, scale);
        card->hole_ = picturePixels(layout, scale);
        if (!QRect(QPoint(), card->size_).contains(card->hole_))
            return nullptr;
        card->picture_ = picture;

        // The bands, each side of the picture in a few slices, and the
        // drawing laid over the picture where it lies: side by side.
        const QRect& hole = card->hole_;
        const int width = card->size_.width(), height = card->size_.height();
        constexpr int kSlices = 3;
        std::vector<QRect> places = {QRect(0, 0, width, hole.top()),
                                     QRect(0, hole.bottom() + 1, width, height - hole.bottom() - 1)};
        std::vector<QImage*> images = {&card->above_, &card->below_};
        card->slices_.resize(kSlices);
        for (int k = 0; k < kSlices; ++k) {
            Slice& slice = card->slices_[static_cast<std::size_t>(k)];
            slice.first = hole.top() + hole.height() * k / kSlices;
            const int end = hole.top() + hole.height() * (k + 1) / kSlices;
            places.emplace_back(0, slice.first, hole.left(), end - slice.first);
            images.push_back(&slice.left);
            places.emplace_back(hole.right() + 1, slice.first, width - hole.right() - 1, end - slice.first);
            images.push_back(&slice.right);
        }
        const int pieces = static_cast<int>(places.size());
        std::vector<char> made(static_cast<std::size_t>(pieces) + 1, 0), opaque(made.size(), 0);
        os::desktop::runSideBySide(pieces + 1, [&](int i) {
            const auto at = static_cast<std::size_t>(i);
            if (i == pieces) {
                made[at] = opaque[at] = card->layPatch(layout, scale) ? 1 : 0;
                return;
            }
            const QRect& place = places[at];
            if (place.isEmpty()) {
                made[at] = opaque[at] = 1;
                return;
            }
            QImage piece = makeImage(place.size(), scale);
            if (piece.isNull())
                return;
            QPainter painter(&piece);
            painter.translate(-place.x() / scale, -place.y() / scale);
            paintCard(painter, parts, layout);
            painter.end();
            opaque[at] = VLImageIsOpaque(piece) ? 1 : 0;
            made[at] = 1;
            *images[at] = std::move(piece);
        });
        if (std::find(made.begin(), made.end(), 0) != made.end())
            return nullptr;
        card->opaque_ = std::find(opaque.begin(), opaque.end(), 0) == opaque.end();
        return card;
    }

    // The rows, for the encoder; `self` is kept while they are read.
    static os::desktop::PngRows rows(std::shared_ptr<const CardRows> self)
    {
        os::desktop::PngRows rows;
        rows.width = self->size_.width();
        rows.height = self->size_.height();
        rows.opaque = self->opaque_;
        rows.row = [self](int y, QRgb* scratch) { return self->row(y, scratch); };
        return rows;
    }

private:
    // The picture's pixels under the crop's drawing with the drawing laid
    // over them source-atop, as on the card; false when out of memory.
    bool layPatch(const CardLayout& layout, double scale)
    {
        const VLCrop& crop = layout.crop;
        if (!layout.layered)
            return true;
        const QRect drawn = QRect(crop.drawingAt, crop.drawing.size()).intersected(picture_.rect());
        if (drawn.isEmpty())
            return true;
        QImage patch = picture_.copy(drawn);
        if (patch.isNull())
            return false;
        patch.setDevicePixelRatio(scale);
        QPainter painter(&patch);
        painter.setRenderHint(QPainter::Antialiasing, true);
        painter.setRenderHint(QPainter::SmoothPixmapTransform, true);
        painter.setCompositionMode(QPainter::CompositionMode_SourceAtop);
        painter.drawImage(QPointF((crop.drawingAt.x() - drawn.x()) / scale, (crop.drawingAt.y() - drawn.y()) / scale),
                          crop.drawing);
        painter.end();
        patch_ = std::move(patch);
        patchAt_ = drawn.topLeft();
        return true;
    }

    const QRgb* row(int y, QRgb* scratch) const
    {
        const auto line = [](const QImage& image, int at) {
            return reinterpret_cast<const QRgb*>(image.constScanLine(at));
        };
        if (y < hole_.top())
            return line(above_, y);
        if (y > hole_.bottom())
            return line(below_, y - hole_.bottom() - 1);
        const int inside = y - hole_.top();
        const auto put = [&](int x, const QRgb* pixels, int count) {
            std::memcpy(scratch + x, pixels, static_cast<std::size_t>(count) * 4);
        };
        auto slice = slices_.rbegin();
        while (slice->first > y)
            ++slice;
        if (hole_.left() > 0)
            put(0, line(slice->left, y - slice->first), hole_.left());
        put(hole_.left(), line(picture_, inside), hole_.width());
        if (!patch_.isNull() && inside >= patchAt_.y() && inside < patchAt_.y() + patch_.height())
            put(hole_.left() + patchAt_.x(), line(patch_, inside - patchAt_.y()), patch_.width());
        if (hole_.right() + 1 < size_.width())
            put(hole_.right() + 1, line(slice->right, y - slice->first), size_.width() - hole_.right() - 1);
        return scratch;
    }

    // Rows of the picture's height from `first` on, left and right of it.
    struct Slice {
        int first = 0;
        QImage left, right;
    };

    QSize size_;
    QRect hole_;
    QImage above_, below_, picture_, patch_;
    std::vector<Slice> slices_; // top first
    QPoint patchAt_;
    bool opaque_ = true;
};

// The card's PNG, the bytes pngData makes of composeForm's picture.
QByteArray formPNG(const VLFormParts& parts)
{
    const CardLayout layout = layOut(parts);
    const std::shared_ptr<const CardRows> card = CardRows::make(parts, layout);
    if (!card)
        return os::desktop::pngData(composeForm(parts, layout));
    return os::desktop::pngData(CardRows::rows(card), parts.scale);
}

} // namespace

QImage VLDrawView::imageRepresentation()
{
    QImage image = makeImage(bounds().size, backingScaleFactor());
    QPainter painter(&image);
    drawRect(painter);
    return image;
}

QImage VLCrop::flattened() const
{
    if (drawing.isNull() || picture.isNull())
        return picture;
    const double scale = picture.devicePixelRatio();
    QImage result = makeImage(picture.size(), scale);
    if (result.isNull())
        return {};
    const auto rowBytes = static_cast<std::size_t>(picture.width()) * 4;
    for (int y = 0; y < picture.height(); ++y)
        std::memcpy(result.scanLine(y), picture.constScanLine(y), rowBytes);
    QPainter painter(&result);
    painter.setCompositionMode(QPainter::CompositionMode_SourceAtop);
    painter.drawImage(QPointF(drawingAt.x() / scale, drawingAt.y() / scale), drawing);
    return result;
}

QImage VLDrawView::croppedImageRepresentation() { return croppedMaker()().flattened(); }

std::function<VLCrop()> VLDrawView::croppedMaker()
{
    const VLRect area = selectedRect_;
    if (area.isEmpty())
        return [] { return VLCrop(); };
    const double scale = backingScaleFactor();
    const std::optional<QRect> pixels = screenPixels(area, height(), scale);
    if (!pixels)
        return [crop = croppedByDrawing(area)] { return VLCrop{crop, {}, {}}; };
    if (pixels->isEmpty())
        return [] { return VLCrop(); };

    // What the canvas draws inside the area: usually nothing (the dimming and
    // the border lie outside it), else the annotations' extent.
    const QRect drawn = drawnPixelsWithin(*pixels, scale);
    const std::optional<QRect> source =
        image_.devicePixelRatio() == scale ? screenPixels(area, image_.height() / scale, scale) : std::nullopt;
    const bool asTheyAre = source && source->size() == pixels->size() &&
                           QRect(QPoint(), image_.size()).contains(*source) && copiedAsTheyAre(image_.format());

    // Only the drawn part of the canvas is rendered, here, where the canvas
    // is.
    QImage drawing;
    if (!drawn.isEmpty()) {
        drawing = makeImage(drawn.size(), scale);
        if (drawing.isNull())
            return [] { return VLCrop(); };
        QPainter painter(&drawing);
        painter.translate(-drawn.x() / scale, -drawn.y() / scale);
        drawRect(painter);
    }
    const QPoint drawingAt = drawn.topLeft() - pixels->topLeft();

    if (asTheyAre) {
        // The crop is the picture's own pixels: no copy. The memory stays the
        // picture's, read-only (a write to the crop copies it first).
        const uchar* first = image_.constScanLine(source->y()) + static_cast<std::size_t>(source->x()) * 4;
        QImage crop(first, source->width(), source->height(), image_.bytesPerLine(),
                    QImage::Format_ARGB32_Premultiplied, releasePicture, new QImage(image_));
        crop.setDevicePixelRatio(scale);
        return [crop = std::move(crop), drawing = std::move(drawing), drawingAt,
                opaque = !image_.hasAlphaChannel()] { return VLCrop{crop, drawing, drawingAt, opaque}; };
    }

    // A picture at another scale than the canvas's (or partly outside the
    // area) is drawn into the area's pixels by the block; the picture is
    // shared, not copied (a later change to the canvas's detaches it).
    const VLRect snapped(pixels->x() / scale, height() - (pixels->y() + pixels->height()) / scale,
                         pixels->width() / scale, pixels->height() / scale);
    return [picture = image_, size = pixels->size(), scale, snapped, drawing = std::move(drawing), drawingAt] {
        QImage result = makeImage(size, scale);
        if (result.isNull())
            return VLCrop();
        if (!picture.isNull()) {
            QPainter painter(&result);
            painter.setRenderHint(QPainter::SmoothPixmapTransform, true);
            painter.setCompositionMode(QPainter::CompositionMode_Source);
            painter.drawImage(QRectF(0, 0, snapped.width(), snapped.height()), picture,
                              sourcePixels(picture, snapped));
        }
        return VLCrop{result, drawing, drawingAt};
    };
}

QImage VLDrawView::croppedByDrawing(const VLRect& area)
{
    const QImage overlay = imageRepresentation();
    QImage result = makeImage(area.size, backingScaleFactor());
    QPainter painter(&result);
    painter.setRenderHint(QPainter::SmoothPixmapTransform, true);
    const QRectF target(0, 0, area.width(), area.height());
    if (!image_.isNull()) {
        painter.setCompositionMode(QPainter::CompositionMode_Source);
        painter.drawImage(target, image_, sourcePixels(image_, area));
    }
    // Annotations appear only over the picture.
    painter.setCompositionMode(QPainter::CompositionMode_SourceAtop);
    painter.drawImage(target, overlay, sourcePixels(overlay, area));
    return result;
}

QRect VLDrawView::drawnPixelsWithin(const QRect& area, double scale) const
{
    // The area tool's veil, the text markers and a shape being dragged may
    // cover any of it.
    if (mode_ == VLDrawModeArea || showTextMarkers_ || (dragging_ && !pressedItem_))
        return area;
    QRectF drawn;
    for (const auto& item : objects_) {
        if ((item->type() == VLDrawModePoint && (item->hidden() || (filterPoints_ && !item->hasText()))) ||
            (item->type() == VLDrawModeText && item->hidden()))
            continue;
        const VLRect e = paintedExtent(*item);
        const QRectF pixels =
            QRectF(e.x() * scale, (height() - e.maxY()) * scale, e.width() * scale, e.height() * scale).normalized();
        if (!std::isfinite(pixels.left()) || !std::isfinite(pixels.top()) || !std::isfinite(pixels.right()) ||
            !std::isfinite(pixels.bottom()))
            return area; // beyond arithmetic: assume the worst
        if (const QRectF inside = pixels.intersected(QRectF(area)); !inside.isEmpty())
            drawn |= inside;
    }
    return drawn.isEmpty() ? QRect() : drawn.toAlignedRect().intersected(area);
}

QImage VLDrawView::formImage()
{
    const std::function<QImage()> make = formMaker();
    return make ? make() : QImage();
}

std::shared_ptr<const VLFormParts> VLDrawView::formParts()
{
    // Closes an open comment pop-over; an observer that closes the editor
    // leaves nothing to render.
    if (!post(kEditCancelNotification))
        return nullptr;
    update();

    const QFont font = VLSystemFont(kListFontSize);
    std::vector<std::shared_ptr<VLDrawItem>> commented;
    for (const auto& item : objects_)
        if (item->hasText() && item->type() == VLDrawModePoint)
            commented.push_back(item);

    double listWidth = kListMinimumWidth;
    for (const auto& item : commented)
        listWidth = std::max(listWidth, VLMeasureText(*item->text(), font, kListMeasureWidth).width);
    auto parts = std::make_shared<VLFormParts>();
    std::vector<double> rowOffsets;
    for (const auto& item : commented) {
        rowOffsets.push_back(parts->listHeight);
        parts->listHeight += VLMeasureText(*item->text(), font, listWidth).height + kRowSpacing;
    }

    update();
    parts->area = selectedRect_;
    parts->picture = croppedMaker();
    parts->columnWidth = std::clamp(listWidth, kListWidthMin, kListWidthMax);
    parts->hasList = !commented.empty();
    parts->scale = backingScaleFactor();
    parts->logo = os::desktop::imageNamed(kLogoImage);

    std::size_t seen = 0;
    for (const auto& item : objects_) {
        if (item->type() != VLDrawModePoint)
            continue;
        if (item->hasText())
            parts->rows.push_back({QString::asprintf("%d. ", static_cast<int>(seen + 1)), rowText(*item->text()),
                                   rowOffsets[parts->rows.size()]});
        ++seen;
    }
    return parts;
}

std::function<QImage()> VLDrawView::formMaker()
{
    std::shared_ptr<const VLFormParts> parts = formParts();
    if (!parts)
        return {};
    return [parts] { return composeForm(*parts, layOut(*parts)); };
}

std::function<QByteArray()> VLDrawView::formPNGMaker()
{
    std::shared_ptr<const VLFormParts> parts = formParts();
    if (!parts)
        return {};
    return [parts] { return formPNG(*parts); };
}

void VLDrawView::copy()
{
    // The editors close on "drawingClose"; an editor that destroys its
    // canvas at once (rather than later) leaves nothing to copy.
    const QPointer<VLDrawView> alive(this);
    os::NotificationCenter::defaultCenter().post(kDrawingCloseNotification);
    if (!alive)
        return;
    std::function<QByteArray()> make = formPNGMaker();
    if (!make)
        return;
    // The card of a whole screen and its PNG take a while: the PNG is made
    // on the pool, straight from the card's parts, and the confirmation
    // waits for the pasteboard to have it.
    // The canvas may be gone by then; the notice is the application's.
    PictureCopy::start(std::move(make), [notice = notice_](bool written) {
        if (!written)
            return;
        os::desktop::SoundPlayer::shared().play(kClickSound);
        if (notice)
            notice->showNotificationTitle(
                QString::fromStdString(os::Bundle::main().localizedString(kCopiedTitle, "")), QString(), QUrl());
    });
}
