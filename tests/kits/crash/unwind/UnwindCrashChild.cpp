// A process that really crashes: its main thread faults deep in a mixed
// stack (a null write, a call through a null pointer, or a stack overflow)
// while two workers wait in stacks of their own. The fault handler parks
// the workers (each stores its context and waits), walks every thread with
// the crash kit's unwinder, writes its report, and then waits for a byte on
// descriptor 3 so that debuggers can list the same stacks; after that byte
// it returns, and the fault, repeated under the default action, ends the
// process by its signal.
//
// unwind_crash_child null-write|null-call|overflow REPORT
//
// The report: one line per thread, "thread TID crashed|parked FRAMES PC...",
// FRAMES being the length of the whole walk and the PCs its first 128, then
// "end".
//
// unwind_crash_child kit-null-write DIRECTORY
//
// The same crash recorded by the capture core itself, with the real
// installers and the report directory DIRECTORY: its handler parks every
// thread and writes "signal.bbxrecord" ("threads", "thread_names", ...). The
// crash callback then writes DIRECTORY/recorded and waits for the byte on
// descriptor 3, the record's sections already on disk and the other threads
// resumed, back in their waits.

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "kits/crash/core/BBXContext.h"
#include "kits/crash/core/BBXContextInitialize.h"
#include "kits/crash/core/BBXCrashCoreInstallers.h"
#include "kits/crash/core/BBXHandler.h"
#include "kits/crash/core/BBXSDKLog.h"
#include "kits/crash/core/BBXUnwind.h"
#include "os/process/Threads.h"
#include "tests/kits/crash/unwind/LiveStacks.h"
#include "tests/kits/crash/unwind/UnwindTestImages.h"

// The sanitizers leave the faults to the handlers: the capture core puts the
// earlier handlers back after its record, and the fault, repeated, must end
// the process by its signal.
extern "C" const char* __asan_default_options()
{
    return "handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0:handle_abort=0:detect_leaks=0";
}
extern "C" const char* __tsan_default_options()
{
    return "handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0:handle_abort=0:report_signal_unsafe=0";
}

namespace {

using namespace kestrin::testing;

constexpr int kControlFd = 3;
constexpr std::size_t kWorkers = 2;
constexpr std::size_t kReportedFrames = 128;

BBXReadOnlyContext gReadOnly;
BBXWritableContext gWritable;
BBXUnwindContext gUnwind;
int gReportFd = -1;
const char* gMode = "";

struct Worker {
    std::atomic<pid_t> tid{0};
    std::atomic<bool> waiting{false};
    std::atomic<bool> parked{false};
    BBXThreadContext context;
};
Worker gWorkers[kWorkers];

pid_t currentTid()
{
    return static_cast<pid_t>(::syscall(SYS_gettid));
}

// Whether thread `tid` of this process waits in read(2) now.
bool blockedInRead(pid_t tid)
{
    long number = -1;
    return os::process::blockedSystemCall(tid, &number) && number == SYS_read;
}

Worker* currentWorker()
{
    const pid_t self = currentTid();
    for (Worker& worker : gWorkers) {
        if (worker.tid.load() == self)
            return &worker;
    }
    return nullptr;
}

void waitForControl()
{
    char byte = 0;
    while (::read(kControlFd, &byte, 1) < 0 && errno == EINTR) {
    }
}

void parkHandler(int, siginfo_t*, void* raw)
{
    Worker* worker = currentWorker();
    if (!worker)
        return;
    BBXThreadContextFromMachineContext(&static_cast<ucontext_t*>(raw)->uc_mcontext, &worker->context);
    worker->parked.store(true);
    waitForControl();
}

// What a signal handler may call: hexadecimal by hand, one write per line.
struct Line {
    char text[8192];
    std::size_t length = 0;
    void add(const char* s)
    {
        while (*s && length < sizeof text - 1)
            text[length++] = *s++;
    }
    void addNumber(std::uint64_t value, unsigned base)
    {
        char digits[24];
        int count = 0;
        do {
            digits[count++] = "0123456789abcdef"[value % base];
            value /= base;
        } while (value);
        while (count > 0 && length < sizeof text - 1)
            text[length++] = digits[--count];
    }
    void write() { (void)!::write(gReportFd, text, length); }
};

void report(pid_t tid, const char* state, const BBXThreadContext& context)
{
    static Line line;
    line.length = 0;
    static std::uintptr_t pcs[kReportedFrames];
    std::size_t frames = 0;
    if (BBXUnwindInit(&gUnwind, &context)) {
        while (BBXUnwindNextFrame(&gUnwind)) {
            if (frames < kReportedFrames)
                pcs[frames] = BBXUnwindGetPC(&gUnwind);
            ++frames;
        }
    }
    line.add("thread ");
    line.addNumber(static_cast<std::uint64_t>(tid), 10);
    line.add(" ");
    line.add(state);
    line.add(" ");
    line.addNumber(frames, 10);
    for (std::size_t i = 0; i < frames && i < kReportedFrames; ++i) {
        line.add(" ");
        line.addNumber(pcs[i], 16);
    }
    line.add("\n");
    line.write();
}

void faultHandler(int signal, siginfo_t*, void* raw)
{
    const pid_t pid = ::getpid();
    for (Worker& worker : gWorkers) {
        ::syscall(SYS_tgkill, pid, worker.tid.load(), SIGUSR2);
        for (int i = 0; i < 5000 && !worker.parked.load(); ++i)
            ::usleep(1000);
    }
    BBXThreadContext crashed;
    BBXThreadContextFromMachineContext(&static_cast<ucontext_t*>(raw)->uc_mcontext, &crashed);
    report(currentTid(), "crashed", crashed);
    for (Worker& worker : gWorkers) {
        if (worker.parked.load())
            report(worker.tid.load(), "parked", worker.context);
    }
    (void)!::write(gReportFd, "end\n", 4);
    waitForControl();
    ::signal(signal, SIG_DFL);
}

void stepWait(void*)
{
    Worker* worker = currentWorker();
    worker->waiting.store(true);
    for (;;) {
        char byte = 0;
        // Blocks in read(2) until the process ends.
        if (::read(kControlFd, &byte, 1) == 0)
            ::pause();
    }
}

volatile int gDepthLimit = 1 << 30; // far deeper than any stack

__attribute__((noinline)) int overflow(int depth)
{
    volatile char pad[96];
    pad[0] = static_cast<char>(depth);
    if (depth > gDepthLimit)
        return 0;
    const int result = overflow(depth + 1);
    asm volatile("" ::: "memory");
    return result + pad[0];
}

// The sanitizers must not turn the fault into an exit of their own.
__attribute__((no_sanitize("undefined"))) void stepCrash(void*)
{
    if (std::strcmp(gMode, "null-write") == 0) {
        *static_cast<volatile int*>(nullptr) = 1;
    } else if (std::strcmp(gMode, "null-call") == 0) {
        void (*volatile function)() = nullptr;
        function();
    } else {
        overflow(0);
    }
    asm volatile("" ::: "memory");
}

std::string gKitDirectory;

void kitCrashCallback(BBXCrashCallbackTarget*)
{
    const std::string path = gKitDirectory + "/recorded";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0)
        ::close(fd);
    waitForControl();
}

