#pragma once

class QWindow;

namespace os::desktop {

// Qt's X11 platform answers the map of a window twice: once for the map
// itself, with the whole window, and once for the X server's exposure of it.
// Each answer flushes the exposed part of the window's backing store, so a
// window shown again is put on the screen twice: for a full-screen window at
// 4K, 33 MB the X server copies a second time (some 5 ms).
//
// For `window`, exposures the X server reports between a map and Qt's own
// expose of that map are let go: that expose is of the whole window, and the
// flush that answers it reaches the server after them. An exposure that comes
// later is handled as usual. Does nothing where the platform is not X11.
// Main thread only; for as long as `window` lives.
void exposeOnceWhenMapped(QWindow& window);

} // namespace os::desktop
