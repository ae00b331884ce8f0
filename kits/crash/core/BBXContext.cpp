/*
 * Holds the process-wide pointers to both contexts and the flags that order a crash. The
 * initialized flag, set last by BBXContextMarkInitialized, gates every crash-flag operation.
 * BBXContextMarkAndCheckIfCrashed picks the single recorder, and BBXContextEndRecoverableRecord
 * releases it after a record the process survives. Every flag access is a sequentially consistent
 * atomic.
 */
#include "kits/crash/core/BBXContext.h"

#include "kits/crash/core/BBXPointer.h"
#include "os/process/Threads.h"

BBXReadOnlyContext* gBBXReadOnlyContext = nullptr;
BBXWritableContext* gBBXWritableContext = nullptr;

// The flags are read and written with sequentially consistent atomics, which
// are the full barriers the crash path relies on.
bool BBXContextIsInitialized()
{
    const BBXReadOnlyContext* context = __atomic_load_n(&gBBXReadOnlyContext, __ATOMIC_SEQ_CST);
    return BBXIsValidPointer(context) && __atomic_load_n(&context->initialized, __ATOMIC_SEQ_CST) != 0;
}

namespace {

// Null before initialisation ends, so crashes before then neither set nor test the crashed flag.
BBXWritableContext* initializedWritableContext()
{
    if (!BBXContextIsInitialized())
        return nullptr;
    BBXWritableContext* context = __atomic_load_n(&gBBXWritableContext, __ATOMIC_SEQ_CST);
    return BBXIsValidPointer(context) ? context : nullptr;
}

} // namespace

BBXCrashState* BBXContextCrashState()
{
    // Unlike the flag functions, this does not wait for initialisation.
    BBXWritableContext* context = __atomic_load_n(&gBBXWritableContext, __ATOMIC_SEQ_CST);
    return BBXIsValidPointer(context) ? &context->crash : nullptr;
}

bool BBXContextHasCrashed()
{
    BBXWritableContext* context = initializedWritableContext();
    return context && __atomic_load_n(&context->crashed, __ATOMIC_SEQ_CST) != 0;
}

void BBXContextMarkHasCrashed()
{
    if (BBXWritableContext* context = initializedWritableContext())
        __atomic_store_n(&context->crashed, 1, __ATOMIC_SEQ_CST);
}

bool BBXContextMarkAndCheckIfCrashed()
{
    BBXWritableContext* context = initializedWritableContext();
    if (!context)
        return false;
    // One exchange both tests and sets, so of two crashes at once exactly one
    // goes on to record.
    if (__atomic_exchange_n(&context->crashed, 1, __ATOMIC_SEQ_CST) != 0) {
        // Counted so that BBXContextEndRecoverableRecord keeps the crashed flag set when a second
        // crash arrived during the record.
        __atomic_add_fetch(&context->crash.lateCrashes, 1, __ATOMIC_SEQ_CST);
        return true;
    }
    __atomic_store_n(&context->crash.recordingDone, 0, __ATOMIC_SEQ_CST);
    return false;
}

void BBXContextEndRecoverableRecord()
{
    BBXWritableContext* context = initializedWritableContext();
    if (!context)
        return;
    __atomic_store_n(&context->crash.recordingDone, 1, __ATOMIC_SEQ_CST);
    // Wakes every thread waiting on recordingDone as a futex word; it comes after the store so
    // that they see 1.
    os::process::futexWakeAll(&context->crash.recordingDone);
    if (__atomic_load_n(&context->crash.lateCrashes, __ATOMIC_SEQ_CST) == 0)
        __atomic_store_n(&context->crashed, 0, __ATOMIC_SEQ_CST);
}

void BBXContextMarkInitialized(BBXReadOnlyContext* context)
{
    if (BBXIsValidPointer(context))
        __atomic_store_n(&context->initialized, 1, __ATOMIC_SEQ_CST);
}
