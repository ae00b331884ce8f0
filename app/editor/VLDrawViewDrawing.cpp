// How the canvas paints: every shape in model space under the one flip of
// VLGraphicsContext, text and pictures upright.
#include <cmath>

#include <QFontMetricsF>

#include "app/editor/VLDrawView.h"
#include "app/editor/VLText.h"
#include "app/editor/VLGraphicsContext.h"
#include "os/desktop/BundleImage.h"

namespace {

// White halo under every stroke, dark dimming outside the area, translucent backing for the size
// label, and a light veil over the area while it is chosen.
const QColor kHalo = Qt::white;
const QColor kDimming = QColor::fromRgbF(26 / 255.0F, 32 / 255.0F, 42 / 255.0F, 0.81F);
const QColor kLabelBackground = QColor::fromRgbF(75 / 255.0F, 80 / 255.0F, 101 / 255.0F, 0.5F);
const QColor kAreaVeil = QColor::fromRgbF(0.5F, 0.5F, 0.5F, 0.2F);

// The 4-point halo shows one point of white on each side of the 2-point coloured stroke.
constexpr double kHaloWidth = 4;
constexpr double kShapeWidth = 2;
constexpr double kBadgeSize = 32;
constexpr double kEmojiBox = 35;

} // namespace

// Items are drawn first, from the cached layer when the painter is untransformed (its rectangle is
// in widget pixels) and directly otherwise; the shape being dragged, the dimming and the border
// are then drawn over them, so the dimming covers items outside the area.
void VLDrawView::drawRect(QPainter& painter)
{
    // Into an untransformed painter the items may come from the layer.
    const bool itemsDrawn = painter.transform().type() == QTransform::TxNone && drawItemsFromLayer(painter);
    VLGraphicsContext g(painter, height());
    if (!itemsDrawn)
        drawItems(g);
    drawShapeAndArea(g);
}

bool VLDrawView::drawItemsFromLayer(QPainter& painter)
{
    const double scale = painter.device()->devicePixelRatioF();
    // A snapshot of every value that changes how an item is drawn, colour included as RGBA, so
    // comparing it with the previous one shows any change.
    std::vector<ItemSnapshot> items;
    items.reserve(objects_.size());
    for (const auto& item : objects_)
        items.push_back({item.get(), item->type(), item->hidden(), item->color().rgba(), item->text(),
                         item->emojiMode(), item->startPoint(), item->endPoint(), item->bounds(),
                         item->selectionFrame()});
    ItemLayer& layer = itemLayer_;
    // Any difference in scale, height, point filtering or any item throws the layer away; the
    // first repaint after a change draws directly, and the next repaint that finds nothing changed
    // builds the layer.
    if (layer.scale != scale || layer.height != height() || layer.filterPoints != filterPoints_ ||
        layer.items != items) {
        // Items that have just changed may well change again (a point being
        // dragged): they are drawn directly, and the layer is only made once
        // a repaint finds them as they were.
        layer.items = std::move(items);
        layer.filterPoints = filterPoints_;
        layer.scale = scale;
        layer.height = height();
        layer.current = false;
        return false;
    }
    if (!layer.current) {
        QRectF extent;
        // The union of every item's painted extent, flipped into Qt coordinates: on a canvas 800
        // high, an extent at y 100 and 50 high has its top at 650.
        for (const auto& item : objects_) {
            const VLRect e = paintedExtent(*item);
            extent |= QRectF(e.x(), height() - e.maxY(), e.width(), e.height());
        }
        // Whole device pixels, so that the layer lands on the pixels it was
        // drawn for.
        const QRect device = QRectF(extent.x() * scale, extent.y() * scale, extent.width() * scale,
                                    extent.height() * scale)
                                 .toAlignedRect()
                                 .intersected(QRect(0, 0, static_cast<int>(std::ceil(width() * scale)),
                                                    static_cast<int>(std::ceil(height() * scale))));
        // Back into points from whole device pixels: at scale 1.5 an extent starting at x 10.2
        // becomes pixel 15.3, is aligned down to 15, and the layer starts at x 10.
        layer.rect = QRectF(device.x() / scale, device.y() / scale, device.width() / scale, device.height() / scale);
        // With no items, or only empty extents, no image is kept and nothing is drawn from the
        // layer.
        if (device.isEmpty()) {
            layer.image = QImage();
        } else {
            // The image is reused while its size holds, and cleared below because it still holds
            // the previous drawing.
            if (layer.image.size() != device.size())
                layer.image = QImage(device.size(), QImage::Format_ARGB32_Premultiplied);
            layer.image.setDevicePixelRatio(scale);
            layer.image.fill(Qt::transparent);
            QPainter layerPainter(&layer.image);
            // The items are drawn in widget coordinates, so the layer's top left is moved to the
            // image's origin.
            layerPainter.translate(-layer.rect.topLeft());
            VLGraphicsContext g(layerPainter, height());
            drawItems(g);
        }
        layer.current = true;
    }
    if (!layer.rect.isEmpty())
        painter.drawImage(layer.rect.topLeft(), layer.image);
    // True even when the layer is empty: the items are then known to draw nothing.
    return true;
}

