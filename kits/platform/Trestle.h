#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "kits/platform/TRSApplicationIdentiferModel.h"
#include "kits/platform/TRSKit.h"
#include "os/base/Value.h"

class BBXUserDefaults;

namespace os {
class Bundle;
}

// Raised where the kits' configuration is unusable: a missing or malformed
// Info.plist "Trestle" dictionary, or something passed to Trestle::with that
// is no kit. name() is "TRSException"; what() is the reason.
class TRSException : public std::runtime_error {
public:
    static constexpr const char* kName = "TRSException";
    explicit TRSException(const std::string& reason) : std::runtime_error(reason) {}
    const char* name() const { return kName; }
    std::string reason() const { return what(); }
};

// What the registry needs of the settings download and onboarding: it starts
// them once the kits are running and reads the downloaded settings. The
// network layer provides the implementation and installs a factory for it
// with Trestle::setSettingsAndOnboardingManagerFactory; without one, start-up
// ends after the kits and there are no settings.
class TRSSettingsOnboarding {
public:
    virtual ~TRSSettingsOnboarding() = default;
    virtual void beginSettingsAndOnboardingOperations(const std::optional<std::string>& APIKey,
                                                      const os::Value::Dictionary& kitVersionsByKitBundleIdentifier) = 0;
    virtual os::Value::Dictionary settingsDictionary() const = 0;
};

// The registry and start-up point of the kits in this process. The
// application calls Trestle::with() once at launch with the kits it wants;
// the kits reach the one instance through sharedSDK().
class Trestle {
public:
    static constexpr const char* kClassName = "Trestle";
    static constexpr const char* kInfoPlistKey = "Trestle";
    static constexpr const char* kAPIKeyKey = "APIKey";
    static constexpr const char* kKitsKey = "Kits";
    static constexpr const char* kKitNameKey = "KitName";
    static constexpr const char* kKitInfoKey = "KitInfo";
    static constexpr const char* kInstallationUUIDKey = "com.blackbox.iuuid";

    // The SDK core's own entry among the kit versions and in request headers.
    static constexpr const char* TRSSDKIdentifier = "io.trestle.sdk.mac";
    static constexpr const char* TRSSDKVersion = "1.6.11";
    static constexpr const char* TRSSDKBuildVersion = "60";

    using SettingsAndOnboardingManagerFactory =
        std::function<std::shared_ptr<TRSSettingsOnboarding>(const TRSApplicationIdentiferModel* model)>;

    // The one instance, over BBXUserDefaults::standardUserDefaults() and the
    // main bundle, made on first use.
    static Trestle& sharedSDK();

    // Starts the kits: the first call runs start-up() on sharedSDK(); every
    // later call only logs that it is ignored. Returns sharedSDK(). Throws
    // TRSException for an unusable configuration or kit list (and then no kit
    // has started, and later calls are still ignored).
    static Trestle& with(const std::vector<TRSKitReference>& kits);

    // The instance that sharedSDK() is, over a store and a bundle of the
    // caller's (tests make their own): reads or creates the installation
    // identifier and makes this launch's execution identifier. When the
    // store's file is there but could not be read, nothing is stored and it
    // is no first install: the launch uses an identifier of its own.
    Trestle(BBXUserDefaults& store, const os::Bundle& bundle);
    Trestle(const Trestle&) = delete;
    Trestle& operator=(const Trestle&) = delete;

    // The body of with(): no API key stops it; else the kit list is checked
    // and completed, each kit is initialised in order and the settings
    // download begins.
    void startWith(const std::vector<TRSKitReference>& kits);

    // The diagnostic switch of every kit (and pinning's off switch). One
    // process has one registry, so the flag is the process's.
    static bool debug() { return debug_.load(std::memory_order_relaxed); }
    static void setDebug(bool debug) { debug_.store(debug, std::memory_order_relaxed); }

