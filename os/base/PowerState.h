#pragma once

#include <optional>

// The host's low-power state, as the desktop reports it: our stand-in for the
// process information's power state. Nothing here asks the desktop; a layer
// that knows (os/desktop's power-profile monitor) sets it, and the analytics
// kit's uploads read it. Unknown until set. Any thread.
namespace os::power {

// Posted, on the thread that changed the state, each time it changes.
inline constexpr const char* kPowerStateDidChangeNotification = "NSProcessInfoPowerStateDidChangeNotification";

// Whether the host saves power; nullopt where nothing has said.
std::optional<bool> lowPowerState();

// Sets the state; a change posts kPowerStateDidChangeNotification.
void setLowPowerState(std::optional<bool> state);

} // namespace os::power
