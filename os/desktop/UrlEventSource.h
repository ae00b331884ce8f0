#pragma once

#include <functional>
#include <string>

namespace os::desktop {

// Where the URLs of our schemes arrive from the desktop (a `.desktop` file's
// x-scheme-handler entries), in place of the URL Apple event.
class UrlEventSource {
public:
    using UrlHandler = std::function<void(const std::string& url)>;
    virtual ~UrlEventSource() = default;

    // Installs the one handler, called on the main thread with each URL text as
    // the desktop passed it; URLs that arrived before are delivered to it next.
    virtual void setUrlHandler(UrlHandler handler) = 0;
};

} // namespace os::desktop
