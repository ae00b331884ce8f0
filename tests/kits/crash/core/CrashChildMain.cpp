// crash-child SCENARIO REPORT-DIRECTORY [LIBRARY]
//
// Initialises the capture core with its real installers in the report
// directory, notes what the test needs in REPORT-DIRECTORY/child.txt ("threads
// N": the thread count just before the crash; "function START SIZE": the
// function the crash happens in), then crashes the way SCENARIO says. The
// crash tests start it with posix_spawn.

#include <atomic>
#include <barrier>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <dlfcn.h>
#include <fcntl.h>
#include <glib-unix.h>
#include <glib.h>
#include <link.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "kits/crash/core/BBXContext.h"
#include "kits/crash/core/BBXContextInitialize.h"
#include "kits/crash/core/BBXCrashCoreInstallers.h"
#include "kits/crash/core/BBXException.h"
#include "kits/crash/core/BBXHandler.h"
#include "kits/crash/core/BBXSignal.h"
#include "os/base/DispatchQueue.h"
#include "os/base/ExceptionReport.h"
#include "os/base/UserDefaults.h"
#include "os/process/Debugger.h"
#include "os/process/Threads.h"
#include "tests/kits/crash/core/CrashChildNotes.h"

using namespace kestrin::testing::crashchild;

namespace {

// Waits (two seconds at most) until a thread of the process bears `name`.
void waitForThreadNamed(const std::string& name)
{
    for (int i = 0; i < 2000; ++i) {
        for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
            std::ifstream comm(entry.path() / "comm");
            std::string found;
            if (std::getline(comm, found) && found == name)
                return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// Threads that only wait, so the record has more than the crashing one.
std::vector<std::thread> gIdle;
void startIdleThreads(int count)
{
    std::atomic<int> started{0};
    for (int i = 0; i < count; ++i) {
        gIdle.emplace_back([&started, i] {
            ::pthread_setname_np(::pthread_self(), ("idle-" + std::to_string(i)).c_str());
            ++started;
            for (;;)
                ::pause();
        });
    }
    while (started < count)
        std::this_thread::yield();
}

} // namespace

// The functions the crashes happen in; exported and kept out of line so the
// test can find them by address. The undefined-behaviour sanitizer would stop
// a null write or a division by zero before the fault, so it keeps out; so does
// the thread sanitizer from the null write, which it would otherwise report as a
// race when two threads fault on the same page.
extern "C" {

__attribute__((noinline, no_sanitize("undefined", "thread"))) void crash_null_write()
{
    // Through a volatile pointer, so an optimiser cannot see the null and
    // turn the store into a trap or drop it.
    volatile int* volatile target = nullptr;
    *target = 1;
    __asm__ volatile("" ::: "memory");
}

__attribute__((noinline)) void crash_read_only_write(volatile int* page)
{
    *page = 1;
    __asm__ volatile("" ::: "memory");
}

__attribute__((noinline)) int crash_truncated_read(const volatile char* beyond)
{
    const int value = *beyond;
    __asm__ volatile("" ::: "memory");
    return value;
}

__attribute__((noinline, no_sanitize("undefined"))) int crash_divide(int divisor)
{
    volatile int by = divisor;
    const int value = 10 / by;
    __asm__ volatile("" ::: "memory");
    return value;
}

__attribute__((noinline)) void crash_undefined_instruction()
{
    __asm__ volatile("ud2");
}

__attribute__((noinline)) void crash_breakpoint()
{
    __asm__ volatile("int3\n\tnop");
}

// Recurses until the stack runs out (the condition is never true, which the
// compiler cannot know). The thread sanitizer's hooks stay out: its runtime
// cannot take a fault inside its own hooks on an exhausted main stack.
volatile int gRecursionLimit = -1;
__attribute__((noinline, no_sanitize_thread)) int crash_recurse(int depth)
{
    volatile char frame[64];
    frame[0] = static_cast<char>(depth);
    if (depth == gRecursionLimit)
        return 0;
    return crash_recurse(depth + 1) + frame[0];
}

// Handlers put in place of the core's after it has installed its own.
void foreign_bus_handler(int) {}
void foreign_terminate_handler()
{
    std::abort();
}

} // extern "C"

namespace {

void installSeccompTrap(long number)
{
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(number), 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRAP),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
    ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program);
}

// Handlers installed before the core, which must still run after its record.
void previousSegvHandler(int)
{
    note("previous signal handler");
    ::signal(SIGSEGV, SIG_DFL);
}

void previousTerminateHandler()
{
    note("previous terminate handler");
    std::abort();
}

// Counts of allocator and lock calls made after the crashed flag is set,
// until the crash callback (interposed below, in builds without sanitizers).
std::atomic<int> gCallsAfterCrash{0};
[[maybe_unused]] bool crashedNow()
{
    const BBXWritableContext* context = gBBXWritableContext;
    return context && __atomic_load_n(&context->crashed, __ATOMIC_RELAXED) != 0;
}

void deliverCrashCallback(BBXCrashCallbackTarget*)
{
    char line[64];
    const int length = std::snprintf(line, sizeof line, "calls after crash %d\n", gCallsAfterCrash.load());
    const std::string path = gDirectory + "/child.txt";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd >= 0) {
        if (::write(fd, line, static_cast<std::size_t>(length)) < 0) {
        }
        ::close(fd);
    }
}

