#pragma once

#include <functional>
#include <optional>

#include "os/base/Error.h"
#include "os/base/Files.h"
#include "os/base/URLConnection.h"

class BBXURLSession;
class BBXURLSessionTask;
class BBXURLSessionDataTask;
class BBXURLSessionDownloadTask;

// What a kit network client hears from its URL session: the system session's
// delegate operations. Each has a default that does what the system does for
// a delegate without it. Calls come on the session's delegate queue, except
// the trust challenge (below).
class BBXURLSessionDelegate {
public:
    virtual ~BBXURLSessionDelegate() = default;

    using ChallengeCompletion = std::function<void(os::AuthChallengeDisposition)>;
    // The server trust of a TLS handshake, for every task of the session,
    // those with a completion handler included. Called on the connection's
    // loader thread while the handshake waits: answer `completion` before
    // returning (an unanswered challenge is cancelled).
    virtual void URLSessionDidReceiveChallenge(BBXURLSession&, const os::ServerTrust&, const ChallengeCompletion& completion)
    {
        completion(os::AuthChallengeDisposition::PerformDefaultHandling);
    }
    virtual void URLSessionTaskDidCompleteWithError(BBXURLSession&, BBXURLSessionTask&, const std::optional<os::Error>&) {}
    virtual void URLSessionDataTaskDidReceiveResponse(BBXURLSession&, BBXURLSessionDataTask&, const os::HTTPURLResponse&,
                                                      const std::function<void(int disposition)>& completion)
    {
        completion(1); // allow
    }
    virtual void URLSessionDataTaskDidReceiveData(BBXURLSession&, BBXURLSessionDataTask&, const os::Value::Data&) {}
    virtual void URLSessionDownloadTaskDidFinishDownloadingToURL(BBXURLSession&, BBXURLSessionDownloadTask&,
                                                                  const os::files::Path&)
    {
    }
};

// What a task tells its session (the session implements it).
class BBXURLSessionTaskDelegate {
public:
    virtual ~BBXURLSessionTaskDelegate() = default;
    virtual void taskWillPerformHTTPRedirection(BBXURLSessionTask& task, const os::HTTPURLResponse& response,
                                                const os::URLRequest& newRequest) = 0;
    virtual void taskDidCompleteWithError(BBXURLSessionTask& task, const std::optional<os::Error>& error) = 0;
    // Synchronously, on the loader thread.
    virtual os::AuthChallengeDisposition taskDidReceiveChallenge(BBXURLSessionTask& task, const os::ServerTrust& trust) = 0;
};

class BBXURLSessionDataDelegate : public BBXURLSessionTaskDelegate {
public:
    virtual void taskDidReceiveResponse(BBXURLSessionDataTask& task, const os::HTTPURLResponse& response) = 0;
    virtual void taskDidReceiveData(BBXURLSessionDataTask& task, const os::Value::Data& data) = 0;
};

class BBXURLSessionDownloadDelegate : public BBXURLSessionDataDelegate {
public:
    virtual void downloadTaskDidFinishDownloadingToURL(BBXURLSessionDownloadTask& task, const os::files::Path& location) = 0;
};
