#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "kits/TallyKit/TLYEvent.h"
#include "kits/TallyKit/TLYMetadataSerializable.h"
#include "os/base/Operation.h"

// Appends one event to an event log: a file's first write puts the metadata
// line before it. A line is "<ms since 1970>\t<name>\t<bytes of JSON>\t<JSON>\n".
// One open and one close per event; no handle stays open between events.
//
// Nothing half-written stays behind: the lines are formed before a file is
// created, and an append that fails is rolled back (the file cut back to its
// old length, or removed when this write created it), so a later line never
// joins a torn one and no file is left without its metadata line.
class TLYWriteEventOperation final : public os::Operation {
public:
    static constexpr const char* kLabel = "WriteOperation";

    TLYWriteEventOperation(TLYEventPointer event, std::shared_ptr<const TLYMetadataSerializable> metadata,
                           std::filesystem::path logFileUrl);
    // With the log's path as the engine shares it among its writes.
    TLYWriteEventOperation(TLYEventPointer event, std::shared_ptr<const TLYMetadataSerializable> metadata,
                           std::shared_ptr<const std::filesystem::path> logFileUrl);

    const TLYEventPointer& event() const { return event_; }
    const std::filesystem::path& logFileUrl() const { return *logFileUrl_; }
    bool success() const { return success_; }
    // `folder` is the log's folder, open (O_PATH will do): the log is opened by
    // its name in it, without looking the whole path up again. The caller
    // keeps it open until main() has returned.
    void setFolder(int folder) { folder_ = folder; }
    // The log's size as this write found it (0 for a log it created); nullopt
    // when it could not open the log.
    std::optional<std::uint64_t> sizeBeforeWrite() const { return sizeBeforeWrite_; }
    const std::optional<std::string>& formattedEvent() const { return formattedEvent_; }
    // The metadata line, formed on first use (only a new file needs it).
    const std::optional<std::string>& formattedMetadata() const;

    // The line without its line feed; nullopt when the payload has no JSON
    // form.
    static std::optional<std::string> logLineWithTimestamp(os::Date timestamp, const std::string& eventName,
                                                           const os::Value::Dictionary& payload);
    // The event's line appended to `out`, its payload formed in `scratch`
    // (buffers a caller keeps, so that a line allocates nothing of its own);
    // false (and `out` as it was) when the payload has no JSON form.
    static bool appendLogLineForEvent(std::string& out, const TLYEvent& event, std::string& scratch);
    // The metadata line that heads a log whose first event is `event`.
    static std::optional<std::string> metadataLineForEvent(const TLYEvent& event,
                                                           const TLYMetadataSerializable& metadata);

    void main() override;

private:
    bool appendLogLine(const std::string& line, int fd) const;
    static bool appendLine(std::string& out, os::Date timestamp, const std::string& eventName,
                           const std::string& json);

    TLYEventPointer event_;
    std::shared_ptr<const TLYMetadataSerializable> metadata_;
    std::shared_ptr<const std::filesystem::path> logFileUrl_;
    std::optional<std::string> formattedEvent_;
    mutable std::optional<std::string> formattedMetadata_;
    mutable bool metadataFormatted_ = false;
    bool success_ = false;
    int folder_ = -1;
    std::optional<std::uint64_t> sizeBeforeWrite_;
};

// The engine's current event log, kept open between events (O_APPEND) rather
// than opened and closed for each: a line costs a write, and the lines of
// the events the queue finds waiting together go out in one write. What a
// write has returned is in the file, so a kill -9 loses no written event,
// as before. The same rules hold as for the operation: a new file is created
// with its metadata line held back and goes out with its first event's
// line, and a write that fails is cut back off the file (a file it would
// have created is removed). A log deleted or replaced behind its back (its
// descriptor then has no link) is opened afresh by its path. Owned by the
// engine's queue; not thread-safe.
class TLYEventLog {
public:
    TLYEventLog() = default;
    ~TLYEventLog() { close(); }
    TLYEventLog(const TLYEventLog&) = delete;
    TLYEventLog& operator=(const TLYEventLog&) = delete;

    // Holds the event's line for the log at `path`, opening the log when it
    // is not open (in `folder`, an open descriptor of its folder, or by the
    // whole path when -1); the line is formed in place, its payload in
    // `scratch`. Returns the size the line found (0 in a log it creates), or
    // nullopt when the log could not be opened or a line formed; then
    // nothing is held for the event, and no file is left that it created.
    std::optional<std::uint64_t> add(const std::filesystem::path& path, int folder, const TLYEvent& event,
                                     const TLYMetadataSerializable* metadata, std::string& scratch);
    // Writes the held lines; false when they could not be written whole.
    bool flush();
    // Flushes and closes the log (rotation, clean-up, the end).
    void close();

private:
    void drop(); // closes without writing what is held

    int fd_ = -1;
    int folder_ = -1;
    std::filesystem::path path_;
    std::uint64_t size_ = 0; // of the file, without what is held
    bool created_ = false;   // created here, and nothing of it written yet
    std::string held_;
};
