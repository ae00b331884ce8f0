#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>
#include <fcntl.h>
#include <spawn.h>
#include <sys/ptrace.h>
#include <sys/wait.h>

#include "kits/crash/core/BBXFileReader.h"
#include "kits/crash/core/BBXHex.h"
#include "kits/crash/symbolication/BBXSymbolResolver.h"
#include "os/process/ElfImage.h"
#include "os/process/MappedFile.h"
#include "tests/kits/crash/core/CoreTestContexts.h"
#include "tests/support/TestEnvironment.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// A crash child's end and what it left behind.
struct Crash {
    int signal = 0;     // the signal that ended it, 0 when it exited
    int exitStatus = -1;
    fs::path directory;
    // Every record file's lines, parsed.
    std::map<std::string, std::vector<json>> files;
    std::string standardError;
    // The child's own notes (child.txt), by first word.
    std::multimap<std::string, std::string> notes;

    // The sections named `name` of one file.
    std::vector<json> sections(const std::string& file, const std::string& name) const
    {
        std::vector<json> found;
        const auto lines = files.find(file);
        if (lines == files.end())
            return found;
        for (const json& line : lines->second) {
            if (line.contains(name))
                found.push_back(line[name]);
        }
        return found;
    }

    std::optional<std::string> note(const std::string& key) const
    {
        const auto found = notes.find(key);
        return found == notes.end() ? std::nullopt : std::optional<std::string>(found->second);
    }
};

// Reads every record file whole: each must end with its newline and every
// line must parse on its own as a JSON object (no reader skipping a line).
void readRecords(Crash& crash)
{
    for (const auto& entry : fs::directory_iterator(crash.directory)) {
        const std::string name = entry.path().filename().string();
        if (entry.path().extension() != ".bbxrecord")
            continue;
        const std::string text = kestrin::testing::fileContents(entry.path());
        if (text.empty())
            continue;
        EXPECT_EQ(text.back(), '\n') << name << " ends mid-line";
        std::istringstream lines(text);
        std::string line;
        while (std::getline(lines, line)) {
            json parsed = json::parse(line, nullptr, false);
            EXPECT_TRUE(parsed.is_object()) << name << ": " << line.substr(0, 200);
            if (parsed.is_object())
                crash.files[name].push_back(std::move(parsed));
        }
    }
    std::ifstream notes(crash.directory / "child.txt");
    std::string line;
    while (std::getline(notes, line)) {
        const auto space = line.find(' ');
        crash.notes.emplace(line.substr(0, space), space == std::string::npos ? "" : line.substr(space + 1));
    }
}

