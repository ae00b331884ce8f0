// Draws the bundle's pictures into the folder given as the only argument:
//   aim.png, aim@2x.png          the crosshair cursor, 21 x 21 points
//   logo.png, logo@2x.png        the "Vorlane" wordmark, 150 x 29 points
//   emoji_1@2x.png ... _8@2x.png the emoji pictures, 35 x 35 points at 2x
//   ico-tray-*.png, ico-tray-*@2x.png  the status item's icons, 22 x 22 points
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
    if (argc != 2) {
        std::fprintf(stderr, "usage: make-images OUTPUT-FOLDER\n");
        return 2;
    }
    outputDir = QString::fromLocal8Bit(argv[1]);
    const QString text = loadFont(kTextFont);
    const QString emoji = loadFont(kEmojiFont);

    for (int scale : {1, 2}) {
        const QString suffix = scale == 2 ? "@2x.png" : ".png";
        save(drawAim(scale), "aim" + suffix);
        save(drawLogo(scale, text), "logo" + suffix);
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
