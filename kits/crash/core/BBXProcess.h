#pragma once

#include <cstdint>

#include <sys/types.h>
#include <ucontext.h>

#include "kits/crash/core/BBXContext.h"
#include "kits/crash/core/BBXFile.h"
#include "kits/crash/core/BBXUnwind.h"
#include "os/process/ProcessStats.h"

// The process at crash time: its threads (from /proc/self/task; a thread is
// its id), each stopped for the record by the park signal, their registers,
// stacks, names and queue labels, and the memory, CPU and disk figures.
// Everything here is crash-safe.
//
// Parking stands in for thread_suspend: the recorder marks a thread's slot in
// the writable context and sends it the reserved real-time signal; the
// thread's handler copies its interrupted registers, its name and its queue
// label into the slot, counts itself parked, wakes the recorder and waits
// (bounded) until it is resumed. Its handler is installed with SA_RESTART, so
// a thread parked in a system call carries on afterwards without EINTR. Each
// time no thread has parked for a short quiet while, the recorder looks at
// those that have not answered (their /proc/self/task/<tid>/status): one
// that has ended is left out of the record; one that is stopped, or blocks
// the signal while it sleeps, is not waited for; one that blocks it while it
// runs is looked at again for a short while. The quiet while runs from the
// moment the latest thread parked (each notes the time), so a recorder busy
// meanwhile (BBXProcessAskThreadsToPark, then work of its own, then
// BBXProcessWaitForParkedThreads) finds it over, or partly over, when it
// comes to wait. A thread not waited for, or one that does not answer in
// time, is recorded with zero registers, its stack and instruction pointers
// from /proc/self/task/<tid>/syscall where it waits in a system call, an
// empty stack trace, and "paused": false.

// The figures of "process_stats" and "storage": system calls and /proc
// reads that need no parked thread, so the recorder makes them while the
// threads park (BBXProcessReadFigures) and writes them in their place.
struct BBXProcessFigures {
    bool read;
    bool haveMemory;
    bool haveUsage;
    bool haveStorage;
    os::process::HostMemory memory;
    os::process::TaskUsage usage;
    std::uint64_t freeBytes;
    std::uint64_t totalBytes;
};

struct BBXProcessView {
    pid_t currentThread;
    pid_t crashedThread;
    const ucontext_t* crashContext; // of the crashed thread, or null
    // The crashed thread's name and queue label when another thread records
    // for it (the exception server); null otherwise.
    const char* crashedThreadName;
    const char* crashedQueueLabel;
    BBXCrashState* state;
    std::uint32_t threadCount;
    std::uint32_t generation;
    // Set by BBXProcessAskThreadsToPark: every thread could be sent the park
    // signal, and when they were.
    bool allAsked;
    std::uint64_t askedAt;
    BBXProcessFigures figures;
};

// How long the recorder waits for the threads to park, all together: long
// enough for every thread to be scheduled on a loaded machine. Each time no
// thread has parked for the quiet while (doubled after each look, up to the
// longest), those not parked yet are looked at again: one that has ended, is stopped or blocks the signal while asleep is
// not waited for; one that blocks it while it runs (pthread_create,
// posix_spawn and raise block every signal for a moment) is waited for until
// it has run for the blocked while since it was first found so (or, where it
// does not run, until no thread has parked for the longest blocked while), so
// that a thread that keeps it blocked costs the crash no more than that; one
// that can take it (only slow to be scheduled) is waited for until the end.
constexpr std::uint64_t kBBXParkQuietNanoseconds = 100000;
// The quiet while doubles after each look, up to this.
constexpr std::uint64_t kBBXParkLongestQuietNanoseconds = 1600000;
constexpr std::uint64_t kBBXParkBlockedNanoseconds = 20000000;
constexpr std::uint64_t kBBXParkBlockedLongestNanoseconds = 250000000;
constexpr std::uint64_t kBBXParkWaitNanoseconds = 1000000000;
// How long a parked thread waits to be resumed at most.
constexpr std::uint64_t kBBXParkedWaitNanoseconds = 10000000000ull;

bool BBXProcessInit(BBXProcessView* view, pid_t crashedThread, const ucontext_t* crashContext);
// Parks every thread but the current one (and the crashed one when its
// context is known); threads found gone (when asked or when looked at) are
// dropped from the view. Asking
// and waiting are also apart: the threads park on their own time once asked,
// while the recorder goes on with what needs no parked thread; the wait then
// returns whether every thread parked (or the ones that could not take the
// signal were found out), true when all were asked and all parked.
bool BBXProcessSuspendThreads(BBXProcessView* view);
void BBXProcessAskThreadsToPark(BBXProcessView* view);
bool BBXProcessWaitForParkedThreads(BBXProcessView* view);
bool BBXProcessResumeThreads(BBXProcessView* view);

// The state of thread `index` of the view: the crash context for the crashed
// thread, a synthesised frame for the current one, the parked registers
// otherwise. False when only zero registers (and perhaps pc and sp) are
// known, so that no stack can be walked.
bool BBXProcessGetThreadState(const BBXProcessView* view, std::uint32_t index, BBXThreadContext* out);

void BBXProcessRecordAllThreads(const BBXProcessView* view, BBXFile* file);
void BBXProcessRecordThreadNames(const BBXProcessView* view, BBXFile* file);
void BBXProcessRecordDispatchQueueNames(const BBXProcessView* view, BBXFile* file);
// Reads the figures into the view; the two writers below read them then
// unless this was called before.
void BBXProcessReadFigures(BBXProcessView* view);
void BBXProcessRecordStats(BBXProcessView* view, BBXFile* file);
void BBXProcessRecordRuntimeInfo(const BBXProcessView* view, BBXFile* file);
// "storage": free and total bytes of the caches directory's file system.
void BBXHostRecordStorage(BBXProcessView* view, BBXFile* file);

// The park signal's handler (SA_SIGINFO | SA_ONSTACK | SA_RESTART).
void BBXProcessParkHandler(int signal, siginfo_t* info, void* context);

// The 21 registers of a signal's machine context, in BBXThreadState order
// (cs, fs and gs from the packed REG_CSGSFS word).
void BBXProcessCopyRegisters(const ucontext_t* context, std::uint64_t registers[kBBXRegisterCount]);

// The queue label of the calling thread into `out` (NUL-ended); false when
// it runs no queue or the label cannot be read.
bool BBXProcessCopyCurrentQueueLabel(char out[kBBXQueueLabelSize]);
