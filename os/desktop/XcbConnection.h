#pragma once

// Small helpers for the desktop services that keep an xcb connection of their
// own (the front-application monitor, the hot-key centre).

#include <cstdlib>
#include <memory>
#include <optional>

#include <xcb/xcb.h>

namespace os::desktop {

// An xcb reply or event, freed with free() as xcb asks.
template <class T>
using XcbReply = std::unique_ptr<T, decltype(&std::free)>;

template <class T>
XcbReply<T> reply(T* pointer)
{
    return XcbReply<T>(pointer, &std::free);
}

struct XcbDisplay {
    xcb_connection_t* connection = nullptr; // the caller's to disconnect
    xcb_window_t root = XCB_NONE;           // of the default screen
};

// A new connection to $DISPLAY and the root window of its default screen;
// none where there is no display or it cannot be reached.
std::optional<XcbDisplay> connectToDisplay();

} // namespace os::desktop
