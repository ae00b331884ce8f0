/*
 * Drives package uploads through one lazily built URL session whose delegate calls arrive on the
 * operation queue. startUploadRequest marks a name in flight, and startNewUploadRequest checks the
 * arguments and file, then resumes a task recorded in uploads_. On completion the delegate's
 * answer either restarts the task through restartTask or ends it through
 * handleTaskDescriptionCompletedWithError, which clears the name and reports. The session, guarded
 * by mutex_, is dropped on timeout, thermal or power changes, so the next upload builds one with
 * the current deadline. inFlight_ and uploads_ have no lock and depend on being used from the
 * queue.
 */
#include "kits/TallyKit/TLYUploader.h"

#include <unistd.h>

#include "kits/TallyKit/TLYLogger.h"
#include "kits/platform/network/TRSNetworkResponseHandler.h"
#include "os/base/Format.h"
#include "os/base/NotificationCenter.h"
#include "os/base/PowerState.h"

namespace {

TLYLogger& logger() { return TLYLogger::sharedLogger(); }

os::Error uploaderError(std::int64_t code, const std::filesystem::path& path, const std::string& name)
{
    // An empty path or name is recorded as the text "(null)", so both keys are always present in
    // the error's dictionary.
    return os::Error(TRSNetworkResponseHandler::kErrorDomain, code,
                     os::Value::Dictionary{{TLYUploader::kFilePathKey, path.empty() ? std::string("(null)") : path.string()},
                                           {TLYUploader::kUniqueNameKey, name.empty() ? std::string("(null)") : name}});
}

} // namespace

std::shared_ptr<TLYUploader> TLYUploader::make(std::shared_ptr<os::OperationQueue> queue, TLYUploaderDelegate* delegate)
{
    // The observers are registered only after a shared_ptr owns the uploader, because the lambdas
    // and onQueue rely on weak references. Capturing weak keeps the notification center from
    // keeping the uploader alive.
    std::shared_ptr<TLYUploader> uploader(new TLYUploader(std::move(queue), delegate));
    std::weak_ptr<TLYUploader> weak = uploader;
    // The host announces thermal and power-state changes; each drops the
    // session, on the queue.
    const auto dropSession = [weak](const os::Notification&) {
        if (std::shared_ptr<TLYUploader> self = weak.lock())
            self->onQueue([](TLYUploader& target) { target.dropSession(); });
    };
    uploader->thermalObserver_ = os::NotificationCenter::defaultCenter().addObserver(
        kThermalStateDidChangeNotification, nullptr, nullptr, dropSession);
    uploader->powerObserver_ = os::NotificationCenter::defaultCenter().addObserver(
        os::power::kPowerStateDidChangeNotification, nullptr, nullptr, dropSession);
    return uploader;
}

TLYUploader::TLYUploader(std::shared_ptr<os::OperationQueue> queue, TLYUploaderDelegate* delegate)
    : operationQueue_(std::move(queue)), delegate_(delegate), host_(TLYApplication::hostApplication())
{
}

TLYUploader::~TLYUploader() = default;

void TLYUploader::invalidate()
{
    // The delegate is cleared first, so completions that arrive during the cancel below reach no
    // delegate.
    delegate_.store(nullptr);
    thermalObserver_ = {};
    powerObserver_ = {};
    std::shared_ptr<BBXURLSession> session;
    {
        std::lock_guard lock(mutex_);
        // The session is moved out under the lock, and invalidateAndCancel then runs without the
        // lock held.
        session = std::move(session_);
    }
    if (session)
        session->invalidateAndCancel();
}

void TLYUploader::onQueue(std::function<void(TLYUploader&)> work)
{
    // Already on the queue, the work runs synchronously, so the caller sees its effects on return.
    // Off the queue, it is queued with a weak reference and skipped if the uploader is gone by
    // then.
    if (os::OperationQueue::current() == operationQueue_.get()) {
        work(*this);
        return;
    }
    std::weak_ptr<TLYUploader> weak = weak_from_this();
    operationQueue_->addOperation([weak, work = std::move(work)] {
        if (std::shared_ptr<TLYUploader> self = weak.lock())
            work(*self);
    });
}

