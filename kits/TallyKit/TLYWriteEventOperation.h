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

    void main() override;

private:
    bool appendLogLine(const std::string& line, int fd) const;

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
