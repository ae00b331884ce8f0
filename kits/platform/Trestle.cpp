/*
 * Runs the shared SDK object that kits are started through: with() starts it once, building the
 * shared instance on first use and passing the caller's kit list to startWith. The constructor
 * reads or creates the installation identifier in the store and builds the application identifier
 * model. If a factory was registered before then, it also makes the settings and onboarding
 * manager. startWith checks the kits, adds Passcode and Tally from the registry, moves Viewtrail
 * to the front, starts each kit in that order and then hands the API key and kit versions to the
 * manager. The Info.plist configuration and the API key are read lazily and cached under mutex_.
 */
#include "kits/platform/Trestle.h"

#include <algorithm>

#include "kits/platform/BBXUserDefaults.h"
#include "kits/platform/TRSEncoding.h"
#include "os/base/Bundle.h"
#include "os/base/Format.h"
#include "os/base/Log.h"
#include "os/base/Once.h"
#include "os/base/Strings.h"

namespace {

constexpr const char* kCalledMultipleTimesMessage =
    "[Trestle] [Trestle +with] called multiple times. Only the first call is honored, please pass all kits you "
    "wish to initialize";
constexpr const char* kAPIKeyMissingMessage =
    "[Trestle] Trestle API Key is nil! Trestle won't work unless there is a valid API Key setup in Info.plist";
constexpr const char* kKitVersionsMessage = "[Trestle] Initialized with kit versions: %@";
constexpr const char* kUnreadableInstallIDMessage =
    "[Trestle] the kits' store could not be read: using an installation identifier for this launch only";
constexpr const char* kNoBuildIdMessage =
    "[Trestle] the executable carries no build id: the settings are asked for without a build instance identifier "
    "and onboarding sends no slices";
constexpr const char* kUnstoredInstallIDMessage =
    "[Trestle] the kits' store could not be written: the new installation identifier lasts for this launch only, "
    "and no first install is reported";
constexpr const char* kUpgradeKitMessage = "[%@] Please upgrade to the latest version of \"%@\"";
constexpr const char* kNotAKitReason =
    "[%@] It appears that \"%@\" is not a valid Trestle Kit. Please make sure you only pass Trestle Kits to "
    "[Trestle with:].";
constexpr const char* kNoInfoPlistReason = "[%@] Cannot find Info.plist.";
constexpr const char* kConfigNotDictionaryReason = "[%@] Value of Info.plist key \"%@\" must be a NSDictionary.";
constexpr const char* kKitsNotArrayMessage = "[Trestle] [%@] Value of Info.plist[%@][%@] should be a NSArray.";
constexpr const char* kAPIKeyNotStringReason = "[%@] Value of Info.plist[%@][%@] must contain your %@ API Key.";

// The kits the registry knows by name.
constexpr const char* kPasscodeKitName = "Passcode";
constexpr const char* kBlackboxKitName = "Blackbox";
constexpr const char* kTallyKitName = "Tally";
constexpr const char* kViewtrailKitName = "Viewtrail";

// Kept apart from mutex_ because the factory is set before any Trestle exists and is read inside
// the constructor.
std::mutex& factoryMutex()
{
    static std::mutex mutex;
    return mutex;
}

// Empty until setSettingsAndOnboardingManagerFactory runs; the constructor reads it once, so a
// factory set after the shared instance exists is never used by it.
Trestle::SettingsAndOnboardingManagerFactory& factory()
{
    static Trestle::SettingsAndOnboardingManagerFactory shared;
    return shared;
}

bool contains(const std::vector<const TRSKitClass*>& kitClasses, const TRSKitClass* kitClass)
{
    // Compares pointers, so two class records with the same name still count as different kits.
    return std::find(kitClasses.begin(), kitClasses.end(), kitClass) != kitClasses.end();
}

// A legacy kit is usable when its shared instance answers start,
// bundleIdentifier and version.
std::shared_ptr<TRSLegacyKitInstance> usableLegacyInstance(const TRSKitClass& kitClass)
{
    if (!kitClass.sharedInstance)
        return nullptr;
    std::shared_ptr<TRSLegacyKitInstance> instance = kitClass.sharedInstance();
    // Missing any of the three makes the kit unusable: validateFABKitConformance then throws for
    // it and initializeKit skips it.
    if (!instance || !instance->start || !instance->bundleIdentifier || !instance->version)
        return nullptr;
    return instance;
}

// A fresh UUID as 32 lower-case hexadecimal digits.
std::string makeExecutionIdentifier()
{
    std::string identifier = TRSCreateUUIDString();
    // The hyphens are removed before lower-casing, leaving only the digits.
    std::erase(identifier, '-');
    return os::lowercased(identifier);
}

} // namespace

