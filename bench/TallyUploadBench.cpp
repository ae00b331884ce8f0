// The analytics kit's way out, in the same run:
// - rotation to acknowledgement: an 8001-byte log compressed, packaged,
//   uploaded to the events stand-in on 127.0.0.1 (no latency), answered 202
//   and deleted, by the engine's own operations, beside the floor: the same
//   log compressed with zlib's gz interface plus one bare libcurl POST of the
//   same package bytes to the same stand-in;
// - bytes on the wire per event (the package over its events) beside the raw
//   log's bytes per event.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "kits/TallyKit/TLYCompressLogOperation.h"
#include "kits/TallyKit/TLYCustomEvent.h"
#include "kits/TallyKit/TLYFileUtils.h"
#include "kits/TallyKit/TLYPackageLogOperation.h"
#include "kits/TallyKit/TLYTallyController.h"
#include "kits/TallyKit/TLYUploadOperation.h"
#include "kits/TallyKit/TLYWriteEventOperation.h"
#include "kits/platform/TRSEncoding.h"
#include "kits/platform/Trestle.h"
#include "os/base/Files.h"
#include "os/base/Gzip.h"
#include "os/base/NotificationCenter.h"
#include "tests/support/standin/StandInTallyEvents.h"

namespace {

using Path = std::filesystem::path;
using kestrin::standin::StandInTallyEvents;

Path scratch()
{
    static const Path folder = [] {
        char pattern[] = "/tmp/tally-upload-bench-XXXXXX";
        return Path(mkdtemp(pattern));
    }();
    return folder;
}

StandInTallyEvents& service()
{
    static StandInTallyEvents events;
    return events;
}

class BenchSettings : public TRSSettingsOnboarding {
public:
    void beginSettingsAndOnboardingOperations(const std::optional<std::string>&, const os::Value::Dictionary&) override {}
    os::Value::Dictionary settingsDictionary() const override
    {
        return {{"analytics", os::Value::dictionary({{"url", service().url()},
                                                     {"max_byte_size_per_file", std::int64_t(1) << 50}})}};
    }
};

TLYTallyController& engine()
{
    static TLYTallyController* controller = [] {
        Trestle::setSettingsAndOnboardingManagerFactory(
            [](const TRSApplicationIdentiferModel*) { return std::make_shared<BenchSettings>(); });
        auto* started = new TLYTallyController(Trestle::sharedSDK(), std::nullopt, scratch() / "root");
        os::NotificationCenter::defaultCenter().post(TLYTallyController::kSettingsAvailableNotification);
        started->waitUntilIdle();
        return started;
    }();
    return *controller;
}

// A log of real lines (metadata first), 8001 bytes long, and its events.
struct Log {
    std::string text;
    std::size_t events = 0;
};

const Log& log8001()
{
    static const Log log = [] {
        Log made;
        const Path file = scratch() / "made.log";
        const auto metadata = engine().metadata();
        const auto write = [&](const os::Value::Dictionary& attributes) {
            TLYWriteEventOperation(std::make_shared<TLYCustomEvent>("actionCopyButtonPressed", &attributes), metadata,
                                   file)
                .main();
            ++made.events;
        };
        std::int64_t seq = 0;
        while (TLYFileUtils::fileSizeAtURL(file) < 8001 - 400)
            write({{"tool", "arrow"}, {"seq", seq++}, {"success", true}});
        // The last event's padding (attribute values hold 100 characters at
        // most) makes the log 8001 bytes exactly.
        const std::string before = os::files::readTextFile(file).valueOr("");
        for (std::size_t pad = 0; pad < 400; ++pad) {
            os::Value::Dictionary attributes{{"tool", "arrow"}, {"seq", seq}};
            for (std::size_t part = 0; part * 100 < pad; ++part)
                attributes.set("pad" + std::to_string(part), std::string(std::min<std::size_t>(100, pad - part * 100), 'p'));
            const TLYCustomEvent event("actionCopyButtonPressed", &attributes);
            const auto line =
                TLYWriteEventOperation::logLineWithTimestamp(event.timestamp(), event.name(), event.dictionaryRepresentation());
            if (before.size() + line->size() + 1 == 8001) {
                write(attributes);
                break;
            }
        }
        made.text = os::files::readTextFile(file).valueOr("");
        return made;
    }();
    return log;
}

bool waitFor(const std::function<bool()>& done)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
    return true;
}

