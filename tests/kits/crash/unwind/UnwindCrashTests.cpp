// Crashing children: every thread's frames in the child's own report, and in
// the capture core's record of the same crash, against eu-stack's and GDB's
// listing of the same stopped process.

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <csignal>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/kits/crash/core/CoreTestContexts.h"
#include "tests/kits/crash/unwind/UnwindTestImages.h"
#include "tests/support/TestEnvironment.h"

extern char** environ;

namespace kestrin::testing {
namespace {

using Frames = std::vector<std::uint64_t>;

// How much of each stack is compared: a stack overflow has far more frames.
constexpr std::size_t kCompared = 100;

struct ChildThread {
    std::string state;
    std::size_t frames = 0;
    Frames pcs;
};

std::map<long, ChildThread> parseReport(const std::string& text, bool* complete)
{
    std::map<long, ChildThread> threads;
    std::istringstream in(text);
    std::string line;
    *complete = false;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string word;
        words >> word;
        if (word == "end") {
            *complete = true;
        } else if (word == "thread") {
            long tid = 0;
            ChildThread thread;
            words >> tid >> thread.state >> thread.frames;
            std::string pc;
            while (words >> pc)
                thread.pcs.push_back(std::stoull(pc, nullptr, 16));
            threads[tid] = thread;
        }
    }
    return threads;
}

std::map<long, Frames> euStack(pid_t pid, bool* refused)
{
    const std::string text = commandOutput("eu-stack -n 400 -p " + std::to_string(pid) + " 2>&1");
    *refused = text.find("Operation not permitted") != std::string::npos;
    std::map<long, Frames> threads;
    std::istringstream in(text);
    std::string line;
    long tid = 0;
    while (std::getline(in, line)) {
        if (line.rfind("TID ", 0) == 0) {
            tid = std::stol(line.substr(4));
        } else if (line.rfind("#", 0) == 0 && tid != 0) {
            std::istringstream words(line);
            std::string index, pc;
            words >> index >> pc;
            threads[tid].push_back(std::stoull(pc, nullptr, 16));
        }
    }
    return threads;
}

std::map<long, Frames> gdbStacks(pid_t pid)
{
    // Inline frames share their caller's PC: only real frames are listed.
    // GDB stops at main unless told otherwise; the walk goes on to _start.
    const std::string script = "set backtrace past-main on\n"
                               "python\n"
                               "import gdb\n"
                               "for th in gdb.selected_inferior().threads():\n"
                               "    th.switch()\n"
                               "    f = gdb.newest_frame()\n"
                               "    out = []\n"
                               "    while f is not None and len(out) < 400:\n"
                               "        if f.type() != gdb.INLINE_FRAME:\n"
                               "            out.append(f.pc())\n"
                               "        f = f.older()\n"
                               "    print('THREAD %d %s' % (th.ptid[1], ' '.join('%x' % p for p in out)))\n"
                               "end\n";
    const std::filesystem::path file = makeTemporaryDirectory("gdb") / "stacks.gdb";
    {
        std::ofstream out(file);
        out << script;
    }
    const std::string text = commandOutput("gdb -q -batch -nx -p " + std::to_string(pid) + " -x '" + file.string() + "' 2>/dev/null");
    std::map<long, Frames> threads;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("THREAD ", 0) != 0)
            continue;
        std::istringstream words(line.substr(7));
        long tid = 0;
        words >> tid;
        std::string pc;
        while (words >> pc)
            threads[tid].push_back(std::stoull(pc, nullptr, 16));
    }
    return threads;
}

// The debugger sees the handler's frames above the interrupted ones: ours
// must be what follows, from the frame where ours begins.
void expectSameFrames(const char* debugger, long tid, const ChildThread& ours, const Frames& theirs)
{
    ASSERT_FALSE(ours.pcs.empty());
    // A whole stack is the end of the debugger's list. Of a longer one
    // (the overflow) the start is where frame 0 and its caller appear.
    std::size_t start = theirs.size();
    if (ours.frames < kCompared) {
        ASSERT_GE(theirs.size(), ours.frames) << debugger << " lists fewer frames for thread " << tid;
        start = theirs.size() - ours.frames;
    } else {
        for (std::size_t k = 0; k + 1 < theirs.size(); ++k) {
            if (theirs[k] == ours.pcs[0] && theirs[k + 1] == ours.pcs[1]) {
                start = k;
                break;
            }
        }
    }
    ASSERT_LT(start, theirs.size()) << debugger << " does not list thread " << tid << "'s frames 0 and 1";
    const std::size_t count = std::min({ours.pcs.size(), theirs.size() - start, kCompared});
    const Frames mine(ours.pcs.begin(), ours.pcs.begin() + count);
    const Frames reference(theirs.begin() + start, theirs.begin() + start + count);
    EXPECT_EQ(mine, reference) << debugger << ", thread " << tid << " (" << ours.state << ")";
}

