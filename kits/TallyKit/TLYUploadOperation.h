#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "kits/TallyKit/TLYUploader.h"
#include "os/base/Operation.h"

// Builds the events request for one package and hands it to the uploader:
// a POST of the package file as it is, with the kit's header table. An
// operation cancelled before it starts sends nothing (the package waits on
// disk for the settings).
class TLYUploadOperation final : public os::Operation {
public:
    static constexpr const char* kUserAgent = "Tally Mac SDK/1.3.4";
    static constexpr const char* kClientType = "Tally Mac SDK";
    static constexpr const char* kClientVersion = "26";
    static constexpr const char* kClientDisplayVersion = "1.3.4";
    static constexpr const char* kClientBuildVersion = "26";

    TLYUploadOperation(std::shared_ptr<TLYUploader> uploader, std::string tallyURL, std::optional<std::string> apiKey,
                       std::filesystem::path multipartURL, std::string multipartMimeBoundary)
        : uploader_(std::move(uploader)),
          tallyURL_(std::move(tallyURL)),
          apiKey_(std::move(apiKey)),
          multipartURL_(std::move(multipartURL)),
          multipartMimeBoundary_(std::move(multipartMimeBoundary))
    {
    }

    const std::string& tallyURL() const { return tallyURL_; }
    const std::optional<std::string>& apiKey() const { return apiKey_; }
    const std::filesystem::path& multipartURL() const { return multipartURL_; }
    const std::string& multipartMimeBoundary() const { return multipartMimeBoundary_; }

    // The request as main() sends it.
    os::URLRequest request() const;
    // Whole seconds since 1970 by os::Date::now(), in decimal.
    static std::string currentTimestampString();

    void main() override;

private:
    std::shared_ptr<TLYUploader> uploader_;
    std::string tallyURL_;
    std::optional<std::string> apiKey_;
    std::filesystem::path multipartURL_;
    std::string multipartMimeBoundary_;
};
