#include <QMetaObject>
#include <QNetworkInformation>
#include <QObject>

#include "os/desktop/ReachabilityMonitor.h"

namespace os::desktop {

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

namespace {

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
    return information->transportMedium() == QNetworkInformation::TransportMedium::Cellular
               ? ReachabilityStatus::ReachableViaWWAN
               : ReachabilityStatus::ReachableViaWiFi;
}

class QtReachabilityMonitor final : public ReachabilityMonitor {
public:
    void startMonitoring() override
    {
        if (monitoring_)
            return;
        monitoring_ = true;
        context_ = std::make_unique<QObject>();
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
        monitoring_ = false;
        context_.reset(); // disconnects
    }

    void setReachabilityStatusChangeBlock(StatusChangeBlock block) override { block_ = std::move(block); }

    ReachabilityStatus networkReachabilityStatus() const override
    {
        return monitoring_ ? status_ : ReachabilityStatus::Unknown;
    }

private:
    void report(bool always = false)
    {
        const ReachabilityStatus status = statusOf(QNetworkInformation::instance());
        if (status == status_ && !always)
            return;
        status_ = status;
        if (block_)
            block_(status);
    }

    bool monitoring_ = false;
    ReachabilityStatus status_ = ReachabilityStatus::Unknown;
    StatusChangeBlock block_;
    std::unique_ptr<QObject> context_; // owns the connections while monitoring
};

} // namespace

std::unique_ptr<ReachabilityMonitor> makeQtReachabilityMonitor()
{
    return std::make_unique<QtReachabilityMonitor>();
}

} // namespace os::desktop