VLRect VLDrawView::paintedExtent(const VLDrawItem& item) const
{
    // Strokes reach half their 4-point halo out, mitred corners and arrow
    // tips a little further, antialiasing one pixel more.
    constexpr double kMargin = 8;
    // Every extent is grown by 8 points on each side.
    auto grown = [](const VLRect& r) { return r.insetBy(-kMargin, -kMargin); };
    auto unite = [](const VLRect& a, const VLRect& b) {
        const double x0 = std::min(a.minX(), b.minX()), y0 = std::min(a.minY(), b.minY());
        return VLRect(x0, y0, std::max(a.maxX(), b.maxX()) - x0, std::max(a.maxY(), b.maxY()) - y0);
    };
    switch (item.type()) {
    case VLDrawModePoint: {
        // A 32-point badge grows to 48 by 48; the frame counts only when it has some size, as
        // drawRectangle draws nothing for a frame of zero size.
        const VLRect badge = grown({item.startPoint(), {kBadgeSize, kBadgeSize}});
        const VLRect& frame = item.selectionFrame();
        return frame.width() == 0 && frame.height() == 0 ? badge : unite(badge, grown(frame));
    }
    case VLDrawModeLine:
    case VLDrawModeArrow:
        // Lines and arrows cover the rectangle of their two ends, grown by the margin.
        return grown(VLRectSpanning(item.startPoint(), item.endPoint()));
    case VLDrawModeText: {
        const QString text = item.text().value_or(QString());
        // drawText draws nothing for an empty or nil text, so the extent is empty.
        if (text.isEmpty())
            return {};
        // The outline's own extent, which may pass the measured bounds.
        const VLRect& b = item.bounds();
        // The same font size and outline width (24 × 5 % = 1.2) that drawText uses, laid out at
        // the origin within the item's size.
        const QRectF outline = VLOutlinedTextPath(text, VLSystemFont(24), QRectF(0, 0, b.width(), b.height()),
                                                  24 * 5 / 100.0)
                                   .stroke.boundingRect();
        // The outline's Qt rectangle runs down from the top of the bounds: with maxY 500 and the
        // outline's bottom at 30, the glyphs start at model y 470.
        const VLRect glyphs(b.x() + outline.x(), b.maxY() - outline.bottom(), outline.width(), outline.height());
        return unite(grown(b), glyphs.insetBy(-2, -2));
    }
    default:
        // Rectangles, ovals, emoji and any other kind use their bounds.
        return grown(item.bounds());
    }
}

void VLDrawView::drawItems(VLGraphicsContext& g)
{
    // Items are drawn in list order, so later items lie over earlier ones.
    for (const auto& item : objects_) {
        switch (item->type()) {
        case VLDrawModePoint:
            // Hidden points are skipped, and with filtering only points with a comment are drawn;
            // numbers still count every point, so the numbers shown may skip.
            if (!item->hidden() && (!filterPoints_ || item->hasText()))
                drawPoint(g, item->startPoint(), item->color(), QString::number(indexOfPoint(item.get()) + 1),
                          item->selectionFrame());
            break;
        case VLDrawModeRectangle:
            drawRectangle(g, item->bounds(), item->color());
            break;
        case VLDrawModeLine:
            drawLineFrom(g, item->startPoint(), item->endPoint(), item->color());
            break;
        case VLDrawModeOval:
            drawOvalIn(g, item->bounds(), item->color());
            break;
        case VLDrawModeArrow:
            drawArrowFrom(g, item->startPoint(), item->endPoint(), item->color());
            break;
        case VLDrawModeText:
            if (!item->hidden())
                drawText(g, item->text().value_or(QString()), item->bounds(), item->color(), false);
            break;
        case VLDrawModeEmoji:
            drawEmoji(g, *item);
            break;
        default:
            break;
        }
    }
}

