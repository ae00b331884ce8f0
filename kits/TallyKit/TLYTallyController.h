#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "kits/TallyKit/TLYCrashEvent.h"
#include "kits/TallyKit/TLYCrashMetadata.h"
#include "kits/TallyKit/TLYEventFilter.h"
#include "kits/TallyKit/TLYMetadata.h"
#include "kits/TallyKit/TLYNetworkRetryHandler.h"
#include "kits/TallyKit/TLYSettings.h"
#include "kits/TallyKit/TLYTimer.h"
#include "kits/TallyKit/TLYUploader.h"
#include "kits/TallyKit/TLYWriteEventOperation.h"
#include "os/base/ObserverToken.h"
#include "os/base/OperationQueue.h"

class Trestle;

// The analytics engine. Everything it does runs on its serial operation
// queue "io.tally.EventQueue": it decides whether an event is recorded
// (settings, sampling), appends it to the current event log, rotates the log
// once it passes the size limit or when an event asks for a flush, and turns
// every rotated log into a package for upload (compress, package, upload).
// At start it takes over what earlier runs left.
//
// Until the kit settings arrive ("TRSSettingsAvailableNotification") events
// are recorded and packages wait on disk; the first valid settings hold for
// the life of the engine. Packages go to the events service through the
// uploader (TLYUploader, on this queue); a package is deleted once the server
// has answered it or its retries are spent, and kept for the next start when
// its upload ended without any answer (offline, refused, untrusted).
//
// Public entry points only add operations to the queue and may be called
// from any thread.
class TLYTallyController final : public TLYUploaderDelegate {
public:
    static constexpr const char* kQueueName = "io.tally.EventQueue";
    static constexpr const char* kRecordEventActivity = "io.tally.RecordEvent";
    static constexpr const char* kRecordCrashEventActivity = "io.tally.RecordCrashEvent";
    static constexpr const char* kRotateActivity = "io.tally.RotateAndSubmit";
    static constexpr const char* kFlushTimerIdentifier = "io.tally.TimedEventsFlush";
    static constexpr const char* kSettingsAvailableNotification = "TRSSettingsAvailableNotification";
    static constexpr std::uint64_t kRecordOptions = 0xC000;
    static constexpr std::uint64_t kRotateOptions = 0xC0FF;

    // With the process's registry and root directory.
    explicit TLYTallyController(const std::optional<std::string>& betaToken);
    TLYTallyController(Trestle& trestle, const std::optional<std::string>& betaToken,
                       std::filesystem::path rootDirectory);
    // Stops observing and the timer, then waits for the queue to drain. Not
    // from the queue.
    ~TLYTallyController() override;
    TLYTallyController(const TLYTallyController&) = delete;
    TLYTallyController& operator=(const TLYTallyController&) = delete;

    // $XDG_CACHE_HOME/com.blackbox.data/<bundle id>/analytics/v2.
    static std::filesystem::path rootDirectory();
    static std::filesystem::path eventDirectoryForRootDirectory(const std::filesystem::path& root);
    static std::filesystem::path crashMetadataPathForRootDirectory(const std::filesystem::path& root);

    void logEvent(TLYEventPointer event);
    void logCrashEvent(std::shared_ptr<const TLYCrashEvent> event);
    void applicationLifecycleEvent(const std::string& notificationName);
    void trestleSettingsDidBecomeAvailable();
    // The first valid (present, non-empty) settings take effect; later ones
    // and nullopt do nothing.
    void initializeSettingsIfNeededWithTrestleSettings(std::optional<os::Value::Dictionary> settings);

    os::OperationQueue& eventQueue() { return *eventQueue_; }
    // Blocks until the queue holds no operation (tests, benchmarks).
    void waitUntilIdle() { eventQueue_->waitUntilAllOperationsAreFinished(); }

    // State of the queue: read it on the queue or while the queue is idle.
    const std::filesystem::path& rootEventDirectory() const { return rootEventDirectory_; }
    const std::filesystem::path& currentLogURL() const { return *currentLogURL_; }
    const TLYSettings& settings() const { return *settings_; }
    const std::shared_ptr<const TLYMetadata>& metadata() const { return metadata_; }
    const std::shared_ptr<const TLYCrashMetadata>& previousExecutionMetadata() const { return previousExecutionMetadata_; }
    const TLYTimer* flushTimer() const { return flushTimer_.get(); }
    const std::shared_ptr<TLYUploader>& uploader() const { return uploader_; }
    const TLYNetworkRetryHandler* networkRetryHandler() const { return networkRetryHandler_.get(); }

