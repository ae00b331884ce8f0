#pragma once

#include <cerrno>
#include <csignal>

#include <sys/wait.h>
#include <unistd.h>

namespace kestrin::testing {

// How long a forked child may run before SIGALRM ends it.
constexpr unsigned kChildSeconds = 20;

// Runs `body` in a forked child with the default SIGSEGV and SIGBUS actions
// (the sanitizers would otherwise catch the fault and exit), and returns the
// signal that ended it, or 0 when it exited (SIGALRM when it hung).
template <class Body>
int signalEndingChild(Body body)
{
    const pid_t child = ::fork();
    if (child == 0) {
        // A child that hangs ends by itself rather than outliving the test.
        ::alarm(kChildSeconds);
        ::signal(SIGSEGV, SIG_DFL);
        ::signal(SIGBUS, SIG_DFL);
        body();
        ::_exit(0);
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
}

} // namespace kestrin::testing