BBXCrashCallbackTarget gKitCallback{kitCrashCallback};

// The fault is left to the signal handler, which records on the faulting
// thread (bad access, 0x2, is not among the emulated exception ports): the
// exception server would answer the waiting thread within 10 s, sooner than
// two debuggers may be done on a loaded machine.
bool initializeKit(const char* directory)
{
    gKitDirectory = directory;
    BBXContextSetInstallers(BBXCrashCoreInstallers());
    BBXContextInitData data;
    data.reportDirectoryPath = gKitDirectory.c_str();
    data.machExceptionMask = 0x2;
    data.crashCallbackTarget = &gKitCallback;
    return BBXContextInitialize(&data);
}

void runChain(std::initializer_list<UnwindStep> steps)
{
    UnwindChain chain;
    for (UnwindStep step : steps)
        chain.steps[chain.count++] = step;
    unwind_chain_next(&chain);
}

// Two workers wait in stacks of their own; the main thread crashes deep in
// a third.
[[noreturn]] void startThreadsAndCrash()
{
    static std::thread first([] {
        gWorkers[0].tid.store(currentTid());
        runChain({stepRecurse, stepQsort, stepWait});
    });
    static std::thread second([] {
        gWorkers[1].tid.store(currentTid());
        runChain({live_remember, stepStdSort, stepRealigned, stepWait});
    });
    for (Worker& worker : gWorkers) {
        while (!worker.waiting.load() || !blockedInRead(worker.tid.load()))
            ::usleep(1000);
    }
    if (!gKitDirectory.empty()) {
        // The test tells the workers from the kit's own threads by these ids.
        const std::string workers = std::to_string(gWorkers[0].tid.load()) + " " +
                                    std::to_string(gWorkers[1].tid.load()) + "\n";
        const std::string path = gKitDirectory + "/workers";
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0 || ::write(fd, workers.data(), workers.size()) != static_cast<ssize_t>(workers.size()))
            std::abort();
        ::close(fd);
    }
    runChain({stepRecurse, stepQsort, live_escape, stepStdSort, stepCrash});
    std::abort(); // not reached
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3)
        return 2;
    gMode = argv[1];
    ::prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY, 0, 0, 0);
    const bool kit = std::strncmp(gMode, "kit-", 4) == 0;
    if (kit) {
        gMode += 4;
        if (!initializeKit(argv[2]))
            return 3;
        startThreadsAndCrash();
    }
    gReportFd = ::open(argv[2], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (gReportFd < 0)
        return 2;
    gWritable.logFd = -1;
    gWritable.minimumLogLevel = BBXSDKLogLevelError;
    gBBXReadOnlyContext = &gReadOnly;
    gBBXWritableContext = &gWritable;
    fillImageTable(gWritable);

    static char alternateStack[1 << 20];
    stack_t stack{};
    stack.ss_sp = alternateStack;
    stack.ss_size = sizeof alternateStack;
    ::sigaltstack(&stack, nullptr);
    struct sigaction action {};
    action.sa_sigaction = faultHandler;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGSEGV, &action, nullptr);
    action.sa_sigaction = parkHandler;
    action.sa_flags = SA_SIGINFO;
    ::sigaction(SIGUSR2, &action, nullptr);

    startThreadsAndCrash();
}