BBXCrashCallbackTarget gCallback{deliverCrashCallback};

// A callback that faults itself: a fault inside the recording.
__attribute__((no_sanitize("undefined"))) void faultingCrashCallback(BBXCrashCallbackTarget*)
{
    *static_cast<volatile int*>(nullptr) = 2;
}

BBXCrashCallbackTarget gFaultingCallback{faultingCrashCallback};

// Holds the record open until the fault another thread made meanwhile has
// been answered by the exception server (five seconds at most).
void answeredFaultCallback(BBXCrashCallbackTarget*)
{
    const BBXExceptionRequest& request = gBBXWritableContext->crash.request;
    for (int i = 0; i < 5000; ++i) {
        if (__atomic_load_n(&request.state, __ATOMIC_SEQ_CST) == BBXExceptionRequestReplied)
            return;
        ::usleep(1000);
    }
}

BBXCrashCallbackTarget gAnsweredFaultCallback{answeredFaultCallback};

[[noreturn]] void hang()
{
    for (;;)
        ::pause();
}

[[noreturn]] void throwLogicError()
{
    throw std::logic_error("thrown through noexcept");
}

// The compiler cannot see that this throws, so it builds the call as an
// ordinary one inside a noexcept function: the runtime calls terminate.
void throwFromNoexcept() noexcept
{
    void (*volatile thrower)() = throwLogicError;
    thrower();
}

