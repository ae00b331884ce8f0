#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "kits/TallyKit/TLYApplication.h"
#include "kits/crash/urlsession/BBXURLSession.h"
#include "os/base/ObserverToken.h"
#include "os/base/OperationQueue.h"

class TLYUploader;

// What the uploader asks of its owner (the engine). Every call comes on the
// uploader's operation queue, except the trust challenge, which comes on the
// connection's loader thread while the handshake waits.
class TLYUploaderDelegate {
public:
    using RetryCompletion = std::function<void(bool retry, const std::optional<os::Error>& error)>;

    virtual ~TLYUploaderDelegate() = default;
    virtual std::filesystem::path uploaderFilePathForUniqueName(TLYUploader& uploader, const std::string& name) = 0;
    // Once per upload, however it ended.
    virtual void uploaderDidFinishUploadWithUniqueName(TLYUploader& uploader, const std::string& name,
                                                       const std::optional<os::Error>& error) = 0;
    // A request finished: the delegate answers through `completion` whether
    // to send it again (possibly later, from another queue).
    virtual void uploaderCompletedRequest(TLYUploader& uploader, const os::URLRequest& request,
                                          const std::optional<os::HTTPURLResponse>& response, const std::string& name,
                                          const std::optional<os::Error>& error, RetryCompletion completion) = 0;
    virtual void uploaderSessionDidReceiveChallenge(TLYUploader&, BBXURLSession&, const os::ServerTrust&,
                                                    const BBXURLSessionDelegate::ChallengeCompletion& completion)
    {
        completion(os::AuthChallengeDisposition::PerformDefaultHandling);
    }
};

// Runs the package uploads: one file upload task a package on a kit URL
// session (the default configuration: this platform has no background
// session) whose delegate queue is the engine's queue, so the uploader, the
// engine and its retry handler share one thread of execution.
//
// A package's unique name is its boundary. The uploader keeps the names in
// flight itself, from the start of an upload to its finish (back-off waits
// included), and skips a second upload of a name in flight: the session's
// task list knows nothing of a package waiting for its retry.
class TLYUploader final : public BBXURLSessionDelegate, public std::enable_shared_from_this<TLYUploader> {
public:
    static constexpr const char* kLabel = "TLYUploader";
    static constexpr const char* kBackgroundSessionIdentifier = "io.tally.background-session";
    static constexpr const char* kThermalStateDidChangeNotification = "NSProcessInfoThermalStateDidChangeNotification";
    static constexpr const char* kUniqueNameKey = "TLYUploaderUniqueName";
    static constexpr const char* kFilePathKey = "NSFilePathErrorKey";
    // Codes of "TRSNetworkError" made here.
    static constexpr std::int64_t kErrorMissingArgument = -2;
    static constexpr std::int64_t kErrorUnreadableFile = -8;

    // The host's thermal state (0 nominal), or nullopt where it has none, as here.
    using ThermalStateSource = std::function<std::optional<int>()>;

    static std::shared_ptr<TLYUploader> make(std::shared_ptr<os::OperationQueue> queue, TLYUploaderDelegate* delegate);
    ~TLYUploader() override;

    const std::shared_ptr<os::OperationQueue>& operationQueue() const { return operationQueue_; }
    // On the operation queue. Null stops every later call to the delegate.
    void setDelegate(TLYUploaderDelegate* delegate) { delegate_.store(delegate); }
    // Drops the delegate and cancels every task (the engine's end).
    void invalidate();

    // On the operation queue.
    void startUploadRequest(const os::URLRequest& request, const std::filesystem::path& filePath,
                            const std::string& uniqueName);
    void attemptToReconnectBackgroundSessionWithCompletionBlock(std::function<void()> block);
    double defaultUploadTimeout() const { return defaultUploadTimeout_; }
    double lowPowerUploadTimeout() const { return lowPowerUploadTimeout_; }
    // Each change drops the session: the next upload makes a new one.
    void setDefaultUploadTimeout(double seconds);
    void setLowPowerUploadTimeout(double seconds);
    // The whole-upload deadline (resource time-out) a session made now gets.
    double uploadTimeout() const { return lowPowerMode() ? lowPowerUploadTimeout_ : defaultUploadTimeout_; }

    // A thermal state that is not nominal, or the host saving power
    // (os::power::lowPowerState(), from the desktop's power profile).
    bool lowPowerMode() const;
    bool supportsBackgroundRequests() const;
    // Replaces the host's (absent) thermal state; a change is announced with
    // kThermalStateDidChangeNotification, as the host would.
    void setThermalStateSource(ThermalStateSource source);
    // The session in use (null before the first upload and after a drop).
    std::shared_ptr<BBXURLSession> currentSession() const;
    // The names in flight (on the operation queue).
    const std::set<std::string>& uniqueNamesInFlight() const { return inFlight_; }

    // BBXURLSessionDelegate
    void URLSessionDidReceiveChallenge(BBXURLSession& session, const os::ServerTrust& trust,
                                       const ChallengeCompletion& completion) override;
    void URLSessionTaskDidCompleteWithError(BBXURLSession& session, BBXURLSessionTask& task,
                                            const std::optional<os::Error>& error) override;

private:
    TLYUploader(std::shared_ptr<os::OperationQueue> queue, TLYUploaderDelegate* delegate);

    struct Upload {
        std::string name;
        os::URLRequest request;
    };

    std::shared_ptr<BBXURLSession> session();
    bool lowPowerModeLocked() const; // mutex_ held
    void dropSession();
    void startNewUploadRequest(const os::URLRequest& request, const std::filesystem::path& filePath,
                               const std::string& uniqueName);
    void restartTask(const std::string& uniqueName, const os::URLRequest& request);
    void handleTaskDescriptionCompletedWithError(const std::string& uniqueName, const std::optional<os::Error>& error);
    // Runs `work` on the operation queue: at once when already there.
    void onQueue(std::function<void(TLYUploader&)> work);

    std::shared_ptr<os::OperationQueue> operationQueue_;
    std::atomic<TLYUploaderDelegate*> delegate_;
    TLYApplication host_;
    double defaultUploadTimeout_ = 0;
    double lowPowerUploadTimeout_ = 0;
    std::set<std::string> inFlight_;
    std::map<const BBXURLSessionTask*, Upload> uploads_;

    mutable std::mutex mutex_; // the session and the thermal source
    std::shared_ptr<BBXURLSession> session_;
    ThermalStateSource thermalState_;
    os::ObserverToken thermalObserver_;
    os::ObserverToken powerObserver_;
};
