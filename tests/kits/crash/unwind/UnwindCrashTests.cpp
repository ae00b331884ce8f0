// Crashing children: every thread's frames in the child's own report against
// eu-stack's and GDB's listing of the same stopped process.

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <csignal>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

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

class UnwindCrash : public ::testing::TestWithParam<CrashCase> {};

TEST_P(UnwindCrash, EveryThreadMatchesTheDebuggers)
{
    const CrashCase crash = GetParam();
    // The control pipe's reader may be gone when a child failed early.
    ::signal(SIGPIPE, SIG_IGN);
    const std::filesystem::path directory = makeTemporaryDirectory("unwind-crash");
    const std::string reportPath = (directory / "report").string();
    int control[2];
    ASSERT_EQ(::pipe(control), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, control[0], 3);
    posix_spawn_file_actions_addclose(&actions, control[1]);
    const std::string child = (std::filesystem::path(::testing::internal::GetArgvs()[0]).parent_path()
                               / "unwind_crash_child").string();
    std::vector<char*> argv = {const_cast<char*>(child.c_str()), const_cast<char*>(crash.mode),
                               const_cast<char*>(reportPath.c_str()), nullptr};
    pid_t pid = 0;
    ASSERT_EQ(::posix_spawn(&pid, child.c_str(), &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(control[0]);

    bool complete = false;
    std::map<long, ChildThread> report;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!complete && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        report = parseReport(fileContents(reportPath), &complete);
    }
    const auto finish = [&] {
        (void)!::write(control[1], "go", 2);
        ::close(control[1]);
        int status = 0;
        ::waitpid(pid, &status, 0);
        return status;
    };
    if (!complete) {
        ::kill(pid, SIGKILL);
        finish();
        FAIL() << "no complete report: " << fileContents(reportPath);
    }
    EXPECT_EQ(report.size(), 3u);
    bool refused = false;
    const std::map<long, Frames> eu = crash.withEuStack ? euStack(pid, &refused) : std::map<long, Frames>{};
    const std::map<long, Frames> gdb = refused ? std::map<long, Frames>{} : gdbStacks(pid);
    const int status = finish();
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

} // namespace
} // namespace kestrin::testing
