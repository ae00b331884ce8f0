/*
 * Sends one onboarding request for this application and reports how it ended. main runs
 * beginAppConfigure, which builds the multipart request through onboardingRequest and hands it to
 * the network client. On completion, finish stores the error under mutex_ for error(), tells the
 * delegate, and ends the operation. When the body cannot be encoded, the error is stored and the
 * operation ends without the delegate.
 */
#include "kits/platform/TRSOnboardingOperation.h"

#include "kits/platform/TRSApplicationInfo.h"
#include "kits/platform/TRSSettings.h"
#include "kits/platform/network/TRSMultipartMimeStreamEncoder.h"
#include "kits/platform/network/TRSNetworkClient.h"
#include "kits/platform/network/TRSURLBuilder.h"
#include "os/base/Format.h"
#include "os/base/Log.h"

namespace {

constexpr const char* kLibraryFieldFormat = "%@[%@]";
constexpr const char* kLibrariesField = "app[build][libraries]";
constexpr const char* kConfigureFailedMessage = "[Trestle] configure failed during onboarding";
constexpr const char* kEncoderFailedDescription = "Multipart mime encoder was nil";

os::Value optionalValue(const std::optional<std::string>& text)
{
    // An absent string becomes an empty os::Value rather than an empty string.
    return text ? os::Value(*text) : os::Value();
}

} // namespace

TRSOnboardingOperation::TRSOnboardingOperation(std::weak_ptr<TRSOnboardingOperationDelegate> delegate, bool shouldCreate,
                                               std::string APIKey, os::Value::Dictionary kitVersionsByKitBundleIdentifier,
                                               const TRSApplicationIdentiferModel& appIdentifierModel,
                                               std::string endpointString, std::weak_ptr<TRSNetworkClient> networkClient)
    : TRSNetworkOperation(std::move(APIKey), "TRSOnboardingOperation"),
      delegate_(std::move(delegate)),
      shouldCreate_(shouldCreate),
      kitVersionsByKitBundleIdentifier_(std::move(kitVersionsByKitBundleIdentifier)),
      appIdentifierModel_(appIdentifierModel),
      appEndpoint_(std::move(endpointString)),
      networkClient_(std::move(networkClient))
{
}

std::optional<os::Error> TRSOnboardingOperation::error() const
{
    std::lock_guard lock(mutex_);
    return error_;
}