// The shape being dragged out, the dimming, the size label and the border.
void VLDrawView::drawShapeAndArea(VLGraphicsContext& g)
{
    // The preview appears only while dragging with no pressed item; the emoji and text tools have
    // no preview.
    if (dragging_ && !pressedItem_) {
        switch (mode_) {
        case VLDrawModePoint:
            drawPointRectangle(g, toolRect_);
            break;
        case VLDrawModeRectangle:
            drawRectangle(g, toolRect_, currentColor_);
            break;
        case VLDrawModeLine:
            drawLineFrom(g, lastDragLocation_, currentDragLocation_, currentColor_);
            break;
        case VLDrawModeOval:
            drawOvalIn(g, toolRect_, currentColor_);
            break;
        case VLDrawModeArrow:
            drawArrowFrom(g, lastDragLocation_, currentDragLocation_, currentColor_);
            break;
        default:
            break;
        }
    }

    if (fade_) {
        // Even-odd filling of the canvas's bounds with the area inside them leaves the area clear
        // and dims everything around it; an empty area dims the whole canvas.
        QPainterPath dim = VLGraphicsContext::rectPath(bounds());
        dim.addPath(VLGraphicsContext::rectPath(selectedRect_));
        dim.setFillRule(Qt::OddEvenFill);
        g.fill(dim, kDimming);
    }

    if (showTextMarkers_)
        drawTextMarkers(g);

    if (selectedRect_.width() > 0 && selectedRect_.height() > 0) {
        // Only an area with positive width and height gets a border, drawn one point outside it.
        const QPainterPath border = VLGraphicsContext::rectPath(selectedRect_.insetBy(-1, -1));
        // Solid with a veil while the area is being chosen, dashed 5 on, 5 off with any other
        // tool.
        if (mode_ == VLDrawModeArea) {
            g.fill(border, kAreaVeil);
            g.stroke(border, Qt::white, 1);
        } else {
            QPen dashed = VLGraphicsContext::pen(Qt::white, 1);
            dashed.setDashPattern({5, 5});
            dashed.setDashOffset(0);
            g.painter().strokePath(border, dashed);
        }
    }
}

void VLDrawView::drawRectangle(VLGraphicsContext& g, const VLRect& rect, const QColor& color) const
{
    // Points with no frame depend on this early return to draw only their badge.
    if (rect.width() == 0 && rect.height() == 0)
        return; // a rectangle of no extent has no outline to show
    const QPainterPath path = VLGraphicsContext::rectPath(rect);
    g.stroke(path, kHalo, kHaloWidth);
    g.stroke(path, color, kShapeWidth);
}

void VLDrawView::drawOvalIn(VLGraphicsContext& g, const VLRect& rect, const QColor& color) const
{
    const QPainterPath path = VLGraphicsContext::ovalPath(rect);
    g.stroke(path, kHalo, kHaloWidth);
    g.stroke(path, color, kShapeWidth);
}

void VLDrawView::drawLineFrom(VLGraphicsContext& g, VLPoint from, VLPoint to, const QColor& color) const
{
    // A line is an arrow with no width and no head: a flat polygon along the line, which the
    // strokes make visible; coinciding ends draw nothing.
    const auto path = bezierPathWithArrowFromPoint(from, to, 0, 0, 0);
    if (!path)
        return;
    g.stroke(*path, kHalo, kHaloWidth);
    g.stroke(*path, color, kShapeWidth);
}

