/*
 * Routes the application's analytics calls to the engine. Each public log method builds a custom
 * or predefined event on the calling thread and hands it to the controller held by the shared
 * instance; while that controller is still null, the event is dropped. Tests can install a
 * Recorder or CrashRecorder. The custom-event, login and previous-crash paths copy these under one
 * mutex and, when the matching function is set, call it instead of building an event. start
 * creates the controller once per process, and initializeIfNeeded defers to the crash kit when
 * that kit is registered.
 */
#include "kits/TallyKit/Tally.h"

#include <mutex>

#include "kits/TallyKit/TLYCrashEvent.h"
#include "kits/TallyKit/TLYCustomEvent.h"
#include "kits/TallyKit/TLYLogger.h"
#include "kits/TallyKit/TLYPredefinedEvent.h"
#include "kits/TallyKit/TLYTallyController.h"
#include "kits/platform/Trestle.h"
#include "os/base/Log.h"
#include "os/base/Once.h"

namespace {

// Registry name of the crash kit; when it is present and conforming, it starts Tally in place of
// Tally starting itself.
constexpr const char* kBlackboxKitName = "Blackbox";
constexpr const char* kEmptyNameMessage = "[Tally] Custom event name must not be empty. Ignoring event.";

// Guards both recorder slots, so a swap and a read never overlap.
std::mutex recorderMutex;

// Function-local static, so the slot is built on first use and never depends on the order in which
// globals of other files are initialized.
Tally::Recorder& recorder()
{
    static Tally::Recorder instance;
    return instance;
}

Tally::CrashRecorder& previousSessionCrashRecorder()
{
    static Tally::CrashRecorder instance;
    return instance;
}

// A copy taken under the lock, so a recorder may itself log or be replaced
// while it runs.
Tally::Recorder currentRecorder()
{
    std::lock_guard lock(recorderMutex);
    return recorder();
}

// Maps an empty dictionary to null so the event carries no attributes at all; the default {}
// argument therefore yields nullptr.
const Tally::Attributes* orNull(const Tally::Attributes& attributes)
{
    return attributes.empty() ? nullptr : &attributes;
}

// Before start() has stored a controller, tallyController() is null and the event is simply
// destroyed here.
void send(TLYEventPointer event)
{
    if (TLYTallyController* controller = Tally::sharedInstance().tallyController())
        controller->logEvent(std::move(event));
}

} // namespace

// Builds the kit description on every call but registers it once: the static reference is bound by
// the first call, and later calls return that registered class while their freshly built kit goes
// unused.
const TRSKitClass& Tally::kitClass()
{
    TRSKit kit;
    kit.bundleIdentifier = [] { return std::string(kBundleIdentifier); };
    kit.kitDisplayVersion = [] { return std::string(kKitDisplayVersion); };
    kit.kitBuildVersion = [] { return std::optional<std::string>(kKitBuildVersion); };
    kit.initializeIfNeeded = [] { initializeIfNeeded(); };
    static const TRSKitClass& registered = TRSKitClassRegistry::registerKitClass(TRSKitClass{"Tally", kit, {}});
    return registered;
}

Tally& Tally::sharedInstance()
{
    // The function-local static makes concurrent first callers agree on one instance, and it is
    // never deleted.
    static Tally* shared = new Tally; // the engine it starts lives as long as the process
    return *shared;
}

void Tally::initializeIfNeeded()
{
    // With the crash kit registered and conforming, only its initializer runs and Tally does not
    // start here; a kit without an initializer starts nothing.
    const TRSKitClass* blackbox = TRSKitClassRegistry::kitClassNamed(kBlackboxKitName);
    if (blackbox && blackbox->conformsToTRSKit()) {
        if (blackbox->kit->initializeIfNeeded)
            blackbox->kit->initializeIfNeeded();
        return;
    }
    // Without the crash kit there is no beta token, so the engine starts with none.
    sharedInstance().start(std::nullopt);
}

void Tally::startWithBetaToken(const std::optional<std::string>& betaToken) { sharedInstance().start(betaToken); }

void Tally::start(const std::optional<std::string>& betaToken)
{
    // dispatchOnce lets only the first caller's betaToken reach the controller; a later call with
    // a different token changes nothing.
    static os::OnceFlag once;
    os::dispatchOnce(once, [&] {
        TLYLogger::sharedLogger().setDebugMode(Trestle::debug());
        TLYLogger::sharedLogger().log("Initialized");
        // The release store pairs with the acquire load in tallyController(), so a thread that
        // sees the pointer also sees the constructed controller and the logger settings made just
        // above.
        tallyController_.store(new TLYTallyController(betaToken), std::memory_order_release);
    });
}

void Tally::logCustomEventWithName(const std::string& name, const Attributes& customAttributes)
{
    // An installed customEvent receives the name even when it is empty; the empty-name check below
    // applies only on the engine path.
    if (const Recorder current = currentRecorder(); current.customEvent) {
        current.customEvent(name, customAttributes);
        return;
    }
    if (name.empty()) {
        os::log(kEmptyNameMessage);
        return;
    }
    send(std::make_shared<TLYCustomEvent>(name, orNull(customAttributes)));
}