// Atomic so that TRSDebugLog can read it from any thread without taking mutex_.
std::atomic<bool> Trestle::debug_{false};

void TRSDebugLog(std::string_view message)
{
    if (Trestle::debug())
        os::log(message);
}

Trestle& Trestle::sharedSDK()
{
    static os::OnceFlag once;
    static Trestle* shared = nullptr;
    // Built at the first call with the standard store and the main bundle, so its constructor runs
    // there and never again; the instance is never deleted.
    os::dispatchOnce(once, [] { shared = new Trestle(BBXUserDefaults::standardUserDefaults(), os::Bundle::main()); });
    return *shared;
}

Trestle& Trestle::with(const std::vector<TRSKitReference>& kits)
{
    // The guard is taken before start-up runs, so a start-up that threw is not
    // run a second time either: only the first call is ever honoured. The lock
    // is recursive so that a kit calling with() while it starts gets the log
    // line rather than a deadlock.
    static std::recursive_mutex mutex;
    static bool started = false;
    std::lock_guard lock(mutex);
    // Later calls, whatever kits they pass, only log and answer the existing instance.
    if (started) {
        os::log(kCalledMultipleTimesMessage);
        return sharedSDK();
    }
    started = true;
    Trestle& shared = sharedSDK();
    // startWith may throw when a kit fails validation or the Info.plist configuration is missing
    // or malformed; started is already true, so such a throw ends start-up for good.
    shared.startWith(kits);
    return shared;
}

Trestle::Trestle(BBXUserDefaults& store, const os::Bundle& bundle) : store_(store), bundle_(bundle)
{
    if (std::optional<std::string> stored = readInstallationUUID()) {
        installID_ = std::move(*stored);
    } else if (store_.readFailed()) {
        // The identifier is most likely in the file that could not be read:
        // writing a new one over it, or calling this a first install, would
        // make an old installation look new. This launch gets one of its own.
        os::log(kUnreadableInstallIDMessage);
        installID_ = TRSCreateUUIDString();
    } else {
        // generateInstallationUUID sets installIDStored_, so it has to run before that flag is
        // read below.
        installID_ = generateInstallationUUID();
        // An identifier that could not be kept is new at every launch: calling
        // each of them a first install would report the same one again and
        // again.
        isFirstInstall_ = installIDStored_;
        if (!installIDStored_)
            os::log(kUnstoredInstallIDMessage);
    }
    // A new execution identifier is made each time a Trestle is constructed, unlike the
    // installation identifier, which is reused from the store.
    executionIdentifier_ = makeExecutionIdentifier();
    applicationIdentifierModel_ = TRSApplicationIdentiferModel::initWithInstallID(installID_, bundle_);
    if (!applicationIdentifierModel_) {
        // The settings are still downloaded and the kits still run, only without this build's identity.
        os::log(kNoBuildIdMessage);
        applicationIdentifierModel_ = TRSApplicationIdentiferModel::withoutExecutableInfo(installID_, bundle_);
    }
    // The factory is copied under factoryMutex and called after the lock is released, so a factory
    // that takes long, or sets the factory again, does not run under it.
    SettingsAndOnboardingManagerFactory make;
    {
        std::lock_guard lock(factoryMutex());
        make = factory();
    }
    if (make)
        settingsAndOnboardingManager_ = make(&*applicationIdentifierModel_);
}

