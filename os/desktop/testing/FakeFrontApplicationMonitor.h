#pragma once

#include "os/desktop/FrontApplicationMonitor.h"

namespace os::desktop::testing {

// A front-application monitor that tests drive: bringToFront() switches and
// calls the handler at once.
class FakeFrontApplicationMonitor final : public FrontApplicationMonitor {
public:
    bool installable = true;

    bool start(Handler handler) override
    {
        if (!installable)
            return false;
        handler_ = std::move(handler);
        return true;
    }
    FrontApplication activeApplication() const override { return front_; }

    void bringToFront(FrontApplication application)
    {
        front_ = std::move(application);
        if (handler_)
            handler_();
    }
    bool started() const { return static_cast<bool>(handler_); }

private:
    Handler handler_;
    FrontApplication front_;
};

} // namespace os::desktop::testing
