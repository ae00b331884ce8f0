// The analytics kit's way out, in the same run:
// - rotation to acknowledgement: an 8001-byte log compressed, packaged,
//   uploaded to the events stand-in on 127.0.0.1 (no latency), answered 202
//   and deleted, by the engine's own operations, beside the floor: the same
//   log compressed with zlib's gz interface plus one bare libcurl POST of the
//   same package bytes to the same stand-in. The rotation is timed from its
//   start on the engine's queue, where the engine starts one (the write that
//   finds its log full runs there); the bench's own hand-over of the request
//   to that queue is reported apart ("handoff_us");
// - beside a stricter floor too, whose log is compressed as the kit
//   compresses it ("ratio_kit_gzip");
// - a rotation and a floor (the two in turn) in every iteration of one
//   benchmark (the medians of each and the ratios), so a busy machine weighs
//   on each alike;
// - bytes on the wire per event (the package over its events) beside the raw
//   log's bytes per event.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <poll.h>
#include <sched.h>
#include <sys/inotify.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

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

// Written as the engine writes its logs: no sync to the disk, whose journal
// would still be busy with it while the rotation runs.
void writePlainly(const Path& file, const std::string& text)
{
    std::ofstream(file, std::ios::binary) << text;
}

// Waits until `done()` holds, woken by the files removed from `folder` (the
// last step of a rotation removes its package): neither a sleep's timer slack
// nor a spinning thread on a busy machine is part of the figure (a thread
// that polled or spun here slowed the rotation more than it saved). `done()`
// is asked again only once `last`, the rotation's last file, has gone, and
// the removals before it wake the waiting thread without taking the
// processor of the thread that removes them.
class FolderWatch {
public:
    explicit FolderWatch(const Path& folder) : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC))
    {
        if (fd_ >= 0)
            inotify_add_watch(fd_, folder.c_str(), IN_DELETE);
    }
    ~FolderWatch()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    FolderWatch(const FolderWatch&) = delete;
    FolderWatch& operator=(const FolderWatch&) = delete;

    bool waitFor(const std::string& last, const std::function<bool()>& done)
    {
        // Under SCHED_BATCH a wake-up never preempts the thread that woke it.
        sched_param batch{};
        sched_setscheduler(0, SCHED_BATCH, &batch);
        struct Normal {
            ~Normal()
            {
                sched_param normal{};
                sched_setscheduler(0, SCHED_OTHER, &normal);
            }
        } normalAfterwards;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        bool gone = false;
        while (!(gone && done())) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            // A short time-out covers a step that removes nothing here.
            pollfd watched{fd_, POLLIN, 0};
            if (poll(&watched, 1, 1) <= 0) {
                gone = true;
                continue;
            }
            alignas(inotify_event) char buffer[4096];
            for (ssize_t length; (length = read(fd_, buffer, sizeof buffer)) > 0;)
                for (ssize_t at = 0; at < length;) {
                    const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                    if (event->len > 0 && last == event->name)
                        gone = true;
                    at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
                }
        }
        return true;
    }

private:
    int fd_;
};

// One rotation by the engine's own operations, from the log on disk to the
// acknowledged package deleted.
class Rotation {
public:
    using Clock = std::chrono::steady_clock;

    Rotation() : controller_(engine()), events_(controller_.rootEventDirectory()), watch_(events_) {}