std::optional<os::URLRequest> TRSOnboardingOperation::onboardingRequest() const
{
    const std::optional<std::string> bundleIdentifier = TRSApplicationBundleIdentifier();
    TRSURLBuilder builder = TRSURLBuilder::URLWithBase(appEndpoint_);
    builder.appendComponent("/spi/v1/platforms/");
    builder.escapeAndAppendComponent(TRSSettings::appPlatform());
    builder.appendComponent("/apps");
    // Only an update names the record: with platform "mac" and bundle identifier "com.example.app"
    // the URL ends in "/spi/v1/platforms/mac/apps/com.example.app" and is sent as PUT, while a
    // creation POSTs to ".../apps".
    if (!shouldCreate_) {
        builder.appendComponent("/");
        builder.escapeAndAppendComponent(bundleIdentifier.value_or(""));
    }
    os::URLRequest request = mutableRequestWithDefaultHTTPHeadersForURL(builder.URLString(), kDefaultTimeout);
    request.setHTTPMethod(shouldCreate_ ? "POST" : "PUT");

    const TRSApplicationIdentiferModel& model = appIdentifierModel_;
    const bool encoded = TRSMultipartMimeStreamEncoder::populateRequest(request, [&](TRSMultipartMimeStreamEncoder& encoder) {
        encoder.addValue(optionalValue(bundleIdentifier), "app[identifier]");
        encoder.addValue(model.instanceIdentifier().empty() ? os::Value() : os::Value(model.instanceIdentifier()),
                         "app[instance_identifier]");
        encoder.addValue(optionalValue(TRSApplicationDisplayName()), "app[name]");
        encoder.addValue(optionalValue(TRSApplicationBuildVersion()), "app[build_version]");
        encoder.addValue(optionalValue(TRSApplicationDisplayVersion()), "app[display_version]");
        encoder.addValue(os::Value(static_cast<std::int64_t>(TRSApplicationInstallSource())), "app[source]");
        encoder.addValue(os::Value(model.minimumSDKString()), "app[minimum_sdk_version]");
        encoder.addValue(os::Value(model.builtSDKString()), "app[built_sdk_version]");
        // Each kit gets its own field, "app[build][libraries][<bundle id>]", which holds its
        // version value.
        for (const auto& [kit, version] : kitVersionsByKitBundleIdentifier_)
            encoder.addValue(version, os::format(kLibraryFieldFormat, kLibrariesField, kit));
        // Each slice adds an arch field and then its uuid field under the same "[]" names, so the
        // pairs are told apart only by their order.
        for (const auto& [architecture, uuid] : model.architectureUUIDMap()) {
            encoder.addValue(os::Value(architecture), "app[slices][][arch]");
            encoder.addValue(os::Value(uuid), "app[slices][][uuid]");
        }
        const std::optional<TRSIcon>& icon = model.icon();
        // The icon fields go out only when the icon has both bytes and a hash.
        if (icon && !icon->data().empty() && !icon->dataHash().empty()) {
            encoder.addValue(os::Value(icon->dataHash()), "app[icon][hash]");
            encoder.addValue(os::Value(std::string(icon->prerendered() ? "true" : "false")), "app[icon][prerendered]");
            // The point size is cut to a whole number, so 512.5 is sent as "512".
            encoder.addValue(os::Value(os::format("%lu", static_cast<unsigned long>(icon->size().width))),
                             "app[icon][width]");
            encoder.addValue(os::Value(os::format("%lu", static_cast<unsigned long>(icon->size().height))),
                             "app[icon][height]");
            encoder.addFileData(icon->data(), "icon.png", std::string("image/png"), "app[icon][data]");
        }
    });
    if (!encoded)
        return std::nullopt;
    return request;
}

void TRSOnboardingOperation::beginAppConfigure()
{
    std::shared_ptr<TRSNetworkClient> client = networkClient_.lock();
    // With the client gone, no task can start; finish reports this as a could-not-create-task
    // error, and the delegate is told.
    if (!client) {
        finish(TRSNetworkResponseHandler::errorForCode(TRSNetworkErrorCodeCouldNotCreateTask));
        return;
    }
    std::optional<os::URLRequest> request = onboardingRequest();
    if (!request) {
        // Nothing is sent without its whole body; the delegate is not told.
        os::log(kConfigureFailedMessage);
        const os::Error error(kErrorDomain, 0, kEncoderFailedDescription);
        {
            std::lock_guard lock(mutex_);
            error_ = error;
        }
        finishWithError(error);
        return;
    }
    // The completion handler holds this shared pointer, which keeps the operation alive until the
    // request has ended.
    auto self = std::static_pointer_cast<TRSOnboardingOperation>(shared_from_this());
    // A creation may be retried up to 10 times and an update once; only the error of the response
    // reaches finish.
    client->startDataTaskWithRequest(*request, shouldCreate_ ? kCreateRetryLimit : kUpdateRetryLimit,
                                     [self](const std::optional<os::Value::Data>&, const std::optional<os::HTTPURLResponse>&,
                                            const std::optional<os::Error>& error) { self->finish(error); });
}

void TRSOnboardingOperation::finish(const std::optional<os::Error>& error)
{
    {
        std::lock_guard lock(mutex_);
        // The error is stored before the delegate runs, so error() already returns it from inside
        // the callback.
        error_ = error;
    }
    if (std::shared_ptr<TRSOnboardingOperationDelegate> delegate = delegate_.lock()) {
        if (shouldCreate_)
            delegate->onboardingOperationDidCompleteAppCreationWithError(*this, error);
        else
            delegate->onboardingOperationDidCompleteAppUpdateWithError(*this, error);
    }
    finishWithError(error);
}
