#include "app/widgets/WindowDressing.h"

#include <string>

#include <QPainter>

#include "app/widgets/FramelessWindow.h"
#include "app/widgets/INWindowButton.h"
#include "app/widgets/WAYAppStoreWindow.h"

namespace {

enum class Look { active, notKey, disabled, rollover, pressed };

// One button's picture at scale 2: a disc in the button's colour (grey when
// the window is not key or the button is off), its sign while rolled over.
QImage buttonImage(FramelessWindow::ButtonKind kind, Look look)
{
    const QSizeF size = FramelessWindow::kButtonSize;
    QImage image((size * 2).toSize(), QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(2);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    QColor fill(0xd0, 0xd0, 0xd0);
    if (look != Look::notKey && look != Look::disabled) {
        switch (kind) {
        case FramelessWindow::ButtonKind::close: fill = QColor(0xfc, 0x61, 0x5d); break;
        case FramelessWindow::ButtonKind::miniaturize: fill = QColor(0xfd, 0xbc, 0x40); break;
        default: fill = QColor(0x34, 0xc7, 0x48); break;
        }
    }
    if (look == Look::pressed)
        fill = fill.darker(130);
    const double diameter = size.width() - 2;
    const QRectF disc(1, (size.height() - diameter) / 2, diameter, diameter);
    painter.setPen(QPen(fill.darker(120), 0.5));
    painter.setBrush(fill);
    painter.drawEllipse(disc);
    if (look == Look::rollover || look == Look::pressed) {
        painter.setPen(QPen(QColor(0, 0, 0, 150), 1.2));
        const QPointF c = disc.center();
        const double r = diameter / 4;
        if (kind == FramelessWindow::ButtonKind::close) {
            painter.drawLine(c + QPointF(-r, -r), c + QPointF(r, r));
            painter.drawLine(c + QPointF(-r, r), c + QPointF(r, -r));
        } else {
            painter.drawLine(c + QPointF(-r, 0), c + QPointF(r, 0));
            if (kind == FramelessWindow::ButtonKind::zoom)
                painter.drawLine(c + QPointF(0, -r), c + QPointF(0, r));
        }
    }
    return image;
}

INWindowButton* makeButton(FramelessWindow::ButtonKind kind, const std::string& group)
{
    auto* button = INWindowButton::windowButtonWithSize(FramelessWindow::kButtonSize, group);
    button->setActiveImage(buttonImage(kind, Look::active));
    button->setActiveNotKeyWindowImage(buttonImage(kind, Look::notKey));
    button->setInactiveImage(buttonImage(kind, Look::disabled));
    button->setRolloverImage(buttonImage(kind, Look::rollover));
    button->setPressedImage(buttonImage(kind, Look::pressed));
    return button;
}

} // namespace

void dressAppStoreWindow(WAYAppStoreWindow& window, const QString& title, double titleBarHeight)
{
    FramelessWindow& frame = window.window();
    frame.setTitle(title);
    window.setTitleBarHeight(titleBarHeight);
    window.setShowsTitle(true);
    window.setVerticallyCenterTitle(true);
    window.setCenterFullScreenButton(true);
    using Kind = FramelessWindow::ButtonKind;
    // One group a window: the mouse over one window's buttons lights those.
    const std::string group = std::string(kDressedButtonGroup) + "." + title.toStdString();
    if (frame.standardWindowButton(Kind::close) != nullptr)
        window.setCloseButton(makeButton(Kind::close, group));
    if (frame.standardWindowButton(Kind::miniaturize) != nullptr)
        window.setMinimizeButton(makeButton(Kind::miniaturize, group));
    if (frame.standardWindowButton(Kind::zoom) != nullptr)
        window.setZoomButton(makeButton(Kind::zoom, group));
}
