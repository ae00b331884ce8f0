/*
 * Drives the start-up exchange with the service: a settings download, then at most one application
 * create or update, then the end of the shared network session.
 * beginSettingsAndOnboardingOperations stores the API key and kit versions and starts the
 * download. The operations call back into the delegate methods here, and those choose the next
 * step. hasAttemptedAppConfigure_ is set before any onboarding starts, so the download that
 * follows a creation ends the chain instead of onboarding again. mutex_ guards the key, the kit
 * versions, the client, the running operation and that flag.
 */
#include "kits/platform/TRSSettingsOnboardingManager.h"

#include <cstdlib>

#include "kits/platform/network/TRSNetworkClient.h"
#include "os/base/Bundle.h"
#include "os/base/Files.h"
#include "os/base/Format.h"
#include "os/base/Log.h"
#include "os/base/NotificationCenter.h"

namespace {

constexpr const char* kSettingsDataFolderFormat = "%@.data";
constexpr const char* kAvailableMessage = "[Trestle] Settings are available for consumption";
constexpr const char* kDownloadFailedMessage = "[Trestle] failed to download settings %@";
constexpr const char* kDownloadedMessage = "[Trestle] settings downloaded successfully";
constexpr const char* kAlreadyOnboardedMessage = "[Trestle] App already onboarded in this run of the app";
constexpr const char* kOnboardingCreateMessage = "[Trestle] Starting onboarding with app create";
constexpr const char* kOnboardingUpdateMessage = "[Trestle] Starting onboarding with app update";
constexpr const char* kConfigureFailedMessage = "[Trestle] unable to complete application configure: %@";
constexpr const char* kConfiguredMessage = "[Trestle] completed configure";
constexpr const char* kUpdateFailedMessage = "[Trestle] unable to complete application update: %@";
constexpr const char* kUpdatedMessage = "[Trestle] completed application update";
constexpr const char* kNoSettingsURLMessage = "[Trestle] failed to download settings %@";

} // namespace

TRSSettingsOnboardingManager::TRSSettingsOnboardingManager(const TRSApplicationIdentiferModel& model,
                                                           AdvertisingTokenSource advertisingToken)
    : appIdentifierModel_(model),
      advertisingToken_(std::move(advertisingToken)),
      settingsModel_(std::make_shared<TRSSettings>(settingsPath()))
{
}

TRSSettingsOnboardingManager::~TRSSettingsOnboardingManager()
{
    // A client is only made on first use, so a manager that never used the network has none to
    // end.
    if (networkClient_)
        networkClient_->invalidateAndCancel();
}

std::shared_ptr<TRSSettingsOnboardingManager> TRSSettingsOnboardingManager::make(const TRSApplicationIdentiferModel& model,
                                                                                 std::vector<os::Certificate> pinnedCertificates,
                                                                                 AdvertisingTokenSource advertisingToken)
{
    // The default source asks the shared SDK each time a download starts, not once here.
    if (!advertisingToken)
        advertisingToken = [] { return Trestle::sharedSDK().advertisingToken(); };
    std::shared_ptr<TRSSettingsOnboardingManager> manager(
        new TRSSettingsOnboardingManager(model, std::move(advertisingToken)));
    // These are set before the client exists, because client() builds it lazily and pins the
    // certificates at that point.
    manager->pinnedCertificates_ = std::move(pinnedCertificates);
    return manager;
}

void TRSSettingsOnboardingManager::installAsTrestleFactory(std::vector<os::Certificate> pinnedCertificates)
{
    Trestle::setSettingsAndOnboardingManagerFactory(
        [pinnedCertificates](const TRSApplicationIdentiferModel* model) -> std::shared_ptr<TRSSettingsOnboarding> {
            if (!model)
                return nullptr;
            return make(*model, pinnedCertificates);
        });
}

std::shared_ptr<TRSNetworkClient> TRSSettingsOnboardingManager::client()
{
    std::lock_guard lock(mutex_);
    // The client is created on first use and is then shared by the download and every onboarding
    // operation.
    if (!networkClient_)
        networkClient_ = TRSNetworkClient::make(nullptr, pinnedCertificates_);
    return networkClient_;
}

bool TRSSettingsOnboardingManager::hasAttemptedAppConfigure() const
{
    std::lock_guard lock(mutex_);
    return hasAttemptedAppConfigure_;
}

