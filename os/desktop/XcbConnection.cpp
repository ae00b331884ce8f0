/*
 * Opens an xcb connection to the display named by DISPLAY and picks the root window of that
 * display's default screen, returning nothing when either step fails.
 */
#include "os/desktop/XcbConnection.h"

namespace os::desktop {

std::optional<XcbDisplay> connectToDisplay()
{
    if (const char* display = std::getenv("DISPLAY"); display == nullptr || *display == '\0')
        return std::nullopt;
    int screenNumber = 0;
    xcb_connection_t* connection = xcb_connect(nullptr, &screenNumber);
    // xcb_connect returns a connection object even on failure, and it still has to be
    // disconnected.
    if (xcb_connection_has_error(connection) != 0) {
        xcb_disconnect(connection);
        return std::nullopt;
    }
    xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(connection));
    // The screen number comes from DISPLAY: ":0.1" gives 1, so one screen is skipped.
    for (int i = 0; i < screenNumber && screens.rem > 0; ++i)
        xcb_screen_next(&screens);
    if (screens.rem == 0) {
        xcb_disconnect(connection);
        return std::nullopt;
    }
    return XcbDisplay{connection, screens.data->root};
}

} // namespace os::desktop
