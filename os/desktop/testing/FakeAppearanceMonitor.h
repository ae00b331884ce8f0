/*
 * Test double for the appearance monitor: start() stores the handler, and setDark() calls it only
 * when the stored flag actually changes.
 */
#pragma once

#include "os/desktop/AppearanceMonitor.h"

namespace os::desktop::testing {

// An appearance that tests switch with setDark().
class FakeAppearanceMonitor final : public AppearanceMonitor {
public:
    void start(Handler handler) override { handler_ = std::move(handler); }
    bool isDark() const override { return dark_; }

    void setDark(bool dark)
    {
        // Setting the current value again calls no handler, so tests can count real transitions.
        if (dark == dark_)
            return;
        dark_ = dark;
        if (handler_)
            handler_();
    }
    bool started() const { return static_cast<bool>(handler_); }

private:
    Handler handler_;
    bool dark_ = false;
};

} // namespace os::desktop::testing