void TRSSettingsOnboardingManager::beginSettingsAndOnboardingOperations(
    const std::optional<std::string>& APIKey, const os::Value::Dictionary& kitVersionsByKitBundleIdentifier)
{
    {
        std::lock_guard lock(mutex_);
        // These are stored under the lock because beginSettingsDownload and beginOnboarding read
        // them later, including from the operations' callbacks.
        APIKey_ = APIKey;
        kitVersionsByKitBundleIdentifier_ = kitVersionsByKitBundleIdentifier;
    }
    beginSettingsDownload();
}

os::Value::Dictionary TRSSettingsOnboardingManager::settingsDictionary() const
{
    return settingsModel_->settingsDictionary().value_or(os::Value::Dictionary{});
}

std::optional<std::string> TRSSettingsOnboardingManager::settingsURL() const
{
    const std::optional<TRSIcon>& icon = appIdentifierModel_.icon();
    return settingsModel_->settingsURLForEndpoint(valueForConfigurationKey(kSettingsEndpointKey),
                                                  appIdentifierModel_.instanceIdentifier(),
                                                  icon ? std::optional<std::string>(icon->dataHash()) : std::nullopt);
}

void TRSSettingsOnboardingManager::beginSettingsDownload()
{
    std::optional<std::string> APIKey;
    {
        std::lock_guard lock(mutex_);
        APIKey = APIKey_;
    }
    const std::optional<std::string> url = settingsURL();
    // Without a key or a URL, the session ends at once and no delegate method runs; the log then
    // reads, for instance, "failed to download settings without an API key".
    if (!APIKey || !url) {
        // No key or no usable endpoint: nothing can be downloaded.
        os::log(os::format(kNoSettingsURLMessage, std::string(!APIKey ? "without an API key" : "without a valid URL")));
        finishNetworkingSession();
        return;
    }
    // The operation's delegate is this manager through weak_from_this, so the manager must be
    // owned by a shared_ptr, as make does.
    auto operation = std::make_shared<TRSDownloadAndSaveSettingsOperation>(
        *APIKey, weak_from_this(), *url, settingsDirectoryPath(), settingsPath(), appIdentifierModel_.installID(),
        advertisingToken_(), client());
    operation->start();
}

void TRSSettingsOnboardingManager::beginOnboarding(bool shouldCreate, const std::string& endpointString)
{
    std::shared_ptr<TRSOnboardingOperation> running;
    std::shared_ptr<TRSOnboardingOperation> operation;
    // The client is fetched before locking, because client() takes mutex_ itself and one thread
    // cannot lock a std::mutex twice.
    const std::shared_ptr<TRSNetworkClient> network = client();
    {
        std::lock_guard lock(mutex_);
        // Any running onboarding operation is taken out here and cancelled only after the lock is
        // released; the new operation replaces it.
        running = std::move(onboardingOperation_);
        operation = std::make_shared<TRSOnboardingOperation>(weak_from_this(), shouldCreate, APIKey_.value_or(""),
                                                             kitVersionsByKitBundleIdentifier_, appIdentifierModel_,
                                                             endpointString, network);
        onboardingOperation_ = operation;
    }
    if (running)
        running->cancel();
    operation->start();
}

std::filesystem::path TRSSettingsOnboardingManager::settingsDirectoryPath()
{
    // The folder is <caches>/<SDK identifier>.data/<main bundle identifier>, and settingsPath adds
    // kSettingsFileName inside it.
    return os::files::cachesDirectory() / os::format(kSettingsDataFolderFormat, Trestle::TRSSDKIdentifier) /
           os::Bundle::main().bundleIdentifier();
}

std::filesystem::path TRSSettingsOnboardingManager::settingsPath()
{
    return settingsDirectoryPath() / kSettingsFileName;
}

os::Value::Dictionary TRSSettingsOnboardingManager::configuration()
{
    const os::Value& configuration = os::Bundle::main().objectForInfoDictionaryKey(kConfigurationKey);
    return configuration.isDictionary() ? *configuration.asDictionary() : os::Value::Dictionary{};
}

os::Value::Dictionary TRSSettingsOnboardingManager::defaultConfiguration()
{
    os::Value::Dictionary defaults;
    defaults.set(kSettingsEndpointKey, kDefaultSettingsEndpoint);
    defaults.set(kConfigureEndpointKey, kDefaultConfigureEndpoint);
    return defaults;
}

