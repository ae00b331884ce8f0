#pragma once

#include <functional>
#include <memory>
#include <optional>

#include <QByteArray>

namespace os::desktop {

// An interactive capture of a part of the screen, in place of the system's
// screen-capture tool: the user drags a rectangle over a still picture of the
// screens, and the pixels under it come back as PNG bytes, which also go on
// the general pasteboard ("public.png"), as that tool leaves them.
class AreaCapture {
public:
    // The PNG bytes of the chosen part; none when the user cancelled or
    // nothing could be captured.
    using Completion = std::function<void(std::optional<QByteArray> png)>;

    virtual ~AreaCapture() = default;

    // Starts a capture and returns; `done` is called once on the main thread
    // when it ends (possibly before this returns). While a capture runs,
    // another is refused: its `done` gets none at once.
    virtual void captureArea(Completion done) = 0;
};

// The capture on the desktop's screens: a frameless full-screen overlay on
// every screen over a picture of that screen (taken before the overlay
// shows), with a crosshair cursor. A drag selects; Escape, or a click
// without a drag, cancels. The result has the screen's full pixel
// resolution (a point is devicePixelRatio pixels).
std::unique_ptr<AreaCapture> makeScreenAreaCapture();

} // namespace os::desktop
