// The move into ~/Applications: copying a 60 MB install folder beside cp -a
// of the same folder and the standard library's copy of it in this process
// (the floor), and the start-up check with nothing to move beside the
// application's whole start-up (a fresh account, offscreen, until it has
// stored its default hot keys near the end of start-up), in the same run.
#include <benchmark/benchmark.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include "app/shell/MoveToApplicationsFolder.h"
#include "os/base/Files.h"
#include "os/base/UserDefaults.h"
#include "os/desktop/Alert.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Move = ApplicationsFolderMove;

fs::path scratch()
{
    static const fs::path folder = [] {
        fs::path made = fs::temp_directory_path() / ("kestrin-move-bench-" + std::to_string(::getpid()));
        fs::create_directories(made);
        std::atexit([] { fs::remove_all(fs::temp_directory_path() / ("kestrin-move-bench-" + std::to_string(::getpid()))); });
        return made;
    }();
    return folder;
}

void writeRandom(const fs::path& file, std::size_t size, std::mt19937& random)
{
    std::vector<char> bytes(size);
    for (char& byte : bytes)
        byte = static_cast<char>(random());
    std::ofstream(file, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// 60 MB: a 30 MB executable and 300 resources of 100 KB in 10 folders.
const fs::path& installFolder()
{
    static const fs::path folder = [] {
        const fs::path made = scratch() / "Kestrin";
        std::mt19937 random(7);
        fs::create_directories(made / "bin");
        writeRandom(made / Move::kExecutable, 30 << 20, random);
        for (int group = 0; group < 10; ++group) {
            const fs::path resources = made / Move::kShareFolder / ("group" + std::to_string(group));
            fs::create_directories(resources);
            for (int file = 0; file < 30; ++file)
                writeRandom(resources / ("r" + std::to_string(file) + ".png"), 100 << 10, random);
        }
        return made;
    }();
    return folder;
}

int spawnAndWait(std::vector<std::string> arguments, char** environment = environ)
{
    std::vector<char*> argv;
    for (std::string& argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    pid_t child = 0;
    if (posix_spawnp(&child, argv[0], nullptr, nullptr, argv.data(), environment) != 0)
        return -1;
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The install folder copied by `copy` (true when it copied) once an
// iteration; the copy is removed off the clock.
template <class Copy>
void timeCopies(benchmark::State& state, const Copy& copy)
{
    const fs::path source = installFolder();
    const fs::path destination = scratch() / "copied";
    for (auto _ : state) {
        if (!copy(source, destination))
            state.SkipWithError("copy failed");
        state.PauseTiming();
        fs::remove_all(destination);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * (60LL << 20));
}

void BM_CopyInstallFolder(benchmark::State& state)
{
    timeCopies(state, [](const fs::path& from, const fs::path& to) { return static_cast<bool>(os::files::copy(from, to)); });
}
BENCHMARK(BM_CopyInstallFolder)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

// The reference: cp -a of the same folder (its process start included).
void BM_CopyInstallFolder_CpA(benchmark::State& state)
{
    timeCopies(state, [](const fs::path& from, const fs::path& to) {
        return spawnAndWait({"cp", "-a", from.string(), to.string()}) == 0;
    });
}
BENCHMARK(BM_CopyInstallFolder_CpA)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

// The floor: the same folder copied in this process by the standard library
// (the kernel copies each file's bytes; no times or owners are kept).
void BM_CopyInstallFolder_StdFilesystem(benchmark::State& state)
{
    timeCopies(state, [](const fs::path& from, const fs::path& to) {
        std::error_code error;
        fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks, error);
        return !error;
    });
}
BENCHMARK(BM_CopyInstallFolder_StdFilesystem)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

class NoAlert final : public os::desktop::Alert {
public:
    Response runModal(const os::desktop::AlertContent&) override { return AlternateReturn; }
};

// Nothing to move: the application runs from ~/Applications.
void BM_MoveCheckWithNothingToMove(benchmark::State& state)
{
    const fs::path home = scratch() / "home";
    fs::create_directories(home / "Applications" / "Kestrin" / "bin");
    fs::create_directories(home / "Applications" / "Kestrin" / Move::kShareFolder);
    ::setenv("HOME", home.c_str(), 1);
    os::UserDefaults defaults(scratch() / "defaults.plist");
    NoAlert alert;
    const fs::path executable = home / "Applications" / "Kestrin" / Move::kExecutable;
    for (auto _ : state)
        benchmark::DoNotOptimize(Move::run(executable, defaults, alert, false));
}
BENCHMARK(BM_MoveCheckWithNothingToMove)->Unit(benchmark::kMicrosecond);

// The reference: the whole start-up of the application on a fresh account,
// its servers pointed at a closed port on this machine.
void BM_WholeStartUp(benchmark::State& state)
{
    int run = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const fs::path home = scratch() / ("startup" + std::to_string(run++));
        fs::create_directories(home);
        std::vector<std::string> variables;
        for (char** variable = environ; *variable != nullptr; ++variable)
            variables.emplace_back(*variable);
        for (const char* name : {"VORLANE_SERVICE_HOST", "VORLANE_S3_ENDPOINT", "VORLANE_COGNITO_ENDPOINT",
                                 "SettingsEndpoint", "ConfigureEndpoint"})
            variables.push_back(std::string(name) + "=http://127.0.0.1:9");
        for (const auto& [name, value] : {std::pair<const char*, fs::path>{"HOME", home},
                                          {"XDG_CONFIG_HOME", home / ".config"},
                                          {"XDG_DATA_HOME", home / ".local/share"},
                                          {"XDG_CACHE_HOME", home / ".cache"},
                                          {"XDG_RUNTIME_DIR", home / "run"}})
            variables.push_back(std::string(name) + "=" + value.string());
        variables.emplace_back("QT_QPA_PLATFORM=offscreen");
        fs::create_directories(home / "run");
        fs::permissions(home / "run", fs::perms::owner_all);
        std::vector<char*> environment;
        for (std::string& variable : variables)
            environment.push_back(variable.data());
        environment.push_back(nullptr);
        const fs::path defaultsFile = home / ".config" / "com.vorlane.kestrin" / "com.vorlane.kestrin.plist";
        std::string program = KESTRIN_APP_EXECUTABLE;
        char* argv[] = {program.data(), nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        state.ResumeTiming();

        pid_t child = 0;
        posix_spawn(&child, program.c_str(), &actions, nullptr, argv, environment.data());
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        bool started = false;
        while (!started && std::chrono::steady_clock::now() < deadline) {
            std::ifstream file(defaultsFile);
            const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
            started = text.find("sketch") != std::string::npos;
            if (!started)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }

        state.PauseTiming();
        posix_spawn_file_actions_destroy(&actions);
        ::kill(child, SIGTERM);
        int status = 0;
        ::waitpid(child, &status, 0);
        if (!started)
            state.SkipWithError("the application did not finish its start-up");
        state.ResumeTiming();
    }
}
BENCHMARK(BM_WholeStartUp)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

} // namespace
