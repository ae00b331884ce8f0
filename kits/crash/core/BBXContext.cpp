#include "kits/crash/core/BBXContext.h"

#include "kits/crash/core/BBXPointer.h"

BBXReadOnlyContext* gBBXReadOnlyContext = nullptr;
BBXWritableContext* gBBXWritableContext = nullptr;

bool BBXContextIsInitialized()
{
    std::atomic_thread_fence(std::memory_order_seq_cst);
    const BBXReadOnlyContext* context = gBBXReadOnlyContext;
    return BBXIsValidPointer(context) && __atomic_load_n(&context->initialized, __ATOMIC_SEQ_CST) != 0;
}

bool BBXContextHasCrashed()
{
    return BBXContextIsInitialized() && BBXIsValidPointer(gBBXWritableContext)
        && __atomic_load_n(&gBBXWritableContext->crashed, __ATOMIC_SEQ_CST) != 0;
}

void BBXContextMarkHasCrashed()
{
    if (!BBXContextIsInitialized() || !BBXIsValidPointer(gBBXWritableContext))
        return;
    __atomic_store_n(&gBBXWritableContext->crashed, 1, __ATOMIC_SEQ_CST);
}

bool BBXContextMarkAndCheckIfCrashed()
{
    if (!BBXContextIsInitialized() || !BBXIsValidPointer(gBBXWritableContext))
        return false;
    // One exchange both tests and sets, so of two crashes at once exactly one
    // goes on to record.
    return __atomic_exchange_n(&gBBXWritableContext->crashed, 1, __ATOMIC_SEQ_CST) != 0;
}

void BBXContextMarkInitialized()
{
    if (!BBXIsValidPointer(gBBXReadOnlyContext))
        return;
    __atomic_store_n(&gBBXReadOnlyContext->initialized, 1, __ATOMIC_SEQ_CST);
    std::atomic_thread_fence(std::memory_order_seq_cst);
}
