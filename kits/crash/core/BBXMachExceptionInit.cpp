#include <cerrno>
#include <cstring>

#include <pthread.h>

#include "kits/crash/core/BBXMachException.h"
#include "kits/crash/core/BBXMemory.h"
#include "kits/crash/core/BBXPointer.h"
#include "kits/crash/core/BBXSDKLog.h"
#include "os/base/SignalStack.h"

namespace {

void* serverMain(void* context)
{
    // Its own alternate stack: a fault on the server is recorded by the
    // signal path like any other.
    const os::SignalStack signalStack;
    ::pthread_setname_np(::pthread_self(), kBBXMachExceptionServerName);
    return BBXMachExceptionServer(context);
}

} // namespace

void BBXMachExceptionInit(BBXMachExceptionContext* context, std::uint32_t excludedMask)
{
    BBXReadOnlyContext* readOnly = gBBXReadOnlyContext;
    BBXWritableContext* writable = gBBXWritableContext;
    if (!BBXIsValidPointer(context) || !BBXIsValidPointer(readOnly) || !BBXIsValidPointer(writable))
        return;
    if (!BBXUnlinkIfExists(context->path))
        BBX_LOG(BBXSDKLogLevelWarn, "WARN  [%s:%d] Unable to reset the mach exception file %s\n",
                BBXErrorText(errno));
    // No guard exceptions here: the system version number is 0.
    const std::uint32_t mask = kBBXMachExceptionBaseMask & ~excludedMask;
    context->port = 0;
    context->mask = mask;
    context->originalCount = 0;

    pthread_attr_t attributes;
    int error = ::pthread_attr_init(&attributes);
    if (error != 0) {
        BBX_LOG(BBXSDKLogLevelWarn, "WARN  [%s:%d] pthread_attr_init %s\n", BBXErrorText(error));
        BBX_LOG(BBXSDKLogLevelWarn, "WARN  [%s:%d] Unable to start thread\n");
        return;
    }
    if ((error = ::pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED)) != 0)
        BBX_LOG(BBXSDKLogLevelWarn, "WARN  [%s:%d] pthread_attr_setdetachstate %s\n", BBXErrorText(error));
    else if ((error = ::pthread_attr_setstack(&attributes, readOnly->machExceptionStack, kBBXHandlerStackSize)) != 0)
        BBX_LOG(BBXSDKLogLevelWarn, "WARN  [%s:%d] pthread_attr_setstack %s\n", BBXErrorText(error));
    else if ((error = ::pthread_create(&context->serverThread, &attributes, serverMain, nullptr)) != 0)
        BBX_LOG(BBXSDKLogLevelWarn, "WARN  [%s:%d] pthread_create %s\n", BBXErrorText(error));
    ::pthread_attr_destroy(&attributes);
    if (error != 0 && ::pthread_attr_init(&attributes) == 0) {
        // The thread library keeps a thread's static thread-local storage on
        // its stack; where that is larger than the reserved stack (the
        // sanitizers' runtimes), the server takes a stack of the system's.
        BBX_LOG(BBXSDKLogLevelWarn, "WARN  [%s:%d] Starting the exception server on a system stack\n");
        error = ::pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
        if (error == 0)
            error = ::pthread_create(&context->serverThread, &attributes, serverMain, nullptr);
        if (error != 0)
            BBX_LOG(BBXSDKLogLevelWarn, "WARN  [%s:%d] pthread_create %s\n", BBXErrorText(error));
        ::pthread_attr_destroy(&attributes);
    }
    if (error != 0) {
        BBX_LOG(BBXSDKLogLevelWarn, "WARN  [%s:%d] Unable to start thread\n");
        BBX_LOG(BBXSDKLogLevelWarn, "WARN  [%s:%d] Unable to register mach exception handler\n");
        return;
    }
    // Registered once the server can answer.
    __atomic_store_n(&writable->crash.exceptionMask, mask, __ATOMIC_SEQ_CST);
}
