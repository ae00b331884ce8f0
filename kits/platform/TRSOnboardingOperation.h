#pragma once

#include <memory>
#include <optional>
#include <string>

#include "kits/platform/TRSApplicationIdentiferModel.h"
#include "kits/platform/network/TRSNetworkOperation.h"
#include "os/base/Value.h"

class TRSNetworkClient;
class TRSOnboardingOperation;

class TRSOnboardingOperationDelegate {
public:
    virtual ~TRSOnboardingOperationDelegate() = default;
    virtual void onboardingOperationDidCompleteAppCreationWithError(TRSOnboardingOperation& operation,
                                                                    const std::optional<os::Error>& error) = 0;
    virtual void onboardingOperationDidCompleteAppUpdateWithError(TRSOnboardingOperation& operation,
                                                                  const std::optional<os::Error>& error) = 0;
};

// Tells the service about this application and build: a multipart request
// with the application, its build, its kits, its executable slices and its
// icon; POST to create the record, PUT to update it.
class TRSOnboardingOperation : public TRSNetworkOperation {
public:
    static constexpr const char* kErrorDomain = "TRSSDKOnboardingErrorDomain";
    static constexpr unsigned kCreateRetryLimit = 10;
    static constexpr unsigned kUpdateRetryLimit = 1;

    TRSOnboardingOperation(std::weak_ptr<TRSOnboardingOperationDelegate> delegate, bool shouldCreate, std::string APIKey,
                           os::Value::Dictionary kitVersionsByKitBundleIdentifier,
                           const TRSApplicationIdentiferModel& appIdentifierModel, std::string endpointString,
                           std::weak_ptr<TRSNetworkClient> networkClient);

    bool shouldCreate() const { return shouldCreate_; }
    std::optional<os::Error> error() const;

    // The request with its encoded body; null when the body could not be
    // encoded whole.
    std::optional<os::URLRequest> onboardingRequest() const;

    void main() override { beginAppConfigure(); }
    void beginAppConfigure();

private:
    void finish(const std::optional<os::Error>& error);

    std::weak_ptr<TRSOnboardingOperationDelegate> delegate_;
    bool shouldCreate_;
    os::Value::Dictionary kitVersionsByKitBundleIdentifier_;
    TRSApplicationIdentiferModel appIdentifierModel_;
    std::string appEndpoint_;
    std::weak_ptr<TRSNetworkClient> networkClient_;
    mutable std::mutex mutex_;
    std::optional<os::Error> error_;
};
