/*
 * Asks a beta-update endpoint for a newer build of the application and keeps what it finds. start
 * reads the beta token once; if there is one, it registers for the settings-available
 * notification, whose handler calls checkForUpdate. A check moves onto the controller's serial
 * queue and is skipped when beta is unsupported, checks are suspended, or a request is already in
 * flight. Otherwise it sends one request whose completion returns to the same queue, suspends
 * further checks for the configured duration and parses the JSON; a valid update is then stored
 * from the main queue. Every callback holds only a weak_ptr, so a controller released meanwhile
 * ends the chain silently.
 */
#include "kits/crash/BBXBetaController.h"

#include <cmath>

#include "kits/crash/BBXReportsController.h"
#include "kits/crash/Blackbox.h"
#include "kits/platform/TRSApplicationInfo.h"
#include "kits/platform/TRSSettingsOnboardingManager.h"
#include "kits/platform/Trestle.h"
#include "kits/platform/network/TRSNetworkClient.h"
#include "kits/platform/network/TRSNetworkOperation.h"
#include "kits/platform/network/TRSKitRoots.h"
#include "kits/platform/network/TRSURLBuilder.h"
#include "os/base/Bundle.h"
#include "os/base/Format.h"

namespace {

// No process of this platform is an application extension.
constexpr bool kIsApplicationExtension = false;
// Platform segment of the update-check path.
constexpr const char* kPlatform = "mac";

// A null bundle stands for the main bundle, both in the support check and in URL building.
const os::Bundle& bundleOr(const os::Bundle* bundle) { return bundle ? *bundle : os::Bundle::main(); }

} // namespace

// The default token source answers no token, so start() returns false unless Options supplies a
// source.
std::optional<std::string> BBXBetaTokenSource() { return std::nullopt; }

std::shared_ptr<BBXBetaController> BBXBetaController::make(BBXBetaControllerDelegate* delegate)
{
    return make(delegate, Options());
}

std::shared_ptr<BBXBetaController> BBXBetaController::make(BBXBetaControllerDelegate* delegate, Options options)
{
    // Owned by a shared_ptr from the start; weak_from_this in start and in every check depends on
    // that, and would yield empty pointers otherwise.
    return std::shared_ptr<BBXBetaController>(new BBXBetaController(delegate, std::move(options)));
}

BBXBetaController::BBXBetaController(BBXBetaControllerDelegate* delegate, Options options)
    : delegate_(delegate),
      tokenSource_(options.tokenSource ? std::move(options.tokenSource) : TokenSource(BBXBetaTokenSource)),
      bundle_(options.bundle),
      queue_(std::make_shared<os::SerialQueue>(kQueueLabel))
{
    // Pinned certificates default to TRSKitRoots() when the options give none; a client that fails
    // to build leaves networkClient_ null, which each request checks.
    networkClient_ = TRSNetworkClient::make(
        nullptr, options.pinnedCertificates ? std::move(options.pinnedCertificates) : TRSKitRoots());
    if (!networkClient_)
        TRSDebugLog("[Blackbox:Beta] Failed to configure networking");
}

BBXBetaController::~BBXBetaController()
{
    // The observer goes first, so no notification can start a check while the client is being
    // cancelled.
    settingsObserver_.reset();
    if (networkClient_)
        networkClient_->invalidateAndCancel();
    // The last reference may go in one of the queue's own blocks, where the
    // queue must not be destroyed: it goes on the global pool.
    os::DispatchQueue::global().async([queue = std::move(queue_)] {});
}

bool BBXBetaController::isBetaSupported(const os::Bundle* bundle)
{
    return !kIsApplicationExtension &&
           TRSApplicationInstallSource(bundleOr(bundle)) == TRSInstallSource::SignedForDistribution;
}

std::optional<std::string> BBXBetaController::betaToken()
{
    // call_once runs the token source at most once, even under concurrent callers; a nullopt
    // answer is cached as well, so the source is never asked again.
    std::call_once(tokenOnce_, [this] { betaToken_ = tokenSource_(); });
    return betaToken_;
}

bool BBXBetaController::start()
{
    // Without a token no observer is added, so no check is ever triggered by settings becoming
    // available.
    if (!betaToken())
        return false;
    std::weak_ptr<BBXBetaController> weak = weak_from_this();
    settingsObserver_ = os::NotificationCenter::defaultCenter().addObserver(
        TRSSettingsOnboardingManager::kSettingsAvailableNotification, nullptr, nullptr,
        [weak](const os::Notification&) {
            if (auto controller = weak.lock())
                controller->checkForUpdate();
        });
    return true;
}

void BBXBetaController::checkForUpdate()
{
    std::weak_ptr<BBXBetaController> weak = weak_from_this();
    maybeGetUpdate([weak](const std::optional<BBXBetaUpdate>& update) {
        if (auto controller = weak.lock())
            controller->didGetUpdate(update);
    });
}

