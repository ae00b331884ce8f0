#pragma once

#include <string_view>

// The application's activation as notifications of the default centre, as
// the platform posts them: Qt's application state becoming active posts
// "NSApplicationDidBecomeActiveNotification", leaving the active state posts
// "NSApplicationWillResignActiveNotification" (after the fact, since X11
// announces no change in advance). The will-terminate notification is
// main()'s, posted once the event loop has ended.
namespace os::desktop {

inline constexpr std::string_view kDidBecomeActiveNotification = "NSApplicationDidBecomeActiveNotification";
inline constexpr std::string_view kWillResignActiveNotification = "NSApplicationWillResignActiveNotification";
inline constexpr std::string_view kWillTerminateNotification = "NSApplicationWillTerminateNotification";

// Starts posting the two activation notifications on the main thread. Call
// once the QGuiApplication exists.
void postApplicationActivationNotifications();

} // namespace os::desktop