    // The log of the next rotation, written as the engine writes it.
    void prepare()
    {
        log_ = events_ / (TRSCreateUUIDString() + ".log");
        writePlainly(log_, log8001().text);
        before_ = service().requestCount();
        gz_ = TLYCompressLogOperation::compressedURLForUncompressedURL(log_);
        package_ = controller_.multipartMimeURLWithBoundary(TLYPackageLogOperation::boundaryForCompressedURL(gz_));
    }
    // Rotates it; false when it was not acknowledged.
    bool run()
    {
        TLYTallyController& controller = controller_;
        requested_ = Clock::now();
        controller.eventQueue().addOperation([this, &controller, log = log_] {
            started_.store(Clock::now().time_since_epoch().count(), std::memory_order_release);
            controller.eventQueue().addOperations(controller.operationsForUncompressedLog(log), false);
        });
        // Acknowledged and deleted: no file of the rotation is left.
        const bool acknowledged = watch_.waitFor(package_.filename().string(), [&] {
            return service().requestCount() > before_ && !os::files::exists(package_) && !os::files::exists(gz_) &&
                   !os::files::exists(log_);
        });
        done_ = Clock::now();
        return acknowledged;
    }
    // The last run's rotation, from its start on the engine's queue.
    Clock::duration rotation() const { return done_ - started(); }
    // The last run's hand-over of the request to the engine's queue.
    Clock::duration handOff() const { return started() - requested_; }

private:
    TLYTallyController& controller_;
    const Path events_;
    FolderWatch watch_;
    Path log_, gz_, package_;
    std::size_t before_ = 0;
    Clock::time_point requested_, done_;
    std::atomic<Clock::rep> started_{0};

    Clock::time_point started() const
    {
        return Clock::time_point(Clock::duration(started_.load(std::memory_order_acquire)));
    }
};

std::size_t discard(char*, std::size_t size, std::size_t count, void*) { return size * count; }

// zlib's gz interface: what compressing a log to a gzip file costs with the
// library alone (a new stream for every file); null or the error.
const char* gzipWithZlib(const Path& file, const os::Value::Data& bytes)
{
    gzFile gz = gzopen(file.c_str(), "wb");
    if (!gz)
        return "gzopen failed";
    const bool written = bytes.empty() || gzwrite(gz, bytes.data(), static_cast<unsigned>(bytes.size())) ==
                                              static_cast<int>(bytes.size());
    if (gzclose(gz) != Z_OK || !written)
        return "gzwrite failed";
    return nullptr;
}

// A floor: the log compressed to a gzip file, and one bare libcurl POST of
// the kit's package bytes (made once) on a kept connection. The floor proper
// compresses with zlib's gz interface; the kit's own compression (a deflate
// state kept by each thread, the same bytes) gives a stricter one.
class Floor {
public:
    enum class Compression { ZlibGzInterface, Kit };

    explicit Floor(Compression compression) : compression_(compression)
    {
        const std::string name = TRSCreateUUIDString();
        log_ = scratch() / (name + ".log");
        gz_ = scratch() / (name + ".gz");
        writePlainly(log_, log8001().text);
        TLYCompressLogOperation(log_, gz_).main();
        const std::string boundary = TLYPackageLogOperation::boundaryForCompressedURL(gz_);
        const Path package = scratch() / "floor.multipartmime";
        TLYPackageLogOperation(gz_, package, boundary).main();
        body_ = os::files::readTextFile(package).valueOr("");
        std::filesystem::remove(gz_);

        url_ = service().url();
        easy_ = curl_easy_init();
        // The kit's own header table, so the stand-in checks it as it checks the kit's.
        const os::URLRequest request =
            TLYUploadOperation(nullptr, url_, engine().metadata()->APIKey(), package, boundary).request();
        for (const auto& [field, value] : request.allHTTPHeaderFields().fields())
            headers_ = curl_slist_append(headers_, (field + ": " + value).c_str());
        curl_easy_setopt(easy_, CURLOPT_URL, url_.c_str());
        curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, headers_);
        curl_easy_setopt(easy_, CURLOPT_POSTFIELDS, body_.data());
        curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body_.size()));
        curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &discard);
        curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
    }
    ~Floor()
    {
        curl_slist_free_all(headers_);
        curl_easy_cleanup(easy_);
    }
    Floor(const Floor&) = delete;
    Floor& operator=(const Floor&) = delete;

    // The error, or null.
    const char* run()
    {
        const os::Value::Data read = os::files::readFile(log_).value();
        if (compression_ == Compression::Kit) {
            if (!os::gzip::writeFile(gz_, read))
                return "gzip failed";
        } else if (const char* error = gzipWithZlib(gz_, read)) {
            return error;
        }
        long status = 0;
        if (curl_easy_perform(easy_) != CURLE_OK ||
            (curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status), status != 202))
            return "POST failed";
        std::filesystem::remove(gz_);
        return nullptr;
    }

