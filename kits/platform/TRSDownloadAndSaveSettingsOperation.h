#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "kits/platform/network/TRSNetworkOperation.h"

class TRSNetworkClient;
class TRSDownloadAndSaveSettingsOperation;

class TRSDownloadAndSaveSettingsOperationDelegate {
public:
    virtual ~TRSDownloadAndSaveSettingsOperationDelegate() = default;
    virtual void operationDidDownloadAndSaveSettingsWithError(TRSDownloadAndSaveSettingsOperation& operation,
                                                              const std::optional<os::Error>& error) = 0;
};

// Downloads the settings and puts them in place as "settings.json". The file
// of an earlier launch stays until the new one has arrived as a JSON object;
// then the new one replaces it in one rename.
class TRSDownloadAndSaveSettingsOperation : public TRSNetworkOperation {
public:
    static constexpr const char* kErrorDomain = "TRSSDKSettingsErrorDomain";
    static constexpr const char* kAPIClientVersion = "1.6.11";

    TRSDownloadAndSaveSettingsOperation(std::string APIKey, std::weak_ptr<TRSDownloadAndSaveSettingsOperationDelegate> delegate,
                                        std::string settingsURL, std::filesystem::path settingsDirectoryPath,
                                        std::filesystem::path settingsFilePath, std::string installIdentifier,
                                        std::optional<std::string> advertisingToken,
                                        std::weak_ptr<TRSNetworkClient> networkClient);

    const std::string& settingsURL() const { return settingsURL_; }
    const std::optional<std::string>& advertisingToken() const { return advertisingToken_; }
    std::optional<os::Error> error() const;

    // The settings request: the standard fields and this download's own.
    os::URLRequest settingsRequest() const;

    void main() override;

private:
    void finish(const std::optional<os::Error>& error);
    // Puts the downloaded file in place; the error when it cannot be.
    std::optional<os::Error> saveDownload(const std::filesystem::path& location, int status);

    std::weak_ptr<TRSDownloadAndSaveSettingsOperationDelegate> delegate_;
    std::string settingsURL_;
    std::filesystem::path settingsDirectoryPath_;
    std::filesystem::path settingsFilePath_;
    std::string installIdentifier_;
    std::optional<std::string> advertisingToken_;
    std::weak_ptr<TRSNetworkClient> networkClient_;
    mutable std::mutex mutex_;
    std::optional<os::Error> error_;
};
