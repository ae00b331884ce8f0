#pragma once

#include <cstdio>

#include "kits/crash/urlsession/BBXURLSessionDataTask.h"

// A data task that writes the body to a new file in the temporary folder; the
// file is deleted by cleanup(), which the session calls once the delegate (or
// nobody) has had it.
class BBXURLSessionDownloadTask : public BBXURLSessionDataTask {
public:
    static constexpr const char* kErrorDomain = "BBXURLSessionDownloadTaskError";

    using DownloadCompletionHandler = std::function<void(const std::optional<os::files::Path>& location,
                                                         const std::optional<os::HTTPURLResponse>& response,
                                                         const std::optional<os::Error>& error)>;

    BBXURLSessionDownloadTask();
    ~BBXURLSessionDownloadTask() override;
    static std::shared_ptr<BBXURLSessionDownloadTask> task() { return std::make_shared<BBXURLSessionDownloadTask>(); }

    DownloadCompletionHandler downloadCompletionHandler() const;
    void setDownloadCompletionHandler(DownloadCompletionHandler handler);
    const os::files::Path& targetURL() const { return target_; }

    // Deletes the downloaded file.
    void cleanup() override;

protected:
    // Writes the piece to the file, on the task's queue.
    void receiveData(const os::Value::Data& data) override;
    bool receivesDataOnItsQueue() const override { return true; }
    void complete() override;

private:
    void closeStream();

    DownloadCompletionHandler downloadCompletionHandler_;
    os::files::Path target_;
    std::FILE* stream_ = nullptr; // opened at the first data
};