std::optional<std::string> Trestle::readInstallationUUID()
{
    os::Value value = store_.objectForKeyByMigratingFromNSUserDefaults(kInstallationUUIDKey);
    // Anything but a non-empty string cannot identify the installation: a
    // new identifier replaces it.
    if (const std::string* string = value.asString(); string && !string->empty())
        return *string;
    return std::nullopt;
}

std::string Trestle::generateInstallationUUID()
{
    std::string identifier = TRSCreateUUIDString();
    store_.setString(identifier, kInstallationUUIDKey);
    // True only when synchronize succeeds; the constructor uses it to decide whether this launch
    // counts as a first install.
    installIDStored_ = store_.synchronize();
    return identifier;
}

void Trestle::startWith(const std::vector<TRSKitReference>& kits)
{
    // Without an API key no kit is started and nothing is downloaded; APIKey() has already logged
    // why. A missing or malformed Info.plist throws from here instead.
    if (!APIKey())
        return;
    std::vector<const TRSKitClass*> kitClasses = convertToKitClassesIfNeeded(kits);
    // Only the caller's kits are checked: Passcode and Tally added below are not validated, though
    // initializeKit still skips a legacy kit that is unusable.
    validateFABKitConformance(kitClasses);
    kitClasses = kitClassesByAddingPasscodeIfFound(std::move(kitClasses));
    kitClasses = kitClassesByAddingTallyIfFound(std::move(kitClasses));
    // Viewtrail is moved to the front last, so it also comes before the kits just added.
    kitClasses = kitClassesByEnsuringViewtrailIsFirst(std::move(kitClasses));
    setKitClasses(kitClasses);
    for (const TRSKitClass* kitClass : kitClasses)
        initializeKit(*kitClass);
    // Runs only after every kit's start has returned.
    onboardAppAndDownloadSettings();
}

std::string Trestle::instanceIdentifier() const
{
    return applicationIdentifierModel_->instanceIdentifier();
}

os::Value::Dictionary Trestle::trestleConfig()
{
    {
        std::lock_guard lock(mutex_);
        // Checked under the lock and parsed outside it: two threads may both parse, but the first
        // to store wins, so every caller sees the same dictionary.
        if (trestleConfig_)
            return *trestleConfig_;
    }
    const os::Value::Dictionary& info = bundle_.infoDictionary();
    // The bundle answers an empty dictionary where it found no Info.plist.
    os::Value::Dictionary config = validTrestleConfigFromInfoPlist(info.empty() ? nullptr : &info);
    std::lock_guard lock(mutex_);
    if (!trestleConfig_)
        trestleConfig_ = std::move(config);
    return *trestleConfig_;
}

std::optional<std::string> Trestle::APIKey()
{
    {
        std::lock_guard lock(mutex_);
        // A key given to setAPIKey takes precedence over the configuration, which is read only
        // while no key is set.
        if (APIKey_)
            return APIKey_;
    }
    const os::Value::Dictionary config = trestleConfig();
    std::lock_guard lock(mutex_);
    if (!APIKey_) {
        if (const os::Value* key = config.find(kAPIKeyKey); key && key->isString())
            APIKey_ = *key->asString();
    }
    if (!APIKey_)
        os::log(kAPIKeyMissingMessage);
    return APIKey_;
}

void Trestle::setAPIKey(std::optional<std::string> APIKey)
{
    std::lock_guard lock(mutex_);
    APIKey_ = std::move(APIKey);
}

std::optional<std::string> Trestle::advertisingToken() const
{
    std::lock_guard lock(mutex_);
    return advertisingToken_;
}

void Trestle::setAdvertisingToken(std::optional<std::string> token)
{
    std::lock_guard lock(mutex_);
    advertisingToken_ = std::move(token);
}

