#include "kits/crash/core/BBXHandler.h"

#include "kits/crash/core/BBXBinaryImage.h"
#include "kits/crash/core/BBXContext.h"
#include "kits/crash/core/BBXPointer.h"
#include "kits/crash/core/BBXProcess.h"
#include "kits/crash/core/BBXSDKLog.h"
#include "os/process/Threads.h"

void BBXHandlerStart(BBXHandlerRecording* recording, pid_t crashedThread, const ucontext_t* context)
{
    recording->viewReady = false;
    recording->previousRecorder = 0;
    BBXWritableContext* writable = gBBXWritableContext;
    if (!BBXIsValidPointer(writable))
        return;
    // A fault on this thread from here on is a fault inside the recording.
    recording->previousRecorder = __atomic_exchange_n(
        &writable->crash.recorderTid, static_cast<std::int32_t>(os::process::currentThreadId()), __ATOMIC_SEQ_CST);
    recording->viewReady = BBXProcessInit(&recording->view, crashedThread, context);
    if (!recording->viewReady)
        return;
    BBXProcessAskThreadsToPark(&recording->view);
    // The link map is read while the threads park: a thread in dlopen was
    // never stopped at a point where the list is whole anyway, and each node
    // is read through the kernel. So are the process's figures, written in
    // their place after the threads.
    BBXBinaryImageSyncWithLinkMap();
    BBXProcessReadFigures(&recording->view);
}

void BBXHandlerFinish(BBXHandlerRecording* recording, BBXFile* file)
{
    BBXWritableContext* writable = gBBXWritableContext;
    if (!BBXIsValidPointer(writable))
        return;
    BBXCrashState& state = writable->crash;
    const bool recordsNow = BBXFileIsOpen(file);
    if (recording->viewReady) {
        BBXProcessView& view = recording->view;
        if (recordsNow) {
            if (!BBXProcessWaitForParkedThreads(&view))
                BBX_LOG(BBXSDKLogLevelWarn, "WARN  [%s:%d] Not every thread could be parked\n");
            BBXProcessRecordAllThreads(&view, file);
            BBXProcessRecordRuntimeInfo(&view, file);
            BBXProcessRecordDispatchQueueNames(&view, file);
            BBXProcessRecordThreadNames(&view, file);
            BBXProcessRecordStats(&view, file);
            BBXHostRecordStorage(&view, file);
        }
        BBXProcessResumeThreads(&view);
    }
    __atomic_store_n(&state.recorderTid, recording->previousRecorder, __ATOMIC_SEQ_CST);
    if (!recordsNow)
        return;
    const BBXReadOnlyContext* readOnly = gBBXReadOnlyContext;
    if (BBXIsValidPointer(readOnly) && BBXIsValidPointer(readOnly->crashCallbackTarget)) {
        BBX_LOG(BBXSDKLogLevelWarn, "WARN  [%s:%d] Performing syncrhonous crash callback - hold onto your butts\n");
        auto* target = static_cast<BBXCrashCallbackTarget*>(readOnly->crashCallbackTarget);
        if (target->deliverCrashDelegateCallback)
            target->deliverCrashDelegateCallback(target);
    }
}

void BBXHandlerNotifyPotentiallySubmittableCrash()
{
    const BBXReadOnlyContext* readOnly = gBBXReadOnlyContext;
    if (!BBXIsValidPointer(readOnly) || !BBXIsValidPointer(readOnly->submittableCrashTarget))
        return;
    auto* target = static_cast<BBXSubmittableCrashTarget*>(readOnly->submittableCrashTarget);
    if (target->potentiallySubmittableCrashOccurred)
        target->potentiallySubmittableCrashOccurred(target);
}
