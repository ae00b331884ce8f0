#pragma once

#include "os/desktop/UrlEventSource.h"

namespace os::desktop::testing {

// Delivers URLs that a test opens straight to the installed handler.
class FakeUrlEventSource final : public UrlEventSource {
public:
    void setUrlHandler(UrlHandler handler) override { handler_ = std::move(handler); }

    bool open(const std::string& url)
    {
        if (!handler_)
            return false;
        handler_(url);
        return true;
    }
    bool hasHandler() const { return static_cast<bool>(handler_); }

private:
    UrlHandler handler_;
};

} // namespace os::desktop::testing
