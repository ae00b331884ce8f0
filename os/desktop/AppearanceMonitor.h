#pragma once

#include <functional>
#include <memory>

namespace os::desktop {

// Whether the desktop shows a dark appearance, and when that changes: the
// stand-in for the system's theme-changed notification.
class AppearanceMonitor {
public:
    using Handler = std::function<void()>;
    virtual ~AppearanceMonitor() = default;

    // Installs `handler`, called on the main thread after each change of
    // isDark().
    virtual void start(Handler handler) = 0;
    virtual bool isDark() const = 0;
};

// The desktop portal's "org.freedesktop.appearance" "color-scheme" setting on
// the session bus; where no portal answers, the lightness of the application
// palette's window colour. Needs a QGuiApplication.
std::unique_ptr<AppearanceMonitor> makeDesktopAppearanceMonitor();

} // namespace os::desktop