// Starts a crash child (posix_spawn: a fresh process, not a fork of this
// threaded one) with its arguments around the report directory, and waits
// for its end.
Crash runProgram(const char* program, const std::vector<std::string>& before,
                 const std::vector<std::string>& after = {})
{
    Crash crash;
    crash.directory = kestrin::testing::makeTemporaryDirectory("crash");
    std::vector<std::string> arguments{program};
    arguments.insert(arguments.end(), before.begin(), before.end());
    arguments.push_back(crash.directory.string());
    arguments.insert(arguments.end(), after.begin(), after.end());
    std::vector<char*> argv;
    for (std::string& argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    // The child's standard error goes to a file of its own.
    const std::string errorPath = (crash.directory / "stderr.txt").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, errorPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t child = 0;
    const int error = ::posix_spawn(&child, program, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_EQ(error, 0) << "posix_spawn";
    if (error != 0)
        return crash;
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFSIGNALED(status))
        crash.signal = WTERMSIG(status);
    if (WIFEXITED(status))
        crash.exitStatus = WEXITSTATUS(status);
    crash.standardError = kestrin::testing::fileContents(errorPath);
    readRecords(crash);
    return crash;
}

Crash runChild(const std::string& scenario, const std::vector<std::string>& extra = {})
{
    return runProgram(CRASH_CHILD_PATH, {scenario}, extra);
}

std::string hex(const std::string& text)
{
    return BBXFileHexEncodeString(text.c_str());
}

// The one "threads" section of a file, with its single crashed thread; the
// thread count the child saw before it crashed.
json crashedThread(const Crash& crash, const std::string& file, const std::string& row)
{
    const std::vector<json> threads = crash.sections(file, "threads");
    EXPECT_EQ(threads.size(), 1u) << row << ": threads in " << file;
    if (threads.size() != 1)
        return json();
    const json& list = threads.front();
    if (const auto count = crash.note("threads")) {
        EXPECT_EQ(list.size(), std::stoul(*count)) << row << ": thread count";
    }
    json crashed;
    int crashedCount = 0;
    for (const json& thread : list) {
        EXPECT_TRUE(thread.contains("registers") && thread["registers"].size() == 21) << row;
        EXPECT_TRUE(thread.contains("stacktrace") && thread["stacktrace"].is_array()) << row;
        // Only a thread marked as not paused comes without its stack.
        if (!thread.contains("paused")) {
            EXPECT_FALSE(thread.value("stacktrace", json::array()).empty()) << row << ": " << thread.dump();
        }
        if (thread.value("crashed", false)) {
            ++crashedCount;
            crashed = thread;
        }
    }
    EXPECT_EQ(crashedCount, 1) << row << ": crashed threads";
    for (const char* name : {"thread_names", "dispatch_queue_names"}) {
        const auto names = crash.sections(file, name);
        EXPECT_TRUE(names.size() == 1 && names.front().size() == list.size()) << row << ": " << name;
    }
    for (const char* name : {"runtime", "process_stats", "storage"})
        EXPECT_EQ(crash.sections(file, name).size(), 1u) << row << ": " << name;
    return crashed;
}

// The function the child named (under `key`): its start and size.
std::pair<std::uint64_t, std::uint64_t> namedFunction(const Crash& crash, const std::string& key = "function")
{
    const auto function = crash.note(key);
    if (!function)
        return {0, 0};
    std::istringstream in(*function);
    std::uint64_t start = 0;
    std::uint64_t size = 0;
    in >> start >> size;
    return {start, size};
}

void expectRipInNamedFunction(const Crash& crash, const json& thread, const std::string& row)
{
    const auto [start, size] = namedFunction(crash);
    ASSERT_NE(start, 0u) << row << ": the child named no function";
    const std::uint64_t rip = thread["registers"].value("rip", std::uint64_t{0});
    EXPECT_TRUE(rip >= start && rip < start + size) << row << ": rip " << rip << " outside [" << start << ", +"
                                                    << size << ")";
}

struct FaultRow {
    const char* scenario;
    int signal;
    // The exception the server recorded; null: the signal handler recorded.
    const char* machName;
    const char* machCodeName; // "*": whichever the fault gives
    int signalNumber; // as reported, for rows the signal handler records
    bool ripInFunction;
    bool recursion;
};

TEST(CrashMatrix, FaultsAndSignalsLeaveCompleteRecordsAndDieByTheirSignal)
{
    const FaultRow rows[] = {
        {"null-write", SIGSEGV, "EXC_BAD_ACCESS", "KERN_INVALID_ADDRESS", 0, true, false},
        {"read-only-write", SIGSEGV, "EXC_BAD_ACCESS", "KERN_PROTECTION_FAILURE", 0, true, false},
        {"truncated-file", SIGBUS, "EXC_BAD_ACCESS", nullptr, 0, true, false},
        {"divide-by-zero", SIGFPE, "EXC_ARITHMETIC", "EXC_I386_DIV", 0, true, false},
        {"ud2", SIGILL, "EXC_BAD_INSTRUCTION", "EXC_I386_INVOP", 0, true, false},
        {"int3", SIGTRAP, "EXC_BREAKPOINT", "EXC_I386_BPTFLT", 0, true, false},
        {"abort", SIGABRT, nullptr, nullptr, 6, false, false},
        {"raise-segv", SIGSEGV, nullptr, nullptr, 11, false, false},
        {"seccomp-sigsys", SIGSYS, nullptr, nullptr, 12, false, false},
        {"overflow-main", SIGSEGV, "EXC_BAD_ACCESS", "*", 0, true, true},
        {"overflow-pool", SIGSEGV, "EXC_BAD_ACCESS", "*", 0, true, true},
        {"overflow-thread", SIGSEGV, "EXC_BAD_ACCESS", "*", 0, true, true},
        {"two-threads", SIGSEGV, "EXC_BAD_ACCESS", "KERN_INVALID_ADDRESS", 0, true, false},
        {"mask-without-bad-access", SIGSEGV, nullptr, nullptr, 11, true, false},
    };
    for (const FaultRow& row : rows) {
        SCOPED_TRACE(row.scenario);
        const Crash crash = runChild(row.scenario);
        EXPECT_EQ(crash.signal, row.signal) << "exit status " << crash.exitStatus;
        const std::vector<json> mach = crash.sections("mach_exception.bbxrecord", "mach_exception");
        const std::vector<json> signal = crash.sections("signal.bbxrecord", "signal");
        std::string file;
        if (row.machName) {
            file = "mach_exception.bbxrecord";
            ASSERT_EQ(mach.size(), 1u);
            EXPECT_TRUE(signal.empty()) << "the signal came back to the previous handlers only";
            EXPECT_EQ(mach[0]["name"], row.machName);
            if (row.machCodeName == nullptr || *row.machCodeName != '*') {
                EXPECT_EQ(mach[0]["code_name"], row.machCodeName ? json(row.machCodeName) : json(nullptr));
            }
            EXPECT_EQ(mach[0]["codes"].size(), 2u);
            EXPECT_EQ(mach[0]["original_ports"], 0);
        } else {
            file = "signal.bbxrecord";
            ASSERT_EQ(signal.size(), 1u);
            EXPECT_TRUE(mach.empty());
            EXPECT_EQ(signal[0]["number"], row.signalNumber);
            EXPECT_EQ(signal[0]["code_name"], row.signalNumber == 6 ? json("ABORT") : json(nullptr));
        }
        const json crashed = crashedThread(crash, file, row.scenario);
        if (crashed.is_null())
            continue;
        if (row.ripInFunction)
            expectRipInNamedFunction(crash, crashed, row.scenario);
        if (row.recursion) {
            ASSERT_TRUE(crashed.contains("repeated_pc"));
            const auto repeated = crashed["repeated_pc"].get<std::uint64_t>();
            const json& stack = crashed["stacktrace"];
            const auto copies = std::count(stack.begin(), stack.end(), json(repeated));
            EXPECT_LE(copies, 10);
            EXPECT_GT(crashed["repeat_count"].get<std::uint64_t>(), 100u);
        }
    }
}

struct TerminateRow {
    const char* scenario;
    const char* name; // null: no exception is recorded
    const char* reason;
};

TEST(CrashMatrix, UncaughtExceptionsAreRecordedThenAbort)
{
    const TerminateRow rows[] = {
        {"terminate-runtime-error", "std::runtime_error", "runtime failure"},
        {"terminate-c-string", "const char *", "plain text"},
        {"terminate-std-string", "std::string", "string text"},
        {"terminate-int", "int", ""},
        {"terminate-pointer", "std::out_of_range*", "pointed to"},
        {"terminate-noexcept", "std::logic_error", "thrown through noexcept"},
        {"terminate-thread", "std::invalid_argument", "from a thread"},
        {"terminate-none", nullptr, nullptr},
    };
    for (const TerminateRow& row : rows) {
        SCOPED_TRACE(row.scenario);
        const Crash crash = runChild(row.scenario);
        EXPECT_EQ(crash.signal, SIGABRT) << "exit status " << crash.exitStatus;
        const std::vector<json> exception = crash.sections("exception.bbxrecord", "exception");
        if (row.name) {
            ASSERT_EQ(exception.size(), 1u);
            EXPECT_EQ(exception[0]["type"], 2);
            EXPECT_EQ(exception[0]["name"], hex(row.name));
            EXPECT_EQ(exception[0]["reason"], hex(row.reason));
            EXPECT_FALSE(exception[0].contains("frames"));
            crashedThread(crash, "exception.bbxrecord", row.scenario);
        } else {
            EXPECT_TRUE(exception.empty());
        }
        // Then abort() ends it, and the signal handler records that too.
        const std::vector<json> signal = crash.sections("signal.bbxrecord", "signal");
        ASSERT_EQ(signal.size(), 1u);
        EXPECT_EQ(signal[0]["number"], 6);
        crashedThread(crash, "signal.bbxrecord", row.scenario);
    }
}

// The uncaught exception's frames run through calls that never return
// (__cxa_throw calls std::terminate, std::terminate the terminate handler):
// their return addresses lie just past their functions' ends, and the next
// launch still names them.
TEST(CrashMatrix, ReturnAddressesPastAFunctionsEndAreNamed)
{
    const Crash crash = runChild("terminate-runtime-error");
    EXPECT_EQ(crash.signal, SIGABRT);
    const json crashed = crashedThread(crash, "signal.bbxrecord", "terminate-runtime-error");
    ASSERT_FALSE(crashed.is_null());
    BBXSymbolResolver resolver;
    ASSERT_TRUE(resolver.loadBinaryImagesFromFile((crash.directory / "binary_images.bbxrecord").string()));
    std::vector<std::string> names;
    const json& stack = crashed["stacktrace"];
    for (std::size_t i = 0; i < stack.size(); ++i) {
        const auto frame = resolver.frameForAddress(stack[i].get<std::uint64_t>(), i > 0);
        names.push_back(frame ? frame->rawSymbol : "");
    }
    std::vector<std::string> expected{"_ZSt9terminatev"};
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    expected.emplace_back("__cxa_throw"); // the sanitizers put their own in its place
#endif
    for (const std::string& name : expected)
        EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << name << " in " << json(names).dump();
}

// An exception the application object reports is recorded with its frames;
// the reporting it replaced then crashes the process, as the user default
// asks.
TEST(CrashMatrix, ApplicationReportedExceptionsAreRecordedWithTheirFrames)
{
    const Crash crash = runChild("application-exception");
    EXPECT_EQ(crash.signal, SIGABRT) << "exit status " << crash.exitStatus;
    const auto exception = crash.sections("exception.bbxrecord", "exception");
    ASSERT_EQ(exception.size(), 1u);
    EXPECT_EQ(exception[0]["type"], 1);
    EXPECT_EQ(exception[0]["name"], hex("BlackboxTestException"));
    EXPECT_EQ(exception[0]["reason"], hex("This is an Objective-C exception using for testing."));
    ASSERT_EQ(exception[0]["frames"].size(), 2u);
    EXPECT_EQ(exception[0]["frames"][1]["pc"], 0x2000);
    crashedThread(crash, "exception.bbxrecord", "application-exception");
    EXPECT_EQ(crash.sections("signal.bbxrecord", "signal").size(), 1u);
}

// A fault while an exception is being recorded waits for that record and
// then ends the process by its signal: one recorder, one complete record.
TEST(CrashMatrix, AFaultDuringAnExceptionRecordLeavesTheOneRecord)
{
    const Crash crash = runChild("exception-and-fault");
    EXPECT_EQ(crash.signal, SIGSEGV) << "exit status " << crash.exitStatus;
    const auto exception = crash.sections("exception.bbxrecord", "exception");
    ASSERT_EQ(exception.size(), 1u);
    EXPECT_EQ(exception[0]["name"], hex("RacedException"));
    crashedThread(crash, "exception.bbxrecord", "exception-and-fault");
    EXPECT_TRUE(crash.files.find("mach_exception.bbxrecord") == crash.files.end());
    EXPECT_TRUE(crash.files.find("signal.bbxrecord") == crash.files.end());
}

// An exception thrown by an event handler and reported by the application
// object: its frames are the thrower's, taken when it threw, not those of
// the application object that caught it, nor those of an exception thrown
// and caught before it whose address it was given.
TEST(CrashMatrix, AnApplicationReportedExceptionsFramesStartWhereItWasThrown)
{
    struct Row {
        const char* scenario;
        bool fromThrower; // else: the throw was never noted, the frames are the catcher's
    };
    const Row rows[] = {{"thrown", true}, {"after-caught", true}, {"rethrown", true}, {"made", false}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.scenario);
        const Crash crash = runProgram(APPLICATION_CRASH_CHILD_PATH, {}, {row.scenario});
        EXPECT_EQ(crash.signal, SIGABRT) << "exit status " << crash.exitStatus << "\n" << crash.standardError;
        const auto exception = crash.sections("exception.bbxrecord", "exception");
        ASSERT_EQ(exception.size(), 1u);
        EXPECT_EQ(exception[0]["name"], hex("std::runtime_error"));
        EXPECT_EQ(exception[0]["reason"], hex("thrown by an event handler"));
        crashedThread(crash, "exception.bbxrecord", row.scenario);
        ASSERT_TRUE(exception[0].contains("frames") && !exception[0]["frames"].empty());
        const json& frames = exception[0]["frames"];
        // Return addresses: a call lies just before each (the call to the
        // runtime's throw, which does not return, ends the function).
        const auto within = [](std::uint64_t pc, std::pair<std::uint64_t, std::uint64_t> function) {
            return pc > function.first && pc <= function.first + function.second;
        };
        const auto thrower = namedFunction(crash);
        const auto inner = namedFunction(crash, "inner");
        ASSERT_TRUE(thrower.first != 0 && inner.first != 0);
        for (const json& frame : frames)
            EXPECT_FALSE(within(frame["pc"], inner)) << "a frame of the throw caught before: " << frames.dump();
        const std::uint64_t first = frames[0]["pc"];
        EXPECT_EQ(within(first, thrower), row.fromThrower)
            << first << " against (" << thrower.first << ", +" << thrower.second << "]: " << frames.dump();
    }
}

