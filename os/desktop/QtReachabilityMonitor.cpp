/*
 * Maps QNetworkInformation's reachability and transport medium to the application's status and
 * medium, and both of those to log texts. startMonitoring loads a backend, connects both change
 * signals through a context QObject it owns, and queues a first report. Each report recomputes
 * status and medium, keeps the medium, and calls the block only on a status change or for that
 * first report. stopMonitoring destroys the context, which drops the connections and any queued
 * report.
 */
#include <QMetaObject>
#include <QNetworkInformation>
#include <QObject>

#include "os/desktop/ReachabilityMonitor.h"

namespace os::desktop {

// Unknown breaks to the shared return, so a value outside the enum also reads "Unknown".
std::string reachabilityStatusString(ReachabilityStatus status)
{
    switch (status) {
    case ReachabilityStatus::NotReachable:
        return "Not Reachable";
    case ReachabilityStatus::ReachableViaWWAN:
        return "Reachable via WWAN";
    case ReachabilityStatus::ReachableViaWiFi:
        return "Reachable via WiFi";
    case ReachabilityStatus::Unknown:
        break;
    }
    return "Unknown";
}

// Only ReachableViaWiFi, which every reachable non-cellular medium gets, is refined: with medium
// Ethernet it reads "Reachable via Ethernet", and with Unknown it reads just "Reachable".
std::string reachabilityDescription(ReachabilityStatus status, ReachabilityMedium medium)
{
    if (status != ReachabilityStatus::ReachableViaWiFi)
        return reachabilityStatusString(status);
    switch (medium) {
    case ReachabilityMedium::Ethernet:
        return "Reachable via Ethernet";
    case ReachabilityMedium::WiFi:
        return "Reachable via WiFi";
    case ReachabilityMedium::Cellular:
        return "Reachable via WWAN";
    case ReachabilityMedium::Bluetooth:
        return "Reachable via Bluetooth";
    case ReachabilityMedium::Unknown:
        break;
    }
    return "Reachable";
}

namespace {

ReachabilityMedium mediumOf(const QNetworkInformation* information)
{
    if (information == nullptr)
        return ReachabilityMedium::Unknown;
    switch (information->transportMedium()) {
    case QNetworkInformation::TransportMedium::Ethernet:
        return ReachabilityMedium::Ethernet;
    case QNetworkInformation::TransportMedium::WiFi:
        return ReachabilityMedium::WiFi;
    case QNetworkInformation::TransportMedium::Cellular:
        return ReachabilityMedium::Cellular;
    case QNetworkInformation::TransportMedium::Bluetooth:
        return ReachabilityMedium::Bluetooth;
    case QNetworkInformation::TransportMedium::Unknown:
        break;
    }
    return ReachabilityMedium::Unknown;
}

// A route to some network counts as reachable, as a reachability test of the
// zero address does: local and site-only connections too. A cellular medium
// is WWAN, every other one counts as WiFi.
ReachabilityStatus statusOf(const QNetworkInformation* information)
{
    if (information == nullptr)
        return ReachabilityStatus::Unknown;
    switch (information->reachability()) {
    case QNetworkInformation::Reachability::Unknown:
        return ReachabilityStatus::Unknown;
    case QNetworkInformation::Reachability::Disconnected:
        return ReachabilityStatus::NotReachable;
    case QNetworkInformation::Reachability::Local:
    case QNetworkInformation::Reachability::Site:
    case QNetworkInformation::Reachability::Online:
        break;
    }
    // Example: Site over Ethernet gives ReachableViaWiFi, and Online over Cellular gives
    // ReachableViaWWAN.
    return information->transportMedium() == QNetworkInformation::TransportMedium::Cellular
               ? ReachabilityStatus::ReachableViaWWAN
               : ReachabilityStatus::ReachableViaWiFi;
}

class QtReachabilityMonitor final : public ReachabilityMonitor {
public:
    void startMonitoring() override
    {
        // A repeated start is ignored, so the signals are not connected twice and no second first
        // report is queued.
        if (monitoring_)
            return;
        monitoring_ = true;
        context_ = std::make_unique<QObject>();
        // Tries the default backend first, then any backend with Reachability. If neither loads,
        // instance() is null, so no signal is connected and every report gives Unknown.
        if (QNetworkInformation::loadDefaultBackend() ||
            QNetworkInformation::loadBackendByFeatures(QNetworkInformation::Feature::Reachability)) {
            QNetworkInformation* information = QNetworkInformation::instance();
            QObject::connect(information, &QNetworkInformation::reachabilityChanged, context_.get(),
                             [this] { report(); });
            QObject::connect(information, &QNetworkInformation::transportMediumChanged, context_.get(),
                             [this] { report(); });
        }
        // The first status goes out once the caller has had the chance to set
        // its block.
        QMetaObject::invokeMethod(context_.get(), [this] { report(true); }, Qt::QueuedConnection);
    }

    void stopMonitoring() override
    {
        // status_ and medium_ stay, hidden by the getters until a later start, whose first report
        // reaches the block again.
        monitoring_ = false;
        context_.reset(); // disconnects
    }

    void setReachabilityStatusChangeBlock(StatusChangeBlock block) override { block_ = std::move(block); }

    ReachabilityStatus networkReachabilityStatus() const override
    {
        return monitoring_ ? status_ : ReachabilityStatus::Unknown;
    }
    ReachabilityMedium networkReachabilityMedium() const override
    {
        return monitoring_ ? medium_ : ReachabilityMedium::Unknown;
    }

private:
    // The medium is kept on every call, so a move from Wi-Fi to Ethernet updates
    // networkReachabilityMedium without calling the block. always makes the first report reach the
    // block even when the status is still Unknown.
    void report(bool always = false)
    {
        const ReachabilityStatus status = statusOf(QNetworkInformation::instance());
        medium_ = mediumOf(QNetworkInformation::instance());
        if (status == status_ && !always)
            return;
        status_ = status;
        // Without a block the status is still stored, so a block set later hears only the next
        // change.
        if (block_)
            block_(status);
    }

    bool monitoring_ = false;
    ReachabilityStatus status_ = ReachabilityStatus::Unknown;
    ReachabilityMedium medium_ = ReachabilityMedium::Unknown;
    StatusChangeBlock block_;
    std::unique_ptr<QObject> context_; // owns the connections while monitoring
};

} // namespace

std::unique_ptr<ReachabilityMonitor> makeQtReachabilityMonitor()
{
    return std::make_unique<QtReachabilityMonitor>();
}

} // namespace os::desktop
