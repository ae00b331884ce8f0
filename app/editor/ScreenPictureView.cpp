#include "app/editor/ScreenPictureView.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include <QPaintEngine>
#include <QPaintEvent>
#include <QPainter>

#include "os/desktop/SideBySide.h"

ScreenPictureView::ScreenPictureView(QWidget* parent) : QWidget(parent)
{
    setAttribute(Qt::WA_TranslucentBackground, true);
}

void ScreenPictureView::setPicture(const QImage& picture, QSize fitting)
{
    const double ratio = picture.devicePixelRatio();
    const QSizeF points = picture.isNull() ? QSizeF() : QSizeF(picture.size()) / ratio;
    if (!picture.isNull() && (points.width() > fitting.width() || points.height() > fitting.height())) {
        shown_ = picture.scaled((QSizeF(fitting) * ratio).toSize(), Qt::KeepAspectRatio, Qt::SmoothTransformation);
        shown_.setDevicePixelRatio(ratio);
    } else {
        shown_ = picture;
    }
    update();
}

void ScreenPictureView::paintEvent(QPaintEvent* event)
{
    if (shown_.isNull())
        return;
    // Only the exposed part, pixel for pixel where the ratios agree.
    const double ratio = shown_.devicePixelRatio();
    const QRectF target = QRectF(event->rect()).intersected(QRectF(QPointF(), QSizeF(shown_.size()) / ratio));
    if (target.isEmpty())
        return;
    QPainter painter(this);
    if (copyInBands(painter, target))
        return;
    painter.drawImage(target, shown_,
                      QRectF(target.x() * ratio, target.y() * ratio, target.width() * ratio, target.height() * ratio));
}

bool ScreenPictureView::copyInBands(QPainter& painter, const QRectF& target) const
{
    // A 4K screen's picture is 33 MB: one thread copying it is most of a
    // capture's paint.
    QPaintEngine* engine = painter.paintEngine();
    if (engine == nullptr || engine->type() != QPaintEngine::Raster || engine->paintDevice() == nullptr ||
        engine->paintDevice()->devType() != QInternal::Image)
        return false;
    auto* image = static_cast<QImage*>(engine->paintDevice());
    // The picture is opaque: as it is in either format.
    const auto plain = [](QImage::Format format) {
        return format == QImage::Format_RGB32 || format == QImage::Format_ARGB32_Premultiplied;
    };
    if (shown_.format() != QImage::Format_RGB32 || !plain(image->format()) || painter.hasClipping() ||
        painter.opacity() != 1.0 || painter.compositionMode() != QPainter::CompositionMode_SourceOver)
        return false;
    // Points to the image's pixels: the picture's own scale and a whole
    // offset, so each of its pixels lands on one of the image's.
    const double ratio = shown_.devicePixelRatio();
    const QTransform transform = painter.deviceTransform();
    const QPoint offset(qRound(transform.dx()), qRound(transform.dy()));
    if (transform.type() > QTransform::TxScale || transform.m11() != ratio || transform.m22() != ratio ||
        transform.dx() != offset.x() || transform.dy() != offset.y())
        return false;
    const QRectF mapped = transform.mapRect(target);
    const QRect pixels = mapped.toAlignedRect();
    if (QRectF(pixels) != mapped)
        return false;
    // Within what this paint may touch (the exposed part, less the views
    // over this one), in the image's pixels.
    QRegion region(pixels & image->rect());
    if (const QRegion clip = engine->systemClip(); !clip.isEmpty())
        region &= clip;
    if (!QRect(offset, shown_.size()).contains(region.boundingRect()))
        return false;

    struct Run {
        int x, y, width;
    };
    std::vector<Run> runs;
    for (const QRect& rect : region)
        for (int y = rect.top(); y <= rect.bottom(); ++y)
            runs.push_back({rect.x(), y, rect.width()});
    constexpr std::size_t kRunsABand = 256;
    const int bands = static_cast<int>(std::clamp<std::size_t>(runs.size() / kRunsABand, 1, 4));
    // Taken here, once: the image is never detached from another thread.
    uchar* const to = image->bits();
    const qsizetype toLine = image->bytesPerLine();
    const uchar* const from = shown_.constBits();
    const qsizetype fromLine = shown_.bytesPerLine();
    os::desktop::runSideBySide(bands, [&](int band) {
        const std::size_t begin = runs.size() * static_cast<std::size_t>(band) / static_cast<std::size_t>(bands);
        const std::size_t end = runs.size() * static_cast<std::size_t>(band + 1) / static_cast<std::size_t>(bands);
        for (std::size_t i = begin; i < end; ++i) {
            const Run& run = runs[i];
            std::memcpy(to + run.y * toLine + run.x * 4,
                        from + (run.y - offset.y()) * fromLine + (run.x - offset.x()) * 4,
                        static_cast<std::size_t>(run.width) * 4);
        }
    });
    return true;
}