void Tally::logSignUpWithMethod(const V& method, const V& success, const Attributes& customAttributes)
{
    // No recorder hook here: sign-up goes straight to the engine, as do all predefined events
    // below except login.
    send(TLYPredefinedEvent::signUpEventWithMethod(method, success, orNull(customAttributes)));
}

void Tally::logLoginWithMethod(const V& method, const V& success, const Attributes& customAttributes)
{
    if (const Recorder current = currentRecorder(); current.login) {
        // The recorder receives plain values from stringValue() and boolValue(), plus the full
        // attributes dictionary, empty or not.
        current.login(method.stringValue(), success.boolValue(), customAttributes);
        return;
    }
    send(TLYPredefinedEvent::loginEventWithMethod(method, success, orNull(customAttributes)));
}

void Tally::logShareWithMethod(const V& method, const V& contentName, const V& contentType, const V& contentId,
                               const Attributes& customAttributes)
{
    send(TLYPredefinedEvent::shareEventWithMethod(method, contentName, contentType, contentId,
                                                  orNull(customAttributes)));
}

void Tally::logInviteWithMethod(const V& method, const Attributes& customAttributes)
{
    send(TLYPredefinedEvent::inviteEventWithMethod(method, orNull(customAttributes)));
}

void Tally::logPurchaseWithPrice(const Price& price, const V& currency, const V& success, const V& itemName,
                                 const V& itemType, const V& itemId, const Attributes& customAttributes)
{
    send(TLYPredefinedEvent::purchaseEventWithPrice(price, currency, success, itemName, itemType, itemId,
                                                    orNull(customAttributes)));
}

void Tally::logLevelStart(const V& levelName, const Attributes& customAttributes)
{
    send(TLYPredefinedEvent::levelStartEventWithLevelName(levelName, orNull(customAttributes)));
}

void Tally::logLevelEnd(const V& levelName, const V& score, const V& success, const Attributes& customAttributes)
{
    send(TLYPredefinedEvent::levelEndEventWithLevelName(levelName, score, success, orNull(customAttributes)));
}

void Tally::logAddToCartWithPrice(const Price& price, const V& currency, const V& itemName, const V& itemType,
                                  const V& itemId, const Attributes& customAttributes)
{
    send(TLYPredefinedEvent::addToCartEventWithPrice(price, currency, itemName, itemType, itemId,
                                                     orNull(customAttributes)));
}

void Tally::logStartCheckoutWithPrice(const Price& price, const V& currency, const V& itemCount,
                                      const Attributes& customAttributes)
{
    send(TLYPredefinedEvent::startCheckoutEventWithPrice(price, currency, itemCount, orNull(customAttributes)));
}

void Tally::logRating(const V& rating, const V& contentName, const V& contentType, const V& contentId,
                      const Attributes& customAttributes)
{
    send(TLYPredefinedEvent::ratingEventWithRating(rating, contentName, contentType, contentId,
                                                   orNull(customAttributes)));
}

void Tally::logContentViewWithName(const V& contentName, const V& contentType, const V& contentId,
                                   const Attributes& customAttributes)
{
    send(TLYPredefinedEvent::contentViewEventWithName(contentName, contentType, contentId, orNull(customAttributes)));
}

void Tally::logSearchWithQuery(const V& query, const Attributes& customAttributes)
{
    send(TLYPredefinedEvent::searchEventWithQuery(query, orNull(customAttributes)));
}

void Tally::logPreviousSessionCrashedOnDate(const std::optional<os::Date>& date)
{
    // An absent date returns before any lock is taken.
    if (!date)
        return;
    // Copied under the lock and called after it is released, so the crash recorder may install a
    // replacement without deadlocking.
    CrashRecorder crashRecorder;
    {
        std::lock_guard lock(recorderMutex);
        crashRecorder = previousSessionCrashRecorder();
    }
    if (crashRecorder) {
        crashRecorder(*date);
        return;
    }
    TLYTallyController* controller = sharedInstance().tallyController();
    // Crash events take logCrashEvent rather than logEvent and carry kUnknown; nothing is logged
    // before the engine has started.
    if (controller)
        controller->logCrashEvent(std::make_shared<TLYCrashEvent>(*date, TLYCrashEvent::kUnknown));
}

Tally::CrashRecorder Tally::setPreviousSessionCrashRecorder(CrashRecorder replacement)
{
    std::lock_guard lock(recorderMutex);
    // The old recorder is moved out and the new one moved in under the same lock, so a reader sees
    // one or the other, never a half-swapped slot.
    CrashRecorder previous = std::move(previousSessionCrashRecorder());
    previousSessionCrashRecorder() = std::move(replacement);
    return previous;
}

Tally::Recorder Tally::setRecorder(Recorder replacement)
{
    std::lock_guard lock(recorderMutex);
    Recorder previous = std::move(recorder());
    recorder() = std::move(replacement);
    return previous;
}
