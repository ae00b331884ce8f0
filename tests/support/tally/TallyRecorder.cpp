// tally-recorder ROOT RUN [MAX_BYTES] [EVENTS] [EVENTS_URL]: the analytics
// engine over ROOT, with settings whose "max_byte_size_per_file" is MAX_BYTES
// (default 600), recording custom events "seq" with the attributes "run" =
// RUN and "seq" = 0, 1, 2, ... It records EVENTS of them (a negative number:
// without end) and exits once everything is on disk; without EVENTS it goes
// on until it is killed. Start-up takes over what earlier runs left, as the
// application does. With EVENTS_URL the packages go to that events service;
// a run that ends then flushes its log and waits (30 s at most) until every
// package has been answered.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>
#include <cstdlib>
#include <memory>
#include <string>

#include "kits/TallyKit/TLYCustomEvent.h"
#include "kits/TallyKit/TLYLifecycleEvent.h"
#include "kits/TallyKit/TLYTallyController.h"
#include "kits/platform/Trestle.h"
#include "os/base/NotificationCenter.h"

namespace {

class FixedSettings : public TRSSettingsOnboarding {
public:
    explicit FixedSettings(os::Value::Dictionary settings) : settings_(std::move(settings)) {}
    void beginSettingsAndOnboardingOperations(const std::optional<std::string>&, const os::Value::Dictionary&) override {}
    os::Value::Dictionary settingsDictionary() const override { return settings_; }

private:
    os::Value::Dictionary settings_;
};

} // namespace

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: tally-recorder ROOT RUN [MAX_BYTES] [EVENTS]\n");
        return 2;
    }
    const std::string root = argv[1];
    const long long run = std::atoll(argv[2]);
    const long long maxBytes = argc > 3 ? std::atoll(argv[3]) : 600;
    const long long events = argc > 4 ? std::atoll(argv[4]) : -1;
    const std::string url = argc > 5 ? argv[5] : "";

    os::Value::Dictionary analytics{{"max_byte_size_per_file", maxBytes}};
    if (!url.empty())
        analytics.set("url", url);
    const os::Value::Dictionary settings{{"analytics", os::Value(std::move(analytics))}};
    Trestle::setSettingsAndOnboardingManagerFactory(
        [settings](const TRSApplicationIdentiferModel*) { return std::make_shared<FixedSettings>(settings); });
    auto controller = std::make_unique<TLYTallyController>(Trestle::sharedSDK(), std::nullopt, root);
    os::NotificationCenter::defaultCenter().post(TLYTallyController::kSettingsAvailableNotification);

    for (long long seq = 0; events < 0 || seq < events; ++seq) {
        const os::Value::Dictionary attributes{{"run", run}, {"seq", seq}};
        controller->logEvent(std::make_shared<TLYCustomEvent>("seq", &attributes));
        // Keep the queue short, so a kill finds little that was never written.
        if (seq % 16 == 15)
            controller->waitUntilIdle();
        // Uploading, events come at the pace of an application, so the
        // packages of a run stay well under the number a start keeps.
        if (!url.empty())
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    controller->waitUntilIdle();
    if (!url.empty()) {
        os::NotificationCenter::defaultCenter().post(TLYLifecycleEvent::kWillResignActiveNotification);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        bool pending = true;
        while (pending && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            // Looked at on the engine's queue, where the uploads are handled.
            auto look = os::BlockOperation::create([&] {
                pending = !controller->uploader()->uniqueNamesInFlight().empty();
                for (const auto& file : std::filesystem::directory_iterator(controller->rootEventDirectory()))
                    pending = pending || file.path().extension() != ".log";
            });
            controller->eventQueue().addOperations({look}, true);
        }
        if (pending) {
            std::fprintf(stderr, "tally-recorder: packages still unanswered:");
            for (const auto& file : std::filesystem::directory_iterator(controller->rootEventDirectory()))
                std::fprintf(stderr, " %s", file.path().filename().c_str());
            std::fprintf(stderr, "\n");
            return 3;
        }
    }
    return 0;
}
