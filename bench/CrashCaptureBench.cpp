// bench_crash_capture: what recording a crash costs a dying process.
//
// A child with 50 waiting threads, one more that blocks every signal (it
// cannot be paused, and is not waited for) and 200 loaded images faults on a
// null write; the figure is the time from the fault's go-ahead to waitpid's
// answer, with the capture core's handlers minus the same child without
// them. Beside it, the write floor: the same bytes in the same write(2)
// calls (the child logs them once its crashed flag is set), replayed here
// into fresh files in the same run; and the park floor: the same child
// stopping its 50 waiting threads with a signal and waking them again, with
// no record. Beside them, the same child with one thread more that ends as
// soon as it has been sent the park signal: fault to waitpid while a thread
// ends. Medians of several runs.

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kRuns = 15;

double milliseconds(Clock::duration duration)
{
    return std::chrono::duration<double, std::milli>(duration).count();
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// One child from go-ahead to its end; negative when it did not die of SIGSEGV
// (or, with `printed`, exit with 0: what it printed after "ready" goes there).
double crashOnce(const std::string& mode, const fs::path& directory, std::string* printed = nullptr)
{
    fs::remove_all(directory);
    fs::create_directories(directory);
    int input[2];
    int output[2];
    if (::pipe(input) != 0 || ::pipe(output) != 0)
        return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input[0], 0);
    posix_spawn_file_actions_adddup2(&actions, output[1], 1);
    posix_spawn_file_actions_addclose(&actions, input[1]);
    posix_spawn_file_actions_addclose(&actions, output[0]);
    std::string program = BENCH_CRASH_CHILD_PATH;
    std::string image = BENCH_CRASH_IMAGE_PATH;
    std::string path = directory.string();
    char* argv[] = {program.data(), const_cast<char*>(mode.c_str()), path.data(), image.data(), nullptr};
    pid_t child = 0;
    const int error = ::posix_spawn(&child, program.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(input[0]);
    ::close(output[1]);
    if (error != 0)
        return -1;
    char ready[6];
    const bool isReady = ::read(output[0], ready, sizeof ready) == static_cast<ssize_t>(sizeof ready);
    const auto start = Clock::now();
    const bool went = isReady && ::write(input[1], "g", 1) == 1;
    if (printed) {
        char text[64];
        for (ssize_t got; went && (got = ::read(output[0], text, sizeof text)) > 0;)
            printed->append(text, static_cast<std::size_t>(got));
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    const auto end = Clock::now();
    ::close(input[1]);
    ::close(output[0]);
    const bool ended = printed ? WIFEXITED(status) && WEXITSTATUS(status) == 0
                               : WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV;
    if (!went || !ended)
        return -1;
    return milliseconds(end - start);
}

struct Floor {
    double milliseconds = 0;
    std::size_t calls = 0;
    std::size_t bytes = 0;
};

// The logged write calls, replayed: one fresh file per descriptor the child
// wrote to, the same lengths in the same order.
Floor writeFloor(const fs::path& writes, const fs::path& directory)
{
    // As the child logs them: struct { int fd; std::size_t length; }.
    struct Write {
        int fd;
        std::size_t length;
    };
    std::vector<std::pair<int, std::size_t>> calls;
    std::ifstream in(writes, std::ios::binary);
    Write write{};
    std::size_t longest = 0;
    Floor floor;
    while (in.read(reinterpret_cast<char*>(&write), sizeof write)) {
        calls.emplace_back(write.fd, write.length);
        longest = std::max(longest, write.length);
        floor.bytes += write.length;
    }
    floor.calls = calls.size();
    fs::create_directories(directory);
    std::map<int, int> files;
    for (const auto& call : calls) {
        if (!files.count(call.first)) {
            const fs::path path = directory / ("floor-" + std::to_string(call.first));
            files[call.first] = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
        }
    }
    const std::vector<char> buffer(longest + 1, 'x');
    const auto start = Clock::now();
    for (const auto& call : calls) {
        if (::write(files[call.first], buffer.data(), call.second) < 0)
            std::perror("write");
    }
    floor.milliseconds = milliseconds(Clock::now() - start);
    for (const auto& file : files)
        ::close(file.second);
    return floor;
}

} // namespace

int main()
{
    const fs::path root = fs::temp_directory_path() / ("bench-crash-capture-" + std::to_string(::getpid()));
    std::vector<double> handled;
    std::vector<double> bare;
    std::vector<double> floors;
    std::vector<double> parks;
    std::vector<double> endings;
    Floor floor;
    for (int run = 0; run < kRuns; ++run) {
        const double withHandlers = crashOnce("handlers", root / "handlers");
        const double without = crashOnce("bare", root / "bare");
        std::string park;
        if (crashOnce("park", root / "park", &park) < 0)
            park.clear();
        const double ending = crashOnce("ending", root / "ending");
        if (withHandlers < 0 || without < 0 || park.empty() || ending < 0) {
            std::fprintf(stderr, "a child did not end by SIGSEGV\n");
            fs::remove_all(root);
            return 1;
        }
        handled.push_back(withHandlers);
        bare.push_back(without);
        floor = writeFloor(root / "handlers" / "writes", root / "floor");
        floors.push_back(floor.milliseconds);
        parks.push_back(std::stod(park) / 1e6);
        endings.push_back(ending);
    }
    const double recording = median(handled) - median(bare);
    const double floorFigure = median(floors);
    std::printf("crash capture, 50 threads, one that cannot be paused, and 200 images, medians of %d runs:\n", kRuns);
    std::printf("  fault to waitpid with handlers    %8.3f ms\n", median(handled));
    std::printf("  fault to waitpid without handlers %8.3f ms\n", median(bare));
    std::printf("  recording (the difference)        %8.3f ms  (target <= 20 ms)\n", recording);
    std::printf("  write floor: %zu calls, %zu bytes  %8.3f ms\n", floor.calls, floor.bytes, floorFigure);
    std::printf("  recording / write floor           %8.2f   (target <= 2)\n",
                floorFigure > 0 ? recording / floorFigure : 0.0);
    // What no record of these threads can go below: each stopped by a signal
    // and woken again, nothing recorded.
    std::printf("  park floor: 50 threads signalled, parked, woken %8.3f ms\n", median(parks));
    // The same crash while one more thread ends.
    std::printf("  fault to waitpid, a thread ending %8.3f ms  (target <= 50 ms)\n", median(endings));
    fs::remove_all(root);
    return 0;
}
