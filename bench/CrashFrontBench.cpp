// bench_crash_front: the crash kit's start and its log lines.
//
// Start: a spawned launch times Blackbox::start on its main thread, with the
// previous launch's crash report waiting in the store; beside it, launches
// that time the capture core's initialisation alone (BBXContextInitialize
// with the same init data), in the same run. Medians of several launches.
//
// Log lines: BBXLog lines per second beside the floor of a design that opens
// the file for every line (open (append), write and close of the same bytes)
// and beside the true floor, the same line written on a file kept open.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "kits/crash/core/BBXContextInitialize.h"
#include "kits/crash/core/BBXUserLogging.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kLaunches = 15;
constexpr int kLines = 20000;
constexpr int kLogRounds = 7;

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// A crash report of an earlier launch, as the store keeps it.
void placeWaitingReport(const fs::path& caches, int index)
{
    const fs::path report = caches / "com.blackbox.data" / "com.vorlane.kestrin" / "v3" / "active" /
                            ("0000000000000000000000000000" + std::to_string(1000 + index));
    fs::create_directories(report);
    std::ofstream(report / "metadata.bbxrecord")
        << R"({"identity":{"session_id":"previous","started_at":1700000000}})" << "\n"
        << R"({"host":{}})" << "\n" << R"({"application":{}})" << "\n" << R"({"executable":{}})" << "\n";
    std::ofstream(report / "signal.bbxrecord") << R"({"signal":{"time":1700000060}})" << "\n";
    // A previous launch's report has long been on disk when the next launch
    // starts. Written just now, its blocks and inodes would still be in the
    // file system's journal, and the launch's first metadata write would wait
    // for their commit: a cost of this fixture, not of the start.
    const int folder = ::open(caches.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder >= 0) {
        ::syncfs(folder);
        ::close(folder);
    }
}

double launch(const std::string& mode, const fs::path& home, int index)
{
    const fs::path caches = home / ("caches-" + mode + "-" + std::to_string(index));
    placeWaitingReport(caches, index);
    const fs::path output = home / "out.txt";
    std::vector<std::string> environment;
    for (char** entry = environ; *entry; ++entry) {
        if (std::string(*entry).rfind("XDG_CACHE_HOME=", 0) != 0)
            environment.emplace_back(*entry);
    }
    environment.push_back("XDG_CACHE_HOME=" + caches.string());
    std::vector<char*> envp;
    for (std::string& entry : environment)
        envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::string child = BENCH_CRASH_FRONT_CHILD_PATH;
    std::string modeArgument = mode;
    std::string cachesArgument = caches.string();
    char* argv[] = {child.data(), modeArgument.data(), cachesArgument.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    if (::posix_spawn(&pid, child.c_str(), &actions, nullptr, argv, envp.data()) != 0)
        return -1;
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    ::waitpid(pid, &status, 0);
    double milliseconds = -1;
    std::ifstream(output) >> milliseconds;
    return milliseconds;
}

// Into the current report of an initialised capture core.
double linesPerSecondWithBBXLog()
{
    const auto begin = Clock::now();
    for (int i = 0; i < kLines; ++i)
        BBXLog("Upload %d of %@ finished", i, "screenshot.png");
    const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
    return kLines / seconds;
}

// The same line's record as BBXLog writes it.
const std::string kLine =
    "{\"log\":{\"msg\":\"55706c6f616420313233206f662073637265656e73686f742e706e672066696e6973686564\","
    "\"time\":1765408000123}}\n";

// The line appended with one open, write and close each.
double linesPerSecondOpenWriteClose(const fs::path& directory)
{
    fs::create_directories(directory);
    const std::string path = (directory / "floor.bbxrecord").string();
    const std::string& line = kLine;
    const auto begin = Clock::now();
    for (int i = 0; i < kLines; ++i) {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (fd < 0 || ::write(fd, line.data(), line.size()) < 0)
            return 0;
        ::close(fd);
        // The design keeps the file below its limit by swapping; the floor
        // keeps it small the same way.
        if (i % 500 == 499)
            ::unlink(path.c_str());
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
    return kLines / seconds;
}

// The true floor: the line written on a file kept open, which is opened
// afresh only where the design swaps its file.
double linesPerSecondKeptOpen(const fs::path& directory)
{
    fs::create_directories(directory);
    const std::string path = (directory / "kept.bbxrecord").string();
    const auto open = [&] { return ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644); };
    const auto begin = Clock::now();
    int fd = open();
    for (int i = 0; i < kLines; ++i) {
        if (fd < 0 || ::write(fd, kLine.data(), kLine.size()) < 0)
            return 0;
        if (i % 500 == 499) {
            ::close(fd);
            ::unlink(path.c_str());
            fd = open();
        }
    }
    ::close(fd);
    const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
    return kLines / seconds;
}

} // namespace

int main()
{
    char pattern[] = "/tmp/bench-crash-front-XXXXXX";
    const char* made = ::mkdtemp(pattern);
    if (!made)
        return 1;
    const fs::path home = made;
    std::vector<double> starts;
    std::vector<double> initializations;
    for (int i = 0; i < kLaunches; ++i) {
        starts.push_back(launch("start", home, i));
        initializations.push_back(launch("initialize", home, i));
    }
    const double start = median(starts);
    const double initialize = median(initializations);
    std::printf("Blackbox::start, a crash report waiting: %.2f ms (median of %d launches)\n", start, kLaunches);
    std::printf("BBXContextInitialize alone, same init data: %.2f ms\n", initialize);
    std::printf("ratio: %.2fx (target at most 1.5x)\n", start / initialize);

    // Rounds of both, one after the other, so that the machine's load falls
    // on the two alike; medians.
    BBXContextInitData data;
    const std::string logDirectory = (home / "log").string();
    fs::create_directories(logDirectory);
    data.reportDirectoryPath = logDirectory.c_str();
    data.logBufferSize = 65536;
    BBXContextInitialize(&data);
    std::vector<double> floorRates;
    std::vector<double> keptRates;
    std::vector<double> logRates;
    for (int round = 0; round < kLogRounds; ++round) {
        floorRates.push_back(linesPerSecondOpenWriteClose(home / "floor"));
        keptRates.push_back(linesPerSecondKeptOpen(home / "kept"));
        logRates.push_back(linesPerSecondWithBBXLog());
    }
    const double floorRate = median(floorRates);
    const double keptRate = median(keptRates);
    const double logRate = median(logRates);
    std::printf("BBXLog: %.0f lines/s (median of %d rounds)\n", logRate, kLogRounds);
    std::printf("open (append), write, close of the same line: %.0f lines/s\n", floorRate);
    std::printf("ratio: %.2fx slower (target at most 1.5x)\n", floorRate / logRate);
    std::printf("write of the same line on a file kept open: %.0f lines/s\n", keptRate);
    std::printf("ratio to the kept-open floor: %.2fx slower\n", keptRate / logRate);
    fs::remove_all(home);
    return 0;
}