void BBXBetaController::maybeGetUpdate(std::function<void(const std::optional<BBXBetaUpdate>&)> block)
{
    std::weak_ptr<BBXBetaController> weak = weak_from_this();
    // Everything below runs on the serial queue, so the skip conditions and the request start see
    // one consistent state per block.
    queue_->async([weak, block = std::move(block)] {
        auto controller = weak.lock();
        // Skips silently when the controller is gone, beta is unsupported, checks are suspended or
        // a request is running; block is then never called.
        if (!controller || !controller->shouldGetUpdates() || controller->retrying())
            return;
        controller->loadUpdateWithCompletionBlock(
            [block](const std::optional<BBXBetaUpdate>& update, const std::optional<os::Error>&) { block(update); });
    });
}

// On the controller's queue. The check, the request and the mark that one is
// running happen in one turn of the queue, so of two checks asked for at once
// only the first sends.
void BBXBetaController::loadUpdateWithCompletionBlock(
    std::function<void(const std::optional<BBXBetaUpdate>&, const std::optional<os::Error>&)> block)
{
    TRSDebugLog("[Blackbox:Beta] Loading beta update");
    const std::optional<std::string> url = betaUpdateURL();
    TRSDebugLog(os::format("[Blackbox:Beta] Beta Update-Check url string: '%@'", url.value_or("")));
    // Without a URL nothing is sent and retrying_ stays untouched, so a later check may try again.
    if (!url)
        return;
    const os::URLRequest request = betaUpdateRequest(*url);
    // exchange sets the mark and returns its previous value in one step; true means a request is
    // already in flight, and this one is dropped.
    if (retrying_.exchange(true))
        return;
    if (!networkClient_)
        return; // nowhere to send it: no further check runs in this process
    std::weak_ptr<BBXBetaController> weak = weak_from_this();
    networkClient_->startDataTaskWithRequest(
        request, kRetryLimit,
        [weak, block = std::move(block)](const std::optional<os::Value::Data>& data,
                                         const std::optional<os::HTTPURLResponse>&,
                                         const std::optional<os::Error>& error) {
            auto controller = weak.lock();
            if (!controller)
                return;
            // The network may complete on another thread; hopping back keeps retrying_, suspension
            // and parsing on the serial queue, and the inner block locks the weak pointer again.
            controller->queue_->async([weak, data, error, block] {
                if (auto again = weak.lock())
                    again->handledCompletedBetaRequestWithData(data, error, block);
            });
        });
}

void BBXBetaController::handledCompletedBetaRequestWithData(
    const std::optional<os::Value::Data>& data, const std::optional<os::Error>& error,
    const std::function<void(const std::optional<BBXBetaUpdate>&, const std::optional<os::Error>&)>& block)
{
    // An empty body counts as failure, the same as a transport error.
    if (error || !data || data->empty()) {
        // `retrying` stays set: no further check runs in this process.
        TRSDebugLog(os::format("[Blackbox:Beta] Failed to load update '%@'",
                               error ? error->description() : std::string("no data")));
        return;
    }
    TRSDebugLog("[Blackbox:Beta] Beta update loaded");
    // Any response with data starts the suspension, whether or not it parses, before the mark is
    // cleared for the next check.
    temporarilySuspendChecks();
    retrying_.store(false);
    os::Result<BBXBetaUpdate> update = updateWithData(*data);
    // A parse failure reaches block as nullopt plus the error; checkForUpdate's didGetUpdate then
    // logs an invalid URL.
    if (update)
        block(std::move(update).value(), std::nullopt);
    else
        block(std::nullopt, update.error());
}

os::Result<BBXBetaUpdate> BBXBetaController::updateWithData(const os::Value::Data& data) const
{
    // Two stages: bytes to JSON, then JSON to a BBXBetaUpdate read against bundle_; a failure at
    // either stage is logged and returned as the error.
    os::Result<os::Value> json = os::Value::fromJSON(data);
    if (!json) {
        TRSDebugLog(os::format("[Blackbox:Beta] Unable to deserialize beta update data: %@", json.error().description()));
        return json.error();
    }
    os::Result<BBXBetaUpdate> update = BBXBetaUpdate::betaUpdateWithDictionary(*json, bundle_);
    if (!update)
        TRSDebugLog(os::format("[Blackbox:Beta] Unable to read beta update data: %@", update.error().description()));
    return update;
}

void BBXBetaController::didGetUpdate(const std::optional<BBXBetaUpdate>& update)
{
    // An update with an empty url is treated the same as no update.
    if (!update || update->url().empty()) {
        TRSDebugLog("[Blackbox:Beta] Beta update url is invalid");
        return;
    }
    std::weak_ptr<BBXBetaController> weak = weak_from_this();
    os::DispatchQueue::main().async([weak, update = *update] {
        if (auto controller = weak.lock())
            controller->showBetaAlertForUpdate(update);
    });
}