bool TLYUploader::lowPowerMode() const
{
    std::lock_guard lock(mutex_);
    return lowPowerModeLocked();
}

bool TLYUploader::lowPowerModeLocked() const
{
    // This platform has no thermal state; where the desktop says the host
    // saves power, that stands for a state that is not nominal.
    if (thermalState_) {
        // A non-zero thermal state counts as low power. A nullopt or zero state falls through to
        // the power state, and an unknown power state counts as false.
        if (const std::optional<int> state = thermalState_(); state && *state != 0)
            return true;
    }
    return os::power::lowPowerState().value_or(false);
}

bool TLYUploader::supportsBackgroundRequests() const
{
    // An extension never; an application only where the platform has a
    // background session, which it has not.
    return !host_.isExtension() && BBXURLSession::NSURLSessionShouldBeUsed();
}

void TLYUploader::setThermalStateSource(ThermalStateSource source)
{
    std::lock_guard lock(mutex_);
    thermalState_ = std::move(source);
}

std::shared_ptr<BBXURLSession> TLYUploader::currentSession() const
{
    std::lock_guard lock(mutex_);
    return session_;
}

void TLYUploader::setDefaultUploadTimeout(double seconds)
{
    // The setters take no lock. Dropping the session makes the next upload pick up the new value,
    // while tasks already running keep the old deadline.
    defaultUploadTimeout_ = seconds;
    dropSession();
}

void TLYUploader::setLowPowerUploadTimeout(double seconds)
{
    lowPowerUploadTimeout_ = seconds;
    dropSession();
}

std::shared_ptr<BBXURLSession> TLYUploader::session()
{
    std::lock_guard lock(mutex_);
    if (!session_) {
        std::shared_ptr<BBXURLSessionConfiguration> configuration;
        // A background configuration is tried first; if that fails or is not supported, the
        // default configuration is used.
        if (supportsBackgroundRequests())
            configuration = BBXURLSessionConfiguration::backgroundSessionConfigurationWithIdentifier(
                kBackgroundSessionIdentifier);
        if (!configuration)
            configuration = BBXURLSessionConfiguration::defaultSessionConfiguration();
        // A whole upload's deadline: one that keeps trickling ends with
        // NSURLErrorTimedOut then, and is retried. (No cellular switch here.)
        configuration->setTimeoutIntervalForResource(lowPowerModeLocked() ? lowPowerUploadTimeout_
                                                                          : defaultUploadTimeout_);
        // shared_from_this requires that make created the uploader.
        session_ = BBXURLSession::sessionWithConfiguration(configuration, shared_from_this(), operationQueue_);
    }
    return session_;
}

void TLYUploader::dropSession()
{
    std::shared_ptr<BBXURLSession> session;
    {
        std::lock_guard lock(mutex_);
        // Unlike invalidate, which cancels, this lets running tasks finish while the next upload
        // starts a fresh session.
        session = std::move(session_);
    }
    // Tasks already running on it complete and report as before.
    if (session)
        session->finishTasksAndInvalidate();
}

void TLYUploader::startUploadRequest(const os::URLRequest& request, const std::filesystem::path& filePath,
                                     const std::string& uniqueName)
{
    // With no delegate, the name is not marked in flight and nothing is reported.
    if (!delegate_.load())
        return; // invalidated
    if (inFlight_.contains(uniqueName)) {
        logger().logWithLabel(kLabel, os::format("A task currently exists for '%@', skipping", uniqueName));
        return;
    }
    inFlight_.insert(uniqueName);
    startNewUploadRequest(request, filePath, uniqueName);
}

