#pragma once

#include <functional>
#include <string>

#include "os/base/Value.h"

// What the crash kit needs of a web view's configuration to watch its pages'
// script errors: a named message handler the page can post to
// (window.webkit.messageHandlers.<name>.postMessage) and a user script run
// in its pages. The web view of the application implements it.
class BBXWebViewConfiguration {
public:
    enum class InjectionTime { AtDocumentStart, AtDocumentEnd };

    virtual ~BBXWebViewConfiguration() = default;
    // `handler` gets each message's body as the page posted it.
    virtual void addScriptMessageHandler(const std::string& name,
                                         std::function<void(const os::Value& body)> handler) = 0;
    // False when the web view cannot run user scripts.
    virtual bool addUserScript(const std::string& source, InjectionTime time, bool forMainFrameOnly) = 0;
    virtual std::string description() const = 0;
};

// The two scripts the monitor adds, in this order, as one user script: the
// loader keeps the page's own onload and onerror and puts the handler in
// front of them; the handler posts {msg, url, line, column} to the
// "blackbox" message handler and then calls the page's onerror.
extern const char* const kBBXWebViewLoaderScript;
extern const char* const kBBXWebViewHandlerScript;
