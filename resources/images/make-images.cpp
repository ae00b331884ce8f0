// Draws the bundle's pictures into the folder given as the only argument:
//   aim.png, aim@2x.png          the crosshair cursor, 21 x 21 points
//   logo.png, logo@2x.png        the "Vorlane" wordmark, 150 x 29 points
//   emoji_1@2x.png ... _8@2x.png the emoji pictures, 35 x 35 points at 2x
//   ico-tray-*.png, ico-tray-*@2x.png  the status item's icons, 22 x 22 points
//   tool_*.png, point*.png, com_inp*.png, save_comment*.png  the editor's
//                                tool buttons, point badges, comment pop-over
//                                and its save button (both scales)
//   ../AppIcon.png               the application's icon, 512 x 512 points
// Further arguments name the groups to draw (cursor, logo, tray, emoji,
// editor, sharing, icon); without any, every group is drawn.
// Built and run by resources/images/make-images, which says what it needs.
#include <QColor>
#include <QFont>
#include <QFontDatabase>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QString>

#include <cstdio>
#include <cstdlib>

namespace {

const QString kEmojiFont = "/usr/share/fonts/truetype/noto/NotoColorEmoji.ttf";
const QString kTextFont = "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf";
const QColor kLogoBlue(0x1f, 0x3a, 0x5f);

QString outputDir;

void save(const QImage& image, const QString& name)
{
    const QString path = outputDir + "/" + name;
    if (!image.save(path, "PNG")) {
        std::fprintf(stderr, "make-images: cannot write %s\n", qPrintable(path));
        std::exit(1);
    }
}

// A transparent image of `points` at `scale` pixels a point, with a painter in points.
QImage canvas(QSize points, int scale)
{
    QImage image(points * scale, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    return image;
}

// Black crosshair with a white outline; the centre of the 21-point square is
// the hot spot, and every stroke lies on whole pixels at 1x and 2x.
QImage drawAim(int scale)
{
    QImage image = canvas({21, 21}, scale);
    QPainter p(&image);
    p.scale(scale, scale);
    const QRectF arms[] = {
        {10, 1, 1, 7},  // top
        {10, 13, 1, 7}, // bottom
        {1, 10, 7, 1},  // left
        {13, 10, 7, 1}, // right
        {10, 10, 1, 1}, // centre dot
    };
    for (const QRectF& arm : arms)
        p.fillRect(arm.adjusted(-1, -1, 1, 1), Qt::white);
    for (const QRectF& arm : arms)
        p.fillRect(arm, Qt::black);
    return image;
}

// A rounded blue square holding a white "V" chevron, then the name in DejaVu
// Sans Bold, vertically centred and set flush right in the 150 x 29 box (the
// box sits in the bottom-right corner of the card).
QImage drawLogo(int scale, const QString& family)
{
    QImage image = canvas({150, 29}, scale);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.scale(scale, scale);

    QFont font(family);
    font.setWeight(QFont::Bold);
    font.setPixelSize(22);
    font.setLetterSpacing(QFont::AbsoluteSpacing, -0.4);
    const QString name = "Vorlane";
    const qreal markSize = 24;
    const qreal gap = 6;
    const qreal room = 150 - 2 - markSize - gap;
    if (QFontMetricsF(font).horizontalAdvance(name) > room)
        font.setPixelSize(qFloor(22 * room / QFontMetricsF(font).horizontalAdvance(name)));
    const QFontMetricsF metrics(font);
    const qreal textWidth = metrics.boundingRect(name).right();
    const qreal left = 149 - textWidth - gap - markSize;

    const QRectF mark(left, 2.5, markSize, markSize);
    p.setPen(Qt::NoPen);
    p.setBrush(kLogoBlue);
    p.drawRoundedRect(mark, 6, 6);
    QPainterPath chevron;
    chevron.moveTo(mark.left() + 6.5, mark.top() + 7.5);
    chevron.lineTo(mark.center().x(), mark.bottom() - 6.5);
    chevron.lineTo(mark.right() - 6.5, mark.top() + 7.5);
    p.strokePath(chevron, QPen(Qt::white, 3.2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));

    p.setFont(font);
    p.setPen(kLogoBlue);
    // The capitals' height centred on the mark.
    p.drawText(QPointF(mark.right() + gap, mark.center().y() + metrics.capHeight() / 2), name);
    return image;
}

// One emoji of the colour font, drawn large, trimmed to its visible pixels
// and scaled to fit the 70-pixel square, centred.
QImage drawEmoji(const QString& text, const QString& family)
{
    QImage big(256, 256, QImage::Format_ARGB32_Premultiplied);
    big.fill(Qt::transparent);
    {
        QPainter p(&big);
        QFont font(family);
        font.setPixelSize(109); // the font's bitmap strike
        p.setFont(font);
        p.drawText(QRectF(0, 0, 256, 256), Qt::AlignCenter, text);
    }
    int top = big.height(), left = big.width(), bottom = -1, right = -1;
    for (int y = 0; y < big.height(); ++y)
        for (int x = 0; x < big.width(); ++x)
            if (qAlpha(big.pixel(x, y)) > 8) {
                top = qMin(top, y);
                bottom = qMax(bottom, y);
                left = qMin(left, x);
                right = qMax(right, x);
            }
    if (bottom < 0) {
        std::fprintf(stderr, "make-images: the emoji font drew nothing for U+%04X\n", text.toUcs4().value(0));
        std::exit(1);
    }
    const QImage trimmed = big.copy(QRect(QPoint(left, top), QPoint(right, bottom)));
    const QImage fitted = trimmed.scaled(68, 68, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    QImage image = canvas({70, 70}, 1);
    QPainter p(&image);
    p.drawImage(QPointF((70 - fitted.width()) / 2.0, (70 - fitted.height()) / 2.0), fitted);
    return image;
}

// The status item's glyph: a viewfinder (four corner brackets round a lens
// dot) in a 22-point square. The "black" pictures are for a dark panel and so
// are drawn light; the "white" ones are dark, for a light panel. The offline,
// error and uploading pictures are one each and read on both.
enum class TrayMark { Lens, Badge, Slash, Alert, Arrow };

const QColor kTrayOnDark(0xf2, 0xf2, 0xf2);
const QColor kTrayOnLight(0x1c, 0x1c, 0x1e);
const QColor kTrayOffline(0x8e, 0x8e, 0x93);
const QColor kTrayError(0xff, 0x3b, 0x30);
const QColor kTrayUploading(0x0a, 0x84, 0xff);
const QColor kTrayBadge(0xff, 0x9f, 0x0a);

void drawBrackets(QPainter& p, const QColor& color)
{
    QPainterPath brackets;
    const qreal a = 3.5, b = 18.5, arm = 4.5;
    brackets.moveTo(a, a + arm); brackets.lineTo(a, a); brackets.lineTo(a + arm, a);
    brackets.moveTo(b - arm, a); brackets.lineTo(b, a); brackets.lineTo(b, a + arm);
    brackets.moveTo(b, b - arm); brackets.lineTo(b, b); brackets.lineTo(b - arm, b);
    brackets.moveTo(a + arm, b); brackets.lineTo(a, b); brackets.lineTo(a, b - arm);
    p.strokePath(brackets, QPen(color, 1.8, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
}

void drawMark(QPainter& p, TrayMark mark, const QColor& color)
{
    const QPointF centre(11, 11);
    switch (mark) {
    case TrayMark::Lens:
    case TrayMark::Badge:
        p.setPen(QPen(color, 1.6));
        p.setBrush(Qt::NoBrush);
        p.drawEllipse(centre, 3.6, 3.6);
        p.setPen(Qt::NoPen);
        p.setBrush(color);
        p.drawEllipse(centre, 1.4, 1.4);
        break;
    case TrayMark::Slash:
        p.setPen(QPen(color, 1.6));
        p.setBrush(Qt::NoBrush);
        p.drawEllipse(centre, 3.6, 3.6);
        p.setPen(QPen(color, 1.8, Qt::SolidLine, Qt::RoundCap));
        p.drawLine(QPointF(5.5, 16.5), QPointF(16.5, 5.5));
        break;
    case TrayMark::Alert:
        p.setPen(QPen(color, 2.2, Qt::SolidLine, Qt::RoundCap));
        p.drawLine(QPointF(11, 7), QPointF(11, 12.2));
        p.setPen(Qt::NoPen);
        p.setBrush(color);
        p.drawEllipse(QPointF(11, 15.3), 1.25, 1.25);
        break;
    case TrayMark::Arrow: {
        p.setPen(QPen(color, 1.9, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        p.drawLine(QPointF(11, 15.5), QPointF(11, 6.8));
        QPainterPath head;
        head.moveTo(7.6, 10.2); head.lineTo(11, 6.8); head.lineTo(14.4, 10.2);
        p.setBrush(Qt::NoBrush);
        p.drawPath(head);
        break;
    }
    }
}

QImage drawTrayIcon(int scale, TrayMark mark, const QColor& color, bool active)
{
    QImage image = canvas({22, 22}, scale);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.scale(scale, scale);
    if (active) {
        // Highlighted: a filled tile with the glyph cut out of it.
        p.setPen(Qt::NoPen);
        p.setBrush(color);
        p.drawRoundedRect(QRectF(1, 1, 20, 20), 4.5, 4.5);
        p.setCompositionMode(QPainter::CompositionMode_Clear);
        drawBrackets(p, Qt::black);
        drawMark(p, mark, Qt::black);
        return image;
    }
    drawBrackets(p, color);
    drawMark(p, mark, color);
    if (mark == TrayMark::Badge) {
        p.setCompositionMode(QPainter::CompositionMode_Clear);
        p.setPen(Qt::NoPen);
        p.setBrush(Qt::black);
        p.drawEllipse(QPointF(17.5, 4.5), 4.6, 4.6);
        p.setCompositionMode(QPainter::CompositionMode_SourceOver);
        p.setBrush(kTrayBadge);
        p.drawEllipse(QPointF(17.5, 4.5), 3.4, 3.4);
    }
    return image;
}

// The application's icon, 512 x 512 points at 1x, beside Info.plist (its
// "CFBundleIconFile"): the tray's viewfinder, white on a blue rounded tile.
QImage drawAppIcon()
{
    QImage image = canvas({512, 512}, 1);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(55, 125, 255));
    p.drawRoundedRect(QRectF(32, 32, 448, 448), 100, 100);
    p.translate(256, 256);
    p.scale(16, 16);
    p.translate(-11, -11);
    drawBrackets(p, Qt::white);
    drawMark(p, TrayMark::Lens, Qt::white);
    return image;
}

// --- The editor ----------------------------------------------------------------

const QColor kToolWhite(0xff, 0xff, 0xff);
const QColor kPointRed(255, 115, 112);
const QColor kPointYellow(255, 184, 91);
const QColor kPointGreen(71, 197, 162);
const QColor kBubbleFill(0xff, 0xff, 0xff);
const QColor kBubbleEdge(0xd3, 0xd7, 0xe0);
const QColor kSaveBlue(55, 125, 255);
const QColor kSaveDisabled(0xec, 0xef, 0xf5);

enum class Tool { Select, Rect, Line, Oval, Arrow, Text, Undo };

// A tool button's glyph: white strokes 2 points wide in a 32-point square.
QImage drawTool(int scale, Tool tool)
{
    QImage image = canvas({32, 32}, scale);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.scale(scale, scale);
    QPen pen(kToolWhite, 2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    p.setPen(pen);
    switch (tool) {
    case Tool::Select: {
        QPainterPath pointer;
        pointer.moveTo(10, 7);
        pointer.lineTo(10, 24);
        pointer.lineTo(14.5, 19.5);
        pointer.lineTo(18, 26);
        pointer.lineTo(20.5, 24.8);
        pointer.lineTo(17.2, 18.5);
        pointer.lineTo(23, 18.5);
        pointer.closeSubpath();
        p.setBrush(kToolWhite);
        p.setPen(QPen(kToolWhite, 1, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        p.drawPath(pointer);
        break;
    }
    case Tool::Rect:
        p.drawRect(QRectF(8, 10, 16, 12));
        break;
    case Tool::Line:
        p.drawLine(QPointF(8, 24), QPointF(24, 8));
        break;
    case Tool::Oval:
        p.drawEllipse(QRectF(7, 10, 18, 12));
        break;
    case Tool::Arrow: {
        p.drawLine(QPointF(8, 24), QPointF(22, 10));
        QPainterPath head;
        head.moveTo(24, 8);
        head.lineTo(14.5, 10.5);
        head.lineTo(21.5, 17.5);
        head.closeSubpath();
        p.setBrush(kToolWhite);
        p.drawPath(head);
        break;
    }
    case Tool::Text:
        p.setPen(Qt::NoPen);
        p.setBrush(kToolWhite);
        p.drawRect(QRectF(8, 8, 16, 3));
        p.drawRect(QRectF(14.5, 8, 3, 16));
        break;
    case Tool::Undo: {
        QPainterPath curve;
        curve.moveTo(11, 13);
        curve.lineTo(19, 13);
        curve.cubicTo(27, 13, 27, 25, 19, 25);
        curve.lineTo(12, 25);
        p.drawPath(curve);
        QPainterPath head;
        head.moveTo(7, 13);
        head.lineTo(12.5, 8.5);
        head.lineTo(12.5, 17.5);
        head.closeSubpath();
        p.setBrush(kToolWhite);
        p.setPen(Qt::NoPen);
        p.drawPath(head);
        break;
    }
    }
    return image;
}

// The point tool's badge in a swatch colour: a disc with a white speech
// mark; the selected one is ringed in white.
QImage drawPointBadge(int scale, const QColor& color, bool selected)
{
    QImage image = canvas({32, 32}, scale);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.scale(scale, scale);
    if (selected) {
        p.setPen(QPen(kToolWhite, 2));
        p.setBrush(Qt::NoBrush);
        p.drawEllipse(QPointF(16, 16), 14, 14);
    }
    p.setPen(Qt::NoPen);
    p.setBrush(color);
    p.drawEllipse(QPointF(16, 16), 11, 11);
    p.setBrush(kToolWhite);
    p.drawRoundedRect(QRectF(11, 11.5, 10, 7), 2, 2);
    QPainterPath tail;
    tail.moveTo(13, 18);
    tail.lineTo(13, 21.5);
    tail.lineTo(16.5, 18);
    tail.closeSubpath();
    p.drawPath(tail);
    return image;
}

// The comment pop-over's background, 422 x 205 points: a white bubble with a
// pointer up to the point's badge, on the right (flipped: on the left). The
// pointer's tip is 146 points above the bottom, 47 points in from the side;
// the editor stretches the band between 80 and 145 points from the top.
QImage drawPopover(int scale, bool flipped)
{
    constexpr double kWidth = 422, kHeight = 205;
    QImage image = canvas({static_cast<int>(kWidth), static_cast<int>(kHeight)}, scale);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.scale(scale, scale);
    if (flipped) {
        p.translate(kWidth, 0);
        p.scale(-1, 1);
    }
    const QRectF bubble(22, 69, 378, 96);
    const double tipX = kWidth - 47;
    QPainterPath outline;
    outline.addRoundedRect(bubble, 8, 8);
    QPainterPath pointer;
    pointer.moveTo(tipX - 11, bubble.top() + 1);
    pointer.lineTo(tipX, kHeight - 146);
    pointer.lineTo(tipX + 11, bubble.top() + 1);
    pointer.closeSubpath();
    outline = outline.united(pointer);
    // A soft shadow, then the bubble.
    for (int step = 3; step >= 1; --step) {
        p.setPen(QPen(QColor(0, 0, 0, 14), step * 2.0, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        p.setBrush(Qt::NoBrush);
        p.drawPath(outline.translated(0, 1.5));
    }
    p.setPen(QPen(kBubbleEdge, 1));
    p.setBrush(kBubbleFill);
    p.drawPath(outline);
    return image;
}

// The pop-over's save button, 76 x 35 points: blue when it can save, pale
// when the comment is empty. The title is the button's own.
QImage drawSaveComment(int scale, bool enabled)
{
    QImage image = canvas({76, 35}, scale);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.scale(scale, scale);
    p.setPen(Qt::NoPen);
    p.setBrush(enabled ? kSaveBlue : kSaveDisabled);
    p.drawRoundedRect(QRectF(0.5, 0.5, 75, 34), 4, 4);
    return image;
}

void drawEditorPictures(int scale, const QString& suffix)
{
    const struct {
        const char* name;
        Tool tool;
    } tools[] = {
        {"tool_select", Tool::Select}, {"tool_rect", Tool::Rect}, {"tool_line", Tool::Line},
        {"tool_oval", Tool::Oval},     {"tool_arrow", Tool::Arrow}, {"tool_text", Tool::Text},
        {"tool_undo", Tool::Undo},
    };
    for (const auto& tool : tools)
        save(drawTool(scale, tool.tool), tool.name + suffix);
    const struct {
        const char* suffix;
        QColor color;
    } points[] = {{"", kPointRed}, {"_y", kPointYellow}, {"_g", kPointGreen}};
    for (const auto& point : points) {
        save(drawPointBadge(scale, point.color, false), QString("point") + point.suffix + suffix);
        save(drawPointBadge(scale, point.color, true), QString("point_selected") + point.suffix + suffix);
    }
    save(drawPopover(scale, false), "com_inp" + suffix);
    save(drawPopover(scale, true), "com_inp_flipped" + suffix);
    save(drawSaveComment(scale, true), "save_comment" + suffix);
    save(drawSaveComment(scale, false), "save_comment_disabled" + suffix);
}

// --- Sharing: the task panel and the upload window ----------------------------

const QColor kAccentBlue(55, 125, 255);
const QColor kButtonGrey(102, 102, 102);

// The upload window's OK button: a blue rounded tile, 120 x 32 points, with a
// check mark (assign) or an up arrow (upload) at its left; the title is the
// button's own text.
QImage drawOkButton(int scale, bool upload)
{
    QImage image = canvas({120, 32}, scale);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.scale(scale, scale);
    p.setPen(Qt::NoPen);
    p.setBrush(kAccentBlue);
    p.drawRoundedRect(QRectF(0.5, 0.5, 119, 31), 5, 5);
    QPen pen(Qt::white, 2.0, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    if (upload) {
        p.drawLine(QPointF(16, 22), QPointF(16, 10));
        p.drawPolyline(QPolygonF({QPointF(11, 15), QPointF(16, 10), QPointF(21, 15)}));
    } else {
        p.drawPolyline(QPolygonF({QPointF(10, 16), QPointF(14.5, 20.5), QPointF(22, 11)}));
    }
    return image;
}

// The public entry's avatar: a blue disc with a white globe, 24 x 24 points.
QImage drawAvatar(int scale)
{
    QImage image = canvas({24, 24}, scale);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.scale(scale, scale);
    p.setPen(Qt::NoPen);
    p.setBrush(kAccentBlue);
    p.drawEllipse(QRectF(0, 0, 24, 24));
    p.setPen(QPen(Qt::white, 1.4));
    p.setBrush(Qt::NoBrush);
    p.drawEllipse(QRectF(5, 5, 14, 14));
    p.drawEllipse(QRectF(9, 5, 6, 14));
    p.drawLine(QPointF(5, 12), QPointF(19, 12));
    return image;
}

// The task panel's screenshot button: a dashed selection frame with a corner
// cross, 32 x 32 points, grey at rest and blue under the mouse.
QImage drawScreenshotButton(int scale, const QColor& color)
{
    QImage image = canvas({32, 32}, scale);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.scale(scale, scale);
    QPen dashed(color, 1.5, Qt::DashLine, Qt::FlatCap);
    dashed.setDashPattern({2, 2});
    p.setPen(dashed);
    p.drawRect(QRectF(6, 8, 18, 14));
    p.setPen(QPen(color, 1.5, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(QPointF(24, 19), QPointF(24, 27));
    p.drawLine(QPointF(20, 23), QPointF(28, 23));
    return image;
}

// The attach button: a paper clip, 32 x 32 points.
QImage drawAttachButton(int scale, const QColor& color)
{
    QImage image = canvas({32, 32}, scale);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.scale(scale, scale);
    p.setPen(QPen(color, 1.6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    QPainterPath clip;
    clip.moveTo(19, 10);
    clip.lineTo(19, 21);
    clip.arcTo(QRectF(12, 17, 7, 8), 0, -180);
    clip.lineTo(12, 9);
    clip.arcTo(QRectF(12, 5, 10, 8), 180, -180);
    clip.lineTo(22, 21);
    p.drawPath(clip);
    return image;
}

// The panel's close button: a white cross, 16 x 16 points.
QImage drawCloseButton(int scale)
{
    QImage image = canvas({16, 16}, scale);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.scale(scale, scale);
    p.setPen(QPen(Qt::white, 1.8, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(QPointF(4, 4), QPointF(12, 12));
    p.drawLine(QPointF(12, 4), QPointF(4, 12));
    return image;
}

void drawSharingPictures(int scale, const QString& suffix)
{
    save(drawOkButton(scale, false), "assignButtonNormal" + suffix);
    save(drawOkButton(scale, true), "uploadButtonNormal" + suffix);
    save(drawAvatar(scale), "avatar" + suffix);
    save(drawScreenshotButton(scale, kButtonGrey), "screenshotButton" + suffix);
    save(drawScreenshotButton(scale, kAccentBlue), "screenshotButtonHover" + suffix);
    save(drawAttachButton(scale, kButtonGrey), "attachButton" + suffix);
    save(drawAttachButton(scale, kAccentBlue), "attachButtonHover" + suffix);
    save(drawCloseButton(scale), "closeButton" + suffix);
}

QString loadFont(const QString& path)
{
    const int id = QFontDatabase::addApplicationFont(path);
    const QStringList families = QFontDatabase::applicationFontFamilies(id);
    if (families.isEmpty()) {
        std::fprintf(stderr, "make-images: cannot load %s\n", qPrintable(path));
        std::exit(1);
    }
    return families.first();
}

} // namespace

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: make-images OUTPUT-FOLDER [cursor|logo|tray|emoji|editor|sharing|icon]...\n");
        return 2;
    }
    outputDir = QString::fromLocal8Bit(argv[1]);
    QStringList groups;
    for (int i = 2; i < argc; ++i)
        groups << QString::fromLocal8Bit(argv[i]);
    auto wanted = [&groups](const char* group) { return groups.isEmpty() || groups.contains(group); };
    const QString text = wanted("logo") ? loadFont(kTextFont) : QString();
    const QString emoji = wanted("emoji") ? loadFont(kEmojiFont) : QString();

    for (int scale : {1, 2}) {
        const QString suffix = scale == 2 ? "@2x.png" : ".png";
        if (wanted("cursor"))
            save(drawAim(scale), "aim" + suffix);
        if (wanted("logo"))
            save(drawLogo(scale, text), "logo" + suffix);
        if (wanted("editor"))
            drawEditorPictures(scale, suffix);
        if (wanted("sharing"))
            drawSharingPictures(scale, suffix);
        if (!wanted("tray"))
            continue;
        const struct {
            const char* name;
            TrayMark mark;
            QColor color;
            bool active;
        } trayIcons[] = {
            {"ico-tray-black-normal", TrayMark::Lens, kTrayOnDark, false},
            {"ico-tray-white-normal", TrayMark::Lens, kTrayOnLight, false},
            {"ico-tray-black-newfeed", TrayMark::Badge, kTrayOnDark, false},
            {"ico-tray-white-newfeed", TrayMark::Badge, kTrayOnLight, false},
            {"ico-tray-black-active", TrayMark::Lens, kTrayOnDark, true},
            {"ico-tray-white-active", TrayMark::Lens, kTrayOnLight, true},
            {"ico-tray-internerlost", TrayMark::Slash, kTrayOffline, false},
            {"ico-tray-error", TrayMark::Alert, kTrayError, false},
            {"ico-tray-uploading", TrayMark::Arrow, kTrayUploading, false},
        };
        for (const auto& icon : trayIcons)
            save(drawTrayIcon(scale, icon.mark, icon.color, icon.active), icon.name + suffix);
    }
    if (wanted("icon"))
        save(drawAppIcon(), "../AppIcon.png");
    if (!wanted("emoji"))
        return 0;
    // Thumbs up, check mark, cross mark, warning, heart, smile, question mark, star.
    const char32_t pictures[][2] = {
        {0x1F44D, 0}, {0x2705, 0}, {0x274C, 0}, {0x26A0, 0xFE0F},
        {0x2764, 0xFE0F}, {0x1F642, 0}, {0x2753, 0}, {0x2B50, 0},
    };
    int number = 1;
    for (const auto& picture : pictures) {
        const QString textOf = QString::fromUcs4(picture, picture[1] ? 2 : 1);
        save(drawEmoji(textOf, emoji), QString("emoji_%1@2x.png").arg(number++));
    }
    return 0;
}
