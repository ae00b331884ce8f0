#pragma once

#include <cerrno>
#include <filesystem>
#include <iterator>

#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kestrin::testing {

// The exit status a traced child gives when it cannot be traced here.
constexpr int kTracingUnavailable = 77;

// Whether this process still has only its main thread. A child forked after
// other threads have started inherits whatever locks they held and none of
// the threads, so a body that uses queues may never finish; run such a test
// in a process of its own (as CTest does) or skip it.
inline bool onlyThreadOfProcess()
{
    std::error_code error;
    const std::filesystem::directory_iterator tasks("/proc/self/task", error);
    return !error && std::distance(tasks, std::filesystem::directory_iterator()) == 1;
}

// Runs `body` in a forked child that this process traces (as a debugger
// would), handing on every signal it stops at, and returns the child's exit
// status (kTracingUnavailable when ptrace is not permitted), or -1 when it
// did not exit.
template <class Body>
int runTracedChild(Body body)
{
    const pid_t child = ::fork();
    if (child == 0) {
        // A child that hangs ends by itself (SIGALRM, handed on like any
        // other signal) rather than outliving the test.
        ::alarm(20);
        if (::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0)
            ::_exit(kTracingUnavailable);
        ::_exit(body());
    }
    int status = 0;
    for (;;) {
        if (::waitpid(child, &status, 0) < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        if (!WIFSTOPPED(status))
            break;
        ::ptrace(PTRACE_CONT, child, nullptr, reinterpret_cast<void*>(static_cast<long>(WSTOPSIG(status))));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace kestrin::testing
