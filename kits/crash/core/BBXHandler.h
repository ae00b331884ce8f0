#pragma once

#include <sys/types.h>
#include <ucontext.h>

#include "kits/crash/core/BBXFile.h"

// What the crash-reporting controller is called back with, synchronously on
// the crashing thread, once a crash is recorded (the init data's crash
// callback target).
struct BBXCrashCallbackTarget {
    void (*deliverCrashDelegateCallback)(BBXCrashCallbackTarget* target);
};

// The init data's submittable-crash target.
struct BBXSubmittableCrashTarget {
    void (*potentiallySubmittableCrashOccurred)(BBXSubmittableCrashTarget* target);
};

// Records the process into `file` (the open record file of the caller's own
// section): parks every other thread, brings the image table up to date,
// writes "threads", "runtime", "dispatch_queue_names", "thread_names",
// "process_stats" and "storage", resumes the threads, then calls the crash
// callback target. `crashedThread` is a thread id; `context` the crashed
// thread's machine context, or null. Crash-safe.
void BBXHandler(BBXFile* file, pid_t crashedThread, const ucontext_t* context);

void BBXHandlerNotifyPotentiallySubmittableCrash();
