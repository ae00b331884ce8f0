// The application in the tray, beside a bare Qt tray application (a
// QSystemTrayIcon and nothing else, bench/BareTray.cpp) on the same private
// desktop (Xvfb, openbox, trayer, a busy desktop picture), at 1920 x 1080 and
// 3840 x 2160, the two taking turns round by round:
//  - start_ms: from the exec to the icon inside the tray (looked for every
//    millisecond);
//  - rss_mib: the resident memory once it has gone idle (its tray icon
//    shows, the application's defaults are stored, at most one clock tick of
//    CPU in 300 ms), and the part of it that is shared memory (shm_mib: the
//    segments and backing stores shared with the X server).
// Each figure is the median of 15 rounds, beside the bare application's
// median ("bare_...") and their ratio ("x_bare_..."). Targets: start-up at
// most 1.3 x the bare application, idle memory at most 49 MiB at both sizes;
// figures to read, never checked here.
//
// Run: taskset -c 2-5 build/release/bin/bench_tray (Xvfb, openbox, both
// programs and the bench share those cores). Every process it starts ends
// with it, and its folder under the temporary directory is removed,
// whichever step fails.

#include <benchmark/benchmark.h>

#include <csignal>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench/PrivateDesktop.h"

namespace {

using namespace bench;

constexpr int kRounds = 15;

// The "Rss..." and "VmRSS" lines of /proc/<pid>/status, in MiB.
std::map<std::string, double> residentMemoryOf(pid_t pid)
{
    std::map<std::string, double> figures;
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string name;
    double kilobytes = 0;
    std::string unit;
    for (std::string line; std::getline(status, line);) {
        std::istringstream fields(line);
        if (fields >> name >> kilobytes >> unit && (name.starts_with("Rss") || name == "VmRSS:"))
            figures[name.substr(0, name.size() - 1)] = kilobytes / 1024;
    }
    return figures;
}

struct Sample {
    double startMs = 0;
    double rssMiB = 0;
    double shmMiB = 0;
};

// One launch of `executable` to idle in the tray.
Sample launch(Desktop& screen, const char* name, const char* executable, bool storesDefaults)
{
    TrayProgram program(screen, name, executable);
    Sample sample;
    sample.startMs = milliseconds(program.waitForTrayIcon());
    program.waitUntilReady(storesDefaults);
    std::map<std::string, double> memory = residentMemoryOf(program.process().pid());
    sample.rssMiB = memory["VmRSS"];
    sample.shmMiB = memory["RssShmem"];
    return sample;
}

void BM_IdleInTheTray(benchmark::State& state)
{
    try {
        Desktop screen("tray-bench", static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
        // The first launch on a HOME shows a first-run notice; each measured
        // launch is a later one, as a person's is.
        launch(screen, "the application", KESTRIN_APP_EXECUTABLE, true);
        std::vector<Sample> application;
        std::vector<Sample> bare;
        for (auto _ : state) {
            bare.push_back(launch(screen, "the bare tray application", KESTRIN_BARE_TRAY_EXECUTABLE, false));
            application.push_back(launch(screen, "the application", KESTRIN_APP_EXECUTABLE, true));
            state.SetIterationTime(application.back().startMs / 1000);
        }
        const auto medianOf = [](const std::vector<Sample>& samples, double Sample::*figure) {
            std::vector<double> values;
            for (const Sample& sample : samples)
                values.push_back(sample.*figure);
            return median(values);
        };
        state.counters["start_ms"] = medianOf(application, &Sample::startMs);
        state.counters["bare_start_ms"] = medianOf(bare, &Sample::startMs);
        state.counters["x_bare_start"] = medianOf(application, &Sample::startMs) / medianOf(bare, &Sample::startMs);
        state.counters["rss_mib"] = medianOf(application, &Sample::rssMiB);
        state.counters["shm_mib"] = medianOf(application, &Sample::shmMiB);
        state.counters["bare_rss_mib"] = medianOf(bare, &Sample::rssMiB);
        state.counters["x_bare_rss"] = medianOf(application, &Sample::rssMiB) / medianOf(bare, &Sample::rssMiB);
    } catch (const std::exception& error) {
        state.SkipWithError(error.what());
    }
}
BENCHMARK(BM_IdleInTheTray)
    ->ArgNames({"width", "height"})
    ->Args({1920, 1080})
    ->Args({3840, 2160})
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(kRounds);

} // namespace

int main(int argc, char** argv)
{
    return bench::runDesktopBenchmarks(argc, argv);
}
