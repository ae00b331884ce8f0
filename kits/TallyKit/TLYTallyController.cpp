#include "kits/TallyKit/TLYTallyController.h"

#include "kits/TallyKit/TLYActivity.h"
#include "kits/TallyKit/TLYCleanupFilesOperation.h"
#include "kits/TallyKit/TLYCompressLogOperation.h"
#include "kits/TallyKit/TLYFileUtils.h"
#include "kits/TallyKit/TLYLifecycleEvent.h"
#include "kits/TallyKit/TLYLogger.h"
#include "kits/TallyKit/TLYPackageLogOperation.h"
#include "kits/TallyKit/TLYRotateCrashMetadataOperation.h"
#include "kits/TallyKit/TLYUploadOperation.h"
#include "kits/TallyKit/TLYWriteEventOperation.h"
#include "kits/platform/TRSApplicationInfo.h"
#include "kits/platform/TRSEncoding.h"
#include "kits/platform/Trestle.h"
#include "os/base/Files.h"
#include "os/base/Format.h"
#include "os/base/Log.h"
#include "os/base/NotificationCenter.h"
#include "os/base/URLConnection.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using Path = std::filesystem::path;
using Operations = std::vector<std::shared_ptr<os::Operation>>;

constexpr const char* kLogExtension = "log";
constexpr const char* kCompressedExtension = "gz";
constexpr const char* kInvalidExtensionMessage = "Error: attempted to submit file with invalid extension %@, should be %@";

TLYLogger& logger() { return TLYLogger::sharedLogger(); }

void checkExtension(const Path& file, const char* expected)
{
    const std::string extension = TLYFileUtils::extensionOf(file);
    if (extension != expected)
        logger().log(os::format(kInvalidExtensionMessage, extension, expected));
}

} // namespace

TLYTallyController::TLYTallyController(const std::optional<std::string>& betaToken)
    : TLYTallyController(Trestle::sharedSDK(), betaToken, rootDirectory())
{
}

TLYTallyController::TLYTallyController(Trestle& trestle, const std::optional<std::string>& betaToken,
                                       std::filesystem::path root)
    : trestle_(trestle), betaToken_(betaToken), eventQueue_(std::make_shared<os::OperationQueue>(kQueueName))
{
    eventQueue_->setMaxConcurrentOperationCount(1);
    // Recording is background work: a burst of events is written once the
    // threads logging them give way, not one event per wake-up.
    eventQueue_->setQualityOfService(os::QualityOfService::Background);
    start(trestle, std::move(root));
}

TLYTallyController::~TLYTallyController()
{
    observers_.clear();
    eventQueue_->addOperation([this] {
        log_.close();
        flushTimer_.reset();
        // Uploads still running are cancelled; their packages stay on disk.
        if (uploader_)
            uploader_->invalidate();
    });
    eventQueue_->waitUntilAllOperationsAreFinished();
    if (eventFolder_ >= 0)
        ::close(eventFolder_);
}

Path TLYTallyController::rootDirectory()
{
    return os::files::cachesDirectory() / "com.blackbox.data" / TRSApplicationBundleIdentifier().value_or("") /
           "analytics" / "v2";
}

Path TLYTallyController::eventDirectoryForRootDirectory(const Path& root) { return root / "events"; }

Path TLYTallyController::crashMetadataPathForRootDirectory(const Path& root) { return root / "crash_metadata"; }

