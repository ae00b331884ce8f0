#pragma once

#include <sys/types.h>
#include <ucontext.h>

#include "kits/crash/core/BBXFile.h"
#include "kits/crash/core/BBXProcess.h"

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

// Recording the process is done in two halves, so that a recorder opens its
// record file and writes its own section while the threads park. BBXHandlerStart lists the
// threads, sends each the park signal and, without waiting for them, brings
// the image table up to date and reads the memory, CPU and disk figures
// (written later in their place). BBXHandlerFinish waits for the threads to park
// and records into `file` (the open record of the caller's own section):
// "threads", "runtime", "dispatch_queue_names", "thread_names",
// "process_stats" and "storage", resumes the threads, then calls the crash
// callback target. `crashedThread` is a thread id; `context` the crashed
// thread's machine context, or null. When `file` is not open (the
// caller could not open its record) it only resumes them, and calls nothing
// back: the threads asked must be let go in either case. Every Start is
// followed by one Finish on the same thread. Crash-safe.
struct BBXHandlerRecording {
    BBXProcessView view;
    bool viewReady;
    std::int32_t previousRecorder;
};
void BBXHandlerStart(BBXHandlerRecording* recording, pid_t crashedThread, const ucontext_t* context);
void BBXHandlerFinish(BBXHandlerRecording* recording, BBXFile* file);

// The two halves around a new crash record at `path`: the threads are asked
// to park, the record is opened and `writeSection(BBXFile*)` writes the
// caller's own section while they do, then the process is recorded and the
// record closed. False when there is no path or the record cannot be opened;
// the threads are let go all the same. Crash-safe where `writeSection` is.
template <typename WriteSection>
bool BBXHandler(const char* path, pid_t crashedThread, const ucontext_t* context, WriteSection writeSection)
{
    BBXHandlerRecording recording;
    BBXHandlerStart(&recording, crashedThread, context);
    BBXFile file;
    if (path == nullptr || !BBXFileInitCrashRecord(&file, path)) {
        BBXHandlerFinish(&recording, nullptr);
        return false;
    }
    writeSection(&file);
    BBXHandlerFinish(&recording, &file);
    BBXFileClose(&file);
    return true;
}

void BBXHandlerNotifyPotentiallySubmittableCrash();
