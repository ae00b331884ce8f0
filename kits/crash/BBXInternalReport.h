#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "os/base/Date.h"
#include "os/base/Value.h"

// One report directory as the next launch finds it: its identity (the
// execution identifier of the launch that wrote it), its metadata record,
// read once on first use, and what its record files say it is.
class BBXInternalReport {
public:
    static constexpr const char* kMetadataFileName = "metadata.bbxrecord";
    static constexpr const char* kBinaryImagesFileName = "binary_images.bbxrecord";
    static constexpr const char* kExceptionFileName = "exception.bbxrecord";
    static constexpr const char* kMachExceptionFileName = "mach_exception.bbxrecord";
    static constexpr const char* kSignalFileName = "signal.bbxrecord";

    // The identifier from the metadata's "identity"/"session_id"; where the
    // metadata has none (the launch ended before writing it), the directory's
    // name, which is the same execution identifier.
    explicit BBXInternalReport(std::string path);
    // Null unless both are given.
    static std::shared_ptr<BBXInternalReport> reportWithPath(const std::string& path);
    static std::shared_ptr<BBXInternalReport> reportWithPathAndExecutionIdentifier(const std::string& path,
                                                                                   const std::string& identifier);

    std::string path() const;
    void setPath(std::string path);
    const std::string& identifier() const { return identifier_; }

    std::string directoryName() const;
    std::string metadataPath() const { return pathForContentFile(kMetadataFileName); }
    std::string binaryImagePath() const { return pathForContentFile(kBinaryImagesFileName); }
    std::string pathForContentFile(const std::string& name) const;

    // The metadata's lines in file order.
    const os::Value::Array& metadataSections() const;
    std::optional<std::string> APIKey() const;
    std::optional<os::Date> dateCreated() const;
    std::optional<std::string> OSVersion() const;
    std::optional<std::string> OSBuildVersion() const;
    std::optional<std::string> bundleVersion() const;
    std::optional<std::string> bundleShortVersionString() const;

    // A crash file exists.
    bool isCrash() const;
    // A crash or a non-fatal record exists.
    bool needsToBeSubmitted() const;
    // The fault's time from the exception-port record, else the signal's;
    // nullopt unless a crash.
    std::optional<os::Date> crashedOnDate() const;

    static const std::vector<std::string>& crashFilenames();
    static const std::vector<std::string>& submittableFilenames();
    void enumerateSymbolicatableFilesInContent(const std::function<void(const std::string& path)>& block) const;
    bool checkExistenceOfAtLeastOnceFileInArray(const std::vector<std::string>& names) const;

    // The record file's lines, or nullopt when it is empty or unreadable.
    static std::optional<os::Value::Array> readCLSFileAtPath(const std::string& path);

private:
    BBXInternalReport(std::string path, std::string identifier);
    const os::Value& metadataValue(std::size_t section, const char* name, const char* key) const;
    std::optional<std::string> metadataString(std::size_t section, const char* name, const char* key) const;

    mutable std::mutex mutex_;
    std::string path_;
    std::string identifier_;
    mutable std::once_flag metadataOnce_;
    mutable os::Value::Array metadataSections_;
};
