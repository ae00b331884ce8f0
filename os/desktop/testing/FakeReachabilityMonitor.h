/*
 * Test double for network reachability. setStatus() stores the status and passes it to the
 * installed change block, but only between startMonitoring() and stopMonitoring(). setMedium()
 * only changes what networkReachabilityMedium() reports and never calls the block. Both values
 * start as Unknown.
 */
#pragma once

#include "os/desktop/ReachabilityMonitor.h"

namespace os::desktop::testing {

// A network whose status tests set; changes reach the block at once.
class FakeReachabilityMonitor final : public ReachabilityMonitor {
public:
    void startMonitoring() override { monitoring_ = true; }
    void stopMonitoring() override { monitoring_ = false; }
    void setReachabilityStatusChangeBlock(StatusChangeBlock block) override { block_ = std::move(block); }
    ReachabilityStatus networkReachabilityStatus() const override { return status_; }
    ReachabilityMedium networkReachabilityMedium() const override { return medium_; }

    void setMedium(ReachabilityMedium medium) { medium_ = medium; }
    void setStatus(ReachabilityStatus status)
    {
        status_ = status;
        // A status set while not monitoring is still stored and read back; it just fires nothing.
        if (monitoring_ && block_)
            block_(status);
    }
    bool monitoring() const { return monitoring_; }

private:
    bool monitoring_ = false;
    ReachabilityStatus status_ = ReachabilityStatus::Unknown;
    ReachabilityMedium medium_ = ReachabilityMedium::Unknown;
    StatusChangeBlock block_;
};

} // namespace os::desktop::testing
