#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "kits/TallyKit/TLYDecimalNumber.h"
#include "kits/platform/TRSKit.h"
#include "os/base/Date.h"
#include "os/base/Value.h"

class TLYTallyController;

// The analytics kit's front. The application records its own events through
// these class methods, from any thread: each builds its event on the calling
// thread and hands it to the engine. Before the kit has started (Trestle::with
// starts it, or the crash kit with its beta token) events are dropped.
//
// Arguments that the caller may leave out are os::Value (null for none) and
// std::optional; a null attribute is not recorded.
class Tally {
public:
    static constexpr const char* kBundleIdentifier = "com.blackbox.tally.mac";
    static constexpr const char* kKitDisplayVersion = "1.3.4";
    static constexpr const char* kKitBuildVersion = "26";

    // Where the events go in the engine's place while tests install one. The
    // default recorder is empty: events go to the engine.
    struct Recorder {
        std::function<void(const std::string& name, const os::Value::Dictionary& customAttributes)> customEvent;
        std::function<void(const std::string& method, bool success, const os::Value::Dictionary& customAttributes)>
            login;
    };

    using Attributes = os::Value::Dictionary;
    using Price = std::optional<TLYDecimalNumber>;
    using V = os::Value;

    // The kit class "Tally" for Trestle::with, registered on first use.
    static const TRSKitClass& kitClass();
    static Tally& sharedInstance();

    // With a crash kit ("Blackbox") present, that kit starts Tally with its
    // beta token; otherwise Tally starts itself.
    static void initializeIfNeeded();
    static void startWithBetaToken(const std::optional<std::string>& betaToken);
    // Once per process; later calls do nothing.
    void start(const std::optional<std::string>& betaToken);
    // Null until started.
    TLYTallyController* tallyController() const { return tallyController_.load(std::memory_order_acquire); }

    static void logCustomEventWithName(const std::string& name, const Attributes& customAttributes = {});
    static void logSignUpWithMethod(const V& method, const V& success, const Attributes& customAttributes = {});
    static void logLoginWithMethod(const V& method, const V& success, const Attributes& customAttributes = {});
    static void logShareWithMethod(const V& method, const V& contentName, const V& contentType, const V& contentId,
                                   const Attributes& customAttributes = {});
    static void logInviteWithMethod(const V& method, const Attributes& customAttributes = {});
    static void logPurchaseWithPrice(const Price& price, const V& currency, const V& success, const V& itemName,
                                     const V& itemType, const V& itemId, const Attributes& customAttributes = {});
    static void logLevelStart(const V& levelName, const Attributes& customAttributes = {});
    static void logLevelEnd(const V& levelName, const V& score, const V& success,
                            const Attributes& customAttributes = {});
    static void logAddToCartWithPrice(const Price& price, const V& currency, const V& itemName, const V& itemType,
                                      const V& itemId, const Attributes& customAttributes = {});
    static void logStartCheckoutWithPrice(const Price& price, const V& currency, const V& itemCount,
                                          const Attributes& customAttributes = {});
    static void logRating(const V& rating, const V& contentName, const V& contentType, const V& contentId,
                          const Attributes& customAttributes = {});
    static void logContentViewWithName(const V& contentName, const V& contentType, const V& contentId,
                                       const Attributes& customAttributes = {});
    static void logSearchWithQuery(const V& query, const Attributes& customAttributes = {});

    // The crash of the previous session, reported by the crash kit on the
    // next launch; nullopt does nothing.
    static void logPreviousSessionCrashedOnDate(const std::optional<os::Date>& date);

    // Installs `recorder` and answers the one it replaces.
    static Recorder setRecorder(Recorder recorder);
    // Where logPreviousSessionCrashedOnDate's dates go in the engine's place
    // while tests install it (empty: to the engine); answers the one it
    // replaces.
    using CrashRecorder = std::function<void(const os::Date& date)>;
    static CrashRecorder setPreviousSessionCrashRecorder(CrashRecorder recorder);

private:
    Tally() = default;

    std::atomic<TLYTallyController*> tallyController_{nullptr};
};