// Waits (two seconds at most) until every other thread of the process has
// been seen blocked in a system call twice over 10 ms: a pool worker that
// has just finished a start-up task still takes its queue's lock, which would
// count against the record.
void waitForOtherThreadsToBlock()
{
    const pid_t self = static_cast<pid_t>(::syscall(SYS_gettid));
    auto allBlocked = [&] {
        for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
            const pid_t tid = static_cast<pid_t>(std::stol(entry.path().filename().string()));
            long number = -1;
            if (tid != self && !os::process::blockedSystemCall(tid, &number))
                return false;
        }
        return true;
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (std::chrono::steady_clock::now() < deadline) {
        if (allBlocked()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            if (allBlocked())
                return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

} // namespace

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
extern "C" {
void* __libc_malloc(std::size_t size);
void __libc_free(void* pointer);

void* malloc(std::size_t size)
{
    if (crashedNow())
        gCallsAfterCrash.fetch_add(1, std::memory_order_relaxed);
    return __libc_malloc(size);
}

void free(void* pointer)
{
    if (pointer && crashedNow())
        gCallsAfterCrash.fetch_add(1, std::memory_order_relaxed);
    __libc_free(pointer);
}

int pthread_mutex_lock(pthread_mutex_t* mutex)
{
    using Lock = int (*)(pthread_mutex_t*);
    static const Lock next = reinterpret_cast<Lock>(::dlsym(RTLD_NEXT, "pthread_mutex_lock"));
    if (crashedNow())
        gCallsAfterCrash.fetch_add(1, std::memory_order_relaxed);
    return next(mutex);
}
}
#endif

int main(int argc, char** argv)
{
    if (argc < 3)
        return 2;
    ::alarm(30); // a child that hangs ends rather than outliving the test
    const std::string scenario = argv[1];
    gDirectory = argv[2];
    if (scenario == "traced") {
        // The test attaches after the spawn: wait for it.
        for (int i = 0; i < 500 && !os::process::debuggerAttached(); ++i)
            ::usleep(10000);
    }

    if (scenario == "application-exception") {
        // As the desktop application sets it up: an application object, and
        // exceptions it reports crash the process.
        os::UserDefaults::standard().registerDefaults({{"NSApplicationCrashOnExceptions", true}});
        os::setApplicationPresent(true);
    }
    if (scenario == "previous-handlers" || scenario == "terminate-previous") {
        ::signal(SIGSEGV, previousSegvHandler);
        std::set_terminate(previousTerminateHandler);
    }
    BBXContextSetInstallers(BBXCrashCoreInstallers());
    BBXContextInitData data;
    data.reportDirectoryPath = gDirectory.c_str();
    data.machExceptionMask = scenario == "mask-without-bad-access" ? 0x2 : 0;
    data.crashCallbackTarget = scenario == "fault-while-recording"  ? &gFaultingCallback
                               : scenario == "exception-and-fault" ? &gAnsweredFaultCallback
                                                                   : &gCallback;
    if (!BBXContextInitialize(&data))
        return 3;
    if (scenario == "traced") {
        if (!gBBXReadOnlyContext->debuggerAttached)
            return 4;
        struct sigaction action {};
        ::sigaction(SIGSEGV, nullptr, &action);
        const bool untouched = action.sa_handler == SIG_DFL && std::get_terminate() != BBXTerminateHandler;
        return untouched ? 0 : 5;
    }
    if (scenario == "check-handlers") {
        ::signal(SIGBUS, foreign_bus_handler);
        std::set_terminate(foreign_terminate_handler);
        BBXSignalCheckHandlers();
        BBXExceptionCheckHandlers();
        return 0;
    }
    startIdleThreads(3);

    if (scenario == "null-write" || scenario == "mask-without-bad-access" || scenario == "previous-handlers" ||
        scenario == "no-allocation" || scenario == "fault-while-recording") {
        noteFunction(reinterpret_cast<const void*>(crash_null_write));
        noteThreads();
        if (scenario == "no-allocation")
            waitForOtherThreadsToBlock();
        crash_null_write();
    } else if (scenario == "read-only-write") {
        void* page = ::mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        noteFunction(reinterpret_cast<const void*>(crash_read_only_write));
        noteThreads();
        crash_read_only_write(static_cast<volatile int*>(page));
    } else if (scenario == "truncated-file") {
        const std::string path = gDirectory + "/truncated.bin";
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0 || ::ftruncate(fd, 8192) != 0)
            return 5;
        auto* bytes = static_cast<char*>(::mmap(nullptr, 8192, PROT_READ, MAP_SHARED, fd, 0));
        if (bytes == MAP_FAILED || ::ftruncate(fd, 100) != 0)
            return 5;
        noteFunction(reinterpret_cast<const void*>(crash_truncated_read));
        noteThreads();
        crash_truncated_read(bytes + 4096);
    } else if (scenario == "divide-by-zero") {
        noteFunction(reinterpret_cast<const void*>(crash_divide));
        noteThreads();
        crash_divide(0);
    } else if (scenario == "ud2") {
        noteFunction(reinterpret_cast<const void*>(crash_undefined_instruction));
        noteThreads();
        crash_undefined_instruction();
    } else if (scenario == "int3") {
        noteFunction(reinterpret_cast<const void*>(crash_breakpoint));
        noteThreads();
        crash_breakpoint();
    } else if (scenario == "abort") {
        noteThreads();
        std::abort();
    } else if (scenario == "raise-segv") {
        noteThreads();
        ::raise(SIGSEGV);
    } else if (scenario == "seccomp-sigsys") {
        installSeccompTrap(SYS_sysinfo);
        noteThreads();
        ::syscall(SYS_sysinfo, nullptr);
    } else if (scenario == "overflow-main") {
        noteFunction(reinterpret_cast<const void*>(crash_recurse));
        noteThreads();
        crash_recurse(0);
    } else if (scenario == "overflow-pool") {
        noteFunction(reinterpret_cast<const void*>(crash_recurse));
        std::atomic<bool> ready{false};
        os::DispatchQueue::global().async([&ready] { ready = true; });
        while (!ready)
            std::this_thread::yield();
        noteThreads();
        os::DispatchQueue::global().async([] { crash_recurse(0); });
        hang();
    } else if (scenario == "overflow-thread") {
        noteFunction(reinterpret_cast<const void*>(crash_recurse));
        std::atomic<bool> started{false};
        std::thread overflowing([&started] {
            started = true;
            crash_recurse(0);
        });
        while (!started)
            std::this_thread::yield();
        noteThreads();
        hang();
    } else if (scenario == "blocking-threads") {
        // GLib starts its main-context thread with every signal blocked: a
        // signal watch brings it up. A thread of our own is started the same
        // way, and faults.
        ::g_unix_signal_add(SIGUSR1, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
        waitForThreadNamed("gmain");
        noteFunction(reinterpret_cast<const void*>(crash_null_write));
        sigset_t all;
        sigset_t kept;
        sigfillset(&all);
        ::pthread_sigmask(SIG_SETMASK, &all, &kept);
        std::atomic<bool> go{false};
        std::thread faulting([&go] {
            ::pthread_setname_np(::pthread_self(), "blocking");
            while (!go)
                std::this_thread::yield();
            crash_null_write();
        });
        ::pthread_sigmask(SIG_SETMASK, &kept, nullptr);
        noteThreads();
        go = true;
        hang();
    } else if (scenario == "two-threads") {
        noteFunction(reinterpret_cast<const void*>(crash_null_write));
        std::barrier barrier(3);
        std::thread first([&barrier] {
            barrier.arrive_and_wait();
            crash_null_write();
        });
        std::thread second([&barrier] {
            barrier.arrive_and_wait();
            crash_null_write();
        });
        noteThreads();
        barrier.arrive_and_wait();
        hang();
    } else if (scenario == "library-fault") {
        if (argc < 4)
            return 2;
        void* library = ::dlopen(argv[3], RTLD_NOW);
        auto* fault = library ? reinterpret_cast<void (*)()>(::dlsym(library, "crash_library_fault")) : nullptr;
        if (!fault)
            return 6;
        noteFunction(reinterpret_cast<const void*>(fault));
        noteThreads();
        fault();
    } else if (scenario == "blocked-park-signal") {
        // A thread that blocks every signal cannot be parked.
        std::atomic<bool> blocked{false};
        std::thread stubborn([&blocked] {
            sigset_t all;
            sigfillset(&all);
            ::pthread_sigmask(SIG_BLOCK, &all, nullptr);
            ::pthread_setname_np(::pthread_self(), "stubborn");
            blocked = true;
            for (;;)
                ::pause();
        });
        while (!blocked)
            std::this_thread::yield();
        noteThreads();
        noteFunction(reinterpret_cast<const void*>(crash_null_write));
        crash_null_write();
    } else if (scenario == "exiting-thread" || scenario == "briefly-blocking-thread") {
        // A thread keeps the park signal blocked until the recorder has sent
        // it: then it ends at once, as a thread on its way out (which blocks
        // every signal) does, or opens it again a moment after the others
        // parked, as pthread_create, posix_spawn and raise do.
        const bool exits = scenario == "exiting-thread";
        std::atomic<bool> ready{false};
        std::thread passing([&ready, exits] {
            const int parkSignal = gBBXReadOnlyContext->parkSignal;
            sigset_t park;
            sigemptyset(&park);
            sigaddset(&park, parkSignal);
            ::pthread_sigmask(SIG_BLOCK, &park, nullptr);
            ::pthread_setname_np(::pthread_self(), exits ? "exiting" : "brief");
            ready = true;
            for (sigset_t pending; sigemptyset(&pending) == 0 && ::sigpending(&pending) == 0 &&
                                   !sigismember(&pending, parkSignal);)
                std::this_thread::yield();
            if (exits)
                return;
            // Once every other thread asked has parked (or a thread just
            // starting on a loaded machine has kept one from it for 5 ms),
            // the recorder looks at this one after its quiet while, well
            // within the next 2 ms.
            const BBXCrashState* crash = BBXContextCrashState();
            const auto asked = std::chrono::steady_clock::now();
            while (__atomic_load_n(&crash->parkedCount, __ATOMIC_SEQ_CST) + 1 <
                       __atomic_load_n(&crash->parkTarget, __ATOMIC_SEQ_CST) &&
                   std::chrono::steady_clock::now() - asked < std::chrono::milliseconds(5))
                std::this_thread::yield();
            const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(2);
            while (std::chrono::steady_clock::now() < until) {
            }
            ::pthread_sigmask(SIG_UNBLOCK, &park, nullptr);
            for (;;)
                ::pause();
        });
        passing.detach();
        while (!ready)
            std::this_thread::yield();
        if (exits) {
            std::size_t count = 0;
            for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task"))
                ++count;
            note("threads " + std::to_string(count - 1)); // all but the one that ends
        } else {
            noteThreads();
        }
        noteFunction(reinterpret_cast<const void*>(crash_null_write));
        crash_null_write();
    } else if (scenario == "parked-read") {
        // A thread parked inside read() carries on with its read afterwards.
        int fds[2];
        if (::pipe(fds) != 0)
            return 5;
        std::atomic<bool> reading{false};
        std::thread reader([&reading, fds] {
            ::pthread_setname_np(::pthread_self(), "reader");
            reading = true;
            char byte = 0;
            const ssize_t got = ::read(fds[0], &byte, 1);
            note(got == 1 ? "read ok" : std::string("read failed ") + std::strerror(errno));
        });
        while (!reading)
            std::this_thread::yield();
        std::this_thread::sleep_for(std::chrono::milliseconds(100)); // inside read() by now
        noteThreads();
        BBXExceptionRecord(kBBXExceptionTypeApplication, "ParkTest", "recorded while a thread reads", nullptr, 0,
                           false);
        if (::write(fds[1], "x", 1) != 1)
            return 5;
        reader.join();
        std::abort();
    } else if (scenario == "exception-and-fault") {
        // A thread faults while an exception is being recorded. It keeps the
        // park signal blocked, so the recording cannot stop it first.
        std::atomic<bool> ready{false};
        std::thread faulting([&ready] {
            sigset_t park;
            sigemptyset(&park);
            sigaddset(&park, gBBXReadOnlyContext->parkSignal);
            ::pthread_sigmask(SIG_BLOCK, &park, nullptr);
            ::pthread_setname_np(::pthread_self(), "faulting");
            ready = true;
            // The crashed flag is held from the record's start until its
            // callback, which waits for this fault, has returned: a thread
            // not scheduled for a while still faults inside that window.
            while (__atomic_load_n(&gBBXWritableContext->crashed, __ATOMIC_SEQ_CST) == 0)
                std::this_thread::yield();
            crash_null_write();
        });
        while (!ready)
            std::this_thread::yield();
        noteThreads();
        BBXExceptionRecord(kBBXExceptionTypeApplication, "RacedException", "recorded while a thread faults", nullptr,
                           0, false);
        hang();
    } else if (scenario == "application-exception") {
        noteThreads();
        os::reportException({"BlackboxTestException", "This is an Objective-C exception using for testing.",
                             {0x1000, 0x2000}});
    } else if (scenario.rfind("terminate-", 0) == 0) {
        if (scenario != "terminate-thread")
            noteThreads();
        if (scenario == "terminate-runtime-error")
            throw std::runtime_error("runtime failure");
        if (scenario == "terminate-c-string")
            throw "plain text";
        if (scenario == "terminate-std-string")
            throw std::string("string text");
        if (scenario == "terminate-int")
            throw 42;
        if (scenario == "terminate-pointer")
            throw new std::out_of_range("pointed to");
        if (scenario == "terminate-noexcept")
            throwFromNoexcept();
        if (scenario == "terminate-thread") {
            std::thread thrower([] {
                noteThreads();
                throw std::invalid_argument("from a thread");
            });
            thrower.join();
        }
        if (scenario == "terminate-previous")
            throw std::runtime_error("with a previous handler");
        if (scenario == "terminate-none")
            std::terminate();
    }
    return 9; // an unknown scenario, or a crash that did not happen
}