void VLDrawView::drawArrowFrom(VLGraphicsContext& g, VLPoint tail, VLPoint tip, const QColor& color) const
{
    // Tail 1 wide, head 7 wide and 7 long; filling and then stroking in the same colour thickens
    // the shape by the stroke.
    const auto path = bezierPathWithArrowFromPoint(tail, tip, 1, 7, 7);
    if (!path)
        return;
    g.stroke(*path, kHalo, kHaloWidth);
    g.fill(*path, color);
    g.stroke(*path, color, kShapeWidth);
}

void VLDrawView::drawText(VLGraphicsContext& g, const QString& text, const VLRect& rect, const QColor& color,
                          bool outlineBounds) const
{
    // The outline comes before the empty-text check, so an empty field still shows its box.
    if (outlineBounds)
        g.stroke(VLGraphicsContext::rectPath(rect), Qt::white, 1);
    if (text.isEmpty())
        return;
    constexpr int kFontSize = 24;
    // A negative stroke width fills and strokes; its magnitude is a
    // percentage of the font size.
    constexpr double kOutlineWidth = kFontSize * 5 / 100.0;
    // The rectangle is converted before entering the upright painter, whose coordinates are no
    // longer flipped.
    const QRectF upright = g.toUpright(rect);
    g.upright([&](QPainter& p) {
        VLDrawOutlinedText(p, text, VLSystemFont(kFontSize), upright, kOutlineWidth, Qt::black, Qt::white, color);
    });
}

void VLDrawView::drawPoint(VLGraphicsContext& g, VLPoint origin, const QColor& color, const QString& number,
                           const VLRect& selectionFrame) const
{
    // The frame goes under the badge, and one of zero size draws nothing.
    drawRectangle(g, selectionFrame, color);
    const VLRect badge(origin, {kBadgeSize, kBadgeSize});
    // A white disc with the coloured disc inset 2 points leaves a 2-point white ring.
    g.fill(VLGraphicsContext::ovalPath(badge), Qt::white);
    g.fill(VLGraphicsContext::ovalPath(badge.insetBy(2, 2)), color);

    const QFont font = VLSystemFont(13);
    // The number's wrapped height within the badge's width centres it vertically: a height of 16
    // puts its top 1 + 8 = 9 points in.
    const double h = QFontMetricsF(font)
                         .boundingRect(QRectF(0, 0, kBadgeSize, kBadgeSize), Qt::AlignHCenter | Qt::TextWordWrap,
                                       number)
                         .height();
    const QRectF textRect = g.toUpright(VLRect(origin.x, origin.y + 1 + (kBadgeSize - h) / 2, kBadgeSize, h));
    const QRectF clip = g.toUpright(badge);
    g.upright([&](QPainter& p) {
        // Clipped to the badge, so a long number cannot spill out of it.
        p.setClipRect(clip, Qt::IntersectClip);
        p.setFont(font);
        p.setPen(Qt::white);
        p.drawText(textRect, Qt::AlignHCenter | Qt::AlignTop | Qt::TextWordWrap, number);
    });
}

void VLDrawView::drawPointRectangle(VLGraphicsContext& g, const VLRect& rect) const
{
    // The preview badge sits 16 points (half a badge) below and left of the press, numbered as the
    // next point.
    drawPoint(g, lastDragLocation_ - VLPoint{16, 16}, currentColor_, QString::number(numberOfPoints() + 1), rect);
}

void VLDrawView::drawEmoji(VLGraphicsContext& g, const VLDrawItem& item)
{
    // Pictures are named from the emoji index plus one; a missing picture draws nothing.
    const QImage picture = os::desktop::imageNamed("emoji_" + std::to_string(item.emojiMode() + 1));
    if (picture.isNull() || picture.height() == 0)
        return;
    const VLRect& b = item.bounds();
    // A 70 × 35 picture (r = 2) is drawn 35 × 17.5 and raised 8.75; a 35 × 70 picture (r = 0.5) is
    // drawn 17.5 × 35 and moved 8.75 right.
    const float r = static_cast<float>(picture.width()) / static_cast<float>(picture.height());
    // Taller pictures are 35 high and centred across the box; wider ones are
    // 35 wide and centred up and down.
    const VLRect target = r <= 1 ? VLRect(b.x() + (1 - r) * 0.5 * kEmojiBox, b.y(), r * kEmojiBox, kEmojiBox)
                                 : VLRect(b.x(), b.y() + (1 - 1 / r) * 0.5 * kEmojiBox, kEmojiBox, kEmojiBox / r);
    const QRectF upright = g.toUpright(target);
    g.upright([&](QPainter& p) { p.drawImage(upright, picture); });
}

