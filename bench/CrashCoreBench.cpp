#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include "kits/crash/core/BBXContextInitialize.h"
#include "kits/crash/core/BBXFile.h"
#include "kits/crash/core/BBXSDKLog.h"

namespace {

constexpr int kLinesPerFile = 1000;

const std::string& benchDirectory()
{
    static const std::string directory = [] {
        std::string path = (std::filesystem::temp_directory_path() / ("bench-crash-core-" + std::to_string(::getpid())))
                               .string();
        std::filesystem::create_directories(path);
        return path;
    }();
    return directory;
}

// One "load" line as the binary-image record writes it.
void writeLoadLine(BBXFile* file, std::uint64_t base)
{
    BBXFileWriteSectionStart(file, "load");
    BBXFileWriteHashStart(file);
    BBXFileWriteHashEntryString(file, "path", "/usr/lib/x86_64-linux-gnu/libQt6Widgets.so.6");
    BBXFileWriteHashEntryString(file, "uuid", "5f0c6e2b1a9d4c3e8b7a6f5e4d3c2b1a");
    BBXFileWriteHashEntryUint64(file, "base", base);
    BBXFileWriteHashEntryUint64(file, "size", 6537216);
    BBXFileWriteHashEnd(file);
    BBXFileWriteSectionEnd(file);
}

// Record lines per second: a fresh file per 1000 lines, so open and close
// are part of the figure as they are for the real records.
void BM_RecordLines(benchmark::State& state)
{
    const bool buffered = state.range(0) != 0;
    const std::string path = benchDirectory() + "/lines.bbxrecord";
    for (auto _ : state) {
        BBXFile file;
        BBXFileInitWithPathMode(&file, path.c_str(), false, buffered);
        for (int i = 0; i < kLinesPerFile; ++i)
            writeLoadLine(&file, 0x7f0000000000 + static_cast<std::uint64_t>(i) * 4096);
        BBXFileClose(&file);
    }
    state.SetItemsProcessed(state.iterations() * kLinesPerFile);
    state.SetLabel(buffered ? "buffered" : "unbuffered");
}
BENCHMARK(BM_RecordLines)->Arg(0)->Arg(1);

// The whole initialisation, which returns once the initialized flag is set
// and the read-only region protected. Each run maps a new region (never freed, as in
// the process), so the count is kept small.
void BM_ContextInitialize(benchmark::State& state)
{
    const std::string directory = benchDirectory() + "/report";
    std::filesystem::create_directories(directory);
    BBXContextInitData data;
    data.apiKey = "0123456789abcdef";
    data.reportDirectoryPath = directory.c_str();
    data.sessionIdentifier = "5f0c6e2b1a9d4c3e8b7a6f5e4d3c2b1a";
    data.installationIdentifier = "E621E1F8-C36C-495A-93FC-0C247A3E6E5F";
    data.maximumCustomExceptions = 8;
    data.logBufferSize = 65536;
    data.maximumCustomKeys = 64;
    for (auto _ : state)
        BBXContextInitialize(&data);
}
BENCHMARK(BM_ContextInitialize)->Iterations(50)->Unit(benchmark::kMillisecond)->UseRealTime();

// One sdk.log message of the usual length, with two conversions.
void BM_SDKLogMessage(benchmark::State& state)
{
    const std::string directory = benchDirectory() + "/log";
    std::filesystem::create_directories(directory);
    BBXContextInitData data;
    data.reportDirectoryPath = directory.c_str();
    BBXContextInitialize(&data);
    for (auto _ : state)
        BBX_LOG(BBXSDKLogLevelWarn, "WARN  [%s:%d] Unable to install handler for %d (%s)\n", 11,
                "Invalid argument");
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SDKLogMessage);

// Its floor: the same message's bytes written on a file kept open.
void BM_FloorSDKLogWriteKeptOpen(benchmark::State& state)
{
    const std::string path = benchDirectory() + "/floor.log";
    char message[128];
    const std::size_t length = BBXSDKLogFormat(message, sizeof message,
                                               "WARN  [%s:%d] Unable to install handler for %d (%s)\n",
                                               "BM_SDKLogMessage", 80, 11, "Invalid argument");
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    for (auto _ : state)
        benchmark::DoNotOptimize(::write(fd, message, length));
    ::close(fd);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FloorSDKLogWriteKeptOpen);

} // namespace

// benchmark's own main, then the run's folder goes.
int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ignored;
    std::filesystem::remove_all(benchDirectory(), ignored);
    return 0;
}
