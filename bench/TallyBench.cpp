// The analytics kit's two hot paths, pinned to one core, each beside a floor
// measured in the same run:
// - recording: Tally::logCustomEventWithName with three attributes until the
//   last line is on disk (rotation out of reach), beside the same lines written
//   by a bare open(O_APPEND) / write / close loop and, the true floor, by one
//   write each on a file kept open;
// - compression: TLYCompressLogOperation on an 8001-byte log and a 16 MiB one,
//   beside zlib's minigzip loop (16 KiB reads, gzwrite, gzclose) and the gzip
//   tool at level 6; the operation's output must equal minigzip's byte for byte.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <malloc.h>
#include <filesystem>
#include <random>
#include <sched.h>
#include <string>
#include <unistd.h>
#include <vector>
#include <zlib.h>

#include "kits/TallyKit/TLYCompressLogOperation.h"
#include "kits/TallyKit/TLYCustomEvent.h"
#include "kits/TallyKit/TLYTallyController.h"
#include "kits/TallyKit/TLYWriteEventOperation.h"
#include "kits/TallyKit/Tally.h"
#include "kits/platform/Trestle.h"
#include "os/base/Files.h"
#include "os/base/NotificationCenter.h"

namespace {

using Path = std::filesystem::path;

const os::Value::Dictionary kAttributes{{"tool", "arrow"}, {"count", 3}, {"success", true}};

class BenchSettings : public TRSSettingsOnboarding {
public:
    void beginSettingsAndOnboardingOperations(const std::optional<std::string>&, const os::Value::Dictionary&) override {}
    os::Value::Dictionary settingsDictionary() const override
    {
        // Rotation out of reach: the log only grows.
        return {{"analytics", os::Value::dictionary({{"max_byte_size_per_file", std::int64_t(1) << 50}})}};
    }
};

Path scratch()
{
    static const Path folder = [] {
        char pattern[] = "/tmp/tally-bench-XXXXXX";
        return Path(mkdtemp(pattern));
    }();
    return folder;
}

TLYTallyController& engine()
{
    static TLYTallyController* controller = [] {
        Trestle::setSettingsAndOnboardingManagerFactory(
            [](const TRSApplicationIdentiferModel*) { return std::make_shared<BenchSettings>(); });
        Tally::startWithBetaToken(std::nullopt);
        TLYTallyController* started = Tally::sharedInstance().tallyController();
        os::NotificationCenter::defaultCenter().post(TLYTallyController::kSettingsAvailableNotification);
        started->waitUntilIdle();
        return started;
    }();
    return *controller;
}

// Events per iteration: each iteration ends once its last line is on disk.
constexpr int kBatch = 1000;

void BM_LogCustomEvent(benchmark::State& state)
{
    TLYTallyController& controller = engine();
    for (auto _ : state) {
        for (int i = 0; i < kBatch; ++i)
            Tally::logCustomEventWithName("actionCopyButtonPressed", kAttributes);
        controller.waitUntilIdle();
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}

void BM_FloorOpenWriteClose(benchmark::State& state)
{
    const TLYCustomEvent event("actionCopyButtonPressed", &kAttributes);
    const std::string line =
        *TLYWriteEventOperation::logLineWithTimestamp(event.timestamp(), event.name(), event.dictionaryRepresentation()) +
        "\n";
    const std::string path = (scratch() / "floor.log").string();
    for (auto _ : state) {
        for (int i = 0; i < kBatch; ++i) {
            const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
            benchmark::DoNotOptimize(::write(fd, line.data(), line.size()));
            ::close(fd);
        }
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}

// The true floor: the same lines written on a file kept open, one write
// each.
void BM_FloorWriteKeptOpen(benchmark::State& state)
{
    const TLYCustomEvent event("actionCopyButtonPressed", &kAttributes);
    const std::string line =
        *TLYWriteEventOperation::logLineWithTimestamp(event.timestamp(), event.name(), event.dictionaryRepresentation()) +
        "\n";
    const std::string path = (scratch() / "kept.log").string();
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    for (auto _ : state) {
        for (int i = 0; i < kBatch; ++i)
            benchmark::DoNotOptimize(::write(fd, line.data(), line.size()));
    }
    ::close(fd);
    state.SetItemsProcessed(state.iterations() * kBatch);
}

// A log of real lines, `bytes` long.
Path makeLog(std::size_t bytes)
{
    const Path file = scratch() / ("log-" + std::to_string(bytes) + ".log");
    if (os::files::exists(file))
        return file;
    std::string text;
    std::mt19937 random(5);
    std::int64_t seq = 0;
    while (text.size() < bytes) {
        const os::Value::Dictionary attributes{{"seq", seq++}, {"x", static_cast<std::int64_t>(random() % 100000)}};
        const TLYCustomEvent event("actionUpload", &attributes);
        text += *TLYWriteEventOperation::logLineWithTimestamp(event.timestamp(), event.name(),
                                                              event.dictionaryRepresentation()) + "\n";
    }
    text.resize(bytes);
    (void)os::files::writeAtomically(file, text);
    return file;
}

// zlib's minigzip: 16 KiB reads, gzwrite, gzclose.
void minigzip(const Path& in, const Path& out)
{
    FILE* source = std::fopen(in.c_str(), "rb");
    gzFile target = gzopen(out.c_str(), "wb6");
    char buffer[16384];
    for (;;) {
        const std::size_t length = std::fread(buffer, 1, sizeof buffer, source);
        if (length == 0)
            break;
        gzwrite(target, buffer, static_cast<unsigned>(length));
    }
    std::fclose(source);
    gzclose(target);
}

void setBytes(benchmark::State& state, std::size_t bytes)
{
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
    state.SetItemsProcessed(state.iterations());
}

void BM_CompressLogOperation(benchmark::State& state)
{
    const std::size_t bytes = static_cast<std::size_t>(state.range(0));
    const Path log = makeLog(bytes);
    const Path gz = scratch() / "operation.gz";
    for (auto _ : state) {
        std::filesystem::remove(gz);
        TLYCompressLogOperation(log, gz).main();
    }
    setBytes(state, bytes);
    const Path reference = scratch() / "minigzip.gz";
    minigzip(log, reference);
    if (os::files::readFile(gz).valueOr({}) != os::files::readFile(reference).valueOr({}))
        state.SkipWithError("the output differs from minigzip's");
}

void BM_Minigzip(benchmark::State& state)
{
    const std::size_t bytes = static_cast<std::size_t>(state.range(0));
    const Path log = makeLog(bytes);
    const Path gz = scratch() / "minigzip.gz";
    for (auto _ : state) {
        std::filesystem::remove(gz); // as the operation's target, a new file
        minigzip(log, gz);
    }
    setBytes(state, bytes);
}

void BM_GzipTool(benchmark::State& state)
{
    const std::size_t bytes = static_cast<std::size_t>(state.range(0));
    const Path log = makeLog(bytes);
    const std::string target = (scratch() / "tool.gz").string();
    const std::string command = "rm -f '" + target + "'; gzip -6 -n -c '" + log.string() + "' > '" + target + "'";
    for (auto _ : state)
        benchmark::DoNotOptimize(std::system(command.c_str()));
    setBytes(state, bytes);
}

// Real time throughout: the work runs on the queue's threads and in child
// processes, all on the one core.
BENCHMARK(BM_LogCustomEvent)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FloorOpenWriteClose)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FloorWriteKeptOpen)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CompressLogOperation)->Arg(8001)->Arg(16 << 20)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_Minigzip)->Arg(8001)->Arg(16 << 20)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_GzipTool)->Arg(8001)->Arg(16 << 20)->Unit(benchmark::kMicrosecond)->UseRealTime();

} // namespace

int main(int argc, char** argv)
{
    // One core for every thread the benchmark starts, so the figures count
    // all the work, the queue's included.
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(sched_getcpu() < 0 ? 0 : sched_getcpu(), &one);
    sched_setaffinity(0, sizeof one, &one);
    // A settled heap, as in a process that has run a while: zlib's quarter
    // megabyte of state would otherwise be given back to the system after
    // each small log and faulted in afresh (costing more than compressing),
    // for whichever case happens to run before the first large one.
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    mallopt(M_TRIM_THRESHOLD, 64 << 20);
    // The kit's folders in the scratch folder.
    setenv("XDG_CACHE_HOME", (scratch() / "cache").c_str(), 1);
    setenv("XDG_DATA_HOME", (scratch() / "data").c_str(), 1);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::filesystem::remove_all(scratch());
    return 0;
}
