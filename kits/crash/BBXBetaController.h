#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kits/crash/BBXBetaUpdate.h"
#include "kits/crash/BBXSettings.h"
#include "os/base/DispatchQueue.h"
#include "os/base/Error.h"
#include "os/base/NotificationCenter.h"
#include "os/base/ObserverToken.h"
#include "os/base/ServerTrust.h"
#include "os/base/Timer.h"
#include "os/base/URLRequest.h"
#include "os/base/Value.h"

class BBXBetaController;
class TRSNetworkClient;

namespace os {
class Bundle;
}

// What the beta checker asks of the kit's front.
class BBXBetaControllerDelegate {
public:
    virtual ~BBXBetaControllerDelegate() = default;
    virtual std::optional<std::string> APIKeyForBetaController(BBXBetaController& controller) = 0;
    virtual BBXSettings settingsForBetaController(BBXBetaController& controller) = 0;
};

// The beta token of this platform's test builds. No distribution channel of
// this platform hands the application one: always nullopt.
std::optional<std::string> BBXBetaTokenSource();

// Asks the beta service whether a newer test build exists, once the kit
// platform's settings have arrived and at most once per suspension period,
// and keeps the answer as the active update. Without a beta token it does
// not start. A failed check is not repeated in this process.
//
// The check runs on the controller's serial queue, network completions come
// back to it, and the suspension timer and the update's hand-over run on the
// main queue. Make it with make(): its blocks hold it weakly.
class BBXBetaController : public std::enable_shared_from_this<BBXBetaController> {
public:
    static constexpr const char* kQueueLabel = "com.vorlane.blackbox.mac.beta";
    static constexpr double kRequestTimeout = 10.0;
    static constexpr unsigned kRetryLimit = 10;

    using TokenSource = std::function<std::optional<std::string>()>;
    struct Options {
        // BBXBetaTokenSource when empty.
        TokenSource tokenSource;
        // The roots the beta service is pinned to; TRSKitRoots() when absent.
        std::optional<std::vector<os::Certificate>> pinnedCertificates;
        // Null stands for the main bundle.
        const os::Bundle* bundle = nullptr;
    };

    // `delegate` must outlive the controller.
    static std::shared_ptr<BBXBetaController> make(BBXBetaControllerDelegate* delegate);
    static std::shared_ptr<BBXBetaController> make(BBXBetaControllerDelegate* delegate, Options options);
    ~BBXBetaController();
    BBXBetaController(const BBXBetaController&) = delete;
    BBXBetaController& operator=(const BBXBetaController&) = delete;

    // Not an application extension, and installed as a build signed for
    // distribution (install source 3).
    static bool isBetaSupported(const os::Bundle* bundle = nullptr);

    // Without a beta token false; otherwise checks on every
    // "TRSSettingsAvailableNotification" from now on.
    bool start();
    // Asked of the token source on first use, then kept.
    std::optional<std::string> betaToken();

    void checkForUpdate();
    // Loads an update when checks are allowed and none is running; `block`
    // gets the loaded answer (nullopt when malformed) on the controller's
    // queue, and is not called when nothing was asked or the check failed.
    void maybeGetUpdate(std::function<void(const std::optional<BBXBetaUpdate>&)> block);
    void didGetUpdate(const std::optional<BBXBetaUpdate>& update);
    void showBetaAlertForUpdate(const BBXBetaUpdate& update);
    void temporarilySuspendChecks();
    void allowChecks();
    bool shouldGetUpdates() const;

    // The answer's JSON as an update.
    os::Result<BBXBetaUpdate> updateWithData(const os::Value::Data& data) const;

    // "<beta endpoint>/spi/v2/platforms/mac/apps/<bundle id>/beta_update_check?build_version=...&display_version=...
    // &instance=...&source=..."; nullopt when that is no valid URL.
    std::optional<std::string> betaUpdateURL();
    os::URLRequest betaUpdateRequest(const std::string& url);

    BBXSettings settings();
    double betaUpdateSuspendDurationSecs();
    std::optional<std::string> APIKey();

    std::optional<BBXBetaUpdate> activeUpdate() const;
    bool checksSuspended() const { return checksSuspended_.load(); }
    // A check request is in flight, or has failed.
    bool retrying() const { return retrying_.load(); }
    // Null when networking could not be configured.
    const std::shared_ptr<TRSNetworkClient>& networkClient() const { return networkClient_; }
    os::DispatchQueue& queue() { return *queue_; }

private:
    BBXBetaController(BBXBetaControllerDelegate* delegate, Options options);

    void loadUpdateWithCompletionBlock(
        std::function<void(const std::optional<BBXBetaUpdate>&, const std::optional<os::Error>&)> block);
    void handledCompletedBetaRequestWithData(
        const std::optional<os::Value::Data>& data, const std::optional<os::Error>& error,
        const std::function<void(const std::optional<BBXBetaUpdate>&, const std::optional<os::Error>&)>& block);

    BBXBetaControllerDelegate* delegate_;
    TokenSource tokenSource_;
    const os::Bundle* bundle_;
    std::shared_ptr<os::SerialQueue> queue_;
    std::shared_ptr<TRSNetworkClient> networkClient_;

    std::once_flag tokenOnce_;
    std::optional<std::string> betaToken_;
    std::atomic<bool> checksSuspended_{false};
    std::atomic<bool> retrying_{false};
    mutable std::mutex mutex_;
    std::optional<BBXBetaUpdate> activeUpdate_;
    // On the main queue only.
    std::unique_ptr<os::Timer> checkSuspensionTimer_;
    os::ObserverToken settingsObserver_;
};
