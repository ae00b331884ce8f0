#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "kits/crash/core/BBXContext.h"
#include "os/base/Date.h"
#include "os/base/Value.h"

class BBXInternalReport;

// The application delegate's view of a report of an earlier launch. Made with
// prefetching it is a read-only copy of the values, taken at once; otherwise
// each value is read on first use and kept, and key/value writes go to the
// report's own key/value files (while the capture core is initialised).
class BBXReport {
public:
    explicit BBXReport(std::shared_ptr<BBXInternalReport> internalReport, bool prefetchData = false);
    ~BBXReport();
    BBXReport(const BBXReport&) = delete;
    BBXReport& operator=(const BBXReport&) = delete;

    const std::shared_ptr<BBXInternalReport>& internalReport() const { return internalReport_; }
    bool readOnly() const { return readOnly_; }

    std::string identifier();
    // The report's custom keys (the user pairs), as texts.
    os::Value::Dictionary customKeys();
    std::optional<std::string> bundleVersion();
    std::optional<std::string> bundleShortVersionString();
    std::optional<os::Date> dateCreated();
    std::optional<os::Date> crashedOnDate();
    std::optional<std::string> OSVersion();
    std::optional<std::string> OSBuildVersion();
    bool isCrash();

    void setObjectValue(const os::Value& value, const std::string& key);
    void setUserIdentifier(const os::Value& identifier);
    void setUserName(const os::Value& name);
    void setUserEmail(const os::Value& email);
    // Write-only: nullopt.
    std::optional<std::string> userIdentifier() const { return std::nullopt; }
    std::optional<std::string> userName() const { return std::nullopt; }
    std::optional<std::string> userEmail() const { return std::nullopt; }

private:
    void writeKeyValue(const std::string& key, const os::Value& value, const BBXUserLoggingKVStorage& storage,
                       std::uint32_t& counter);
    void prefetch();

    std::shared_ptr<BBXInternalReport> internalReport_;
    bool readOnly_;
    std::string internalCompactedPath_;
    std::string internalIncrementalPath_;
    std::string userCompactedPath_;
    std::string userIncrementalPath_;
    BBXUserLoggingKVStorage internalStorage_{};
    BBXUserLoggingKVStorage userStorage_{};
    std::uint32_t internalCounter_ = 0;
    std::uint32_t userCounter_ = 0;
    bool wrote_ = false;

    std::recursive_mutex mutex_;
    std::optional<std::string> identifier_;
    std::optional<os::Value::Dictionary> customKeys_;
    std::optional<std::optional<std::string>> bundleVersion_;
    std::optional<std::optional<std::string>> bundleShortVersionString_;
    std::optional<std::optional<os::Date>> dateCreated_;
    std::optional<std::optional<os::Date>> crashedOnDate_;
    std::optional<std::optional<std::string>> OSVersion_;
    std::optional<std::optional<std::string>> OSBuildVersion_;
    std::optional<bool> isCrash_;
};
