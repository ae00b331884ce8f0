#pragma once

#include <cstddef>
#include <cstdint>

#include <sys/types.h>

// Threads of this process as the crash path sees them, in place of the task's
// thread list and thread_suspend: thread ids from /proc/self/task, signals to
// one thread, futex waits and the monotonic clock. Crash-safe: system calls
// only, fixed buffers, no allocation and no lock.
namespace os::process {

pid_t currentThreadId() noexcept;

// Sends `signal` to the thread `tid` of this process; 0, or the errno value
// (ESRCH: the thread is gone).
int signalThread(pid_t tid, int signal) noexcept;

// The ids of this process's threads in the order /proc/self/task lists them,
// at most `capacity`; returns how many were stored, or -1 when the directory
// cannot be read. `truncated` (when given) tells whether more were there.
long listThreads(pid_t* tids, std::size_t capacity, bool* truncated = nullptr) noexcept;

// Waits while `*word` equals `expected`, at most `nanoseconds` (which also ends
// early on a wake-up or a signal); false when the time ran out.
bool futexWait(const std::uint32_t* word, std::uint32_t expected, std::uint64_t nanoseconds) noexcept;
// Waits until `*word` differs from `value` or the monotonic clock reaches
// `deadline` (nanoseconds); false when the deadline came first.
bool futexWaitWhile(const std::uint32_t* word, std::uint32_t value, std::uint64_t deadline) noexcept;
void futexWakeAll(const std::uint32_t* word) noexcept;
// Wakes at most `count` of the threads waiting on `word`.
void futexWake(const std::uint32_t* word, int count) noexcept;

// Nanoseconds of the monotonic clock.
std::uint64_t monotonicNanoseconds() noexcept;

// The stack and instruction pointers of a thread blocked in a system call,
// from /proc/self/task/<tid>/syscall; false when the thread runs (or the file
// says nothing).
bool blockedThreadPointers(pid_t tid, std::uint64_t* stackPointer, std::uint64_t* instructionPointer) noexcept;
// The number of the system call a thread is blocked in, from the same file;
// false when the thread runs.
bool blockedSystemCall(pid_t tid, long* number) noexcept;

// What the thread `tid` would do with `signal` now, from
// /proc/self/task/<tid>/status.
enum class SignalReadiness {
    Ready,          // can run a handler for it now (also: the file says nothing of it)
    BlockedRunning, // blocks it while it runs or waits in the kernel uninterruptibly:
                    // pthread_create, posix_spawn and raise block every signal briefly
    BlockedAsleep,  // blocks it while it sleeps: it waits for something else
    Stopped,        // stopped, or stopped by a tracer
    Gone,           // has ended: no such thread any more, a zombie or dead
};
SignalReadiness threadSignalReadiness(pid_t tid, int signal) noexcept;

// The time the thread `tid` has spent running on a processor, in
// nanoseconds, from /proc/self/task/<tid>/schedstat; false when it cannot be
// read.
bool threadRunTime(pid_t tid, std::uint64_t* nanoseconds) noexcept;

// The thread's name from /proc/self/task/<tid>/comm into `name` (NUL-ended,
// at most `capacity` - 1 bytes); false when it cannot be read.
bool threadNameOf(pid_t tid, char* name, std::size_t capacity) noexcept;

// The calling thread's own name (prctl PR_GET_NAME, 16 bytes with the NUL).
void currentThreadName(char name[16]) noexcept;

} // namespace os::process
