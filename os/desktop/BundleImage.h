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
// picture's top left. The cursor is made at the primary screen's device pixel
// ratio (the picture is rescaled when its own ratio differs), so the hot spot
// lands on the same pixel whatever representation the bundle had. A null
// image gives the arrow cursor.
QCursor cursorFromImage(const QImage& image, QPointF hotSpotInPoints);

} // namespace os::desktop
