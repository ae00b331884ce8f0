#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kits/platform/TRSApplicationIdentiferModel.h"
#include "kits/platform/TRSDownloadAndSaveSettingsOperation.h"
#include "kits/platform/TRSOnboardingOperation.h"
#include "kits/platform/TRSSettings.h"
#include "kits/platform/Trestle.h"
#include "os/base/ServerTrust.h"

class TRSNetworkClient;

// Downloads this build's settings once the kits have started, onboards the
// application when the service asks for it, and announces the settings with
// "TRSSettingsAvailableNotification". Per launch: a download, at most one
// onboarding (create or update), and after a create one more download.
//
// Its reactions run on the network client's task queues; the notification
// is posted from there. No main loop is needed.
class TRSSettingsOnboardingManager : public TRSSettingsOnboarding,
                                     public TRSDownloadAndSaveSettingsOperationDelegate,
                                     public TRSOnboardingOperationDelegate,
                                     public std::enable_shared_from_this<TRSSettingsOnboardingManager> {
public:
    static constexpr const char* kSettingsAvailableNotification = "TRSSettingsAvailableNotification";
    static constexpr const char* kConfigurationKey = "Blackbox";
    static constexpr const char* kSettingsEndpointKey = "SettingsEndpoint";
    static constexpr const char* kConfigureEndpointKey = "ConfigureEndpoint";
    static constexpr const char* kDefaultSettingsEndpoint = "https://settings.kits.vorlane.com";
    static constexpr const char* kDefaultConfigureEndpoint = "https://api.kits.vorlane.com";
    static constexpr const char* kSettingsFileName = "settings.json";

    // The registry's advertising token, asked for when a download begins.
    using AdvertisingTokenSource = std::function<std::optional<std::string>()>;

    static std::shared_ptr<TRSSettingsOnboardingManager> make(const TRSApplicationIdentiferModel& model,
                                                              std::vector<os::Certificate> pinnedCertificates,
                                                              AdvertisingTokenSource advertisingToken = nullptr);
    // Makes Trestle make one of these over its model, pinned to
    // `pinnedCertificates`: call before the first Trestle::with().
    static void installAsTrestleFactory(std::vector<os::Certificate> pinnedCertificates);

    ~TRSSettingsOnboardingManager() override;

    const TRSApplicationIdentiferModel& appIdentifierModel() const { return appIdentifierModel_; }
    TRSSettings& settingsModel() { return *settingsModel_; }
    // Null until the first download or onboarding makes it: its trust is set
    // up only once there is something to send.
    const std::shared_ptr<TRSNetworkClient>& networkClient() const { return networkClient_; }
    bool hasAttemptedAppConfigure() const;

    void beginSettingsAndOnboardingOperations(const std::optional<std::string>& APIKey,
                                              const os::Value::Dictionary& kitVersionsByKitBundleIdentifier) override;
    os::Value::Dictionary settingsDictionary() const override;

    void beginSettingsDownload();
    void beginOnboarding(bool shouldCreate, const std::string& endpointString);
    std::optional<std::string> settingsURL() const;

    // $XDG_CACHE_HOME/io.trestle.sdk.mac.data/<bundle identifier>
    static std::filesystem::path settingsDirectoryPath();
    static std::filesystem::path settingsPath();
    // The Info.plist "Blackbox" dictionary (empty without one).
    static os::Value::Dictionary configuration();
    static os::Value::Dictionary defaultConfiguration();
    // The environment, then configuration(), then defaultConfiguration().
    static std::string valueForConfigurationKey(const std::string& key);

    void postSettingsDownloadCompletedNotification();
    void finishNetworkingSession();

    void operationDidDownloadAndSaveSettingsWithError(TRSDownloadAndSaveSettingsOperation& operation,
                                                      const std::optional<os::Error>& error) override;
    void onboardingOperationDidCompleteAppCreationWithError(TRSOnboardingOperation& operation,
                                                            const std::optional<os::Error>& error) override;
    void onboardingOperationDidCompleteAppUpdateWithError(TRSOnboardingOperation& operation,
                                                          const std::optional<os::Error>& error) override;

private:
    TRSSettingsOnboardingManager(const TRSApplicationIdentiferModel& model, AdvertisingTokenSource advertisingToken);
    // The network client, made at the first call.
    std::shared_ptr<TRSNetworkClient> client();

    TRSApplicationIdentiferModel appIdentifierModel_;
    AdvertisingTokenSource advertisingToken_;
    std::shared_ptr<TRSSettings> settingsModel_;
    std::vector<os::Certificate> pinnedCertificates_;
    std::shared_ptr<TRSNetworkClient> networkClient_; // guarded by mutex_ once made

    mutable std::mutex mutex_;
    std::shared_ptr<TRSOnboardingOperation> onboardingOperation_;
    bool hasAttemptedAppConfigure_ = false;
    std::optional<std::string> APIKey_;
    os::Value::Dictionary kitVersionsByKitBundleIdentifier_;
};