struct CrashCase {
    const char* mode;
    bool withEuStack;
};

void PrintTo(const CrashCase& crash, std::ostream* out)
{
    *out << crash.mode;
}

// A crash child started with posix_spawn, descriptor 3 its control pipe: a
// byte (or the pipe's end) lets it go on to die.
struct Child {
    pid_t pid = 0;
    int control = -1;

    int finish()
    {
        (void)!::write(control, "go", 2);
        ::close(control);
        int status = 0;
        ::waitpid(pid, &status, 0);
        return status;
    }
};

bool spawnChild(const char* mode, const std::string& path, Child* out)
{
    // The control pipe's reader may be gone when a child failed early.
    ::signal(SIGPIPE, SIG_IGN);
    int control[2];
    if (::pipe(control) != 0)
        return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, control[0], 3);
    posix_spawn_file_actions_addclose(&actions, control[1]);
    const std::string child = (std::filesystem::path(::testing::internal::GetArgvs()[0]).parent_path()
                               / "unwind_crash_child").string();
    std::vector<char*> argv = {const_cast<char*>(child.c_str()), const_cast<char*>(mode),
                               const_cast<char*>(path.c_str()), nullptr};
    const int error = ::posix_spawn(&out->pid, child.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(control[0]);
    out->control = control[1];
    return error == 0;
}

class UnwindCrash : public ::testing::TestWithParam<CrashCase> {};

TEST_P(UnwindCrash, EveryThreadMatchesTheDebuggers)
{
    const CrashCase crash = GetParam();
    const std::filesystem::path directory = makeTemporaryDirectory("unwind-crash");
    const std::string reportPath = (directory / "report").string();
    Child child;
    ASSERT_TRUE(spawnChild(crash.mode, reportPath, &child));

    bool complete = false;
    std::map<long, ChildThread> report;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!complete && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        report = parseReport(fileContents(reportPath), &complete);
    }
    if (!complete) {
        ::kill(child.pid, SIGKILL);
        child.finish();
        FAIL() << "no complete report: " << fileContents(reportPath);
    }
    EXPECT_EQ(report.size(), 3u);
    bool refused = false;
    const std::map<long, Frames> eu = crash.withEuStack ? euStack(child.pid, &refused) : std::map<long, Frames>{};
    const std::map<long, Frames> gdb = refused ? std::map<long, Frames>{} : gdbStacks(child.pid);
    const int status = child.finish();
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV) << "status " << status;
    if (refused || gdb.empty())
        GTEST_SKIP() << "ptrace is refused here";
    for (const auto& [tid, thread] : report) {
        EXPECT_GT(thread.frames, 8u) << tid;
        if (crash.withEuStack) {
            ASSERT_TRUE(eu.count(tid)) << "eu-stack lists no thread " << tid;
            expectSameFrames("eu-stack", tid, thread, eu.at(tid));
        }
        ASSERT_TRUE(gdb.count(tid)) << "GDB lists no thread " << tid;
        expectSameFrames("GDB", tid, thread, gdb.at(tid));
    }
}

INSTANTIATE_TEST_SUITE_P(Children, UnwindCrash,
                         ::testing::Values(CrashCase{"null-write", true}, CrashCase{"null-call", false},
                                           CrashCase{"overflow", true}),
                         [](const auto& param) {
                             std::string name = param.param.mode;
                             name.erase(std::remove(name.begin(), name.end(), '-'), name.end());
                             return name;
                         });

// A thread of the capture core's record against a debugger's listing of the
// same thread while the child waits in its crash callback. The crashed
// thread is the recorder: the debugger sees the handler's frames above the
// ones recorded. Every other thread was parked and resumed and is back in
// the system call it was parked in, so frame 0 is compared by function: the
// kernel restarts an interrupted call from its syscall instruction (the
// record holds that PC, the debugger the one past it), and a timed futex
// wait returns EINTR and is entered again, perhaps from the wrapper's other
// call site. Kept within the same small wrapper; the callers must be exact.
constexpr std::uint64_t kSystemCallWrapperSize = 256;

void expectSameRecordedFrames(const char* debugger, long tid, const Frames& ours, bool crashed, const Frames& theirs)
{
    ASSERT_FALSE(ours.empty()) << tid;
    ASSERT_GE(theirs.size(), ours.size()) << debugger << " lists fewer frames for thread " << tid;
    Frames reference(theirs.end() - static_cast<std::ptrdiff_t>(ours.size()), theirs.end());
    const std::uint64_t distance = reference[0] > ours[0] ? reference[0] - ours[0] : ours[0] - reference[0];
    if (!crashed && distance < kSystemCallWrapperSize)
        reference[0] = ours[0];
    EXPECT_EQ(ours, reference) << debugger << ", thread " << tid << (crashed ? " (crashed)" : "");
}