void VLDrawView::drawTextMarkers(VLGraphicsContext& g) const
{
    const VLRect& a = selectedRect_;
    // A 50 × 32 box right of the area, below its bottom edge; as y grows upward, the height sits
    // in the upper row and the width in the lower, both rounded to whole points.
    g.fill(VLGraphicsContext::rectPath({a.maxX(), a.y() - 32, 50, 32}), kLabelBackground);
    const QRectF widthRect = g.toUpright({a.maxX() + 5, a.y() - 32, 50, 16});
    const QRectF heightRect = g.toUpright({a.maxX() + 5, a.y() - 16, 50, 16});
    g.upright([&](QPainter& p) {
        p.setFont(VLSystemFont(11));
        p.setPen(Qt::white);
        p.drawText(widthRect, Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap, QString::asprintf("%.0f", a.width()));
        p.drawText(heightRect, Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap,
                   QString::asprintf("%.0f", a.height()));
    });
}

void VLDrawView::drawRoundRectangle(VLGraphicsContext& g, const VLRect& rect) const
{
    // The white card with 4-point corners is moved 10 left and 20 down from `rect` and drawn with
    // its shadow.
    const VLRect card = rect.offsetBy(-10, -20);
    const VLShadow shadow{QColor::fromRgbF(0, 0, 0, 0.18F), 46, {1234.1, -2.1}};
    VLDrawWithShadow(g, shadow, card, [&](VLGraphicsContext& layer) {
        QPainterPath path;
        path.setFillRule(Qt::WindingFill);
        path.addRoundedRect(QRectF(card.x(), card.y(), card.width(), card.height()), 4, 4);
        layer.fill(path, Qt::white);
    });
}

std::optional<QPainterPath> VLDrawView::bezierPathWithArrowFromPoint(VLPoint a, VLPoint b, double tailWidth,
                                                                     double headWidth, double headLength)
{
    const VLPoint d = b - a;
    // Length and divisor are computed in single precision; coinciding ends give 0 / 0, a NaN that
    // the check below catches.
    const double length = std::hypot(static_cast<float>(d.x), static_cast<float>(d.y));
    const float singleLength = static_cast<float>(length);
    const double cosine = d.x / singleLength;
    const double sine = d.y / singleLength;

    VLPoint points[7];
    // The arrow is first laid along the x axis from 0 to its length, then turned and moved.
    getAxisAlignedArrowPoints(points, singleLength, tailWidth, headWidth, headLength);
    // The transform (c, s, -s, c, A): rotate onto the direction, move to A.
    for (VLPoint& p : points) {
        p = {p.x * cosine - p.y * sine + a.x, p.x * sine + p.y * cosine + a.y};
        if (std::isnan(p.x) || std::isnan(p.y))
            return std::nullopt; // the ends coincide: no direction
    }
    QPainterPath path;
    path.setFillRule(Qt::WindingFill);
    path.moveTo(points[0].x, points[0].y);
    for (int i = 1; i < 7; ++i)
        path.lineTo(points[i].x, points[i].y);
    path.closeSubpath();
    return path;
}

void VLDrawView::getAxisAlignedArrowPoints(VLPoint (&points)[7], double length, double tailWidth, double headWidth,
                                           double headLength)
{
    // Length 100 with a 7-long head gives a tail of 93: (0, 0.5), (93, 0.5), (93, 3.5), (100, 0),
    // (93, −3.5), (93, −0.5), (0, −0.5); with zero widths all seven lie on the axis.
    const double tailLength = length - headLength;
    points[0] = {0, tailWidth / 2};
    points[1] = {tailLength, tailWidth / 2};
    points[2] = {tailLength, headWidth / 2};
    points[3] = {length, 0};
    points[4] = {tailLength, -headWidth / 2};
    points[5] = {tailLength, -tailWidth / 2};
    points[6] = {0, -tailWidth / 2};
}