    bool isFirstInstall() const { return isFirstInstall_; }
    const std::string& installID() const { return installID_; }
    const std::string& executionIdentifier() const { return executionIdentifier_; }
    const std::vector<const TRSKitClass*>& kitClasses() const { return kitClasses_; }
    void setKitClasses(std::vector<const TRSKitClass*> kitClasses) { kitClasses_ = std::move(kitClasses); }
    // Without a build id in the executable, a model of what is known without it.
    const TRSApplicationIdentiferModel& applicationIdentifierModel() const { return *applicationIdentifierModel_; }
    // The model's instance identifier; empty when the executable has no build id.
    std::string instanceIdentifier() const;

    // The validated Info.plist "Trestle" dictionary, read once it is first
    // asked for; throws TRSException (and keeps nothing) when it is unusable.
    os::Value::Dictionary trestleConfig();
    // Its "APIKey"; nullopt (logged) when there is none. setAPIKey() lets the
    // crash kit's older start call provide it.
    std::optional<std::string> APIKey();
    void setAPIKey(std::optional<std::string> APIKey);

    std::optional<std::string> advertisingToken() const;
    void setAdvertisingToken(std::optional<std::string> token);

    // The "KitInfo" of the kit's entry in "Kits" (empty when the entry has
    // none), or nullopt when the kit has no entry.
    static std::optional<os::Value::Dictionary> configurationDictionaryForKitClass(const TRSKitClass& kitClass);
    std::optional<os::Value::Dictionary> configurationDictionaryForKit(const TRSKitReference& kit);

    // Bundle identifier -> display version of every kit, the SDK core's
    // included.
    os::Value::Dictionary kitVersionsByKitBundleIdentifier() const;

    std::shared_ptr<TRSSettingsOnboarding> settingsAndOnboardingManager() const;
    void setSettingsAndOnboardingManager(std::shared_ptr<TRSSettingsOnboarding> manager);
    // The downloaded settings; empty before they are there.
    os::Value::Dictionary settings() const;
    void onboardAppAndDownloadSettings();

    // Installed by the network layer; applies to instances made afterwards.
    static void setSettingsAndOnboardingManagerFactory(SettingsAndOnboardingManagerFactory factory);

    // The steps of start-up and configuration, each on its own.
    static std::vector<const TRSKitClass*> convertToKitClassesIfNeeded(const std::vector<TRSKitReference>& kits);
    static void validateFABKitConformance(const std::vector<const TRSKitClass*>& kitClasses);
    static std::vector<const TRSKitClass*> kitClassesByAddingPasscodeIfFound(std::vector<const TRSKitClass*> kitClasses);
    static std::vector<const TRSKitClass*> kitClassesByAddingTallyIfFound(std::vector<const TRSKitClass*> kitClasses);
    static std::vector<const TRSKitClass*> kitClassesByEnsuringViewtrailIsFirst(std::vector<const TRSKitClass*> kitClasses);
    static void initializeKit(const TRSKitClass& kitClass);
    // Null stands for an application without an Info.plist.
    static os::Value::Dictionary validTrestleConfigFromInfoPlist(const os::Value::Dictionary* infoDictionary);

private:
    std::optional<std::string> readInstallationUUID();
    std::string generateInstallationUUID();

    static std::atomic<bool> debug_;

    BBXUserDefaults& store_;
    const os::Bundle& bundle_;
    bool isFirstInstall_ = false;
    bool installIDStored_ = false; // the last generated identifier reached the store's file
    std::string installID_;
    std::string executionIdentifier_;
    std::optional<TRSApplicationIdentiferModel> applicationIdentifierModel_; // set by the constructor
    std::vector<const TRSKitClass*> kitClasses_;

    // The lazily read configuration and what the kits set later, read from
    // their queues.
    mutable std::mutex mutex_;
    std::optional<os::Value::Dictionary> trestleConfig_;
    std::optional<std::string> APIKey_;
    std::optional<std::string> advertisingToken_;
    std::shared_ptr<TRSSettingsOnboarding> settingsAndOnboardingManager_;
};

// Writes a kit diagnostic, only while Trestle::debug() is set. Errors and the
// lines the kits must always show go to os::log() directly.
void TRSDebugLog(std::string_view message);