    // Used on the queue.
    bool shouldLogEvent() const;
    bool shouldSubmitLogAtURL(const std::filesystem::path& url) const;
    bool shouldSubmitLogOfSize(std::uint64_t size) const;
    void rotateAndSubmitCurrentLog();
    std::vector<std::shared_ptr<os::Operation>> operationsForUncompressedLog(const std::filesystem::path& log);
    std::vector<std::shared_ptr<os::Operation>> operationsForCompressedLog(const std::filesystem::path& compressed);
    std::shared_ptr<os::Operation> uploadOperationForFileAtURL(const std::filesystem::path& package,
                                                               const std::string& boundary);
    std::filesystem::path multipartMimeURLWithBoundary(const std::string& boundary) const;
    static std::optional<std::string> boundaryFromURL(const std::filesystem::path& url);
    void uploadAllMultipartFiles();
    void uploadMultipartFiles(const std::set<std::filesystem::path>& packages);
    void cleanupAndProcessExistingFiles();
    void removeAllLogs();
    void setupFlushTimer();
    void flushTimerFired();

    // TLYUploaderDelegate, on the queue.
    std::filesystem::path uploaderFilePathForUniqueName(TLYUploader& uploader, const std::string& name) override;
    void uploaderDidFinishUploadWithUniqueName(TLYUploader& uploader, const std::string& name,
                                               const std::optional<os::Error>& error) override;
    void uploaderCompletedRequest(TLYUploader& uploader, const os::URLRequest& request,
                                  const std::optional<os::HTTPURLResponse>& response, const std::string& name,
                                  const std::optional<os::Error>& error, RetryCompletion completion) override;
    // On the loader thread.
    void uploaderSessionDidReceiveChallenge(TLYUploader& uploader, BBXURLSession& session, const os::ServerTrust& trust,
                                            const BBXURLSessionDelegate::ChallengeCompletion& completion) override;

private:
    void start(Trestle& trestle, std::filesystem::path rootDirectory);
    void enqueueEvent(TLYEventPointer event);
    // Events logged after this go to the queue behind the operations added
    // since, not into the batch already waiting there.
    void closePendingBatch();
    // On the queue: the batch's events into the current log, rotating it as
    // each event finds it.
    void writeEvents(const std::vector<TLYEventPointer>& events);
    // Settings allow recording and sampling keeps the event (logged when not).
    bool shouldRecordEvent(const TLYEvent& event) const;
    std::shared_ptr<const std::filesystem::path> generateNewLogPath() const;
    std::shared_ptr<const TLYCrashMetadata> replacePreviousExecutionMetadataWithCurrentMetadata(
        std::shared_ptr<const TLYMetadata> metadata, const std::filesystem::path& root);
    void checkOnQueue(const char* method) const;
    std::vector<std::shared_ptr<os::Operation>> packageAndUpload(const std::filesystem::path& compressed,
                                                                 std::shared_ptr<os::Operation> after);

    Trestle& trestle_;
    std::optional<std::string> betaToken_;
    std::shared_ptr<os::OperationQueue> eventQueue_;

    // The queue's state.
    std::filesystem::path rootEventDirectory_;
    int eventFolder_ = -1; // rootEventDirectory_ opened with O_PATH, or -1
    bool eventFolderRefused_ = false; // a symbolic link (or no folder) in its place
    // The current log, kept open between events; closed when it rotates.
    TLYEventLog log_;
    std::string payload_; // the payload of the line being formed
    // Shared with the log's write operations rather than copied into each.
    std::shared_ptr<const std::filesystem::path> currentLogURL_ = std::make_shared<const std::filesystem::path>();
    std::shared_ptr<const TLYSettings> settings_;
    std::shared_ptr<const TLYMetadata> metadata_;
    std::shared_ptr<const TLYCrashMetadata> previousExecutionMetadata_;
    TLYEventFilter eventFilter_;
    std::unique_ptr<TLYTimer> flushTimer_;
    // Both made at start, before any upload; trust challenges read the
    // retry handler's pinner on the loader thread.
    std::unique_ptr<TLYNetworkRetryHandler> networkRetryHandler_;
    std::shared_ptr<TLYUploader> uploader_;
    // Packages whose upload ended without any answer from the server: they
    // stay on disk for the next start.
    std::set<std::string> keptPackages_;

    std::vector<os::ObserverToken> observers_;

    // Events waiting for the queue: the first of a batch adds the one
    // operation that writes them all.
    struct PendingEvents {
        std::vector<TLYEventPointer> events;
    };
    std::mutex pendingMutex_;
    std::shared_ptr<PendingEvents> openBatch_;
};
