#pragma once

#include <string_view>

#include <QCursor>
#include <QImage>
#include <QPointF>

namespace os {
class Bundle;
}

namespace os::desktop {

// The bundle's picture "<name>": "images/<name>@2x.png" in its resources when
// present (with device pixel ratio 2), else "images/<name>.png" (ratio 1), so
// that size() / devicePixelRatio() is always the picture's size in points. A
// null image when the bundle has neither or the file does not decode (logged
// once per name). Read once and cached; safe from any thread.
QImage imageNamed(std::string_view name);
QImage imageNamed(std::string_view name, const os::Bundle& bundle);

// A cursor showing `image` with its hot spot `hotSpotInPoints` from the
// picture's top left, for a screen of device pixel ratio `ratio` (the
// picture is rescaled when its own ratio differs). The X server takes a
// cursor's hot spot in pixels of its picture, so the point is converted to
// the pixel of the rescaled picture that holds it: the hot spot lands on the
// same place of the picture at every ratio. A null image gives the arrow
// cursor.
QCursor cursorFromImage(const QImage& image, QPointF hotSpotInPoints, qreal ratio);

} // namespace os::desktop
