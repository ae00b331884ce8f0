#pragma once

#include <optional>

#include <QPointF>

class QMouseEvent;

namespace os::desktop {

// Qt's X11 platform hands a mouse event's positions on in whole points: at a
// scale of 1.5 the pixels 301 and 302 are both point 201, so the pixel the
// pointer was on is lost. `watchPointerPositions` starts keeping the
// positions of the pointer events the X server sends (a few dozen of the
// latest, in pixels as it reports them); `exactGlobalPosition` answers a mouse
// event's global position in points with the fraction it had, found among
// them by the event's time and its rounded position. None where the X server
// did not report the event (another platform, an event made by a program).
// Main thread only.
void watchPointerPositions();
std::optional<QPointF> exactGlobalPosition(const QMouseEvent& event);

// The point (global, in points) of the native position `pixels` (global, in
// the X server's pixels): each screen keeps its top left corner and scales
// the rest by its own ratio. None outside every screen.
std::optional<QPointF> globalPointOfPixels(const QPointF& pixels);

} // namespace os::desktop
