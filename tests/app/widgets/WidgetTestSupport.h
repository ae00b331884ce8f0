#pragma once

#include <QCoreApplication>
#include <QImage>
#include <QWidget>

#include "os/base/ManualClock.h"

namespace kestrin::testing {

// The widget drawn alone onto a transparent picture of its size, at one
// pixel a point.
inline QImage rendered(QWidget& widget, const QRegion& region = QRegion())
{
    QImage image(widget.size(), QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    widget.render(&image, QPoint(), region, QWidget::DrawChildren);
    return image;
}

// Moves the manual clock forward in small steps, letting Qt's loop run the
// main-queue blocks that come due on the way (and what they schedule).
inline void advanceRunningQt(os::ManualClock& clock, double seconds, double step = 0.005)
{
    for (double done = 0; done < seconds - 1e-9; done += step) {
        clock.advance(os::Seconds(std::min(step, seconds - done)));
        QCoreApplication::processEvents();
    }
    QCoreApplication::processEvents();
}

} // namespace kestrin::testing
