#include "kits/crash/core/BBXHandler.h"

#include "kits/crash/core/BBXBinaryImage.h"
#include "kits/crash/core/BBXContext.h"
#include "kits/crash/core/BBXPointer.h"
#include "kits/crash/core/BBXProcess.h"
#include "kits/crash/core/BBXSDKLog.h"
#include "os/process/Threads.h"

void BBXHandler(BBXFile* file, pid_t crashedThread, const ucontext_t* context)
{
    BBXWritableContext* writable = gBBXWritableContext;
    if (!BBXIsValidPointer(writable))
        return;
    BBXCrashState& state = writable->crash;
    // A fault on this thread from here on is a fault inside the recording.
    const std::int32_t previousRecorder = __atomic_exchange_n(
        &state.recorderTid, static_cast<std::int32_t>(os::process::currentThreadId()), __ATOMIC_SEQ_CST);
    BBXProcessView view;
    if (BBXProcessInit(&view, crashedThread, context)) {
        if (!BBXProcessSuspendThreads(&view))
            BBX_LOG(BBXSDKLogLevelWarn, "WARN  [%s:%d] Not every thread could be parked\n");
        BBXBinaryImageSyncWithLinkMap();
        BBXProcessRecordAllThreads(&view, file);
        BBXProcessRecordRuntimeInfo(&view, file);
        BBXProcessRecordDispatchQueueNames(&view, file);
        BBXProcessRecordThreadNames(&view, file);
        BBXProcessRecordStats(&view, file);
        BBXHostRecordStorage(file);
        BBXProcessResumeThreads(&view);
    }
    __atomic_store_n(&state.recorderTid, previousRecorder, __ATOMIC_SEQ_CST);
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