std::string TRSSettingsOnboardingManager::valueForConfigurationKey(const std::string& key)
{
    // The lookup order is a non-empty environment variable named as the key, then a string in the
    // bundle's configuration, then the defaults; non-string values are skipped, and if nothing is
    // found the result is an empty string.
    if (const char* environment = std::getenv(key.c_str()); environment && *environment)
        return environment;
    for (const os::Value::Dictionary& source : {configuration(), defaultConfiguration()}) {
        const os::Value* value = source.find(key);
        if (value && value->isString())
            return *value->asString();
    }
    return {};
}

void TRSSettingsOnboardingManager::postSettingsDownloadCompletedNotification()
{
    TRSDebugLog(kAvailableMessage);
    os::NotificationCenter::defaultCenter().post(kSettingsAvailableNotification);
}

void TRSSettingsOnboardingManager::finishNetworkingSession()
{
    std::shared_ptr<TRSNetworkClient> network;
    {
        std::lock_guard lock(mutex_);
        // The client is copied under the lock and invalidated outside it; a manager that never
        // made a client has nothing to end.
        network = networkClient_;
    }
    if (network)
        network->invalidateAndCancel();
}

void TRSSettingsOnboardingManager::operationDidDownloadAndSaveSettingsWithError(TRSDownloadAndSaveSettingsOperation&,
                                                                                const std::optional<os::Error>& error)
{
    if (error) {
        // A failed download ends the session without posting the settings notification.
        os::log(os::format(kDownloadFailedMessage, error->description()));
        finishNetworkingSession();
        return;
    }
    TRSDebugLog(kDownloadedMessage);
    // The saved file has replaced the old one, so the cache is emptied and the next read loads the
    // new settings.
    settingsModel_->clearSettingsDictionary();
    {
        std::unique_lock lock(mutex_);
        if (hasAttemptedAppConfigure_) {
            // The lock is released before anything else runs, since finishNetworkingSession locks
            // mutex_ again.
            lock.unlock();
            TRSDebugLog(kAlreadyOnboardedMessage);
            postSettingsDownloadCompletedNotification();
            finishNetworkingSession();
            return;
        }
    }
    // A "new" status means there is no record yet: the flag is set first, the notification waits,
    // and the creation's callback downloads the settings again.
    if (settingsModel_->appNeedsOnboarding()) {
        TRSDebugLog(kOnboardingCreateMessage);
        {
            std::lock_guard lock(mutex_);
            hasAttemptedAppConfigure_ = true;
        }
        beginOnboarding(true, valueForConfigurationKey(kConfigureEndpointKey));
        return;
    }
    // The existing settings are usable, so they are announced before any update starts.
    postSettingsDownloadCompletedNotification();
    // update_required triggers a single PUT; otherwise the session ends here.
    if (settingsModel_->appUpdateRequired()) {
        TRSDebugLog(kOnboardingUpdateMessage);
        {
            std::lock_guard lock(mutex_);
            hasAttemptedAppConfigure_ = true;
        }
        beginOnboarding(false, valueForConfigurationKey(kConfigureEndpointKey));
        return;
    }
    finishNetworkingSession();
}

void TRSSettingsOnboardingManager::onboardingOperationDidCompleteAppCreationWithError(TRSOnboardingOperation&,
                                                                                      const std::optional<os::Error>& error)
{
    if (error) {
        os::log(os::format(kConfigureFailedMessage, error->description()));
        finishNetworkingSession();
        return;
    }
    {
        std::lock_guard lock(mutex_);
        // On success the finished operation is dropped and a second download fetches the new
        // record's settings; if that download succeeds, its callback finds the flag set, posts the
        // notification and ends the session.
        onboardingOperation_.reset();
    }
    TRSDebugLog(kConfiguredMessage);
    beginSettingsDownload();
}

void TRSSettingsOnboardingManager::onboardingOperationDidCompleteAppUpdateWithError(TRSOnboardingOperation&,
                                                                                    const std::optional<os::Error>& error)
{
    // An update is the last step whatever its outcome, so the session ends before the error is
    // even looked at.
    finishNetworkingSession();
    if (error) {
        os::log(os::format(kUpdateFailedMessage, error->description()));
        return;
    }
    {
        std::lock_guard lock(mutex_);
        onboardingOperation_.reset();
    }
    TRSDebugLog(kUpdatedMessage);
}
