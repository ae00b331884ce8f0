#pragma once

#include <functional>
#include <memory>
#include <string>

namespace os::desktop {

// The statuses of the network-reachability monitor, with the values and
// texts the application logs.
enum class ReachabilityStatus : int {
    Unknown = -1,
    NotReachable = 0,
    ReachableViaWWAN = 1,
    ReachableViaWiFi = 2,
};

// "Unknown", "Not Reachable", "Reachable via WWAN", "Reachable via WiFi".
std::string reachabilityStatusString(ReachabilityStatus status);

// What carries the network where it is reachable. A reachable network that is
// not cellular has the status ReachableViaWiFi, whatever carries it.
enum class ReachabilityMedium { Unknown, Ethernet, WiFi, Cellular, Bluetooth };

// The status as the log tells it, saying only what is known: "Reachable via
// WiFi" over Wi-Fi, "Reachable via Ethernet" over a cable, "Reachable" where
// the medium is unknown; "Unknown" and "Not Reachable" as they are.
std::string reachabilityDescription(ReachabilityStatus status, ReachabilityMedium medium);

// Follows whether the network can be reached.
class ReachabilityMonitor {
public:
    using StatusChangeBlock = std::function<void(ReachabilityStatus)>;
    virtual ~ReachabilityMonitor() = default;

    // After startMonitoring() the block gets the current status (soon after,
    // on the main queue) and then every change of it, on the main queue.
    virtual void startMonitoring() = 0;
    virtual void stopMonitoring() = 0;
    virtual void setReachabilityStatusChangeBlock(StatusChangeBlock block) = 0;
    virtual ReachabilityStatus networkReachabilityStatus() const = 0;
    // The medium of the last status reported.
    virtual ReachabilityMedium networkReachabilityMedium() const = 0;
};

// Over QNetworkInformation (the NetworkManager backend, else GLib's). Where no
// backend loads, the status stays Unknown. Needs a QCoreApplication.
std::unique_ptr<ReachabilityMonitor> makeQtReachabilityMonitor();

} // namespace os::desktop
