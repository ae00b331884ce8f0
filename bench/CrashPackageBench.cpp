// Packaging a crash report with 4 MiB of logs (BBXPackageReportOperation:
// each record read, gzip-compressed beside itself at level 6, and streamed
// with the others into the package file), beside zlib's deflate at level 6
// of the same bytes in memory, the floor of the compression alone.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>
#include <zlib.h>

#include "kits/crash/BBXFileManager.h"
#include "kits/crash/BBXInternalReport.h"
#include "kits/crash/BBXPackageReportOperation.h"

namespace {

namespace fs = std::filesystem;

// Both benchmarks read one shared fixture: a scratch store holding a single report with metadata,
// signal and a 4 MiB log record. The packaging benchmark runs the operation's main synchronously
// each iteration and deletes the package it made outside the timed part. The deflate benchmark
// compresses the fixture's log string into a buffer. Both count iterations times kLogBytes as
// bytes processed, so their rates compare directly.
constexpr std::size_t kLogBytes = std::size_t{4} << 20;

// Lines as the kit and the application write them: a time, a thread, a
// component and a message with some numbers.
std::string logText()
{
    static const char* const components[] = {"[Blackbox:Crash]", "[Trestle]", "[Upload]", "[Editor]", "[Tally]"};
    static const char* const messages[] = {"finished request", "queued operation", "wrote record", "read settings",
                                           "resized canvas", "retrying after"};
    // Seed 7 makes the generated text identical on every run.
    std::mt19937 generator(7);
    std::string text;
    text.reserve(kLogBytes + 256);
    std::uint64_t milliseconds = 1796987166000;
    // Whole lines are appended until the text reaches at least kLogBytes, so the last line
    // overshoots. The reserve's extra 256 bytes leave room for that overshoot.
    while (text.size() < kLogBytes) {
        milliseconds += generator() % 900;
        text += std::to_string(milliseconds) + " vorlane-kestrin[" + std::to_string(4000 + generator() % 8) + ":" +
                std::to_string(4000 + generator() % 40) + "] " + components[generator() % 5] + " " +
                messages[generator() % 6] + " " + std::to_string(generator() % 100000) + " in " +
                std::to_string(generator() % 5000) + " us\n";
    }
    // Cutting the last line here makes the size exactly 4,194,304 bytes.
    text.resize(kLogBytes);
    return text;
}

struct Fixture {
    fs::path scratch;
    std::unique_ptr<BBXFileManager> files;
    std::shared_ptr<BBXInternalReport> report;
    std::string log;

    Fixture()
    {
        char pattern[] = "/tmp/crash-package-bench-XXXXXX";
        scratch = fs::path(::mkdtemp(pattern));
        files = std::make_unique<BBXFileManager>((scratch / "com.blackbox.data").string(), "com.vorlane.kestrin");
        files->prepareForNewLaunch();
        const fs::path directory = fs::path(files->processingPath()) / "D5C2E0B1A3F94E8C9B7A6D5E4F3C2B1A";
        fs::create_directories(directory);
        std::ofstream(directory / "metadata.bbxrecord")
            << R"({"identity":{"session_id":"D5C2E0B1A3F94E8C9B7A6D5E4F3C2B1A","api_key":"5f0c8a1e2b3d4c6e7f8091a2b3c4d5e6f7a8b9c0"}})"
            << "\n";
        std::ofstream(directory / "signal.bbxrecord") << R"({"signal":{"number":11,"code":1,"address":0}})" << "\n";
        log = logText();
        std::ofstream(directory / "log_a.bbxrecord", std::ios::binary) << log;
        // The report is built only after all three records are on disk.
        report = BBXInternalReport::reportWithPath(directory.string());
    }
    ~Fixture() { fs::remove_all(scratch); }
};

Fixture& fixture()
{
    // The fixture is built on first use, inside a benchmark function but before its timed loop.
    // Its destructor removes the scratch folder when the program exits.
    static Fixture shared;
    return shared;
}

void BM_PackageReportWith4MiBOfLogs(benchmark::State& state)
{
    Fixture& f = fixture();
    for (auto _ : state) {
        BBXPackageReportOperation packaging(f.report, f.files.get());
        packaging.main();
        // A missing final path means packaging produced nothing. Timing a failed run would give a
        // false figure, so the benchmark stops with an error.
        if (!packaging.finalPath()) {
            state.SkipWithError("no package");
            return;
        }
        // Deleting the package outside the timed part means each iteration writes a fresh file.
        state.PauseTiming();
        fs::remove(*packaging.finalPath());
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kLogBytes));
}
BENCHMARK(BM_PackageReportWith4MiBOfLogs)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ZlibDeflateLevel6InMemory(benchmark::State& state)
{
    Fixture& f = fixture();
    // compressBound gives the worst-case output size, so compress2 never runs out of room.
    std::vector<Bytef> out(compressBound(static_cast<uLong>(f.log.size())));
    for (auto _ : state) {
        // compress2 overwrites length with the compressed size, so it is reset to the buffer's
        // size before every call.
        uLongf length = static_cast<uLongf>(out.size());
        if (compress2(out.data(), &length, reinterpret_cast<const Bytef*>(f.log.data()),
                      static_cast<uLong>(f.log.size()), 6) != Z_OK) {
            state.SkipWithError("compress2");
            return;
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kLogBytes));
}
BENCHMARK(BM_ZlibDeflateLevel6InMemory)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
