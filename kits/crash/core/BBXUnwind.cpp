#include "kits/crash/core/BBXUnwind.h"

#include <cstring>

#include "kits/crash/core/BBXMemory.h"
#include "kits/crash/core/BBXPointer.h"
#include "kits/crash/core/BBXSDKLog.h"

namespace {

constexpr std::uint32_t kMaximumFrames = 600000;

bool valid(const void* context)
{
    return BBXIsValidPointer(context);
}

bool validAddress(std::uintptr_t address)
{
    return address >= kBBXMinimumValidAddress;
}

// The caller's frame from the frame pointer: the saved rbp and the return
// address lie at rbp.
bool frameStep(BBXUnwindContext* context)
{
    const std::uintptr_t framePointer = BBXThreadContextGetFramePointer(&context->registers);
    std::uintptr_t frame[2];
    if (!BBXReadMemory(reinterpret_cast<const void*>(framePointer), frame, sizeof frame)) {
        BBX_LOG(BBXSDKLogLevelWarn, "WARN  [%s:%d] Error: failed to read memory at address %p\n",
                reinterpret_cast<void*>(framePointer));
        return false;
    }
    // Callers' frames lie above their callees' on the stack: a saved frame
    // pointer that does not move up is no frame pointer (code built without
    // them leaves anything in rbp), and following it could loop for ever.
    if (frame[0] != 0 && frame[0] <= framePointer)
        frame[0] = 0;
    BBXThreadContextSetPC(&context->registers, frame[1]);
    BBXThreadContextSetFramePointer(&context->registers, frame[0]);
    BBXThreadContextSetStackPointer(&context->registers, framePointer + 16);
    return true;
}

} // namespace

std::uintptr_t BBXThreadContextGetPC(const BBXThreadContext* context)
{
    return valid(context) ? context->threadState.rip : 0;
}

bool BBXThreadContextSetPC(BBXThreadContext* context, std::uintptr_t value)
{
    if (!valid(context))
        return false;
    context->threadState.rip = value;
    return true;
}

std::uintptr_t BBXThreadContextGetStackPointer(const BBXThreadContext* context)
{
    return valid(context) ? context->threadState.rsp : 0;
}

bool BBXThreadContextSetStackPointer(BBXThreadContext* context, std::uintptr_t value)
{
    if (!valid(context))
        return false;
    context->threadState.rsp = value;
    return true;
}

std::uintptr_t BBXThreadContextGetFramePointer(const BBXThreadContext* context)
{
    return valid(context) ? context->threadState.rbp : 0;
}

bool BBXThreadContextSetFramePointer(BBXThreadContext* context, std::uintptr_t value)
{
    if (!valid(context))
        return false;
    context->threadState.rbp = value;
    return true;
}

bool BBXUnwindInit(BBXUnwindContext* context, const BBXThreadContext* threadContext)
{
    if (!valid(context) || !valid(threadContext))
        return false;
    std::memset(context, 0, sizeof *context);
    std::memcpy(&context->registers, threadContext, sizeof *threadContext);
    return true;
}

bool BBXUnwindNextFrame(BBXUnwindContext* context)
{
    if (!valid(context)) {
        BBX_LOG(BBXSDKLogLevelWarn, "WARN  [%s:%d] Error: invalid inputs\n");
        return false;
    }
    BBXThreadContext* registers = &context->registers;
    if (!validAddress(BBXThreadContextGetPC(registers)) || !validAddress(BBXThreadContextGetStackPointer(registers))) {
        if (context->frameCount == 0)
            BBX_LOG(BBXSDKLogLevelWarn, "WARN  [%s:%d] Cancelling unwind for thread with invalid PC/SP\n");
        else
            BBX_LOG(BBXSDKLogLevelWarn, "WARN  [%s:%d] Error: thread PC/SP invalid before unwind\n");
        return false;
    }
    if (context->frameCount >= kMaximumFrames) {
        BBX_LOG(BBXSDKLogLevelWarn, "WARN  [%s:%d] Exceeded maximum number of frames\n");
        BBX_LOG(BBXSDKLogLevelError, "ERROR [%s:%d] Failed to advance to the next frame\n");
        return false;
    }
    if (context->frameCount > 0) {
        if (BBXThreadContextGetFramePointer(registers) == 0) {
            BBX_LOG(BBXSDKLogLevelWarn, "WARN  [%s:%d] FP is zero, aborting unwind\n");
            BBXThreadContextSetPC(registers, 0);
        } else if (!frameStep(context)) {
            BBX_LOG(BBXSDKLogLevelError, "ERROR [%s:%d] Unable to use frame pointer\n");
            BBX_LOG(BBXSDKLogLevelError, "ERROR [%s:%d] Failed to advance to the next frame\n");
            return false;
        }
    }
    const std::uintptr_t pc = BBXThreadContextGetPC(registers);
    const std::uintptr_t sp = BBXThreadContextGetStackPointer(registers);
    if (!validAddress(pc))
        return false;
    if (!validAddress(sp)) {
        BBX_LOG(BBXSDKLogLevelWarn, "WARN  [%s:%d] Error: SP (%p) isn't a valid pointer\n", reinterpret_cast<void*>(sp));
        return false;
    }
    context->repeatCount = context->frameCount > 0 && pc == context->lastPC ? context->repeatCount + 1 : 0;
    context->frameCount += 1;
    context->lastPC = pc;
    return true;
}

std::uintptr_t BBXUnwindGetPC(const BBXUnwindContext* context)
{
    return valid(context) ? BBXThreadContextGetPC(&context->registers) : 0;
}

std::uintptr_t BBXUnwindGetStackPointer(const BBXUnwindContext* context)
{
    return valid(context) ? BBXThreadContextGetStackPointer(&context->registers) : 0;
}

std::uint32_t BBXUnwindGetRepeatCount(const BBXUnwindContext* context)
{
    return valid(context) ? context->repeatCount : 0;
}