// The library was loaded after start-up: the crash handler found it in the
// loader's list and recorded its "load" line then.
TEST(CrashMatrix, AFaultInALibraryLoadedLaterLiesInItsLoadEntry)
{
    const Crash crash = runChild("library-fault", {CRASH_LIBRARY_PATH});
    EXPECT_EQ(crash.signal, SIGSEGV) << "exit status " << crash.exitStatus;
    const json crashed = crashedThread(crash, "mach_exception.bbxrecord", "library-fault");
    ASSERT_FALSE(crashed.is_null());
    expectRipInNamedFunction(crash, crashed, "library-fault");

    const std::string library = fs::canonical(CRASH_LIBRARY_PATH).string();
    std::optional<json> entry;
    for (const json& load : crash.sections("binary_images.bbxrecord", "load")) {
        if (fs::path(load["path"].get<std::string>()).filename() == fs::path(library).filename())
            entry = load;
    }
    ASSERT_TRUE(entry.has_value()) << "no load line for the library";
    const std::uint64_t rip = crashed["registers"]["rip"];
    const std::uint64_t base = (*entry)["base"];
    EXPECT_TRUE(rip >= base && rip < base + (*entry)["size"].get<std::uint64_t>());

    const auto file = os::process::MappedFile::open(library.c_str());
    ASSERT_TRUE(file.has_value());
    const auto image = os::process::ElfImage::fromFile(file->bytes());
    ASSERT_TRUE(image.has_value());
    std::uint8_t uuid[16] = {};
    const auto buildId = image->buildId();
    ASSERT_GE(buildId.size(), 16u);
    std::copy_n(buildId.begin(), 16, uuid);
    char text[33];
    BBXHexEncodeBytes(uuid, sizeof uuid, text);
    EXPECT_EQ((*entry)["uuid"], text);
}