// The road through the kit's real record: the capture core's handler parks
// the threads and writes "threads" with its own walk; each thread's frames
// there are the debuggers' for the same stopped process. The record lists
// the threads in the kernel's order of the task directory, which the test
// reads the same way (the names are checked against "thread_names").
TEST(UnwindCrashRecord, EveryThreadOfTheKitsRecordMatchesTheDebuggers)
{
    const std::filesystem::path directory = makeTemporaryDirectory("unwind-record");
    Child child;
    ASSERT_TRUE(spawnChild("kit-null-write", directory.string(), &child));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!std::filesystem::exists(directory / "recorded") && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (!std::filesystem::exists(directory / "recorded")) {
        ::kill(child.pid, SIGKILL);
        child.finish();
        FAIL() << "no record; sdk.log: " << fileContents(directory / "sdk.log");
    }
    const std::filesystem::path task = "/proc/" + std::to_string(child.pid) + "/task";
    std::vector<long> tids;
    std::vector<std::string> comms;
    for (const auto& entry : std::filesystem::directory_iterator(task)) {
        tids.push_back(std::stol(entry.path().filename().string()));
        std::string comm = fileContents(entry.path() / "comm");
        if (!comm.empty() && comm.back() == '\n')
            comm.pop_back();
        comms.push_back(comm);
    }
    nlohmann::json threads;
    nlohmann::json names;
    std::istringstream lines(fileContents(directory / "signal.bbxrecord"));
    std::string line;
    while (std::getline(lines, line)) {
        const nlohmann::json section = nlohmann::json::parse(line, nullptr, false);
        ASSERT_TRUE(section.is_object()) << line.substr(0, 200);
        if (section.contains("threads"))
            threads = section["threads"];
        if (section.contains("thread_names"))
            names = section["thread_names"];
    }
    std::set<long> workers;
    std::istringstream workerIds(fileContents(directory / "workers"));
    for (long id = 0; workerIds >> id;)
        workers.insert(id);
    bool refused = false;
    const std::map<long, Frames> eu = euStack(child.pid, &refused);
    const std::map<long, Frames> gdb = refused ? std::map<long, Frames>{} : gdbStacks(child.pid);
    const int status = child.finish();
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV) << "status " << status;
    ASSERT_EQ(workers.size(), 2u);
    ASSERT_TRUE(threads.is_array());
    ASSERT_EQ(threads.size(), tids.size());
    ASSERT_EQ(names.size(), tids.size());
    if (refused || gdb.empty())
        GTEST_SKIP() << "ptrace is refused here";
    std::size_t crashedCount = 0;
    for (std::size_t i = 0; i < tids.size(); ++i) {
        const long tid = tids[i];
        // A thread the kit started just before the crash may not have named
        // itself yet when it was parked: it still carried the process's name.
        EXPECT_TRUE(names[i] == comms[i] || names[i] == comms[0]) << tid << ": " << names[i] << ", now " << comms[i];
        const bool crashed = threads[i].value("crashed", false);
        crashedCount += crashed ? 1 : 0;
        if (crashed) {
            EXPECT_EQ(tid, child.pid) << "the main thread crashed";
        }
        const Frames ours = threads[i]["stacktrace"].get<Frames>();
        ASSERT_TRUE(eu.count(tid)) << "eu-stack lists no thread " << tid;
        ASSERT_TRUE(gdb.count(tid)) << "GDB lists no thread " << tid;
        // The main thread and the two workers run the deep stacks and stay
        // where they were parked. The kit's own threads wait with time-outs,
        // which can run out while the process is parked and the debuggers
        // attach on a loaded machine: such a thread may be elsewhere in its
        // loop by then, so only its walk down to the thread's entry is
        // compared.
        if (tid == child.pid || workers.count(tid)) {
            EXPECT_GT(ours.size(), 8u) << tid;
            expectSameRecordedFrames("eu-stack", tid, ours, crashed, eu.at(tid));
            expectSameRecordedFrames("GDB", tid, ours, crashed, gdb.at(tid));
        } else {
            ASSERT_FALSE(ours.empty()) << tid;
            EXPECT_EQ(ours.back(), eu.at(tid).back()) << "eu-stack, thread " << tid;
            EXPECT_EQ(ours.back(), gdb.at(tid).back()) << "GDB, thread " << tid;
        }
    }
    EXPECT_EQ(crashedCount, 1u);
}

} // namespace
} // namespace kestrin::testing