void BM_RotationToAcknowledgement(benchmark::State& state)
{
    TLYTallyController& controller = engine();
    const Path events = controller.rootEventDirectory();
    std::size_t packageBytes = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const Path log = events / (TRSCreateUUIDString() + ".log");
        (void)os::files::writeAtomically(log, log8001().text);
        const std::size_t before = service().requestCount();
        const Path gz = TLYCompressLogOperation::compressedURLForUncompressedURL(log);
        const Path package = controller.multipartMimeURLWithBoundary(TLYPackageLogOperation::boundaryForCompressedURL(gz));
        state.ResumeTiming();
        controller.eventQueue().addOperation(
            [&controller, log] { controller.eventQueue().addOperations(controller.operationsForUncompressedLog(log), false); });
        // Acknowledged and deleted: no file of the rotation is left.
        const bool done = waitFor([&] {
            return service().requestCount() > before && !os::files::exists(package) && !os::files::exists(gz) &&
                   !os::files::exists(log);
        });
        if (!done) {
            state.SkipWithError("the package was not acknowledged");
            break;
        }
    }
    if (!service().received().empty())
        packageBytes = service().received().back().request.body.size();
    if (!service().refusals().empty())
        state.SkipWithError(service().refusals().front().reason.c_str());
    state.counters["package_bytes_per_event"] = static_cast<double>(packageBytes) / static_cast<double>(log8001().events);
    state.counters["log_bytes_per_event"] =
        static_cast<double>(log8001().text.size()) / static_cast<double>(log8001().events);
}

std::size_t discard(char*, std::size_t size, std::size_t count, void*) { return size * count; }

void BM_FloorCompressAndBarePost(benchmark::State& state)
{
    // The package bytes, made once as the kit makes them.
    const std::string name = TRSCreateUUIDString();
    const Path log = scratch() / (name + ".log");
    const Path gz = scratch() / (name + ".gz");
    (void)os::files::writeAtomically(log, log8001().text);
    TLYCompressLogOperation(log, gz).main();
    const std::string boundary = TLYPackageLogOperation::boundaryForCompressedURL(gz);
    const Path package = scratch() / "floor.multipartmime";
    TLYPackageLogOperation(gz, package, boundary).main();
    const std::string body = os::files::readTextFile(package).valueOr("");
    std::filesystem::remove(gz);

    const std::string url = service().url();
    CURL* easy = curl_easy_init();
    // The kit's own header table, so the stand-in checks it as it checks the kit's.
    curl_slist* headers = nullptr;
    const os::URLRequest request = TLYUploadOperation(nullptr, url, engine().metadata()->APIKey(), package, boundary).request();
    for (const auto& [field, value] : request.allHTTPHeaderFields().fields())
        headers = curl_slist_append(headers, (field + ": " + value).c_str());
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &discard);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    for (auto _ : state) {
        const os::Value::Data read = os::files::readFile(log).value();
        if (!os::gzip::writeFile(gz, read)) {
            state.SkipWithError("gzip failed");
            break;
        }
        long status = 0;
        if (curl_easy_perform(easy) != CURLE_OK ||
            (curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status), status != 202)) {
            state.SkipWithError("POST failed");
            break;
        }
        std::filesystem::remove(gz);
    }
    curl_slist_free_all(headers);
    curl_easy_cleanup(easy);
}

BENCHMARK(BM_RotationToAcknowledgement)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_FloorCompressAndBarePost)->Unit(benchmark::kMicrosecond)->UseRealTime();

} // namespace

int main(int argc, char** argv)
{
    setenv("XDG_CACHE_HOME", (scratch() / "cache").c_str(), 1);
    setenv("XDG_DATA_HOME", (scratch() / "data").c_str(), 1);
    curl_global_init(CURL_GLOBAL_DEFAULT);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::filesystem::remove_all(scratch());
    return 0;
}