// Handlers that were there before the core still run, after its record: the
// signal's by the fault repeating under it, the terminate handler directly.
TEST(CrashMatrix, EarlierHandlersRunAfterTheRecord)
{
    const Crash signal = runChild("previous-handlers");
    EXPECT_EQ(signal.signal, SIGSEGV);
    EXPECT_EQ(signal.sections("mach_exception.bbxrecord", "mach_exception").size(), 1u);
    EXPECT_TRUE(signal.note("previous").has_value()) << "the earlier SIGSEGV handler did not run";

    const Crash terminate = runChild("terminate-previous");
    EXPECT_EQ(terminate.signal, SIGABRT);
    EXPECT_EQ(terminate.sections("exception.bbxrecord", "exception").size(), 1u);
    EXPECT_EQ(terminate.note("previous"), std::optional<std::string>("terminate handler"));
}

// Threads started while their creator blocks every signal, as GLib starts its
// main-context thread: a fault on one is recorded, and the others are parked
// and walked like any thread.
TEST(CrashMatrix, ThreadsStartedWithEverySignalBlockedAreRecordedAndParked)
{
    const Crash crash = runChild("blocking-threads");
    EXPECT_EQ(crash.signal, SIGSEGV) << "exit status " << crash.exitStatus;
    const json crashed = crashedThread(crash, "mach_exception.bbxrecord", "blocking-threads");
    ASSERT_FALSE(crashed.is_null());
    expectRipInNamedFunction(crash, crashed, "blocking-threads");
    const auto threads = crash.sections("mach_exception.bbxrecord", "threads");
    const auto names = crash.sections("mach_exception.bbxrecord", "thread_names");
    ASSERT_TRUE(threads.size() == 1 && names.size() == 1);
    std::map<std::string, json> byName;
    for (std::size_t i = 0; i < names[0].size(); ++i)
        byName[names[0][i].get<std::string>()] = threads[0][i];
    ASSERT_TRUE(byName.count("blocking") && byName.count("gmain")) << names[0].dump();
    EXPECT_TRUE(byName["blocking"].value("crashed", false));
    EXPECT_FALSE(byName["gmain"].contains("paused"));
    EXPECT_FALSE(byName["gmain"]["stacktrace"].empty());
}

