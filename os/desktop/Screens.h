#pragma once

namespace os::desktop {

// The main screen's backing scale factor: its device pixel ratio (pixels per
// point), 1.0 without a screen. Main thread only.
double mainScreenBackingScaleFactor();

} // namespace os::desktop
