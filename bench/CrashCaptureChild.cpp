// bench-crash-child MODE REPORT-DIRECTORY IMAGE-FILE
//
// The crashing process of bench_crash_capture. MODE "handlers" initialises
// the capture core, "bare" does not. Either way it loads 200 images (copies
// of IMAGE-FILE), starts 50 threads that wait, writes "ready" to standard
// output and faults (a null write) as soon as a byte arrives on standard
// input (MODE "park": it times the park round trip of the waiting threads
// instead, prints it in nanoseconds and exits). One more thread blocks every
// signal once it runs, as a thread that
// cannot be paused: the record does not wait for it. MODE "ending" is
// "handlers" with one thread more, which ends as soon as it has been sent
// the park signal (which it blocks), as a thread that ends while the process
// crashes (at quit, a pool shrinking): the record neither waits for it nor
// writes it. With handlers, every write(2) made once the crashed flag is set is
// logged (descriptor, length) and the list written to REPORT-DIRECTORY/writes
// (opened before the fault, one binary record per call) from the crash
// callback, for the benchmark's write floor.

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <linux/futex.h>
#include <unistd.h>

#include "kits/crash/core/BBXContext.h"
#include "kits/crash/core/BBXContextInitialize.h"
#include "kits/crash/core/BBXCrashCoreInstallers.h"
#include "kits/crash/core/BBXHandler.h"

namespace {

constexpr int kImages = 200;
constexpr int kThreads = 50;
constexpr std::size_t kMaximumWrites = 1 << 16;

struct Write {
    int fd;
    std::size_t length;
};
Write gWrites[kMaximumWrites];
std::atomic<std::size_t> gWriteCount{0};
int gWritesFd = -1;

bool crashedNow()
{
    const BBXWritableContext* context = gBBXWritableContext;
    return context && __atomic_load_n(&context->crashed, __ATOMIC_RELAXED) != 0;
}

long rawWrite(int fd, const void* bytes, std::size_t length)
{
    return ::syscall(SYS_write, fd, bytes, length);
}

// The list goes out in one write to a file opened before the fault, so that
// the benchmark's own bookkeeping costs the crash next to nothing.
void deliverCrashCallback(BBXCrashCallbackTarget*)
{
    const std::size_t count = std::min(gWriteCount.load(), kMaximumWrites);
    gWriteCount = kMaximumWrites; // nothing more is logged
    const char* bytes = reinterpret_cast<const char*>(gWrites);
    std::size_t left = count * sizeof(Write);
    while (left > 0) {
        const long written = rawWrite(gWritesFd, bytes, left);
        if (written <= 0)
            return;
        bytes += written;
        left -= static_cast<std::size_t>(written);
    }
}

BBXCrashCallbackTarget gCallback{deliverCrashCallback};

__attribute__((noinline, no_sanitize("undefined"))) void fault()
{
    // Through a volatile pointer, so an optimiser cannot see the null and
    // turn the store into a trap or drop it.
    volatile int* volatile target = nullptr;
    *target = 1;
}

// The park floor: the waiting threads stopped by a signal and resumed, the
// bare round trip that recording a crash makes with every thread.
std::uint32_t gParked = 0;
std::uint32_t gResumed = 0;
pid_t gTids[kThreads];

long futex(std::uint32_t* word, int operation, std::uint32_t value)
{
    return ::syscall(SYS_futex, word, operation, value, nullptr, nullptr, 0);
}

void parkHandler(int)
{
    if (__atomic_add_fetch(&gParked, 1, __ATOMIC_SEQ_CST) == kThreads)
        futex(&gParked, FUTEX_WAKE_PRIVATE, 1);
    while (__atomic_load_n(&gResumed, __ATOMIC_SEQ_CST) == 0)
        futex(&gResumed, FUTEX_WAIT_PRIVATE, 0);
}

// Nanoseconds from the first signal until the last thread has parked and
// every one has been woken.
long long parkRoundTrip()
{
    timespec start{};
    ::clock_gettime(CLOCK_MONOTONIC, &start);
    for (const pid_t tid : gTids)
        ::syscall(SYS_tgkill, ::getpid(), tid, SIGUSR1);
    for (std::uint32_t parked; (parked = __atomic_load_n(&gParked, __ATOMIC_SEQ_CST)) < kThreads;)
        futex(&gParked, FUTEX_WAIT_PRIVATE, parked);
    __atomic_store_n(&gResumed, 1, __ATOMIC_SEQ_CST);
    futex(&gResumed, FUTEX_WAKE_PRIVATE, INT32_MAX);
    timespec end{};
    ::clock_gettime(CLOCK_MONOTONIC, &end);
    return (end.tv_sec - start.tv_sec) * 1000000000LL + (end.tv_nsec - start.tv_nsec);
}

} // namespace

extern "C" ssize_t write(int fd, const void* bytes, std::size_t length)
{
    if (crashedNow()) {
        const std::size_t index = gWriteCount.fetch_add(1);
        if (index < kMaximumWrites)
            gWrites[index] = {fd, length};
    }
    return rawWrite(fd, bytes, length);
}

int main(int argc, char** argv)
{
    if (argc < 4)
        return 2;
    ::alarm(30);
    const std::string mode = argv[1];
    const std::filesystem::path directory = argv[2];
    const std::filesystem::path images = directory / "images";
    std::filesystem::create_directories(images);
    for (int i = 0; i < kImages; ++i) {
        const auto copy = images / ("libimage" + std::to_string(i) + ".so");
        std::filesystem::copy_file(argv[3], copy, std::filesystem::copy_options::overwrite_existing);
        if (!::dlopen(copy.c_str(), RTLD_NOW | RTLD_LOCAL))
            return 3;
    }
    if (mode == "handlers" || mode == "ending") {
        BBXContextSetInstallers(BBXCrashCoreInstallers());
        BBXContextInitData data;
        gWritesFd = ::open((directory / "writes").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (gWritesFd < 0)
            return 4;
        data.reportDirectoryPath = argv[2];
        data.crashCallbackTarget = &gCallback;
        if (!BBXContextInitialize(&data))
            return 4;
    }
    std::atomic<int> started{0};
    std::vector<std::thread> threads;
    if (mode == "park")
        std::signal(SIGUSR1, parkHandler);
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&started, i] {
            gTids[i] = static_cast<pid_t>(::syscall(SYS_gettid));
            ++started;
            for (;;)
                ::pause();
        });
    }
    threads.emplace_back([&started] {
        sigset_t all;
        sigfillset(&all);
        ::pthread_sigmask(SIG_BLOCK, &all, nullptr);
        ++started;
        for (;;)
            ::pause();
    });
    int expected = kThreads + 1;
    if (mode == "ending") {
        ++expected;
        threads.emplace_back([&started] {
            sigset_t park;
            sigemptyset(&park);
            sigaddset(&park, gBBXReadOnlyContext->parkSignal);
            ::pthread_sigmask(SIG_BLOCK, &park, nullptr);
            ++started;
            while (::sigwaitinfo(&park, nullptr) < 0) {
            }
        });
    }
    while (started < expected)
        std::this_thread::yield();
    if (rawWrite(1, "ready\n", 6) != 6)
        return 5;
    char go = 0;
    if (::read(0, &go, 1) != 1)
        return 6;
    if (mode == "park") {
        const std::string took = std::to_string(parkRoundTrip()) + "\n";
        ::_exit(rawWrite(1, took.data(), took.size()) > 0 ? 0 : 8);
    }
    fault();
    return 7;
}