// A thread that blocks the park signal cannot be stopped: it is written with
// zero registers (but for pc and sp where it waits in a system call), an
// empty stack and the mark that says so, and the section around it stays
// whole.
TEST(CrashMatrix, AThreadThatCannotBeParkedIsWrittenWithZeroRegisters)
{
    const Crash crash = runChild("blocked-park-signal");
    EXPECT_EQ(crash.signal, SIGSEGV);
    const json crashed = crashedThread(crash, "mach_exception.bbxrecord", "blocked-park-signal");
    ASSERT_FALSE(crashed.is_null());
    const auto threads = crash.sections("mach_exception.bbxrecord", "threads");
    const auto names = crash.sections("mach_exception.bbxrecord", "thread_names");
    const auto labels = crash.sections("mach_exception.bbxrecord", "dispatch_queue_names");
    ASSERT_TRUE(threads.size() == 1 && names.size() == 1 && labels.size() == 1);
    const auto stubborn = std::find(names[0].begin(), names[0].end(), json("stubborn"));
    ASSERT_NE(stubborn, names[0].end());
    const auto index = static_cast<std::size_t>(stubborn - names[0].begin());
    const json& thread = threads[0][index];
    for (const auto& [name, value] : thread["registers"].items()) {
        if (name != "rip" && name != "rsp") {
            EXPECT_EQ(value, 0) << name;
        }
    }
    EXPECT_TRUE(thread["stacktrace"].empty());
    EXPECT_EQ(thread.value("paused", true), false);
    EXPECT_TRUE(labels[0][index].is_null());
    // Every other idle thread was parked and walked.
    for (std::size_t i = 0; i < threads[0].size(); ++i) {
        if (names[0][i].get<std::string>().rfind("idle-", 0) == 0) {
            EXPECT_FALSE(threads[0][i]["stacktrace"].empty()) << names[0][i];
        }
    }
}

