/*
 * Thread helpers built on raw system calls and /proc/self/task. They list thread ids, signal one
 * thread, and read a thread's blocked system call, pointers, signal mask, run time and name. They
 * also wait on and wake futexes against the monotonic clock. Each per-thread reader builds its
 * path with taskPath, reads the file into a stack buffer with readSmallFile and parses it by hand.
 */
#include "os/process/Threads.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>

#include <dirent.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "os/process/SafeIO.h"

namespace os::process {
namespace {

// "/proc/self/task/" + a decimal id + "/" + a file name.
void taskPath(char* out, pid_t tid, const char* file)
{
    static constexpr char kPrefix[] = "/proc/self/task/";
    std::memcpy(out, kPrefix, sizeof kPrefix - 1);
    char* cursor = out + sizeof kPrefix - 1;
    char digits[16];
    int count = 0;
    unsigned long value = static_cast<unsigned long>(tid);
    // Digits come out lowest first and are copied back in reverse: tid 1234 with "comm" gives
    // "/proc/self/task/1234/comm"; the do-while writes "0" for id 0.
    do {
        digits[count++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    while (count > 0)
        *cursor++ = digits[--count];
    *cursor++ = '/';
    const std::size_t length = std::strlen(file);
    std::memcpy(cursor, file, length + 1);
}

// A hexadecimal number "0x..." at *cursor, skipping leading blanks.
bool parseHex(const char*& cursor, std::uint64_t* value)
{
    while (*cursor == ' ')
        ++cursor;
    // Only lowercase hex digits after "0x" are taken, as the syscall file prints them; a prefix
    // with no digits after it gives false.
    if (cursor[0] != '0' || cursor[1] != 'x')
        return false;
    cursor += 2;
    std::uint64_t result = 0;
    int digits = 0;
    for (;; ++cursor, ++digits) {
        const char c = *cursor;
        unsigned digit;
        if (c >= '0' && c <= '9')
            digit = static_cast<unsigned>(c - '0');
        else if (c >= 'a' && c <= 'f')
            digit = static_cast<unsigned>(c - 'a' + 10);
        else
            break;
        result = (result << 4) | digit;
    }
    *value = result;
    return digits > 0;
}

} // namespace

pid_t currentThreadId() noexcept
{
    return static_cast<pid_t>(::syscall(SYS_gettid));
}

int signalThread(pid_t tid, int signal) noexcept
{
    // tgkill reaches the thread only if it belongs to this process id; the result is 0 or the
    // errno of the failure.
    if (::syscall(SYS_tgkill, ::getpid(), tid, signal) == 0)
        return 0;
    return errno;
}

long listThreads(pid_t* tids, std::size_t capacity, bool* truncated) noexcept
{
    if (truncated)
        *truncated = false;
    const int fd = ::open("/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    alignas(8) char buffer[4096];
    std::size_t stored = 0;
    for (;;) {
        // getdents64 fills the buffer with as many records as fit; the outer loop repeats until it
        // returns 0 at the end of the directory or fails.
        const long got = ::syscall(SYS_getdents64, fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        for (long offset = 0; offset < got;) {
            // struct linux_dirent64: d_ino, d_off, d_reclen, d_type, d_name.
            unsigned short recordLength;
            // d_reclen follows the two 8-byte fields d_ino and d_off at offset 16, d_type sits at
            // 18 and the name at 19; memcpy avoids an unaligned read.
            std::memcpy(&recordLength, buffer + offset + 16, sizeof recordLength);
            const char* name = buffer + offset + 19;
            offset += recordLength;
            if (recordLength == 0)
                break;
            if (name[0] < '0' || name[0] > '9')
                continue;
            long value = 0;
            for (const char* c = name; *c >= '0' && *c <= '9'; ++c)
                value = value * 10 + (*c - '0');
            // Past capacity the remaining entries are still walked so that truncated is set, but
            // only the first capacity ids are stored.
            if (stored == capacity) {
                if (truncated)
                    *truncated = true;
                continue;
            }
            tids[stored++] = static_cast<pid_t>(value);
        }
    }
    ::close(fd);
    return static_cast<long>(stored);
}

bool futexWait(const std::uint32_t* word, std::uint32_t expected, std::uint64_t nanoseconds) noexcept
{
    timespec timeout{static_cast<time_t>(nanoseconds / 1000000000ull), static_cast<long>(nanoseconds % 1000000000ull)};
    const long result = ::syscall(SYS_futex, word, FUTEX_WAIT_PRIVATE, expected, &timeout, nullptr, 0);
    // A wake, a mismatched value or an interruption all return true; only a timeout returns false,
    // so callers must check the word again.
    return !(result < 0 && errno == ETIMEDOUT);
}

bool futexWaitWhile(const std::uint32_t* word, std::uint32_t value, std::uint64_t deadline) noexcept
{
    for (;;) {
        // deadline is absolute on monotonicNanoseconds, and each wait gets only the time left:
        // with a deadline of 5000 and now at 3000, the futex waits at most 2000 ns before the word
        // is checked again.
        if (__atomic_load_n(word, __ATOMIC_SEQ_CST) != value)
            return true;
        const std::uint64_t now = monotonicNanoseconds();
        if (now >= deadline)
            return false;
        futexWait(word, value, deadline - now);
    }
}

// INT_MAX wakes every waiter on the word; private futexes match waiters in this process only.
void futexWakeAll(const std::uint32_t* word) noexcept
{
    ::syscall(SYS_futex, word, FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

void futexWake(const std::uint32_t* word, int count) noexcept
{
    ::syscall(SYS_futex, word, FUTEX_WAKE_PRIVATE, count, nullptr, nullptr, 0);
}

std::uint64_t monotonicNanoseconds() noexcept
{
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1000000000ull + static_cast<std::uint64_t>(now.tv_nsec);
}

bool blockedThreadPointers(pid_t tid, std::uint64_t* stackPointer, std::uint64_t* instructionPointer) noexcept
{
    // "nr arg1 ... arg6 sp pc" while blocked; "running" or "-1 sp pc" else.
    char path[64];
    taskPath(path, tid, "syscall");
    char buffer[256];
    // A thread outside a system call reads "running" or "-1 ...", and neither starts with a digit,
    // so false is returned before parsing.
    if (readSmallFile(path, buffer, sizeof buffer) <= 0 || buffer[0] < '0' || buffer[0] > '9')
        return false;
    const char* cursor = buffer;
    // Skips the decimal call number; of the eight hex fields after it, the first six are
    // arguments, then come the stack pointer and the program counter.
    while (*cursor && *cursor != ' ')
        ++cursor;
    std::uint64_t values[8];
    for (std::uint64_t& value : values) {
        if (!parseHex(cursor, &value))
            return false;
    }
    *stackPointer = values[6];
    *instructionPointer = values[7];
    return true;
}

bool blockedSystemCall(pid_t tid, long* number) noexcept
{
    char path[64];
    taskPath(path, tid, "syscall");
    char buffer[256];
    if (readSmallFile(path, buffer, sizeof buffer) <= 0 || buffer[0] < '0' || buffer[0] > '9')
        return false;
    long value = 0;
    for (const char* cursor = buffer; *cursor >= '0' && *cursor <= '9'; ++cursor)
        value = value * 10 + (*cursor - '0');
    *number = value;
    return true;
}

SignalReadiness threadSignalReadiness(pid_t tid, int signal) noexcept
{
    char path[64];
    taskPath(path, tid, "status");
    char buffer[4096];
    const long got = readSmallFile(path, buffer, sizeof buffer);
    if (got < 0)
        return errno == ENOENT || errno == ESRCH ? SignalReadiness::Gone : SignalReadiness::Ready;
    if (got == 0)
        return SignalReadiness::Ready;
    char state = 'R';
    // The state letter comes eight characters after the newline that begins "State:\t"; without
    // that line, 'R' stands.
    if (const char* line = std::strstr(buffer, "\nState:\t"))
        state = line[8];
    if (state == 'Z' || state == 'X')
        return SignalReadiness::Gone;
    if (state == 'T' || state == 't')
        return SignalReadiness::Stopped;
    const char* blocked = std::strstr(buffer, "\nSigBlk:\t");
    if (!blocked || signal < 1 || signal > 64)
        return SignalReadiness::Ready;
    std::uint64_t mask = 0;
    for (const char* cursor = blocked + 9;; ++cursor) {
        const char c = *cursor;
        if (c >= '0' && c <= '9')
            mask = (mask << 4) | static_cast<std::uint64_t>(c - '0');
        else if (c >= 'a' && c <= 'f')
            mask = (mask << 4) | static_cast<std::uint64_t>(c - 'a' + 10);
        else
            break;
    }
    // Bit signal - 1 of SigBlk marks the signal as blocked: signal 10 is tested against 0x200.
    if ((mask & (std::uint64_t{1} << (signal - 1))) == 0)
        return SignalReadiness::Ready;
    // A blocked signal on a running or uninterruptible thread gives BlockedRunning; any other
    // state gives BlockedAsleep.
    return state == 'R' || state == 'D' ? SignalReadiness::BlockedRunning : SignalReadiness::BlockedAsleep;
}

bool threadRunTime(pid_t tid, std::uint64_t* nanoseconds) noexcept
{
    // "run-time wait-time timeslices", the first two in nanoseconds.
    char path[64];
    taskPath(path, tid, "schedstat");
    char buffer[128];
    if (readSmallFile(path, buffer, sizeof buffer) <= 0 || buffer[0] < '0' || buffer[0] > '9')
        return false;
    std::uint64_t value = 0;
    for (const char* cursor = buffer; *cursor >= '0' && *cursor <= '9'; ++cursor)
        value = value * 10 + static_cast<std::uint64_t>(*cursor - '0');
    *nanoseconds = value;
    return true;
}

bool threadNameOf(pid_t tid, char* name, std::size_t capacity) noexcept
{
    char path[64];
    taskPath(path, tid, "comm");
    char buffer[64];
    const long got = readSmallFile(path, buffer, sizeof buffer);
    if (got < 0 || capacity == 0)
        return false;
    std::size_t length = static_cast<std::size_t>(got);
    // comm ends with a newline, which is dropped; the name is cut to capacity - 1 bytes and ended
    // with a NUL.
    if (length > 0 && buffer[length - 1] == '\n')
        --length;
    if (length >= capacity)
        length = capacity - 1;
    std::memcpy(name, buffer, length);
    name[length] = '\0';
    return true;
}

void currentThreadName(char name[16]) noexcept
{
    // Zeroing first leaves an empty name if prctl fails; the last of the 16 bytes is then forced
    // to NUL.
    std::memset(name, 0, 16);
    ::prctl(PR_GET_NAME, name, 0, 0, 0);
    name[15] = '\0';
}

} // namespace os::process
