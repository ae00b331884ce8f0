#pragma once

#include <string_view>

// The application's activation as notifications of the default centre, as
// the platform posts them: Qt's application state becoming active posts
// "NSApplicationWillBecomeActiveNotification" and then
// "NSApplicationDidBecomeActiveNotification", leaving the active state posts
// "NSApplicationWillResignActiveNotification" and then
// "NSApplicationDidResignActiveNotification" (each pair after the fact, since
// X11 announces no change in advance). The will-terminate notification is
// main()'s, posted once the event loop has ended.
namespace os::desktop {

inline constexpr std::string_view kDidBecomeActiveNotification = "NSApplicationDidBecomeActiveNotification";
inline constexpr std::string_view kWillResignActiveNotification = "NSApplicationWillResignActiveNotification";
inline constexpr std::string_view kWillBecomeActiveNotification = "NSApplicationWillBecomeActiveNotification";
inline constexpr std::string_view kDidResignActiveNotification = "NSApplicationDidResignActiveNotification";
inline constexpr std::string_view kWillTerminateNotification = "NSApplicationWillTerminateNotification";

// Starts posting the two activation notifications on the main thread. Call
// once the QGuiApplication exists.
void postApplicationActivationNotifications();

} // namespace os::desktop
