/*
 * busyDesktop first writes a smooth wallpaper straight into the pixel rows with paintPhoto, then
 * uses QPainter for the bar, the dock and four windows. The viewer's photo is written directly
 * again, so the painter is ended around that step and begun afterwards. Grain, indents, word
 * choice and colours all come from mix over fixed inputs, so they repeat from call to call.
 */
#pragma once

// A picture of a busy 4K desktop, as the benchmarks of the picture's road
// encode it: a photographic wallpaper, and over it windows full of text (an
// editor with coloured code, a document, a mail list), a photograph in a
// viewer, toolbars and icons. It compresses as a real screenshot does
// (about a third of a byte a pixel at zlib's level 6), which a flat test
// pattern does not. Needs a QGuiApplication for its fonts.

#include <algorithm>
#include <cmath>
#include <cstdint>

#include <QFont>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QString>

namespace bench {

namespace detail {

// Scrambles a 32-bit value with xor-shifts and multiplies that wrap modulo 2^32; this gives a
// stateless repeatable source for grain, indents and word picks.
inline std::uint32_t mix(std::uint32_t x)
{
    x ^= x >> 16;
    x *= 0x7feb352dU;
    x ^= x >> 15;
    x *= 0x846ca68bU;
    x ^= x >> 16;
    return x;
}

// Smooth hills of colour with a little grain: a photograph's texture.
inline void paintPhoto(QImage& image, int left, int top, int width, int height, int grain, std::uint32_t seed)
{
    // Writes through scanLine with no clipping, so the rectangle must lie inside a 32-bit image
    // and no painter may be active on it.
    for (int y = top; y < top + height; ++y) {
        auto* row = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = left; x < left + width; ++x) {
            const double u = (x - left) / double(width);
            const double v = (y - top) / double(height);
            // hill stays within about plus or minus 1.3: the product term within 1 plus the 0.3
            // ripple. The seed shifts the hills' phase.
            const double hill = std::sin(u * 9.0 + seed) * std::cos(v * 7.0) + std::sin((u + v) * 23.0) * 0.3;
            // noise is uniform in [-grain, grain]. Grain 9 takes the hash mod 19 (0 to 18) minus
            // 9; grain 0 takes mod 1, always 0.
            const int noise = int(mix(std::uint32_t(x) * 73856093u ^ std::uint32_t(y) * 19349663u ^ seed) % unsigned(2 * grain + 1)) - grain;
            // Clamping is needed: r with hill 1.3, v near 1 and noise 9 is 120+91+60+9 = 280, so
            // it becomes 255. qRgb is opaque, so storing it in the premultiplied format is exact.
            const int r = std::clamp(int(120 + 70 * hill + 60 * v) + noise, 0, 255);
            const int g = std::clamp(int(140 + 50 * hill - 40 * u) + noise, 0, 255);
            const int b = std::clamp(int(170 - 60 * hill + 30 * u) + noise, 0, 255);
            row[x] = qRgb(r, g, b);
        }
    }
}

inline void paintWindow(QPainter& p, QRect frame, const QString& title)
{
    // The shadow is the frame shifted 6 px right and down and drawn first, so only its right and
    // lower edges show.
    p.fillRect(frame.adjusted(6, 6, 6, 6), QColor(0, 0, 0, 60)); // shadow
    p.fillRect(frame, QColor(250, 250, 250));
    QLinearGradient bar(frame.topLeft(), frame.topLeft() + QPoint(0, 36));
    bar.setColorAt(0, QColor(236, 236, 236));
    bar.setColorAt(1, QColor(214, 214, 214));
    p.fillRect(QRect(frame.left(), frame.top(), frame.width(), 36), bar);
    const QColor lights[] = {QColor(255, 95, 86), QColor(255, 189, 46), QColor(39, 201, 63)};
    for (int i = 0; i < 3; ++i) {
        p.setBrush(lights[i]);
        p.setPen(Qt::NoPen);
        // Three radius-7 circles at 22 px steps, centred 18 px down, the middle of the 36 px bar.
        p.drawEllipse(QPoint(frame.left() + 20 + i * 22, frame.top() + 18), 7, 7);
    }
    p.setPen(QColor(60, 60, 60));
    p.setFont(QFont(QStringLiteral("DejaVu Sans"), 11));
    p.drawText(QRect(frame.left(), frame.top(), frame.width(), 36), Qt::AlignCenter, title);
}

} // namespace detail

