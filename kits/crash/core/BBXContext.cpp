#include "kits/crash/core/BBXContext.h"

#include "kits/crash/core/BBXPointer.h"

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
    return __atomic_exchange_n(&context->crashed, 1, __ATOMIC_SEQ_CST) != 0;
}

void BBXContextMarkInitialized(BBXReadOnlyContext* context)
{
    if (BBXIsValidPointer(context))
        __atomic_store_n(&context->initialized, 1, __ATOMIC_SEQ_CST);
}
