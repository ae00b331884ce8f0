#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>

#include "os/base/Operation.h"

// At start: sorts out what earlier runs left in the events directory and
// hands the survivors to the engine, which compresses, packages and uploads
// them.
//
// - Files of any other extension go (a package that was still being written
//   among them).
// - A log is cut after its last line feed: a process killed in mid-append
//   leaves no torn line. A log with no whole line goes.
// - A compressed log beside a log of the same name goes: the log is
//   compressed again.
// - A package carries its compressed log's name in its part's file name; the
//   compressed log (or log) of that name that is still there goes, since the
//   package already holds its events.
// - Of more packages than the maximum, the newest by creation date stay.
class TLYCleanupFilesOperation final : public os::Operation {
public:
    using URLSet = std::set<std::filesystem::path>;
    using SuccessBlock = std::function<void(const URLSet& logs, const URLSet& compressedLogs, const URLSet& packages)>;
    static constexpr const char* kLabel = "CleanupOperation";

    TLYCleanupFilesOperation(std::filesystem::path directoryUrl, std::int64_t maximumPendingMultipartFiles)
        : directoryUrl_(std::move(directoryUrl)), maximumPendingMultipartFiles_(maximumPendingMultipartFiles)
    {
    }

    const std::filesystem::path& directoryUrl() const { return directoryUrl_; }
    std::int64_t maximumPendingMultipartFiles() const { return maximumPendingMultipartFiles_; }
    void setSuccessBlock(SuccessBlock block) { successBlock_ = std::move(block); }

    // The newest `maximum` files by creation date; the rest are deleted.
    static URLSet URLsByRemovingOldFiles(const URLSet& files, std::int64_t maximum);
    // The file name of a package's first part, read from its start.
    static std::optional<std::string> carriedFileName(const std::filesystem::path& package);
    // The largest log taken on at start; the engine rotates its logs once
    // they pass a few kilobytes.
    static constexpr std::uint64_t kMaximumLogBytes = std::uint64_t{64} << 20;

    enum class LogCut {
        Kept,       // read whole and cut after its last line feed
        Empty,      // read whole: not one whole line in it
        Unreadable, // could not be opened, read or cut: left as it is
    };
    // Cuts `log` after its last line feed, once it has been read whole.
    static LogCut cutAfterLastLineFeed(const std::filesystem::path& log);

    void main() override;

private:
    std::filesystem::path directoryUrl_;
    std::int64_t maximumPendingMultipartFiles_;
    SuccessBlock successBlock_;
};
