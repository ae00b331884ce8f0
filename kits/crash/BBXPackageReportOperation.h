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
// compressed copies an earlier attempt left are not packaged.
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

    BBXPackageReportOperation(std::shared_ptr<BBXInternalReport> report, BBXFileManager* fileManager);

    void main();
    void start() { main(); }
    void cancel() { cancelled_.store(true); }
    bool isCancelled() const { return cancelled_.load(); }

    // Writes `data` as the gzip file `path` (mode "w"); true only when the
    // data was not empty and every write and the close succeeded.
    static bool compressData(std::span<const std::uint8_t> data, const std::string& path);
    // Adds the file at `path`, whose bytes are `data`, as its compressed copy
    // or, failing that, as it is.
    void encode(TRSMultipartMimeStreamEncoder& encoder, std::span<const std::uint8_t> data, const std::string& path);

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