void TLYTallyController::start(Trestle& trestle, Path root)
{
    eventQueue_->addOperation([this, root] {
        rootEventDirectory_ = eventDirectoryForRootDirectory(root);
        // The root folders hold the user's usage: the user's own (0700).
        (void)os::files::createDirectory(rootEventDirectory_, true, 0700);
        // Each event's write opens its log by name in the folder held open.
        // A link in the folder's place is not ours: no event is written
        // through it, and nothing in what it names is touched.
        eventFolder_ = ::open(rootEventDirectory_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
        if (struct stat status {}; ::lstat(rootEventDirectory_.c_str(), &status) == 0 && !S_ISDIR(status.st_mode)) {
            eventFolderRefused_ = true;
            os::log("[Tally] " + rootEventDirectory_.string() + " is no folder; no event is written there");
        }
        currentLogURL_ = generateNewLogPath();
        settings_ = std::make_shared<TLYSettings>();
        metadata_ = std::make_shared<TLYMetadata>(trestle_, betaToken_);
        previousExecutionMetadata_ = replacePreviousExecutionMetadataWithCurrentMetadata(metadata_, root);
        networkRetryHandler_ = std::make_unique<TLYNetworkRetryHandler>();
        uploader_ = TLYUploader::make(eventQueue_, this);
        cleanupAndProcessExistingFiles();
    });

    os::NotificationCenter& center = os::NotificationCenter::defaultCenter();
    for (const char* name : {TLYLifecycleEvent::kWillTerminateNotification,
                             TLYLifecycleEvent::kWillResignActiveNotification,
                             TLYLifecycleEvent::kDidBecomeActiveNotification}) {
        observers_.push_back(center.addObserver(name, nullptr, nullptr, [this](const os::Notification& notification) {
            applicationLifecycleEvent(notification.name);
        }));
    }
    observers_.push_back(center.addObserver(kSettingsAvailableNotification, nullptr, nullptr,
                                            [this](const os::Notification&) { trestleSettingsDidBecomeAvailable(); }));

    if (trestle.isFirstInstall())
        enqueueEvent(TLYLifecycleEvent::installEvent());
    enqueueEvent(TLYLifecycleEvent::appLaunchedEvent());
    trestleSettingsDidBecomeAvailable();
    trestle.setAdvertisingToken(TLYMetadata::identifierForAdvertising());
}

std::shared_ptr<const TLYCrashMetadata> TLYTallyController::replacePreviousExecutionMetadataWithCurrentMetadata(
    std::shared_ptr<const TLYMetadata> metadata, const Path& root)
{
    TLYRotateCrashMetadataOperation rotation(crashMetadataPathForRootDirectory(root), std::move(metadata));
    rotation.main();
    return rotation.crashMetadata();
}

std::shared_ptr<const Path> TLYTallyController::generateNewLogPath() const
{
    return std::make_shared<const Path>(rootEventDirectory_ / (TRSCreateUUIDString() + "." + kLogExtension));
}

void TLYTallyController::logEvent(TLYEventPointer event)
{
    if (!event)
        return;
    if (logger().debugMode())
        logger().log(os::format("Logging Tally event: %@", event->description()));
    enqueueEvent(std::move(event));
}

void TLYTallyController::applicationLifecycleEvent(const std::string& notificationName)
{
    enqueueEvent(TLYLifecycleEvent::eventWithNotification(notificationName));
}

void TLYTallyController::trestleSettingsDidBecomeAvailable()
{
    os::Value::Dictionary settings = trestle_.settings();
    // The registry answers an empty dictionary while there are none.
    initializeSettingsIfNeededWithTrestleSettings(settings.empty() ? std::nullopt
                                                                   : std::optional<os::Value::Dictionary>(settings));
}

void TLYTallyController::initializeSettingsIfNeededWithTrestleSettings(std::optional<os::Value::Dictionary> settings)
{
    closePendingBatch();
    eventQueue_->addOperation([this, settings = std::move(settings)] {
        if (!settings || settings->empty() || (settings_ && settings_->valid()))
            return;
        settings_ = std::make_shared<TLYSettings>(settings);
        if (settings_->shouldCollectAnalytics()) {
            logger().log(os::format("Tally enabled with settings: %@", settings_->analyticsSection()));
            logger().log(os::format("Logging events to %@", rootEventDirectory_.string()));
            setupFlushTimer();
            uploader_->setDefaultUploadTimeout(settings_->defaultUploadTimeout());
            uploader_->setLowPowerUploadTimeout(settings_->lowPowerUploadTimeout());
            uploadAllMultipartFiles();
        } else {
            logger().log("Tally is disabled. Cleaning up.");
            removeAllLogs();
        }
    });
}

bool TLYTallyController::shouldLogEvent() const
{
    if (!settings_)
        return false;
    if (!settings_->valid())
        return true;
    return settings_->shouldCollectAnalytics();
}

bool TLYTallyController::shouldRecordEvent(const TLYEvent& event) const
{
    if (!shouldLogEvent())
        return false;
    // A rate below 2 keeps every event: neither the event nor the
    // installation needs a look (nor a copy of its identifier).
    const std::int64_t rate = settings_->samplingRate();
    if (rate < 2)
        return true;
    if (eventFilter_.shouldDiscardEvent(&event, metadata_->betaToken(), metadata_->installationId(), rate)) {
        logger().log(os::format("Application is enabled for sampling, skipping %@", event.description()));
        return false;
    }
    return true;
}

void TLYTallyController::enqueueEvent(TLYEventPointer event)
{
    std::lock_guard lock(pendingMutex_);
    if (openBatch_) {
        openBatch_->events.push_back(std::move(event));
        return;
    }
    auto batch = std::make_shared<PendingEvents>();
    batch->events.push_back(std::move(event));
    openBatch_ = batch;
    // Termination waits from now until the batch's lines are written (or
    // its events dropped).
    auto activity = TLYActivity::beginActivity(kRecordEventActivity, kRecordOptions);
    // Added under the lock: an event that joins the batch is on the queue
    // as soon as its logEvent returns.
    eventQueue_->addOperation(os::BlockOperation::create([this, batch, activity = std::move(activity)] {
        std::vector<TLYEventPointer> events;
        {
            std::lock_guard taken(pendingMutex_);
            if (openBatch_ == batch)
                openBatch_.reset();
            events.swap(batch->events);
        }
        writeEvents(events);
        activity->end();
    }));
}

void TLYTallyController::closePendingBatch()
{
    std::lock_guard lock(pendingMutex_);
    openBatch_.reset();
}

void TLYTallyController::writeEvents(const std::vector<TLYEventPointer>& events)
{
    if (!settings_ || eventFolderRefused_)
        return; // no event is recorded before the engine has started, nor in a folder that is a link
    // The settings stay the same for the batch: they change only in an
    // operation of their own.
    const std::int64_t limit = settings_->maximumPayloadSize();
    for (const TLYEventPointer& event : events) {
        if (!shouldRecordEvent(*event))
            continue;
        // Formed in buffers the batches share: no allocation of its own.
        const std::optional<std::uint64_t> found =
            log_.add(*currentLogURL_, eventFolder_, *event, metadata_.get(), payload_);
        // The size the event found decides: the event that finds the log
        // full still goes into it, and the rotation follows.
        const std::uint64_t size = found ? *found : TLYFileUtils::fileSizeAtURL(*currentLogURL_);
        if (static_cast<std::int64_t>(size) > limit || event->triggersFlush())
            rotateAndSubmitCurrentLog();
    }
    log_.flush();
}

void TLYTallyController::logCrashEvent(std::shared_ptr<const TLYCrashEvent> event)
{
    if (!event)
        return;
    closePendingBatch();
    auto activity = TLYActivityOperation::operationByStartingActivityName(kRecordCrashEventActivity, kRecordOptions);
    auto record = os::BlockOperation::create([this, event = std::move(event), activity] {
        logger().log(os::format("Attempting to log %@", event->name()));
        if (eventFolderRefused_ || !shouldRecordEvent(*event)) {
            eventQueue_->addOperation(activity);
            return;
        }
        if (os::files::exists(*currentLogURL_))
            rotateAndSubmitCurrentLog();
        auto write = std::make_shared<TLYWriteEventOperation>(event, previousExecutionMetadata_, currentLogURL_);
        activity->addDependency(write);
        eventQueue_->addOperations({write, activity}, false);
        rotateAndSubmitCurrentLog();
    });
    eventQueue_->addOperation(record);
}

bool TLYTallyController::shouldSubmitLogOfSize(std::uint64_t size) const
{
    return static_cast<std::int64_t>(size) > settings_->maximumPayloadSize();
}

bool TLYTallyController::shouldSubmitLogAtURL(const Path& url) const
{
    return shouldSubmitLogOfSize(TLYFileUtils::fileSizeAtURL(url));
}

void TLYTallyController::rotateAndSubmitCurrentLog()
{
    // Its held lines go out and it closes before it is compressed.
    log_.close();
    auto activity = TLYActivityOperation::operationByStartingActivityName(kRotateActivity, kRotateOptions);
    const Path old = *currentLogURL_;
    currentLogURL_ = generateNewLogPath();
    Operations operations = operationsForUncompressedLog(old);
    for (const auto& operation : operations)
        activity->addDependency(operation);
    operations.push_back(activity);
    eventQueue_->addOperations(operations, false);
}

Operations TLYTallyController::operationsForUncompressedLog(const Path& log)
{
    checkExtension(log, kLogExtension);
    const Path compressed = TLYCompressLogOperation::compressedURLForUncompressedURL(log);
    auto compress = std::make_shared<TLYCompressLogOperation>(log, compressed);
    // The log goes only once its events are safe in the compressed file; a
    // log that could not be compressed stays for the next start.
    compress->setFinishHandler([log](const TLYFileOperation& operation) {
        if (operation.succeeded())
            (void)os::files::removeRecursively(log);
    });
    Operations operations{compress};
    Operations rest = packageAndUpload(compressed, compress);
    operations.insert(operations.end(), rest.begin(), rest.end());
    return operations;
}

Operations TLYTallyController::operationsForCompressedLog(const Path& compressed)
{
    checkExtension(compressed, kCompressedExtension);
    return packageAndUpload(compressed, nullptr);
}

Operations TLYTallyController::packageAndUpload(const Path& compressed, std::shared_ptr<os::Operation> after)
{
    // The boundary follows from the compressed log, so packaging it twice
    // (a kill before the compressed log was deleted) gives the same package.
    const std::string boundary = TLYPackageLogOperation::boundaryForCompressedURL(compressed);
    const Path package = multipartMimeURLWithBoundary(boundary);
    auto packaging = std::make_shared<TLYPackageLogOperation>(compressed, package, boundary);
    // Likewise the compressed log goes only once its package is complete.
    packaging->setFinishHandler([compressed](const TLYFileOperation& operation) {
        if (operation.succeeded())
            (void)os::files::removeRecursively(compressed);
    });
    if (after)
        packaging->addDependency(after);
    auto upload = uploadOperationForFileAtURL(package, boundary);
    upload->addDependency(packaging);
    return {packaging, upload};
}

std::shared_ptr<os::Operation> TLYTallyController::uploadOperationForFileAtURL(const Path& package,
                                                                               const std::string& boundary)
{
    if (!settings_->valid()) {
        // Without settings the package waits on disk for their arrival, whose
        // uploadAllMultipartFiles finds it. But the settings may arrive
        // between now and this operation's turn (a rotation queues its
        // operations behind a settings block already waiting), when the
        // package is not on disk yet for that search: it is then sent now,
        // not at the next launch.
        return os::BlockOperation::create([this, package] {
            if (settings_->valid())
                uploadMultipartFiles({package});
        });
    }
    return std::make_shared<TLYUploadOperation>(uploader_, settings_->tallyURL(), metadata_->APIKey(), package,
                                                boundary);
}

Path TLYTallyController::multipartMimeURLWithBoundary(const std::string& boundary) const
{
    return rootEventDirectory_ / (boundary + "." + TLYPackageLogOperation::kPackageExtension);
}

std::optional<std::string> TLYTallyController::boundaryFromURL(const Path& url)
{
    if (TLYFileUtils::extensionOf(url) != TLYPackageLogOperation::kPackageExtension)
        return std::nullopt;
    return url.stem().string();
}

void TLYTallyController::uploadAllMultipartFiles()
{
    uploadMultipartFiles(TLYFileUtils::filesWithExtension(TLYPackageLogOperation::kPackageExtension, rootEventDirectory_));
}

void TLYTallyController::uploadMultipartFiles(const std::set<Path>& packages)
{
    for (const Path& package : packages) {
        if (std::optional<std::string> boundary = boundaryFromURL(package))
            eventQueue_->addOperation(uploadOperationForFileAtURL(package, *boundary));
    }
}

void TLYTallyController::cleanupAndProcessExistingFiles()
{
    auto cleanup = std::make_shared<TLYCleanupFilesOperation>(rootEventDirectory_, settings_->maxPendingSendFiles());
    cleanup->setSuccessBlock([this](const TLYCleanupFilesOperation::URLSet& logs,
                                    const TLYCleanupFilesOperation::URLSet& compressedLogs,
                                    const TLYCleanupFilesOperation::URLSet& packages) {
        for (const Path& log : logs) {
            if (log != *currentLogURL_)
                eventQueue_->addOperations(operationsForUncompressedLog(log), false);
        }
        for (const Path& compressed : compressedLogs)
            eventQueue_->addOperations(operationsForCompressedLog(compressed), false);
        uploader_->attemptToReconnectBackgroundSessionWithCompletionBlock(
            [this, packages] { uploadMultipartFiles(packages); });
    });
    eventQueue_->addOperation(cleanup);
}

void TLYTallyController::removeAllLogs()
{
    log_.close();
    if (eventFolderRefused_)
        return;
    for (const Path& file : TLYFileUtils::allFilesInDirectory(rootEventDirectory_))
        (void)os::files::removeRecursively(file);
}

void TLYTallyController::checkOnQueue(const char* method) const
{
    if (os::OperationQueue::current() != eventQueue_.get()) {
        const os::OperationQueue* current = os::OperationQueue::current();
        logger().log(os::format("queuing bug in %s: %@ != %@", method, eventQueue_->name(),
                                current ? current->name() : std::string("(null)")));
    }
}

void TLYTallyController::setupFlushTimer()
{
    checkOnQueue(__func__);
    const double interval = settings_->flushInterval();
    if (interval <= 0) {
        flushTimer_.reset();
        return;
    }
    flushTimer_ = std::make_unique<TLYTimer>(interval, *eventQueue_, kFlushTimerIdentifier, [this] { flushTimerFired(); });
}

void TLYTallyController::flushTimerFired()
{
    checkOnQueue(__func__);
    if (settings_->flushInterval() <= 0) {
        flushTimer_.reset();
        return;
    }
    if (shouldSubmitLogAtURL(*currentLogURL_))
        rotateAndSubmitCurrentLog();
}

Path TLYTallyController::uploaderFilePathForUniqueName(TLYUploader&, const std::string& name)
{
    return rootEventDirectory_ / (name + "." + TLYPackageLogOperation::kPackageExtension);
}

void TLYTallyController::uploaderCompletedRequest(TLYUploader&, const os::URLRequest& request,
                                                  const std::optional<os::HTTPURLResponse>& response,
                                                  const std::string& name, const std::optional<os::Error>& error,
                                                  RetryCompletion completion)
{
    checkOnQueue(__func__);
    // No answer at all (refused, no route, untrusted, cancelled): the events
    // are not lost to a machine that is offline; the next start sends the
    // package again. A time-out is retried, and given up like a server error.
    const bool unanswered = !response && error && error->domain() == os::URLError::kDomain &&
                            error->code() != os::URLError::kTimedOut;
    if (unanswered)
        keptPackages_.insert(name);
    else
        keptPackages_.erase(name);
    // The completion may run later on the main queue (a back-off wait): it
    // holds nothing of the engine.
    networkRetryHandler_->handleCompletedRequest(
        request, response, name, error,
        [name, completion = std::move(completion)](bool retry, const std::optional<os::Error>& outcome) {
            if (outcome)
                logger().log(os::format("Error transmitting '%@': %@", name, outcome->localizedDescription()));
            if (retry)
                logger().log(os::format("Scheduling retry for '%@'.", name));
            completion(retry, outcome);
        });
}

void TLYTallyController::uploaderDidFinishUploadWithUniqueName(TLYUploader& uploader, const std::string& name,
                                                               const std::optional<os::Error>& error)
{
    checkOnQueue(__func__);
    if (error)
        logger().log(os::format("Failed to upload '%@': %@", name, error->localizedDescription()));
    logger().log(os::format("Finished transmission of '%@'.", name));
    if (keptPackages_.erase(name) > 0)
        return;
    (void)os::files::removeRecursively(uploaderFilePathForUniqueName(uploader, name));
}

void TLYTallyController::uploaderSessionDidReceiveChallenge(TLYUploader&, BBXURLSession& session,
                                                            const os::ServerTrust& trust,
                                                            const BBXURLSessionDelegate::ChallengeCompletion& completion)
{
    networkRetryHandler_->handleChallenge(trust, session, completion);
}