// The image starts uninitialised, so the wallpaper must cover every pixel before anything else is
// drawn.
inline QImage busyDesktop(int width = 3840, int height = 2160)
{
    using namespace detail;
    QImage image(width, height, QImage::Format_ARGB32_Premultiplied);
    paintPhoto(image, 0, 0, width, height, 0, 7);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::TextAntialiasing);

    // The top bar and a dock of icons.
    p.fillRect(0, 0, width, 32, QColor(30, 30, 30, 220));
    p.setPen(Qt::white);
    p.setFont(QFont(QStringLiteral("DejaVu Sans"), 11));
    p.drawText(QRect(16, 0, 800, 32), Qt::AlignVCenter, QStringLiteral("Files   Edit   View   Go   Window   Help"));
    p.drawText(QRect(width - 400, 0, 384, 32), Qt::AlignVCenter | Qt::AlignRight, QStringLiteral("Thu 10 Dec  23:41"));
    // For width 3840 the eighteen icons run from 1056 to 2768, with hues from 0 to 340 in 20
    // degree steps.
    for (int i = 0; i < 18; ++i) {
        QLinearGradient icon(0, height - 110, 0, height - 30);
        icon.setColorAt(0, QColor::fromHsv(i * 20 % 360, 160, 240));
        icon.setColorAt(1, QColor::fromHsv(i * 20 % 360, 220, 160));
        p.setBrush(icon);
        p.setPen(Qt::NoPen);
        p.drawRoundedRect(QRect(width / 2 - 9 * 96 + i * 96, height - 110, 80, 80), 18, 18);
    }

    // An editor with coloured code.
    const QRect editor(120, 100, 1700, 1300);
    paintWindow(p, editor, QStringLiteral("upload.cpp - kestrin"));
    p.fillRect(editor.adjusted(0, 36, 0, 0), QColor(40, 42, 54));
    p.setFont(QFont(QStringLiteral("DejaVu Sans Mono"), 12));
    const QColor syntax[] = {QColor(248, 248, 242), QColor(255, 121, 198), QColor(139, 233, 253),
                             QColor(80, 250, 123), QColor(241, 250, 140), QColor(98, 114, 164)};
    const QString words[] = {QStringLiteral("const"), QStringLiteral("auto"), QStringLiteral("request"),
                             QStringLiteral("= makeTask(area);"), QStringLiteral("\"create_task\""),
                             QStringLiteral("// the picture goes beside it"), QStringLiteral("return"),
                             QStringLiteral("std::move(bytes);"), QStringLiteral("if (!ok)"),
                             QStringLiteral("pipeline.start();")};
    // The last of the 62 baselines is at y 1380, inside the editor's bottom at 1399.
    for (int line = 0; line < 62; ++line) {
        int x = editor.left() + 70;
        const int y = editor.top() + 60 + line * 20;
        p.setPen(syntax[5]);
        p.drawText(editor.left() + 12, y, QString::number(line + 1));
        // Indent is 0 to 3 steps of 36 px, and the word count is 2 to 7, both from mix of the line
        // number.
        const int indent = int(mix(std::uint32_t(line)) % 4);
        x += indent * 36;
        for (int w = 0; w < int(2 + mix(std::uint32_t(line) * 7u) % 6); ++w) {
            const auto pick = mix(std::uint32_t(line * 31 + w));
            // Because pick mod 10 fixes pick mod 5, each word always gets the same colour;
            // syntax[5] is kept for line numbers.
            p.setPen(syntax[pick % 5]);
            const QString& word = words[pick % 10];
            p.drawText(x, y, word);
            x += p.fontMetrics().horizontalAdvance(word) + 10;
        }
    }

    // A document of prose.
    const QRect document(1900, 160, 1500, 1200);
    paintWindow(p, document, QStringLiteral("Release notes.odt"));
    p.setPen(QColor(30, 30, 30));
    p.setFont(QFont(QStringLiteral("DejaVu Serif"), 22, QFont::Bold));
    p.drawText(document.left() + 80, document.top() + 110, QStringLiteral("What changed in this release"));
    p.setFont(QFont(QStringLiteral("DejaVu Serif"), 12));
    const QString prose = QStringLiteral(
        "The screenshot's road is quicker now: the link arrives while the picture is still being written, "
        "and the picture itself is written by every core at once. Thumbnails follow at once, and the editor "
        "opens without waiting for the screen to be copied again and again. ");
    p.drawText(QRect(document.left() + 80, document.top() + 150, document.width() - 160, document.height() - 200),
               Qt::TextWordWrap, prose.repeated(9));

    // A photograph in a viewer, and a mail list.
    const QRect viewer(600, 1350, 1500, 700);
    paintWindow(p, viewer, QStringLiteral("IMG_2041.jpg"));
    // Ended because paintPhoto writes pixels directly. begin resets render hints, so only
    // TextAntialiasing is set again.
    p.end();
    // Grain 9 makes the photo rougher than the wallpaper; it fills the viewer below its 36 px bar.
    paintPhoto(image, viewer.left(), viewer.top() + 36, viewer.width(), viewer.height() - 36, 9, 3);
    p.begin(&image);
    p.setRenderHint(QPainter::TextAntialiasing);
    const QRect mail(2250, 1420, 1450, 560);
    // The 24 rows of 21 px end at 1420+40+504 = 1964, inside the window's bottom at 1979.
    detail::paintWindow(p, mail, QStringLiteral("Inbox (42)"));
    p.setFont(QFont(QStringLiteral("DejaVu Sans"), 11));
    for (int row = 0; row < 24; ++row) {
        const int y = mail.top() + 40 + row * 21;
        if (row % 2)
            p.fillRect(mail.left(), y, mail.width(), 21, QColor(242, 245, 250));
        p.setPen(QColor(20, 20, 20));
        // Sender numbers vary with row*37 mod 101; for example, row 3 gives 10.
        p.drawText(mail.left() + 16, y + 15, QStringLiteral("Sender %1").arg(row * 37 % 101));
        p.setPen(QColor(90, 90, 90));
        p.drawText(mail.left() + 260, y + 15, QStringLiteral("Re: the figures of build %1 and what they mean").arg(4000 + row * 13));
    }
    p.end();
    return image;
}

} // namespace bench
