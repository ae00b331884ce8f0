#include <cmath>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QBuffer>
#include <QPainter>
#include <gtest/gtest.h>

#include "app/editor/PictureCopy.h"
#include "app/editor/VLDrawView.h"
#include "app/editor/VLGraphicsContext.h"
#include "app/editor/VLNotice.h"
#include "app/editor/VLText.h"
#include "os/base/NotificationCenter.h"
#include "os/desktop/ApplicationActivation.h"
#include "os/desktop/ImageData.h"
#include "os/desktop/Pasteboard.h"
#include "os/desktop/SoundPlayer.h"
#include "tests/app/editor/CanvasTestSupport.h"
#include "tests/support/QtEventually.h"

using editor_testing::near;
using editor_testing::PostRecorder;
using editor_testing::probe;

namespace {

// A screenshot of a 200 x 100 point screen in three bands across x: opaque
// (green below y = 20, blue above), half transparent blue from x = 40, and
// nothing from x = 55.
QImage bandedScreenshot(double scale)
{
    QImage image(static_cast<int>(200 * scale), static_cast<int>(100 * scale), QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(scale);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.fillRect(QRectF(0, 0, 40, 100), QColor(0, 0, 255));
    p.fillRect(QRectF(0, 80, 40, 20), QColor(0, 255, 0)); // model y < 20
    p.fillRect(QRectF(40, 0, 15, 100), QColor(0, 0, 255, 128));
    return image;
}

std::shared_ptr<VLDrawItem> point(VLPoint origin, std::optional<QString> text)
{
    auto item = std::make_shared<VLDrawItem>();
    item->setType(VLDrawModePoint);
    item->setColor(Qt::red);
    item->setStartPoint(origin);
    item->setBounds({origin, {32, 32}});
    item->setText(std::move(text));
    return item;
}

VLSize pointSize(const QImage& image)
{
    return {image.width() / image.devicePixelRatio(), image.height() / image.devicePixelRatio()};
}

class ExportAtScale : public ::testing::TestWithParam<double> {
protected:
    void SetUp() override
    {
        view.resize(200, 100);
        view.setBackingScaleFactor(GetParam());
        view.setImage(bandedScreenshot(GetParam()));
        view.setSelectedRect({20, 10, 50, 30});
        view.setMode(VLDrawModeRectangle);
    }
    VLDrawView view;
};

} // namespace

TEST_P(ExportAtScale, CroppedImageIsTheAreaWithAnnotationsOnlyOverThePicture)
{
    const double scale = GetParam();
    auto rect = std::make_shared<VLDrawItem>();
    rect->setType(VLDrawModeRectangle);
    rect->setColor(Qt::red);
    rect->setBounds({25, 15, 40, 20});
    view.addObjectToList(rect);
    view.setFade(true); // dimming and border lie outside the area

    const QImage cropped = view.croppedImageRepresentation();
    EXPECT_EQ(cropped.size(), QSize(static_cast<int>(50 * scale), static_cast<int>(30 * scale)));
    EXPECT_EQ(cropped.devicePixelRatio(), scale);

    // Area coordinates: model minus (20, 10). The rectangle's bottom edge
    // runs along y = 5.
    EXPECT_TRUE(near(probe(cropped, 10, 5), Qt::red, 8)) << "over the opaque picture";
    EXPECT_TRUE(near(probe(cropped, 27, 5), QColor(255, 0, 0, 128), 8)) << "atop the half-transparent band";
    EXPECT_EQ(qAlpha(probe(cropped, 40, 5).rgba()), 0) << "no picture, no annotation";
    EXPECT_TRUE(near(probe(cropped, 2, 2), QColor(0, 255, 0))) << "screenshot from the area, bottom up";
    EXPECT_TRUE(near(probe(cropped, 2, 25), QColor(0, 0, 255)));
    EXPECT_TRUE(near(probe(cropped, 0.2, 29.8), QColor(0, 0, 255))) << "no dimming or border inside";
    EXPECT_TRUE(near(probe(cropped, 27, 20), QColor(0, 0, 255, 128), 4));

    view.setSelectedRect({20, 10, 0, 30});
    EXPECT_TRUE(view.croppedImageRepresentation().isNull());
}

// The crop as its definition reads: the area's pixels of the screen (each
// edge on the nearest pixel edge), the picture's own where it is at the
// canvas's scale, then the canvas's whole drawing over them source-atop.
QImage cropByDefinition(VLDrawView& view, const QImage& picture)
{
    const VLRect area = view.selectedRect();
    const double scale = view.backingScaleFactor();
    const double height = view.bounds().height();
    const int left = static_cast<int>(std::round(area.x() * scale));
    const int right = static_cast<int>(std::round(area.maxX() * scale));
    const int top = static_cast<int>(std::round((height - area.maxY()) * scale));
    const int bottom = static_cast<int>(std::round((height - area.y()) * scale));
    const QRect pixels(left, top, right - left, bottom - top);
    QImage result(pixels.size(), QImage::Format_ARGB32_Premultiplied);
    result.fill(0);
    result.setDevicePixelRatio(scale);
    QPainter painter(&result);
    painter.setCompositionMode(QPainter::CompositionMode_Source);
    if (picture.devicePixelRatio() == scale) {
        painter.drawImage(QRectF(0, 0, pixels.width() / scale, pixels.height() / scale), picture, QRectF(pixels));
    } else {
        const double s = picture.devicePixelRatio(), h = picture.height() / s;
        painter.setRenderHint(QPainter::SmoothPixmapTransform, true);
        painter.drawImage(QRectF(0, 0, pixels.width() / scale, pixels.height() / scale), picture,
                          QRectF(left / scale * s, (h - height + top / scale) * s, pixels.width() / scale * s,
                                 pixels.height() / scale * s));
    }
    painter.setCompositionMode(QPainter::CompositionMode_SourceAtop);
    QImage overlay = view.imageRepresentation().copy(pixels);
    overlay.setDevicePixelRatio(scale);
    painter.drawImage(QPointF(0, 0), overlay);
    return result;
}

// An opaque screen's picture whose fourth byte is noise, as some grabs
// leave it: a crop keeps the bytes as they are.
QImage noisyOpaqueScreenshot(double scale)
{
    QImage image(static_cast<int>(200 * scale), static_cast<int>(100 * scale), QImage::Format_RGB32);
    image.setDevicePixelRatio(scale);
    for (int y = 0; y < image.height(); ++y) {
        auto* row = reinterpret_cast<quint32*>(image.scanLine(y));
        for (int x = 0; x < image.width(); ++x)
            row[x] = static_cast<quint32>(x * 2654435761U ^ y * 40503U);
    }
    return image;
}

TEST_P(ExportAtScale, CroppedImageIsThePictureWithTheCanvasDrawingOverIt)
{
    const double scale = GetParam();
    struct Case {
        const char* name;
        QImage picture;
        VLRect area;
        std::function<void(VLDrawView&)> annotate;
    };
    const auto rectangle = [](VLRect bounds) {
        auto item = std::make_shared<VLDrawItem>();
        item->setType(VLDrawModeRectangle);
        item->setColor(Qt::red);
        item->setBounds(bounds);
        return item;
    };
    const auto arrowItem = [] {
        auto arrow = std::make_shared<VLDrawItem>();
        arrow->setType(VLDrawModeArrow);
        arrow->setColor(Qt::yellow);
        arrow->setStartPoint({22, 12});
        arrow->setEndPoint({29.25, 21.5});
        return arrow;
    };
    const auto textItem = [] {
        auto text = std::make_shared<VLDrawItem>();
        text->setType(VLDrawModeText);
        text->setColor(Qt::green);
        text->setText(QStringLiteral("Wg"));
        text->setBounds({42.3, 11.7, 26, 18});
        return text;
    };
    const auto with = [](auto make) { return [make](VLDrawView& v) { v.addObjectToList(make()); }; };
    const auto annotated = [&](VLDrawView& v) {
        v.addObjectToList(rectangle({25, 15, 8, 6}));
        v.addObjectToList(rectangle({60, 36, 100, 40})); // across the area's edge
        v.addObjectToList(arrowItem());
        v.addObjectToList(textItem());
        v.addObjectToList(point({22, 28}, QStringLiteral("shown")));
    };
    const auto hiddenPoints = [&](VLDrawView& v) {
        for (VLPoint at : {VLPoint{30, 15}, VLPoint{45, 20}}) {
            auto item = point(at, QStringLiteral("sent"));
            item->setHidden(true);
            v.addObjectToList(item);
        }
    };
    const auto nothing = [](VLDrawView&) {};
    QImage argb = bandedScreenshot(scale).convertToFormat(QImage::Format_ARGB32);
    QImage coarse = bandedScreenshot(1.0); // a picture at another scale than the canvas's
    const Case cases[] = {
        {"faded, nothing drawn", bandedScreenshot(scale), {20, 10, 50, 30}, nothing},
        {"annotations", bandedScreenshot(scale), {20, 10, 50, 30}, annotated},
        {"a rectangle across the edge", bandedScreenshot(scale), {20, 10, 50, 30},
         with([&] { return rectangle({60, 36, 100, 40}); })},
        {"an arrow", bandedScreenshot(scale), {20, 10, 50, 30}, with(arrowItem)},
        {"a text", bandedScreenshot(scale), {20, 10, 50, 30}, with(textItem)},
        {"a point", bandedScreenshot(scale), {20, 10, 50, 30},
         with([&] { return point({42, 14}, QStringLiteral("shown")); })},
        {"points hidden for sending", bandedScreenshot(scale), {20, 10, 50, 30}, hiddenPoints},
        {"noisy opaque picture", noisyOpaqueScreenshot(scale), {20, 10, 50, 30}, nothing},
        {"noisy opaque picture, annotated", noisyOpaqueScreenshot(scale), {20, 10, 50, 30}, annotated},
        {"whole canvas", bandedScreenshot(scale), {0, 0, 200, 100}, annotated},
        {"past the picture", bandedScreenshot(scale), {150, 60, 80, 60}, annotated},
        {"between pixels", bandedScreenshot(scale), {20.3, 10.6, 50.2, 30.1}, annotated},
        {"straight alpha", argb, {20, 10, 50, 30}, annotated},
        {"another scale", coarse, {20, 10, 50, 30}, annotated},
        {"area tool's veil", bandedScreenshot(scale), {20, 10, 50, 30},
         [](VLDrawView& v) { v.setMode(VLDrawModeArea); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VLDrawView canvas;
        canvas.resize(200, 100);
        canvas.setBackingScaleFactor(scale);
        canvas.setImage(c.picture);
        canvas.setSelectedRect(c.area);
        canvas.setMode(VLDrawModeMoveArea);
        canvas.setFade(true);
        c.annotate(canvas);
        const QImage expected = cropByDefinition(canvas, c.picture);
        QImage cropped = canvas.croppedImageRepresentation();
        ASSERT_EQ(cropped.format(), QImage::Format_ARGB32_Premultiplied);
        EXPECT_EQ(cropped.devicePixelRatio(), scale);
        EXPECT_TRUE(cropped == expected);
        // Drawing on a crop leaves the canvas's picture as it was.
        QPainter(&cropped).fillRect(QRectF(0, 0, 10, 10), Qt::magenta);
        EXPECT_TRUE(canvas.croppedImageRepresentation() == expected);
    }
}

TEST_P(ExportAtScale, ImageRepresentationIsTheCanvasDrawingWithoutChildren)
{
    view.setMode(VLDrawModeText);
    view.mouseDown({100, 50}); // opens a text field over the canvas
    const QImage image = view.imageRepresentation();
    EXPECT_EQ(pointSize(image), (VLSize{200, 100}));
    EXPECT_EQ(image.devicePixelRatio(), GetParam());
    EXPECT_EQ(image, editor_testing::render(view, GetParam()));
}

TEST_P(ExportAtScale, FormImageWithoutCommentsIsThePictureOnAFiveInchCard)
{
    view.addObjectToList(point({30, 15}, QString())); // no comment: no row
    const QImage form = view.formImage();
    EXPECT_EQ(pointSize(form), (VLSize{60, 40}));
    // The picture exactly covers the card, 5 points inside the edges.
    EXPECT_TRUE(near(probe(form, 7, 7), QColor(0, 0, 255), 4) || near(probe(form, 7, 7), QColor(0, 255, 0), 4));
    EXPECT_TRUE(near(probe(form, 5.2, 34.8), QColor(0, 0, 255), 6));
    EXPECT_LT(qAlpha(probe(form, 2, 38).rgba()), 80) << "outside the card only a faint shadow";
}

// The copied and the sent picture at 1.5, where whole points are not whole
// pixels: the screen's own pixels, unblended, under an area whose edges fall
// between pixels, and the same pixels in the copy's card.
TEST(ExportAtOneAndAHalf, TheSentAndTheCopiedPictureAreTheScreensPixels)
{
    const double scale = 1.5;
    QImage picture(300, 150, QImage::Format_RGB32); // every pixel its own
    picture.setDevicePixelRatio(scale);
    for (int y = 0; y < picture.height(); ++y)
        for (int x = 0; x < picture.width(); ++x)
            picture.setPixel(x, y, qRgb(x & 0xff, y & 0xff, (x * 7 + y * 13) & 0xff));
    picture.setPixel(40, 100, qRgb(255, 255, 255));
    VLDrawView view;
    view.resize(200, 100);
    view.setBackingScaleFactor(scale);
    view.setImage(picture);
    view.setMode(VLDrawModeMoveArea);
    view.setFade(true);
    // x 21 to 72 is 31.5 to 108 pixels, y 11 to 42 up is 87 to 133.5 down.
    view.setSelectedRect({21, 11, 51, 31});
    const QRect screen(32, 87, 76, 47); // each edge to the nearest pixel edge
    const QImage expected = picture.copy(screen).convertToFormat(QImage::Format_ARGB32_Premultiplied);

    const QImage sent = view.croppedImageRepresentation();
    EXPECT_EQ(sent.devicePixelRatio(), scale);
    ASSERT_EQ(sent.size(), screen.size());
    EXPECT_TRUE(sent.convertToFormat(QImage::Format_ARGB32_Premultiplied) == expected);

    const QImage form = view.formImage();
    ASSERT_EQ(form.devicePixelRatio(), scale);
    const QRect inCard(QPoint(7, 7), screen.size()); // 5 points in: from the pixel that holds 7.5
    ASSERT_TRUE(QRect(QPoint(), form.size()).contains(inCard));
    EXPECT_TRUE(form.copy(inCard).convertToFormat(QImage::Format_ARGB32_Premultiplied) == expected);
    EXPECT_EQ(form.pixelColor(7 + 40 - 32, 7 + 100 - 87), QColor(Qt::white)) << "white stays white";
}

// An area dragged between pixels that are not on whole points (the press at
// pixel 31 at 1.5 is point 20.67): the sent picture and the copy's are the
// pixels from the press to the release, at 1.5 exactly, at 2 the whole
// points around them; in the copy the picture lies 5 points in from the top
// left whatever the card's rounding to whole points.
TEST(ExportOfADraggedArea, IsThePixelsFromThePressToTheRelease)
{
    const struct {
        double scale;
        QRect pressToRelease; // pixels, top-left origin
        QRect expected;
    } cases[] = {
        {1.5, {31, 20, 76, 47}, {31, 20, 76, 47}},
        {1.5, {301, 201, 600, 400}, {301, 201, 600, 400}},   // 266.67 points high: a card of 277
        {1.5, {101, 51, 1200, 800}, {101, 51, 1200, 800}},   // 533.33 points high: a card of 543
        {2.0, {31, 21, 76, 47}, {30, 20, 78, 48}},
    };
    for (const auto& c : cases) {
        QImage picture(static_cast<int>(900 * c.scale), static_cast<int>(600 * c.scale), QImage::Format_RGB32);
        picture.setDevicePixelRatio(c.scale);
        for (int y = 0; y < picture.height(); ++y)
            for (int x = 0; x < picture.width(); ++x)
                picture.setPixel(x, y, qRgb(x & 0xff, y & 0xff, (x * 7 + y * 13) & 0xff));
        VLDrawView view;
        view.resize(900, 600);
        view.setBackingScaleFactor(c.scale);
        view.setImage(picture);
        view.setMode(VLDrawModeArea);
        const auto model = [&](QPoint pixel) { return VLPoint(pixel.x() / c.scale, 600 - pixel.y() / c.scale); };
        view.mouseDown(model(c.pressToRelease.topLeft()));
        view.mouseDragged(model(c.pressToRelease.topLeft() + QPoint(c.pressToRelease.width(), c.pressToRelease.height())));
        view.mouseUp(model(c.pressToRelease.topLeft() + QPoint(c.pressToRelease.width(), c.pressToRelease.height())));
        view.setMode(VLDrawModeMoveArea);
        view.setFade(true);
        const QImage expected = picture.copy(c.expected).convertToFormat(QImage::Format_ARGB32_Premultiplied);

        const QImage sent = view.croppedImageRepresentation();
        ASSERT_EQ(sent.size(), c.expected.size()) << c.scale;
        EXPECT_TRUE(sent.convertToFormat(QImage::Format_ARGB32_Premultiplied) == expected) << c.scale;
        const QImage form = view.formImage();
        const int in = static_cast<int>(std::floor(5 * c.scale)); // 5 points in from the top left
        const QRect inCard(QPoint(in, in), c.expected.size());
        ASSERT_TRUE(QRect(QPoint(), form.size()).contains(inCard)) << c.scale;
        EXPECT_TRUE(form.copy(inCard).convertToFormat(QImage::Format_ARGB32_Premultiplied) == expected) << c.scale;
    }
}

// Annotations over part of the area are on the card's picture as they are on
// the sent picture, at every scale, whole points on whole pixels or not.
TEST(ExportOfAnAnnotatedArea, TheCardsPictureIsTheSentPicture)
{
    for (const double scale : {1.0, 1.5, 2.0}) {
        QImage picture(static_cast<int>(600 * scale), static_cast<int>(400 * scale), QImage::Format_RGB32);
        picture.setDevicePixelRatio(scale);
        for (int y = 0; y < picture.height(); ++y)
            for (int x = 0; x < picture.width(); ++x)
                picture.setPixel(x, y, qRgb(x & 0xff, y & 0xff, (x * 7 + y * 13) & 0xff));
        VLDrawView view;
        view.resize(600, 400);
        view.setBackingScaleFactor(scale);
        view.setImage(picture);
        view.setSelectedRect({21, 11, 351, 231});
        view.setMode(VLDrawModeMoveArea);
        auto rectangle = std::make_shared<VLDrawItem>();
        rectangle->setType(VLDrawModeRectangle);
        rectangle->setColor(QColor(255, 59, 48));
        rectangle->setBounds({300, 150, 200, 120}); // partly outside the area
        auto arrow = std::make_shared<VLDrawItem>();
        arrow->setType(VLDrawModeArrow);
        arrow->setColor(QColor(0, 122, 255));
        arrow->setStartPoint({250, 100});
        arrow->setEndPoint({80, 60});
        view.addObjectToList(rectangle);
        view.addObjectToList(arrow);

        const QImage sent = view.croppedImageRepresentation().convertToFormat(QImage::Format_ARGB32_Premultiplied);
        ASSERT_FALSE(sent.isNull()) << scale;
        const QImage form = view.formImage();
        const int in = static_cast<int>(std::floor(5 * scale + 1e-6)); // from the pixel that holds 5 points in
        const QRect inCard(QPoint(in, in), sent.size());
        ASSERT_TRUE(QRect(QPoint(), form.size()).contains(inCard)) << scale;
        EXPECT_TRUE(form.copy(inCard).convertToFormat(QImage::Format_ARGB32_Premultiplied) == sent) << scale;
    }
}

// A card as Copy composes it (white, its outline and the picture each with a
// shadow), its shadows made from the layers in full or from what the drawings
// tell of their ink; the largest difference of a channel between the two.
int cardDifference(double scale, const QImage& picture, const VLRect& pictureRect)
{
    const VLSize size{80, 60};
    const VLRect card(5, 5, size.width - 10, size.height - 10);
    const VLShadow shadow{QColor::fromRgbF(0, 0, 0, 0.13F), 4, {0, -2}};
    const auto compose = [&](bool told) {
        QImage image(static_cast<int>(size.width * scale), static_cast<int>(size.height * scale),
                     QImage::Format_ARGB32_Premultiplied);
        image.setDevicePixelRatio(scale);
        image.fill(Qt::transparent);
        QPainter painter(&image);
        std::optional<VLGraphicsContext> context(std::in_place, painter, size.height);
        VLGraphicsContext& g = *context;
        g.fillRect(card, Qt::white);
        const auto outline = [&](VLGraphicsContext& layer) { layer.strokeRect(card, Qt::white, 1); };
        const auto drawPicture = [&](VLGraphicsContext& layer) {
            const QRectF target = layer.toUpright(pictureRect);
            layer.upright([&](QPainter& p) {
                p.drawImage(QPointF(std::floor(target.x() * scale) / scale, std::floor(target.y() * scale) / scale),
                            picture);
            });
        };
        const QRectF target = g.toUpright(pictureRect);
        const double x = std::floor(target.x() * scale) / scale, y = std::floor(target.y() * scale) / scale;
        const double w = picture.width() / scale, h = picture.height() / scale;
        if (told) {
            VLDrawWithShadow(g, shadow, VLRect({0, 0}, size), outline,
                             VLShadowInk{VLGraphicsContext::strokeRectBands(card, 1), false});
            VLDrawWithShadow(g, shadow, pictureRect, drawPicture,
                             VLShadowInk{{VLRect(x, size.height - y - h, w, h)}, VLImageIsOpaque(picture)});
        } else {
            VLDrawWithShadow(g, shadow, VLRect({0, 0}, size), outline);
            VLDrawWithShadow(g, shadow, pictureRect, drawPicture);
        }
        context.reset();
        painter.end();
        return image;
    };
    const QImage layered = compose(false), told = compose(true);
    int largest = 0;
    for (int y = 0; y < layered.height(); ++y)
        for (int x = 0; x < layered.width(); ++x) {
            const QRgb a = layered.pixel(x, y), b = told.pixel(x, y);
            largest = std::max({largest, std::abs(qRed(a) - qRed(b)), std::abs(qGreen(a) - qGreen(b)),
                                std::abs(qBlue(a) - qBlue(b)), std::abs(qAlpha(a) - qAlpha(b))});
        }
    return largest;
}

// The shadows of a card made without a layer of the whole card are the ones
// the layers cast, at each scale, for an opaque picture (painted straight onto
// the card) and one with see-through parts, flush with the card or further in.
// The see-through picture is laid over the card one pixel to one rather than
// through a layer drawn at the scale: at 2 its blend may round a level apart.
TEST_P(ExportAtScale, CardShadowsFromTheInkAreTheLayersShadows)
{
    const double scale = GetParam();
    QImage opaque(static_cast<int>(std::lround(51 * scale)), static_cast<int>(std::lround(31 * scale)),
                  QImage::Format_RGB32);
    opaque.setDevicePixelRatio(scale);
    for (int y = 0; y < opaque.height(); ++y)
        for (int x = 0; x < opaque.width(); ++x)
            opaque.setPixel(x, y, qRgb((x * 5) & 0xff, (y * 9) & 0xff, (x * 7 + y * 13) & 0xff));
    const QImage seeThrough = bandedScreenshot(scale).copy(0, 0, opaque.width(), opaque.height());
    for (const VLRect& at : {VLRect(5, 5, 70, 50), VLRect(12, 9, 51, 31)}) {
        EXPECT_EQ(cardDifference(scale, opaque.convertToFormat(QImage::Format_ARGB32_Premultiplied), at), 0)
            << at.x();
        EXPECT_LE(cardDifference(scale, seeThrough, at), 1) << at.x();
    }
}

// A card's white over a picture of a whole screen is filled in bands side by
// side: the same pixels as the painter's own fill, whole pixels or not, and
// nothing outside the rectangle. Pixels it is told to spare (an opaque
// picture's place) keep what they held, and every other is as filled.
TEST_P(ExportAtScale, ALargeFillIsThePaintersFill)
{
    const double scale = GetParam();
    const QRect none;
    const QRect spared(static_cast<int>(100 * scale), static_cast<int>(50 * scale), 301, 403);
    for (const VLRect& rect : {VLRect(5, 5, 790, 690), VLRect(2, 4, 700, 650), VLRect(-10, 300, 900, 500)})
        for (const QRect& hole : {none, spared}) {
            const auto filled = [&](bool ours) {
                QImage image(static_cast<int>(800 * scale), static_cast<int>(700 * scale),
                             QImage::Format_ARGB32_Premultiplied);
                image.setDevicePixelRatio(scale);
                image.fill(QColor(10, 20, 30, 40));
                QPainter painter(&image);
                {
                    VLGraphicsContext g(painter, 700);
                    if (ours)
                        g.fillRect(rect, Qt::white, hole);
                    else
                        g.painter().fillRect(QRectF(rect.x(), rect.y(), rect.width(), rect.height()), Qt::white);
                }
                painter.end();
                return image;
            };
            const QImage ours = filled(true), painters = filled(false);
            QImage background(1, 1, QImage::Format_ARGB32_Premultiplied);
            background.fill(QColor(10, 20, 30, 40));
            int wrong = 0;
            for (int y = 0; y < ours.height(); ++y)
                for (int x = 0; x < ours.width(); ++x) {
                    const QRgb expected = hole.contains(x, y) ? background.pixel(0, 0) : painters.pixel(x, y);
                    wrong += ours.pixel(x, y) != expected ? 1 : 0;
                }
            EXPECT_EQ(wrong, 0) << rect.x() << "," << rect.y() << (hole.isEmpty() ? "" : ", spared");
        }
}

// An outline worked out pixel by pixel: each pixel holds the share of it the
// outline covers, which is what the painter's bands add up to (the painter
// may round a level lower, and where two of its bands meet inside a pixel,
// up to four pixels a corner, it may miss a quarter of the pixel). Whole
// pixels or not, partly off the picture, a rectangle narrower than the line,
// a colour that is not opaque.
TEST_P(ExportAtScale, AnOutlineHoldsTheShareOfEachPixelItCovers)
{
    const double scale = GetParam();
    struct Case {
        VLRect rect;
        double width;
        QColor color;
    };
    const Case cases[] = {
        {VLRect(5, 5, 70, 50), 1, Qt::white},
        {VLRect(2.25, 3.5, 60.5, 41), 1, Qt::white},
        {VLRect(10, 10, 0.5, 30), 1, Qt::white},
        {VLRect(-4, 20, 100, 10), 2, Qt::white},
        {VLRect(8, 8, 64, 44), 2, QColor(200, 40, 10, 128)},
    };
    for (const Case& c : cases) {
        const auto outlined = [&](bool clipped) {
            QImage image(static_cast<int>(80 * scale), static_cast<int>(60 * scale),
                         QImage::Format_ARGB32_Premultiplied);
            image.setDevicePixelRatio(scale);
            image.fill(Qt::transparent);
            QPainter painter(&image);
            if (clipped) // the painter's bands
                painter.setClipRect(QRectF(0, 0, 80, 60));
            {
                VLGraphicsContext g(painter, 60);
                g.strokeRect(c.rect, c.color, c.width);
            }
            painter.end();
            return image;
        };
        const QImage ours = outlined(false), painters = outlined(true);
        int apart = 0, farApart = 0;
        double alphaSum = 0;
        for (int y = 0; y < ours.height(); ++y)
            for (int x = 0; x < ours.width(); ++x) {
                // Premultiplied, as painted.
                const QRgb a = reinterpret_cast<const QRgb*>(ours.constScanLine(y))[x];
                const QRgb b = reinterpret_cast<const QRgb*>(painters.constScanLine(y))[x];
                const int difference = std::max({std::abs(qRed(a) - qRed(b)), std::abs(qGreen(a) - qGreen(b)),
                                                 std::abs(qBlue(a) - qBlue(b)), std::abs(qAlpha(a) - qAlpha(b))});
                apart += difference > 1 ? 1 : 0;
                farApart += difference > 64 ? 1 : 0;
                alphaSum += qAlpha(a);
            }
        EXPECT_LE(apart, 16) << c.rect.x() << "," << c.rect.y();
        EXPECT_EQ(farApart, 0) << c.rect.x() << "," << c.rect.y();
        // The outline's area in pixels, within the picture.
        const QRectF picture(0, 0, 80, 60);
        const auto area = [&](const VLRect& r) {
            if (r.isEmpty())
                return 0.0;
            const QRectF inside = QRectF(r.x(), 60 - r.maxY(), r.width(), r.height()).intersected(picture);
            return inside.width() * inside.height() * scale * scale;
        };
        const double ring = area(c.rect.insetBy(-c.width / 2, -c.width / 2)) - area(c.rect.insetBy(c.width / 2, c.width / 2));
        EXPECT_NEAR(alphaSum / c.color.alpha(), ring, ring / 100) << c.rect.x() << "," << c.rect.y();
    }
}

// An opaque picture copied onto a large picture in bands has the pixels the
// painter's drawImage gives: on whole pixels, partly off the edge, and (not
// copied) off whole pixels or under a clip.
TEST_P(ExportAtScale, AnOpaquePictureInBandsIsThePaintersDrawing)
{
    const double scale = GetParam();
    QImage picture(static_cast<int>(600 * scale), static_cast<int>(500 * scale), QImage::Format_ARGB32_Premultiplied);
    picture.setDevicePixelRatio(scale);
    for (int y = 0; y < picture.height(); ++y)
        for (int x = 0; x < picture.width(); ++x)
            picture.setPixel(x, y, qRgb(x % 251, y % 241, (x * 7 + y) % 256));
    struct Case {
        QPointF corner;
        bool clipped;
        bool copied;
    };
    const Case cases[] = {
        {{10, 20}, false, true},
        {{-30, 400}, false, true},
        {{500, -100}, false, true},
        {{10.3, 20}, false, false},
        {{10, 20}, true, false},
    };
    for (const Case& c : cases) {
        const auto drawn = [&](bool ours) {
            QImage image(static_cast<int>(800 * scale), static_cast<int>(700 * scale),
                         QImage::Format_ARGB32_Premultiplied);
            image.setDevicePixelRatio(scale);
            image.fill(QColor(10, 20, 30, 40));
            QPainter painter(&image);
            if (c.clipped)
                painter.setClipRect(QRectF(0, 0, 300, 300));
            if (!ours || !VLDrawOpaqueImageInBands(painter, c.corner, picture))
                painter.drawImage(c.corner, picture);
            painter.end();
            return image;
        };
        EXPECT_TRUE(drawn(true) == drawn(false)) << c.corner.x() << "," << c.corner.y();
        QImage image(static_cast<int>(800 * scale), static_cast<int>(700 * scale), QImage::Format_ARGB32_Premultiplied);
        image.setDevicePixelRatio(scale);
        QPainter painter(&image);
        if (c.clipped)
            painter.setClipRect(QRectF(0, 0, 300, 300));
        EXPECT_EQ(VLDrawOpaqueImageInBands(painter, c.corner, picture), c.copied)
            << c.corner.x() << "," << c.corner.y();
    }
}

INSTANTIATE_TEST_SUITE_P(Scales, ExportAtScale, ::testing::Values(1.0, 1.5, 2.0), [](const auto& scaleInfo) {
    return scaleInfo.param == 1.0 ? "Scale1" : scaleInfo.param == 1.5 ? "Scale1_5" : "Scale2";
});

class FormImage : public ::testing::Test {
protected:
    void SetUp() override
    {
        view.resize(400, 300);
        view.setBackingScaleFactor(1.0);
        QImage screenshot(400, 300, QImage::Format_ARGB32_Premultiplied);
        screenshot.fill(QColor(0, 0, 255));
        view.setImage(screenshot);
        view.setSelectedRect({50, 40, 200, 100});
        view.setMode(VLDrawModePoint);
    }

    // Whether the row text at (left, top) of the form (model space) matches
    // the text drawn alone, over the first `width` points.
    static bool rowShows(const QImage& form, double left, double top, double width, double height,
                         const QString& text)
    {
        QImage reference(form.size(), form.format());
        reference.setDevicePixelRatio(form.devicePixelRatio());
        const double formHeight = form.height() / form.devicePixelRatio();
        const QRectF upright(left, formHeight - top, width, height);
        reference.fill(Qt::white);
        {
            QPainter p(&reference);
            VLDrawTextBlock(p, text, VLSystemFont(13), upright, QColor(88, 88, 88));
        }
        const QRect region = QRectF(upright.x(), upright.y(), width, 18).toAlignedRect();
        return form.copy(region) == reference.copy(region);
    }

    VLDrawView view;
};

TEST_F(FormImage, RowsNumberedLikeTheBadgesBesideThePicture)
{
    view.addObjectToList(point({60, 50}, QString()));
    view.addObjectToList(point({100, 50}, QStringLiteral("a\nb")));
    const QImage form = view.formImage();
    // Width 200 + 120 + 150 (a short list) + 50; height 100 + 120.
    EXPECT_EQ(pointSize(form), (VLSize{520, 220}));
    // The row's top lies 60 below the form's top; number at x = 200 + 120,
    // text 20 further. "a", newline, "b" reads "ab".
    EXPECT_TRUE(rowShows(form, 320, 160, 20, 30, QStringLiteral("2. ")));
    EXPECT_TRUE(rowShows(form, 340, 160, 150, 30, QStringLiteral("ab")));
    EXPECT_FALSE(rowShows(form, 320, 160, 20, 30, QStringLiteral("1. ")));
    // The picture at (60, 60), the logo in the bottom-right corner.
    EXPECT_TRUE(near(probe(form, 62, 62), QColor(0, 0, 255), 4));
    EXPECT_TRUE(near(probe(form, 258, 158), QColor(0, 0, 255), 4));
    EXPECT_TRUE(near(probe(form, 300, 100), Qt::white, 2));
    int logoPixels = 0;
    for (double x = 350; x < 500; x += 1)
        for (double y = 15; y < 44; y += 1)
            logoPixels += near(probe(form, x, y), Qt::white, 10) ? 0 : 1;
    EXPECT_GT(logoPixels, 50);
}

TEST_F(FormImage, WithoutAnAreaACardOfTenOrTheListAlone)
{
    view.setSelectedRect({});
    EXPECT_EQ(pointSize(view.formImage()), (VLSize{10, 10}));
    view.addObjectToList(point({60, 50}, QStringLiteral("ok")));
    const QImage form = view.formImage();
    EXPECT_EQ(pointSize(form).width, 0 + 120 + 150 + 50);
    EXPECT_TRUE(rowShows(form, 120, pointSize(form).height - 60, 20, 30, QStringLiteral("1. ")));
}

TEST_F(FormImage, ListWidthFollowsTheLongestCommentWithinLimits)
{
    struct Case {
        QString comment;
        double width;
    };
    const QString longComment = QString("word ").repeated(40);
    const QString medium = QStringLiteral("a comment of medium length here");
    const double mediumWidth = VLMeasureText(medium, VLSystemFont(13), 300).width;
    const double wrappedWidth = VLMeasureText(longComment, VLSystemFont(13), 300).width;
    ASSERT_GT(mediumWidth, 150);
    ASSERT_LT(mediumWidth, 300);
    ASSERT_GT(wrappedWidth, 280) << "wrapped at 300";
    ASSERT_LE(wrappedWidth, 300);
    for (const Case& c : {Case{QStringLiteral("ok"), 520}, Case{medium, 370 + mediumWidth},
                          Case{longComment, 370 + wrappedWidth}}) {
        view.objects().clear();
        view.addObjectToList(point({60, 50}, c.comment));
        EXPECT_NEAR(pointSize(view.formImage()).width, c.width, 0.51) << c.comment.toStdString();
    }

    // A list taller than the picture sets the height, with the margin of 60
    // above its first row and below its last.
    view.objects().clear();
    for (int i = 0; i < 12; ++i)
        view.addObjectToList(point({60, 50}, longComment));
    const double rowHeight = VLMeasureText(longComment, VLSystemFont(13), 300).height + 10;
    ASSERT_GT(12 * rowHeight, 100 + 120);
    const QImage tall = view.formImage();
    EXPECT_NEAR(pointSize(tall).height, std::round(12 * rowHeight + 120), 0.51);
    int lastRowInk = 0; // the last row's text, just above the bottom margin
    for (double x = 360; x < 600; x += 1)
        for (double y = 60 + 10; y < 60 + rowHeight; y += 1)
            lastRowInk += near(probe(tall, x, y), Qt::white, 40) ? 0 : 1;
    EXPECT_GT(lastRowInk, 20);
}

namespace {

class RecordingNotice : public VLNotice {
public:
    void showNotificationTitle(const QString& title, const QString& text, const QUrl& url) override
    {
        shown.push_back({title, text, url});
    }
    struct Shown {
        QString title, text;
        QUrl url;
    };
    std::vector<Shown> shown;
};

class Copy : public FormImage {
protected:
    void SetUp() override
    {
        FormImage::SetUp();
        os::desktop::Pasteboard::setGeneral(&pasteboard);
        os::desktop::SoundPlayer::setShared(&sound);
        view.setNotice(&notice);
    }
    void TearDown() override
    {
        os::desktop::Pasteboard::setGeneral(nullptr);
        os::desktop::SoundPlayer::setShared(nullptr);
    }

    os::desktop::RecordingPasteboard pasteboard;
    os::desktop::RecordingSoundPlayer sound;
    RecordingNotice notice;
};

} // namespace

TEST_F(Copy, PutsThePresentationImageOnThePasteboardAndConfirms)
{
    view.addObjectToList(point({100, 50}, QStringLiteral("look")));
    PostRecorder posts;
    view.copy();
    // The pasteboard is left alone until the PNG is made, then given it.
    EXPECT_TRUE(pasteboard.calls().empty());
    EXPECT_TRUE(sound.played().empty());
    ASSERT_TRUE(kestrin::testing::spinUntil([] { return PictureCopy::inFlight() == 0; }));

    ASSERT_GE(posts.posts.size(), 1u);
    EXPECT_EQ(posts.posts[0].name, "drawingClose");
    EXPECT_EQ(posts.posts[0].object, nullptr);
    EXPECT_TRUE(posts.posts[0].userInfo.empty());
    ASSERT_GE(posts.posts.size(), 2u);
    EXPECT_EQ(posts.posts[1].name, "editCancel") << "then the comment pop-over closes";
    EXPECT_EQ(posts.posts[1].object, &view);
    ASSERT_EQ(pasteboard.calls().size(), 2u);
    EXPECT_EQ(pasteboard.calls()[0].kind, os::desktop::RecordingPasteboard::Call::Kind::Clear);
    ASSERT_EQ(pasteboard.calls()[1].images.size(), 1u);
    EXPECT_EQ(pasteboard.calls()[1].images[0], view.formImage()) << "the card, not the bare area";
    EXPECT_EQ(sound.played(), std::vector<std::string>{"Click.mp3"});
    ASSERT_EQ(notice.shown.size(), 1u);
    EXPECT_EQ(notice.shown[0].title, QStringLiteral("Copied!"));
    EXPECT_TRUE(notice.shown[0].text.isEmpty());
    EXPECT_TRUE(notice.shown[0].url.isEmpty());
}

TEST_F(Copy, ARefusedWriteIsNotConfirmedButTheEditorsCloseAnyway)
{
    pasteboard.setRefusesWrites(true);
    PostRecorder posts;
    view.copy();
    ASSERT_TRUE(kestrin::testing::spinUntil([] { return PictureCopy::inFlight() == 0; }));
    EXPECT_EQ(posts.named("drawingClose").size(), 1u);
    EXPECT_TRUE(sound.played().empty());
    EXPECT_TRUE(notice.shown.empty());
}

TEST_F(Copy, TheLastStartedWinsAndQuittingFinishesWhatIsInFlight)
{
    // A large picture, then a small one: whichever PNG is ready first, the
    // pasteboard ends with the later copy.
    QImage large(1600, 1200, QImage::Format_ARGB32_Premultiplied);
    for (int y = 0; y < large.height(); ++y)
        for (int x = 0; x < large.width(); ++x)
            large.setPixel(x, y, qRgb(x * 7 % 256, y * 13 % 256, (x ^ y) % 256));
    QImage small(8, 8, QImage::Format_ARGB32_Premultiplied);
    small.fill(Qt::red);
    int confirmed = 0;
    PictureCopy::start(large, [&](bool) { ++confirmed; });
    PictureCopy::start(small, [&](bool) { ++confirmed; });
    ASSERT_TRUE(kestrin::testing::spinUntil([] { return PictureCopy::inFlight() == 0; }));
    kestrin::testing::spinUntil([] { return false; }, 100); // a dropped copy's completion, if any
    ASSERT_FALSE(pasteboard.calls().empty());
    EXPECT_EQ(pasteboard.calls().back().images.at(0), small);
    EXPECT_EQ(confirmed, 1);

    // Quitting right after Copy: the pasteboard has the picture before the
    // process goes on to end, without the confirmation.
    pasteboard.clearCalls();
    view.copy();
    ASSERT_EQ(PictureCopy::inFlight(), 1u);
    os::NotificationCenter::defaultCenter().post(os::desktop::kWillTerminateNotification);
    EXPECT_EQ(PictureCopy::inFlight(), 0u);
    ASSERT_EQ(pasteboard.calls().size(), 2u);
    EXPECT_TRUE(pasteboard.calls()[1].accepted);
    EXPECT_EQ(pasteboard.calls()[1].images.at(0).size(), view.formImage().size());
    kestrin::testing::spinUntil([] { return false; }, 100);
    EXPECT_EQ(pasteboard.calls().size(), 2u) << "written once";
    EXPECT_TRUE(sound.played().empty());
}

namespace {

// Keeps the bytes of each picture written as its PNG.
class PNGKeepingPasteboard : public os::desktop::RecordingPasteboard {
public:
    bool writePNG(const QByteArray& png) override
    {
        written.push_back(png);
        return RecordingPasteboard::writePNG(png);
    }
    using RecordingPasteboard::writePNG;
    std::vector<QByteArray> written;
};

} // namespace

// Copy makes the card's PNG without the card ever being whole in memory
// where its picture is opaque: the bytes are those of the whole card's PNG,
// at every scale, for areas on whole points or not, with a drawing over the
// picture, a list beside it, or neither; and where the picture has
// see-through parts (made whole then).
TEST(CopyOfACard, IsThePNGOfTheWholeCardByteForByte)
{
    PNGKeepingPasteboard pasteboard;
    os::desktop::Pasteboard::setGeneral(&pasteboard);
    struct Case {
        VLRect area;
        bool drawing;
        bool list;
        bool seeThrough;
    };
    const Case cases[] = {
        {VLRect(20, 10, 150, 90), false, false, false}, {VLRect(21.3, 10.7, 150.2, 90.9), true, false, false},
        {VLRect(0, 0, 300, 200), true, true, false},    {VLRect(33, 17.5, 101, 77), false, true, false},
        {VLRect(20, 10, 150, 90), true, true, true},
    };
    for (const double scale : {1.0, 1.5, 2.0})
        for (const Case& c : cases) {
            VLDrawView view;
            view.resize(300, 200);
            view.setBackingScaleFactor(scale);
            QImage screenshot(static_cast<int>(300 * scale), static_cast<int>(200 * scale),
                              QImage::Format_ARGB32_Premultiplied);
            screenshot.setDevicePixelRatio(scale);
            for (int y = 0; y < screenshot.height(); ++y)
                for (int x = 0; x < screenshot.width(); ++x)
                    screenshot.setPixel(x, y, qRgb((x * 3) & 0xff, (y * 5) & 0xff, (x ^ y) & 0xff));
            if (c.seeThrough) {
                QPainter clear(&screenshot);
                clear.setCompositionMode(QPainter::CompositionMode_Clear);
                clear.fillRect(QRectF(0, 150, 300, 50), Qt::transparent); // model y 0 to 50
            }
            view.setImage(screenshot);
            view.setSelectedRect(c.area);
            view.setMode(VLDrawModeMoveArea);
            if (c.drawing) {
                auto rect = std::make_shared<VLDrawItem>();
                rect->setType(VLDrawModeRectangle);
                rect->setColor(Qt::red);
                rect->setBounds({c.area.x() + 10.5, c.area.y() + 7, 60, 40});
                view.addObjectToList(rect);
            }
            if (c.list)
                view.addObjectToList(point({c.area.x() + 30, c.area.y() + 20}, QStringLiteral("cut off")));
            pasteboard.written.clear();
            view.copy();
            ASSERT_TRUE(kestrin::testing::spinUntil([] { return PictureCopy::inFlight() == 0; }));
            const QImage whole = view.formImage();
            const std::string what = std::to_string(scale) + " at " + std::to_string(c.area.x()) +
                                     (c.drawing ? ", drawing" : "") + (c.list ? ", list" : "") +
                                     (c.seeThrough ? ", see-through" : "");
            ASSERT_EQ(pasteboard.written.size(), 1u) << what;
            EXPECT_TRUE(pasteboard.written[0] == os::desktop::pngData(whole)) << what;
        }
    os::desktop::Pasteboard::setGeneral(nullptr);
}

TEST(ExifRemoval, KeepsACleanPNGAndRefusesOtherBytes)
{
    QImage image(4, 4, QImage::Format_ARGB32);
    image.fill(Qt::red);
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    const auto bytes = [](const QByteArray& a) {
        return std::vector<std::uint8_t>(a.begin(), a.end());
    };
    const auto clean = VLDrawView::dataByRemovingExif(bytes(png));
    ASSERT_TRUE(clean);
    EXPECT_EQ(*clean, bytes(png));
    EXPECT_FALSE(VLDrawView::dataByRemovingExif(bytes(QByteArray("GIF89a not an image"))));
}

