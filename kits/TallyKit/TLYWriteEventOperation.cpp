#include "kits/TallyKit/TLYWriteEventOperation.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <string_view>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "kits/TallyKit/TLYLogger.h"
#include "os/base/Format.h"
#include "os/base/Result.h"

namespace {

void logWrite(const std::string& message)
{
    TLYLogger::sharedLogger().logWithLabel(TLYWriteEventOperation::kLabel, message);
}

std::uint64_t millisecondsSince1970(os::Date date)
{
    const double milliseconds = date.timeIntervalSince1970() * 1000.0;
    if (!(milliseconds > 0))
        return 0;
    if (milliseconds >= 18446744073709551615.0)
        return UINT64_MAX;
    return static_cast<std::uint64_t>(milliseconds);
}

// Writes the bytes (three calls at most, as partial writes go on); how many
// went out. A failed call is logged and ends it, `failed` set; a call that
// writes nothing ends it too, and either way it logs once when not all went.
std::size_t writeLine(int fd, std::string_view bytes)
{
    std::size_t written = 0;
    bool failed = false;
    for (int attempt = 0; attempt < 3 && !failed && written < bytes.size(); ++attempt) {
        const ssize_t result = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (result < 0) {
            logWrite(os::format("Failed to write: %s\n", std::strerror(errno)));
            logWrite(os::format("Error: length doesn't make sense (%zd, %zu)\n", result, bytes.size() - written));
            failed = true;
        } else if (result == 0) {
            break;
        } else {
            written += static_cast<std::size_t>(result);
        }
    }
    if (written != bytes.size() && !failed)
        logWrite("Error: exited write loop without success\n");
    return written;
}

// The descriptor and name to open a log by: its name in `folder`, an open
// descriptor of its folder, or the whole path when `folder` is -1.
int atFolder(int folder) { return folder >= 0 ? folder : AT_FDCWD; }
const char* nameIn(const std::string& full, int folder)
{
    return folder >= 0 ? full.c_str() + (full.rfind('/') + 1) : full.c_str();
}

// Opens an existing log to append to, never through a link and only when it
// is a regular file (a FIFO without waiting); `status` is what fstat said of
// it. -1 with errno set otherwise (ENOENT: there is no log yet).
int openExistingLog(int at, const char* name, struct stat& status)
{
    const int fd = ::openat(at, name, O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0)
        return -1;
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        ::close(fd);
        errno = EINVAL;
        return -1;
    }
    return fd;
}

} // namespace

TLYWriteEventOperation::TLYWriteEventOperation(TLYEventPointer event,
                                               std::shared_ptr<const TLYMetadataSerializable> metadata,
                                               std::filesystem::path logFileUrl)
    : TLYWriteEventOperation(std::move(event), std::move(metadata),
                             std::make_shared<const std::filesystem::path>(std::move(logFileUrl)))
{
}

TLYWriteEventOperation::TLYWriteEventOperation(TLYEventPointer event,
                                               std::shared_ptr<const TLYMetadataSerializable> metadata,
                                               std::shared_ptr<const std::filesystem::path> logFileUrl)
    : event_(std::move(event)), metadata_(std::move(metadata)), logFileUrl_(std::move(logFileUrl))
{
    if (event_)
        formattedEvent_ = logLineWithTimestamp(event_->timestamp(), event_->name(), event_->dictionaryRepresentation());
}

const std::optional<std::string>& TLYWriteEventOperation::formattedMetadata() const
{
    // Formed on first use: only the write that creates a file needs it.
    if (!metadataFormatted_ && event_ && metadata_)
        formattedMetadata_ = metadataLineForEvent(*event_, *metadata_);
    metadataFormatted_ = true;
    return formattedMetadata_;
}

std::optional<std::string> TLYWriteEventOperation::metadataLineForEvent(const TLYEvent& event,
                                                                        const TLYMetadataSerializable& metadata)
{
    const double seconds = std::floor(event.timestamp().timeIntervalSince1970());
    const std::uint64_t startTime = seconds > 0 ? static_cast<std::uint64_t>(seconds) : 0;
    return logLineWithTimestamp(event.timestamp(), metadata.eventName(),
                                metadata.dictionaryRepresentationWithStartTime(startTime));
}

std::optional<std::string> TLYWriteEventOperation::logLineWithTimestamp(os::Date timestamp,
                                                                        const std::string& eventName,
                                                                        const os::Value::Dictionary& payload)
{
    os::Result<std::string> json = payload.toJSON();
    std::string line;
    if (!json || !appendLine(line, timestamp, eventName, *json))
        return std::nullopt;
    return line;
}

bool TLYWriteEventOperation::appendLogLineForEvent(std::string& out, const TLYEvent& event, std::string& scratch)
{
    scratch.clear();
    return event.appendPayloadJSON(scratch) && appendLine(out, event.timestamp(), event.name(), scratch);
}

bool TLYWriteEventOperation::appendLine(std::string& out, os::Date timestamp, const std::string& eventName,
                                        const std::string& json)
{
    char time[24];
    const auto timeEnd = std::to_chars(time, time + sizeof time, millisecondsSince1970(timestamp)).ptr;
    char length[24];
    const auto lengthEnd = std::to_chars(length, length + sizeof length, json.size()).ptr;
    // The line feed that an append adds fits too.
    out.reserve(out.size() + static_cast<std::size_t>(timeEnd - time) + eventName.size() +
                static_cast<std::size_t>(lengthEnd - length) + json.size() + 4);
    out.append(time, timeEnd);
    out += '\t';
    out += eventName;
    out += '\t';
    out.append(length, lengthEnd);
    out += '\t';
    out += json;
    return true;
}