// A thread that ends after it was sent the park signal is neither waited for
// nor written; one that has the signal blocked for a moment when it is looked
// at is parked and walked once it opens it again.
TEST(CrashMatrix, ThreadsEndingOrBlockingForAMomentAreLeftOutOrParked)
{
    struct Row {
        const char* scenario;
        const char* name;
        bool written;
    };
    const Row rows[] = {{"exiting-thread", "exiting", false}, {"briefly-blocking-thread", "brief", true}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.scenario);
        const Crash crash = runChild(row.scenario);
        EXPECT_EQ(crash.signal, SIGSEGV) << "exit status " << crash.exitStatus;
        const json crashed = crashedThread(crash, "mach_exception.bbxrecord", row.scenario);
        ASSERT_FALSE(crashed.is_null());
        const auto threads = crash.sections("mach_exception.bbxrecord", "threads");
        const auto names = crash.sections("mach_exception.bbxrecord", "thread_names");
        ASSERT_TRUE(threads.size() == 1 && names.size() == 1 && threads[0].size() == names[0].size());
        // A thread that has ended has no name left to read.
        EXPECT_EQ(std::find(names[0].begin(), names[0].end(), json("")), names[0].end()) << names[0].dump();
        const auto found = std::find(names[0].begin(), names[0].end(), json(row.name));
        ASSERT_EQ(found != names[0].end(), row.written) << names[0].dump();
        if (row.written) {
            const json& thread = threads[0][static_cast<std::size_t>(found - names[0].begin())];
            EXPECT_FALSE(thread.contains("paused")) << thread.dump();
            EXPECT_FALSE(thread["stacktrace"].empty());
        }
    }
}