private:
    Compression compression_;
    Path log_, gz_;
    std::string body_, url_;
    CURL* easy_ = nullptr;
    curl_slist* headers_ = nullptr;
};

void reportBytes(benchmark::State& state)
{
    std::size_t packageBytes = 0;
    if (!service().received().empty())
        packageBytes = service().received().back().request.body.size();
    if (!service().refusals().empty())
        state.SkipWithError(service().refusals().front().reason.c_str());
    state.counters["package_bytes_per_event"] = static_cast<double>(packageBytes) / static_cast<double>(log8001().events);
    state.counters["log_bytes_per_event"] =
        static_cast<double>(log8001().text.size()) / static_cast<double>(log8001().events);
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

double microseconds(std::chrono::steady_clock::duration duration)
{
    return std::chrono::duration<double, std::micro>(duration).count();
}

void BM_RotationToAcknowledgement(benchmark::State& state)
{
    Rotation rotation;
    std::vector<double> handOffs;
    for (auto _ : state) {
        rotation.prepare();
        if (!rotation.run()) {
            state.SkipWithError("the package was not acknowledged");
            break;
        }
        state.SetIterationTime(microseconds(rotation.rotation()) / 1e6);
        handOffs.push_back(microseconds(rotation.handOff()));
    }
    state.counters["handoff_us"] = median(handOffs);
    reportBytes(state);
}

void BM_FloorCompressAndBarePost(benchmark::State& state)
{
    Floor floor(Floor::Compression::ZlibGzInterface);
    for (auto _ : state) {
        if (const char* error = floor.run()) {
            state.SkipWithError(error);
            break;
        }
    }
}

// Times `floor`'s run; false (and the benchmark skipped) on an error.
bool timeFloor(benchmark::State& state, Floor& floor, std::vector<double>& times)
{
    const auto start = std::chrono::steady_clock::now();
    if (const char* error = floor.run()) {
        state.SkipWithError(error);
        return false;
    }
    times.push_back(microseconds(std::chrono::steady_clock::now() - start));
    return true;
}

// The rotation and a floor, one after the other in every iteration (the two
// floors in turn), so that a busy machine weighs on each alike: the medians
// of each and the rotation's ratio to each floor. Its time is the pair's.
void BM_RotationBesideFloor(benchmark::State& state)
{
    Rotation rotation;
    Floor floor(Floor::Compression::ZlibGzInterface);
    Floor kitFloor(Floor::Compression::Kit);
    std::vector<double> rotations;
    std::vector<double> handOffs;
    std::vector<double> floors;
    std::vector<double> kitFloors;
    bool kitsTurn = false;
    for (auto _ : state) {
        state.PauseTiming();
        rotation.prepare();
        state.ResumeTiming();
        if (!rotation.run()) {
            state.SkipWithError("the package was not acknowledged");
            break;
        }
        rotations.push_back(microseconds(rotation.rotation()));
        handOffs.push_back(microseconds(rotation.handOff()));
        if (!(kitsTurn ? timeFloor(state, kitFloor, kitFloors) : timeFloor(state, floor, floors)))
            break;
        kitsTurn = !kitsTurn;
    }
    const double rotationMedian = median(rotations);
    const double floorMedian = median(floors);
    const double kitFloorMedian = median(kitFloors);
    state.counters["rotation_us"] = rotationMedian;
    state.counters["handoff_us"] = median(handOffs);
    state.counters["floor_us"] = floorMedian;
    state.counters["ratio"] = floorMedian > 0 ? rotationMedian / floorMedian : 0;
    state.counters["kit_gzip_floor_us"] = kitFloorMedian;
    state.counters["ratio_kit_gzip"] = kitFloorMedian > 0 ? rotationMedian / kitFloorMedian : 0;
}

BENCHMARK(BM_RotationToAcknowledgement)->Unit(benchmark::kMicrosecond)->UseManualTime();
BENCHMARK(BM_FloorCompressAndBarePost)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_RotationBesideFloor)->Unit(benchmark::kMicrosecond)->UseRealTime();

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
