/*
 * Writes a download task's body to a uniquely named file in the temporary directory. Pieces arrive
 * on the task's queue through receiveData(), which opens the file at the first piece; a failed
 * open or write cancels the connection and completes with a kErrorDomain error. complete() closes
 * the file, passes its path to the download handler and then to the session, and removes the file
 * on error or when there is no session.
 */
#include "kits/crash/urlsession/BBXURLSessionDownloadTask.h"

#include <system_error>

#include "os/base/UUID.h"

BBXURLSessionDownloadTask::BBXURLSessionDownloadTask()
    : target_(os::files::temporaryDirectory() / os::UUID::random().string())
{
}

BBXURLSessionDownloadTask::~BBXURLSessionDownloadTask()
{
    closeStream();
}

BBXURLSessionDownloadTask::DownloadCompletionHandler BBXURLSessionDownloadTask::downloadCompletionHandler() const
{
    std::lock_guard lock(mutex_);
    return downloadCompletionHandler_;
}

void BBXURLSessionDownloadTask::setDownloadCompletionHandler(DownloadCompletionHandler handler)
{
    std::lock_guard lock(mutex_);
    downloadCompletionHandler_ = std::move(handler);
}

void BBXURLSessionDownloadTask::closeStream()
{
    if (stream_)
        std::fclose(stream_);
    stream_ = nullptr;
}

void BBXURLSessionDownloadTask::receiveData(const os::Value::Data& data)
{
    if (!stream_)
        stream_ = std::fopen(target_.c_str(), "wb");
    // A failed open, or fwrite() returning fewer bytes than the piece holds, falls through to the
    // error path.
    if (stream_ && std::fwrite(data.data(), 1, data.size(), stream_) == data.size())
        return;
    // A stream error ends the task for error.
    closeStream();
    if (std::shared_ptr<os::URLConnection> running = connection())
        running->cancel();
    {
        std::lock_guard lock(mutex_);
        if (!error_)
            error_ = os::Error(kErrorDomain, -1, "The download could not be written to " + target_.string());
    }
    completeOnce();
}

void BBXURLSessionDownloadTask::complete()
{
    std::optional<os::Error> error;
    std::optional<os::HTTPURLResponse> response;
    DownloadCompletionHandler handler;
    {
        std::lock_guard lock(mutex_);
        error = error_;
        response = response_;
        handler = downloadCompletionHandler_;
        // Cleared under the lock, so the handler runs at most once and releases what it captures.
        downloadCompletionHandler_ = nullptr;
    }
    // With no error and no piece received, an empty file is created, so the handler and the
    // delegate get a path that exists.
    if (!error && !stream_) // an empty body still downloads to a file
        stream_ = std::fopen(target_.c_str(), "wb");
    closeStream();
    if (handler)
        handler(target_, response, error);
    std::shared_ptr<BBXURLSessionDownloadDelegate> session = delegate();
    if (!session) {
        cleanup();
        return;
    }
    // On success the file is left for the session to remove later through cleanup(); on error it
    // is removed before the delegate hears of the completion.
    if (!error)
        session->downloadTaskDidFinishDownloadingToURL(*this, target_);
    else
        cleanup();
    session->taskDidCompleteWithError(*this, error);
}

void BBXURLSessionDownloadTask::cleanup()
{
    std::error_code ignored;
    std::filesystem::remove(target_, ignored);
}
