#pragma once

#include <optional>
#include <string>

#include "os/base/Error.h"
#include "os/base/Result.h"
#include "os/base/Value.h"

namespace os {
class Bundle;
}

// A newer test build that the beta service offers: where to get it, its
// version, and the texts for offering it (the bundle's "Blackbox" strings
// table, else the built-in English).
class BBXBetaUpdate {
public:
    static constexpr const char* kURLKey = "url";
    static constexpr const char* kVersionKey = "version_string";

    // `bundle` null stands for the main bundle. A "url" that is no absolute
    // URL with a scheme and a host, or an answer that is no dictionary, is
    // an NSURLErrorDomain error -1017 (cannot parse response).
    static os::Result<BBXBetaUpdate> betaUpdateWithDictionary(const os::Value& dictionary,
                                                              const os::Bundle* bundle = nullptr);

    const std::string& url() const { return url_; }
    // Absent when the answer had no "version_string" string.
    const std::optional<std::string>& version() const { return version_; }

    std::string promptTitle() const;
    // "A new version of <display name> is available for testing."
    std::string promptMessage() const;
    std::string cancelLabel() const;
    std::string installLabel() const;

private:
    BBXBetaUpdate(std::string url, std::optional<std::string> version, const os::Bundle* bundle)
        : url_(std::move(url)), version_(std::move(version)), bundle_(bundle)
    {
    }
    std::string localized(const char* key, const char* fallback) const;

    std::string url_;
    std::optional<std::string> version_;
    const os::Bundle* bundle_;
};