std::optional<os::Value::Dictionary> Trestle::configurationDictionaryForKitClass(const TRSKitClass& kitClass)
{
    return sharedSDK().configurationDictionaryForKit(kitClass);
}

// Entries that are not dictionaries or whose name differs are passed over; the first match wins.
std::optional<os::Value::Dictionary> Trestle::configurationDictionaryForKit(const TRSKitReference& kit)
{
    const os::Value::Dictionary config = trestleConfig();
    const os::Value* entries = config.find(kKitsKey);
    if (!entries || !entries->isArray())
        return std::nullopt;
    for (const os::Value& entry : *entries->asArray()) {
        const os::Value::Dictionary* dictionary = entry.asDictionary();
        if (!dictionary)
            continue;
        const os::Value* name = dictionary->find(kKitNameKey);
        if (!name || !name->isString() || *name->asString() != kit.kitClass().name)
            continue;
        const os::Value* info = dictionary->find(kKitInfoKey);
        if (info && info->isDictionary())
            return *info->asDictionary();
        // A listed kit without an info dictionary gets an empty one, unlike an unlisted kit, which
        // gets nullopt.
        return os::Value::Dictionary{};
    }
    return std::nullopt;
}

os::Value::Dictionary Trestle::kitVersionsByKitBundleIdentifier() const
{
    os::Value::Dictionary versions;
    for (const TRSKitClass* kitClass : kitClasses_) {
        // Kits that neither conform nor have a usable legacy instance are left out.
        if (kitClass->conformsToTRSKit()) {
            versions.set(kitClass->kit->bundleIdentifier(), kitClass->kit->kitDisplayVersion());
        } else if (auto instance = usableLegacyInstance(*kitClass)) {
            versions.set(instance->bundleIdentifier(), instance->version());
        }
    }
    // The SDK's own entry is set last, after every kit's.
    versions.set(TRSSDKIdentifier, TRSSDKVersion);
    TRSDebugLog(os::format(kKitVersionsMessage, os::Value(versions)));
    return versions;
}

std::shared_ptr<TRSSettingsOnboarding> Trestle::settingsAndOnboardingManager() const
{
    std::lock_guard lock(mutex_);
    return settingsAndOnboardingManager_;
}

void Trestle::setSettingsAndOnboardingManager(std::shared_ptr<TRSSettingsOnboarding> manager)
{
    std::lock_guard lock(mutex_);
    settingsAndOnboardingManager_ = std::move(manager);
}

os::Value::Dictionary Trestle::settings() const
{
    std::shared_ptr<TRSSettingsOnboarding> manager = settingsAndOnboardingManager();
    // Empty without a manager.
    return manager ? manager->settingsDictionary() : os::Value::Dictionary{};
}

void Trestle::onboardAppAndDownloadSettings()
{
    std::shared_ptr<TRSSettingsOnboarding> manager = settingsAndOnboardingManager();
    // APIKey() is asked again here; after a successful startWith it is already cached.
    if (manager)
        manager->beginSettingsAndOnboardingOperations(APIKey(), kitVersionsByKitBundleIdentifier());
}

void Trestle::setSettingsAndOnboardingManagerFactory(SettingsAndOnboardingManagerFactory make)
{
    std::lock_guard lock(factoryMutex());
    factory() = std::move(make);
}

std::vector<const TRSKitClass*> Trestle::convertToKitClassesIfNeeded(const std::vector<TRSKitReference>& kits)
{
    std::vector<const TRSKitClass*> kitClasses;
    kitClasses.reserve(kits.size());
    for (const TRSKitReference& kit : kits)
        kitClasses.push_back(&kit.kitClass());
    return kitClasses;
}

