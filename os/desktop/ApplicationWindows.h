#pragma once

namespace os::desktop {

// Our NSApp hide: every window of the application leaves the screen (they
// are hidden, not closed, and come back when shown again), except the status
// item's own icon window in the tray. Main thread only.
void hideApplication();

} // namespace os::desktop