// The exception server records from its own frame: its stack is walked from
// the registers of the recording routine's caller, through to the thread's
// start.
TEST(CrashMatrix, TheRecordingThreadsOwnStackIsWalked)
{
    const Crash crash = runChild("null-write");
    EXPECT_EQ(crash.signal, SIGSEGV);
    const auto threads = crash.sections("mach_exception.bbxrecord", "threads");
    const auto names = crash.sections("mach_exception.bbxrecord", "thread_names");
    ASSERT_TRUE(threads.size() == 1 && names.size() == 1);
    const auto server = std::find(names[0].begin(), names[0].end(), json("ExceptionServer"));
    ASSERT_NE(server, names[0].end());
    const json& stack = threads[0][static_cast<std::size_t>(server - names[0].begin())]["stacktrace"];
    // The recorder, the server's loop, start_thread and clone3 at least.
    EXPECT_GT(stack.size(), 4u) << stack.dump();
}

// An application-reported exception is recorded while the process goes on: a
// thread parked in read() carries on with that read (SA_RESTART, no EINTR).
TEST(CrashMatrix, AThreadParkedInReadResumesItsRead)
{
    const Crash crash = runChild("parked-read");
    EXPECT_EQ(crash.signal, SIGABRT);
    EXPECT_EQ(crash.note("read"), std::optional<std::string>("ok"));
    const auto exception = crash.sections("exception.bbxrecord", "exception");
    ASSERT_EQ(exception.size(), 1u);
    EXPECT_EQ(exception[0]["type"], 1);
    EXPECT_EQ(exception[0]["name"], hex("ParkTest"));
    const json crashed = crashedThread(crash, "exception.bbxrecord", "parked-read");
    ASSERT_FALSE(crashed.is_null());
    const auto names = crash.sections("exception.bbxrecord", "thread_names");
    ASSERT_EQ(names.size(), 1u);
    EXPECT_NE(std::find(names[0].begin(), names[0].end(), json("reader")), names[0].end());
}

// Once the crashed flag is set nothing allocates or locks until the crash
// callback (the child interposes malloc, free and pthread_mutex_lock where no
// sanitizer owns them).
TEST(CrashMatrix, TheRecordAllocatesAndLocksNothing)
{
    const Crash crash = runChild("no-allocation");
    EXPECT_EQ(crash.signal, SIGSEGV);
    EXPECT_EQ(crash.note("calls"), std::optional<std::string>("after crash 0"));
}