void TLYUploader::startNewUploadRequest(const os::URLRequest& request, const std::filesystem::path& filePath,
                                        const std::string& uniqueName)
{
    // Failures take the normal completion path, so the name leaves inFlight_ and the delegate
    // hears about it once; restartTask relies on this as well.
    if (request.url().empty() || filePath.empty() || uniqueName.empty()) {
        handleTaskDescriptionCompletedWithError(uniqueName, uploaderError(kErrorMissingArgument, filePath, uniqueName));
        return;
    }
    // A file that cannot be read, or a directory, is refused before a task is made.
    if (::access(filePath.c_str(), R_OK) != 0 || std::filesystem::is_directory(filePath)) {
        handleTaskDescriptionCompletedWithError(uniqueName, uploaderError(kErrorUnreadableFile, filePath, uniqueName));
        return;
    }
    std::shared_ptr<BBXURLSessionUploadTask> task = session()->uploadTaskWithRequest(request, filePath);
    if (!task) {
        handleTaskDescriptionCompletedWithError(uniqueName, uploaderError(kErrorUnreadableFile, filePath, uniqueName));
        return;
    }
    // The task is keyed by its address; the entry stays until its completion removes it.
    uploads_[task.get()] = Upload{uniqueName, request};
    task->resume();
}

void TLYUploader::restartTask(const std::string& uniqueName, const os::URLRequest& request)
{
    onQueue([uniqueName, request](TLYUploader& uploader) {
        TLYUploaderDelegate* delegate = uploader.delegate_.load();
        if (!delegate)
            return;
        // The name stays in flight through its back-off wait.
        uploader.startNewUploadRequest(request, delegate->uploaderFilePathForUniqueName(uploader, uniqueName),
                                       uniqueName);
    });
}

void TLYUploader::handleTaskDescriptionCompletedWithError(const std::string& uniqueName,
                                                          const std::optional<os::Error>& error)
{
    onQueue([uniqueName, error](TLYUploader& uploader) {
        // The name is erased before the delegate is told, so the delegate can start the same name
        // again from inside its callback.
        uploader.inFlight_.erase(uniqueName);
        if (TLYUploaderDelegate* delegate = uploader.delegate_.load())
            delegate->uploaderDidFinishUploadWithUniqueName(uploader, uniqueName, error);
    });
}

void TLYUploader::URLSessionDidReceiveChallenge(BBXURLSession& session, const os::ServerTrust& trust,
                                                const ChallengeCompletion& completion)
{
    // This call comes on the loader thread, hence the atomic load. With no delegate, the challenge
    // is cancelled rather than given default handling.
    if (TLYUploaderDelegate* delegate = delegate_.load()) {
        delegate->uploaderSessionDidReceiveChallenge(*this, session, trust, completion);
        return;
    }
    completion(os::AuthChallengeDisposition::CancelAuthenticationChallenge);
}

void TLYUploader::URLSessionTaskDidCompleteWithError(BBXURLSession&, BBXURLSessionTask& task,
                                                     const std::optional<os::Error>& error)
{
    const auto found = uploads_.find(&task);
    // A task this uploader did not start is ignored.
    if (found == uploads_.end())
        return;
    const Upload upload = std::move(found->second);
    // The entry is erased before the delegate call, so a retry records its new task under a fresh
    // key.
    uploads_.erase(found);
    TLYUploaderDelegate* delegate = delegate_.load();
    if (!delegate)
        return;
    // The delegate may answer later from another queue. The weak reference means an answer that
    // arrives after the uploader is gone is dropped.
    std::weak_ptr<TLYUploader> weak = weak_from_this();
    delegate->uploaderCompletedRequest(
        *this, upload.request, task.response(), upload.name, error,
        [weak, upload](bool retry, const std::optional<os::Error>& outcome) {
            std::shared_ptr<TLYUploader> self = weak.lock();
            if (!self)
                return;
            // A retry keeps the name in flight through restartTask; any other answer ends the
            // upload and reports the outcome.
            if (retry) {
                logger().log(os::format("Retrying task with name %@", upload.name));
                self->restartTask(upload.name, upload.request);
            } else {
                self->handleTaskDescriptionCompletedWithError(upload.name, outcome);
            }
        });
}

void TLYUploader::attemptToReconnectBackgroundSessionWithCompletionBlock(std::function<void()> block)
{
    // No background session here: nothing to reconnect to, the block runs
    // at once on the queue.
    onQueue([block = std::move(block)](TLYUploader&) {
        // A null block is accepted, and nothing runs.
        if (block)
            block();
    });
}
