#pragma once

#include <functional>
#include <memory>
#include <string>

namespace os::desktop {

// The application whose window is active, as the desktop's window manager
// names it. On X11 the name is the class of the active window's WM_CLASS and
// the identifier its instance ("Gimp-2.10" and "gimp-2.10").
struct FrontApplication {
    std::string name;
    std::string identifier;
    bool operator==(const FrontApplication&) const = default;
};

// Follows which application is in front, in place of the system's
// front-switch event.
class FrontApplicationMonitor {
public:
    using Handler = std::function<void()>;
    virtual ~FrontApplicationMonitor() = default;

    // Installs `handler`, called on the main thread each time another
    // application comes to the front (a moment with no window in front, or
    // with a window that names no application, is none). False when the desktop offers no way to
    // follow it (no X display, or no window manager that announces it).
    virtual bool start(Handler handler) = 0;

    // The application in front now; empty when none is (or it is unknown).
    virtual FrontApplication activeApplication() const = 0;
};

// The X11 monitor: PropertyNotify of _NET_ACTIVE_WINDOW on the root window,
// over a connection of its own to $DISPLAY.
std::unique_ptr<FrontApplicationMonitor> makeX11FrontApplicationMonitor();

} // namespace os::desktop