// A fault inside the recording (here in the crash callback, on the exception
// server) ends the process by that signal at once; what was written stays
// whole, and the process does not exit with a status. The record's buffer
// went out at each section's end, so every section is there; the messages
// the recorder logged after the last one (the callback's, the fault's) were
// still held for sdk.log and go out before the process dies.
TEST(CrashMatrix, AFaultWhileRecordingDiesByItsSignalWithTheRecordIntact)
{
    const Crash crash = runChild("fault-while-recording");
    EXPECT_EQ(crash.signal, SIGSEGV) << "exit status " << crash.exitStatus;
    EXPECT_EQ(crash.sections("mach_exception.bbxrecord", "mach_exception").size(), 1u);
    for (const char* name : {"threads", "runtime", "dispatch_queue_names", "thread_names", "storage"})
        EXPECT_EQ(crash.sections("mach_exception.bbxrecord", name).size(), 1u) << name;
    crashedThread(crash, "mach_exception.bbxrecord", "fault-while-recording");
    const std::string log = kestrin::testing::fileContents(crash.directory / "sdk.log");
    const auto callback = log.find("] Performing syncrhonous crash callback - hold onto your butts\n");
    ASSERT_NE(callback, std::string::npos) << log.substr(log.size() > 2000 ? log.size() - 2000 : 0);
    EXPECT_NE(log.find("WARN  [BBXSignalHandler:", callback), std::string::npos);
}

// The diagnostics name each handler that replaced one of the core's, and only
// those.
TEST(CrashMatrix, TheChecksNameForeignHandlers)
{
    const Crash crash = runChild("check-handlers");
    EXPECT_EQ(crash.exitStatus, 0);
    const std::string& text = crash.standardError;
    EXPECT_NE(text.find("[Blackbox] The signal SIGBUS has a non-Blackbox handler (foreign_bus_handler).  This will "
                        "interfere with reporting.\n"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("The signal SIGSEGV"), std::string::npos);
    EXPECT_NE(text.find("[Blackbox:Crash] Warning: std::get_terminate is 'foreign_terminate_handler' in '"),
              std::string::npos)
        << text;
}

// Under a tracer the core installs no handler at all.
TEST(CrashMatrix, UnderATracerNothingIsInstalled)
{
    const fs::path directory = kestrin::testing::makeTemporaryDirectory("traced");
    std::string program = CRASH_CHILD_PATH;
    std::string scenario = "traced";
    std::string path = directory.string();
    char* argv[] = {program.data(), scenario.data(), path.data(), nullptr};
    // The leak checker of the address-sanitizer build stops the process's
    // threads with ptrace at exit, which a traced process cannot do: it would
    // report whatever only another thread still points to.
    std::vector<std::string> variables;
    for (char** variable = environ; *variable != nullptr; ++variable)
        if (std::string_view(*variable).substr(0, 13) != "ASAN_OPTIONS=")
            variables.emplace_back(*variable);
    const char* asanOptions = std::getenv("ASAN_OPTIONS");
    variables.push_back(std::string("ASAN_OPTIONS=") + (asanOptions != nullptr ? asanOptions : "") + ":detect_leaks=0");
    std::vector<char*> environment;
    for (std::string& variable : variables)
        environment.push_back(variable.data());
    environment.push_back(nullptr);
    pid_t child = 0;
    ASSERT_EQ(::posix_spawn(&child, CRASH_CHILD_PATH, nullptr, nullptr, argv, environment.data()), 0);
    if (::ptrace(PTRACE_SEIZE, child, nullptr, nullptr) != 0) {
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
        GTEST_SKIP() << "ptrace is not permitted here";
    }
    int status = 0;
    for (;;) {
        if (::waitpid(child, &status, 0) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (!WIFSTOPPED(status))
            break;
        const int signal = WSTOPSIG(status);
        ::ptrace(PTRACE_CONT, child, nullptr, reinterpret_cast<void*>(static_cast<long>(signal == SIGTRAP ? 0 : signal)));
    }
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "4: no tracer seen, 5: a handler was installed";
    EXPECT_NE(kestrin::testing::fileContents(directory / "sdk.log").find("Debugger present"), std::string::npos);
}

} // namespace