void Trestle::validateFABKitConformance(const std::vector<const TRSKitClass*>& kitClasses)
{
    for (const TRSKitClass* kitClass : kitClasses) {
        // A conforming kit passes; any other kit with a shared instance gets the upgrade message
        // even when it is usable.
        if (kitClass->conformsToTRSKit())
            continue;
        if (kitClass->sharedInstance) {
            os::log(os::format(kUpgradeKitMessage, kClassName, kitClass->name));
            if (usableLegacyInstance(*kitClass))
                continue;
        }
        // The first unusable kit throws; kits before it may already have been logged, and none has
        // been started yet.
        throw TRSException(os::format(kNotAKitReason, kClassName, kitClass->name));
    }
}

std::vector<const TRSKitClass*> Trestle::kitClassesByAddingPasscodeIfFound(std::vector<const TRSKitClass*> kitClasses)
{
    const TRSKitClass* passcode = TRSKitClassRegistry::kitClassNamed(kPasscodeKitName);
    // Passcode is appended at the end when it is registered and was not already passed.
    if (passcode && !contains(kitClasses, passcode))
        kitClasses.push_back(passcode);
    return kitClasses;
}

std::vector<const TRSKitClass*> Trestle::kitClassesByAddingTallyIfFound(std::vector<const TRSKitClass*> kitClasses)
{
    const TRSKitClass* blackbox = TRSKitClassRegistry::kitClassNamed(kBlackboxKitName);
    const TRSKitClass* tally = TRSKitClassRegistry::kitClassNamed(kTallyKitName);
    // Tally is appended only when Blackbox is among the kits, Tally conforms, and it is not
    // already there.
    if (blackbox && tally && contains(kitClasses, blackbox) && tally->conformsToTRSKit() && !contains(kitClasses, tally))
        kitClasses.push_back(tally);
    return kitClasses;
}

std::vector<const TRSKitClass*> Trestle::kitClassesByEnsuringViewtrailIsFirst(std::vector<const TRSKitClass*> kitClasses)
{
    const TRSKitClass* viewtrail = TRSKitClassRegistry::kitClassNamed(kViewtrailKitName);
    auto it = std::find(kitClasses.begin(), kitClasses.end(), viewtrail);
    // rotate over [begin, it + 1) moves Viewtrail to the front and keeps the others in order: [A,
    // B, V, C] becomes [V, A, B, C].
    if (viewtrail && it != kitClasses.end())
        std::rotate(kitClasses.begin(), it, it + 1);
    return kitClasses;
}

void Trestle::initializeKit(const TRSKitClass& kitClass)
{
    // Legacy kits start through their shared instance; an unusable one is skipped without a
    // message.
    if (!kitClass.conformsToTRSKit()) {
        if (auto instance = usableLegacyInstance(kitClass))
            instance->start();
        return;
    }
    // A conforming kit without initializeIfNeeded is simply not initialized.
    if (kitClass.kit->initializeIfNeeded)
        kitClass.kit->initializeIfNeeded();
}

os::Value::Dictionary Trestle::validTrestleConfigFromInfoPlist(const os::Value::Dictionary* infoDictionary)
{
    // Null means no Info.plist was found.
    if (!infoDictionary)
        throw TRSException(os::format(kNoInfoPlistReason, kClassName));
    const os::Value* config = infoDictionary->find(kInfoPlistKey);
    if (!config || !config->isDictionary())
        throw TRSException(os::format(kConfigNotDictionaryReason, kClassName, kInfoPlistKey));
    const os::Value::Dictionary& dictionary = *config->asDictionary();
    if (const os::Value* kits = dictionary.find(kKitsKey); !kits || !kits->isArray())
        os::log(os::format(kKitsNotArrayMessage, kClassName, kClassName, kKitsKey));
    // The API key, unlike the kit list, must be present as a string, or the whole configuration is
    // rejected.
    if (const os::Value* key = dictionary.find(kAPIKeyKey); !key || !key->isString())
        throw TRSException(os::format(kAPIKeyNotStringReason, kClassName, kClassName, kAPIKeyKey, kClassName));
    return dictionary;
}
