/*
 * Dresses a WAYAppStoreWindow: the title goes on the underlying frame, and the bar height and
 * centring flags go on the wrapper. Drawn buttons then replace whichever standard buttons the
 * frame has. Each drawn button holds five scale-2 images from drawButtonFace, one per Look, and
 * all three buttons share a roll-over group keyed by the title.
 */
#include "app/widgets/WindowDressing.h"

#include <string>

#include <QPainter>

#include "app/widgets/FramelessWindow.h"
#include "app/widgets/INWindowButton.h"
#include "app/widgets/WAYAppStoreWindow.h"

namespace {

// The five states an INWindowButton takes an image for; makeButton draws one of each.
enum class Look { active, notKey, disabled, rollover, pressed };

// One button's picture at scale 2, drawn as the standard buttons are: grey
// when the window is not key or the button is off, its sign while rolled
// over or pressed.
QImage buttonImage(FramelessWindow::ButtonKind kind, Look look)
{
    // The image is twice the point size with device pixel ratio 2, so it paints at point size with
    // double detail; for example, a 12 x 12 point button gets a 24 x 24 pixel image.
    const QSizeF size = FramelessWindow::kButtonSize;
    QImage image((size * 2).toSize(), QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(2);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    // The three flags are lit (active, rollover, pressed), pressed (pressed only) and sign
    // (rollover, pressed). notKey and disabled pass the same flags and so get identical pictures.
    FramelessWindow::drawButtonFace(painter, QRectF(QPointF(0, 0), size), kind,
                                    look != Look::notKey && look != Look::disabled, look == Look::pressed,
                                    look == Look::rollover || look == Look::pressed);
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
    // Only buttons the frame has are replaced. Windows with the same title share one group.
    if (frame.standardWindowButton(Kind::close) != nullptr)
        window.setCloseButton(makeButton(Kind::close, group));
    if (frame.standardWindowButton(Kind::miniaturize) != nullptr)
        window.setMinimizeButton(makeButton(Kind::miniaturize, group));
    if (frame.standardWindowButton(Kind::zoom) != nullptr)
        window.setZoomButton(makeButton(Kind::zoom, group));
}
