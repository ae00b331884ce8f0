/*
 * Replaces pthread_create, so that every thread started through it runs startThread first. Each
 * call allocates a Start holding the caller's routine and argument, and hands it with startThread
 * to the next definition that dlsym finds. startThread copies and frees the Start, unblocks the
 * fault signals and the park signal, sets up an alternate signal stack that lasts as long as the
 * routine runs, and then calls the routine.
 */
#include "kits/crash/core/BBXThreads.h"

#include <cerrno>
#include <csignal>
#include <initializer_list>
#include <new>

#include <dlfcn.h>
#include <pthread.h>

#include "os/base/SignalStack.h"

namespace {

using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

// The definition this one stands before: the C library's, or a sanitizer's.
Create nextCreate()
{
    // Looked up once, in a thread-safe static initialisation, and cached; null when no later
    // definition exists.
    static const Create next = reinterpret_cast<Create>(::dlsym(RTLD_NEXT, "pthread_create"));
    return next;
}

struct Start {
    void* (*routine)(void*);
    void* argument;
};

void* startThread(void* raw)
{
    // Copied before the delete: from here the new thread owns the Start, and no other code frees
    // it.
    const Start start = *static_cast<const Start*>(raw);
    delete static_cast<Start*>(raw);
    sigset_t deliverable;
    sigemptyset(&deliverable);
    for (const int signal : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP, SIGSYS, BBXParkSignal()})
        sigaddset(&deliverable, signal);
    ::pthread_sigmask(SIG_UNBLOCK, &deliverable, nullptr);
    const os::SignalStack signalStack;
    return start.routine(start.argument);
}

} // namespace

int BBXParkSignal()
{
    // Two below the highest real-time signal.
    return SIGRTMAX - 2;
}

bool BBXThreadCreationTakenOver()
{
    // RTLD_DEFAULT resolves in global lookup order, so equal addresses mean that callers reach
    // this definition.
    return reinterpret_cast<void*>(::dlsym(RTLD_DEFAULT, "pthread_create")) == reinterpret_cast<void*>(&pthread_create);
}

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attributes, void* (*routine)(void*),
                              void* argument)
{
    const Create next = nextCreate();
    if (!next)
        return EAGAIN;
    auto* start = new (std::nothrow) Start{routine, argument};
    // If allocation fails, the thread is created unwrapped: it gets no alternate stack, and its
    // signal mask is left unchanged.
    if (!start)
        return next(thread, attributes, routine, argument);
    const int error = next(thread, attributes, startThread, start);
    // When creation fails, startThread never runs, so the Start is freed here.
    if (error != 0)
        delete start;
    return error;
}
