#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

class BBXFileManager;
class BBXInternalReport;
class TRSMultipartMimeStreamEncoder;

// Writes one report directory as one multipart package in "prepared": the
// fields "api_key" and "report_id" (each only when the report has one), then
// one part per record file of the directory in listing order, gzip-compressed
// (its compressed copy is written beside it as "<name>.gz"), or the plain file
// as "text/plain" when compression failed. Names beginning with "." and
// compressed copies an earlier attempt left are not packaged; nor are
// symbolic links, other files that are not regular, and files above
// kMaximumFileBytes, each logged and left as it is.
//
// The package is written under a dot name ("prepared/.<boundary>.multipartmime",
// which listings skip) and renamed to "<boundary>.multipartmime" only once every
// write and the close succeeded; otherwise it is removed and finalPath() stays
// empty, so the report directory is kept. A directory without a record to
// read gives no package either. Runs on the caller's thread.
class BBXPackageReportOperation {
public:
    static constexpr const char* kPackageExtension = "multipartmime";
    static constexpr const char* kCompressedExtension = "gz";
    static constexpr const char* kCompressedMimeType = "application/x-gzip";
    static constexpr const char* kPlainMimeType = "text/plain";
    static constexpr const char* kAPIKeyField = "api_key";
    static constexpr const char* kReportIdField = "report_id";
    // The largest file of a report packaged; a larger one is logged and
    // left out. sdk.log has no cap of its own (some 150 KB a crash at the
    // debug level), and every file is streamed, so the cap bounds the upload,
    // not memory.
    static constexpr std::uint64_t kMaximumFileBytes = std::uint64_t{256} << 20;

    BBXPackageReportOperation(std::shared_ptr<BBXInternalReport> report, BBXFileManager* fileManager);

    void main();
    void start() { main(); }
    void cancel() { cancelled_.store(true); }
    bool isCancelled() const { return cancelled_.load(); }

    // Adds the record at `path` as its compressed copy ("<path>.gz", written
    // beside it) or, failing that, as it is; each streamed, so a record of
    // any size costs a small buffer. False, logged, for a record that
    // is empty, larger than kMaximumFileBytes, or no regular file reached
    // through no symbolic link (the record, its copy and the report folder
    // are never followed: such a file is left as it is and not sent).
    static bool encodeFile(TRSMultipartMimeStreamEncoder& encoder, const std::string& path);

    std::string reportPath() const;
    std::string destinationDirectory() const;
    std::string packagedPathWithName(const std::string& name) const;
    // The package, once it is complete.
    const std::optional<std::string>& finalPath() const { return finalPath_; }

private:
    std::shared_ptr<BBXInternalReport> report_;
    BBXFileManager* fileManager_;
    std::optional<std::string> finalPath_;
    std::atomic<bool> cancelled_{false};
};