void BBXBetaController::showBetaAlertForUpdate(const BBXBetaUpdate& update)
{
    // No alert on this platform: the update is only kept.
    std::lock_guard lock(mutex_);
    // activeUpdate() reads this under the same mutex, so the main queue's write and any reader
    // never overlap.
    activeUpdate_ = update;
}

std::optional<BBXBetaUpdate> BBXBetaController::activeUpdate() const
{
    std::lock_guard lock(mutex_);
    return activeUpdate_;
}

// The mark is set at once, so that no check slips in before the main queue
// has armed the timer; the timer lives on the main queue.
void BBXBetaController::temporarilySuspendChecks()
{
    const double duration = betaUpdateSuspendDurationSecs();
    // A zero, negative or NaN duration (the negated comparison also catches NaN) suspends nothing,
    // so the next check may send at once.
    if (!(duration > 0))
        return;
    checksSuspended_.store(true);
    std::weak_ptr<BBXBetaController> weak = weak_from_this();
    os::DispatchQueue::main().async([weak, duration] {
        auto controller = weak.lock();
        if (!controller)
            return;
        // One-shot on the main queue; on firing, allowChecks clears the mark. A duration of 3600,
        // for example, holds off checks for an hour after a successful response.
        controller->checkSuspensionTimer_ = std::make_unique<os::Timer>(
            os::Timer::oneShot(os::DispatchQueue::main(), os::Seconds(duration), [weak] {
                if (auto again = weak.lock())
                    again->allowChecks();
            }));
        controller->checkSuspensionTimer_->start();
    });
}

// On the main queue.
void BBXBetaController::allowChecks()
{
    checksSuspended_.store(false);
    // Cancelling covers a call made before the timer fired; the timer is dropped either way.
    if (checkSuspensionTimer_)
        checkSuspensionTimer_->cancel();
    checkSuspensionTimer_.reset();
}

bool BBXBetaController::shouldGetUpdates() const { return isBetaSupported(bundle_) && !checksSuspended(); }

BBXSettings BBXBetaController::settings()
{
    // Without a delegate, settings come from a BBXSettings built with no value and the bundle; the
    // endpoint and suspend duration are then taken from it.
    return delegate_ ? delegate_->settingsForBetaController(*this) : BBXSettings(std::nullopt, bundle_);
}

double BBXBetaController::betaUpdateSuspendDurationSecs() { return settings().betaSuspendDuration(); }

std::optional<std::string> BBXBetaController::APIKey()
{
    // No delegate means no API key, and the request then goes out without that header.
    return delegate_ ? delegate_->APIKeyForBetaController(*this) : std::nullopt;
}

std::optional<std::string> BBXBetaController::betaUpdateURL()
{
    const os::Bundle& bundle = bundleOr(bundle_);
    // Appends, in order, the path segments and then the query values; a missing bundle identifier
    // yields an empty segment, and a missing version or instance is passed as a null Value.
    TRSURLBuilder builder = TRSURLBuilder::URLWithBase(settings().betaEndpoint());
    builder.appendComponent("/spi/v2/platforms/");
    builder.appendComponent(kPlatform);
    builder.appendComponent("/apps/");
    builder.appendComponent(TRSApplicationBundleIdentifier(bundle).value_or(""));
    builder.appendComponent("/beta_update_check");
    const auto optionalValue = [](const std::optional<std::string>& value) {
        return value ? os::Value(*value) : os::Value();
    };
    builder.appendValue(optionalValue(TRSApplicationBuildVersion(bundle)), "build_version");
    builder.appendValue(optionalValue(TRSApplicationDisplayVersion(bundle)), "display_version");
    const std::string instance = Trestle::sharedSDK().instanceIdentifier(); // none without a build id
    builder.appendValue(instance.empty() ? os::Value() : os::Value(instance), "instance");
    // The install source is sent as its integer enum value.
    builder.appendValue(os::Value(static_cast<int>(TRSApplicationInstallSource(bundle))), "source");
    return builder.URL();
}

os::URLRequest BBXBetaController::betaUpdateRequest(const std::string& url)
{
    // Ignores locally cached data so every check reaches the server; the request times out after
    // kRequestTimeout seconds.
    os::URLRequest request(url, os::URLRequest::CachePolicy::ReloadIgnoringLocalCacheData, os::Seconds(kRequestTimeout));
    BBXReportsController::setKitHeaderFields(request);
    if (const std::optional<std::string> key = APIKey())
        request.setValue(*key, "X-Blackbox-API-Key");
    if (const std::optional<std::string> token = betaToken())
        request.setValue(*token, "X-Blackbox-Beta-Token");
    return request;
}