bool TLYWriteEventOperation::appendLogLine(const std::string& line, int fd) const
{
    std::string bytes = line;
    bytes += '\n';
    const std::size_t written = writeLine(fd, bytes);
    if (written == bytes.size())
        return true;
    // What went out of this line comes off again, so that the file still
    // ends on a whole line.
    if (written > 0) {
        struct stat status {};
        if (::fstat(fd, &status) == 0 && static_cast<std::uint64_t>(status.st_size) >= written)
            (void)::ftruncate(fd, status.st_size - static_cast<off_t>(written));
    }
    return false;
}

void TLYWriteEventOperation::main()
{
    success_ = false;
    // Every line the write needs is formed before a file is created: no
    // write leaves a file it could not complete.
    if (!formattedEvent_)
        return;
    const int at = atFolder(folder_);
    // In the folder given, the file's name (what follows the last slash).
    const char* path = nameIn(logFileUrl_->native(), folder_);
    bool preexisting = true;
    struct stat status {};
    int fd = openExistingLog(at, path, status);
    if (fd < 0 && errno == ENOENT) {
        preexisting = false;
        if (!formattedMetadata())
            return;
        fd = ::openat(at, path, O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    }
    if (fd < 0)
        return; // a directory, a missing folder, no permission, no regular file
    sizeBeforeWrite_ = preexisting ? static_cast<std::uint64_t>(status.st_size) : 0;

    bool appended = preexisting || appendLogLine(*formattedMetadata(), fd);
    appended = appended && appendLogLine(*formattedEvent_, fd);
    if (!appended && !preexisting)
        ::unlinkat(at, path, 0); // no headless file for a later write to take as complete
    success_ = appended;

    if (::close(fd) != 0) {
        logWrite(os::format("Failed to close file, error: %s", std::strerror(errno)));
        success_ = false;
    }
}

std::optional<std::uint64_t> TLYEventLog::add(const std::filesystem::path& path, int folder, const TLYEvent& event,
                                              const TLYMetadataSerializable* metadata, std::string& scratch)
{
    if (fd_ >= 0 && (path.native() != path_.native() || folder != folder_))
        close();
    if (fd_ >= 0 && held_.empty()) {
        // Once a batch: the log may have been deleted or replaced since.
        struct stat status {};
        if (::fstat(fd_, &status) != 0 || status.st_nlink == 0)
            drop();
        else
            size_ = static_cast<std::uint64_t>(status.st_size);
    }
    bool createdNow = false;
    if (fd_ < 0) {
        const int at = atFolder(folder);
        const char* name = nameIn(path.native(), folder);
        struct stat status {};
        int fd = openExistingLog(at, name, status);
        if (fd < 0) {
            if (errno != ENOENT || !metadata)
                return std::nullopt; // a directory, a missing folder, no permission
            // Formed before the file is created: no file is left without it.
            std::optional<std::string> metadataLine = TLYWriteEventOperation::metadataLineForEvent(event, *metadata);
            if (!metadataLine)
                return std::nullopt;
            fd = ::openat(at, name, O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
            if (fd < 0)
                return std::nullopt;
            held_ = std::move(*metadataLine);
            held_ += '\n';
            createdNow = true;
        }
        fd_ = fd;
        folder_ = folder;
        path_ = path;
        size_ = createdNow ? 0 : static_cast<std::uint64_t>(status.st_size);
        created_ = createdNow;
    }
    // A log this event creates is empty to it, its metadata line included.
    const std::uint64_t found = createdNow ? 0 : size_ + held_.size();
    const std::size_t mark = held_.size();
    if (!TLYWriteEventOperation::appendLogLineForEvent(held_, event, scratch)) {
        held_.resize(mark);
        if (createdNow) {
            ::unlinkat(atFolder(folder_), nameIn(path_.native(), folder_), 0);
            drop();
        }
        return std::nullopt;
    }
    held_ += '\n';
    return found;
}

bool TLYEventLog::flush()
{
    if (fd_ < 0 || held_.empty())
        return true;
    const std::size_t written = writeLine(fd_, held_);
    if (written == held_.size()) {
        size_ += held_.size();
        created_ = false;
        held_.clear();
        return true;
    }
    // What went out comes off again, so that the file still ends on a whole
    // line; a file created for these lines goes altogether.
    if (created_) {
        ::unlinkat(atFolder(folder_), nameIn(path_.native(), folder_), 0);
        drop();
        return false;
    }
    if (written > 0)
        (void)::ftruncate(fd_, static_cast<off_t>(size_));
    held_.clear();
    return false;
}

void TLYEventLog::close()
{
    if (fd_ < 0)
        return;
    flush();
    if (fd_ >= 0 && ::close(fd_) != 0)
        logWrite(os::format("Failed to close file, error: %s", std::strerror(errno)));
    fd_ = -1;
}

void TLYEventLog::drop()
{
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
    created_ = false;
    held_.clear();
}
