/*
 * Carries a fault from a thread's signal handler to a dedicated server thread through one request
 * slot in the shared crash state. BBXMachExceptionForward turns the signal into an exception type
 * and two codes, claims the slot with a compare-exchange, fills and posts it, then waits on a
 * futex for the reply. BBXMachExceptionServer sleeps on the slot's state word; on a posted request
 * it unregisters the exception types, records a crash through BBXHandler with a "mach_exception"
 * section, restores the preexisting signal handlers, publishes recordingDone and replies. The
 * slot's state goes Free, Claimed, Posted, Replied, and exceptionMask decides which types are
 * forwarded at all.
 */
#include "kits/crash/core/BBXMachException.h"

#include <cerrno>
#include <cstring>
#include <ctime>

#include "kits/crash/core/BBXHandler.h"
#include "kits/crash/core/BBXPointer.h"
#include "kits/crash/core/BBXProcess.h"
#include "kits/crash/core/BBXSDKLog.h"
#include "kits/crash/core/BBXSignal.h"
#include "os/process/Threads.h"

namespace {

// How long a faulting thread waits for the server's reply; beyond that it
// records through the signal path itself.
constexpr std::uint64_t kReplyWaitNanoseconds = 10000000000ull;
// An idle wait lasts at most an hour, after which the loop rereads the state.
constexpr std::uint64_t kIdleWaitNanoseconds = 3600000000000ull;

// Kernel reasons of the codes (the first code of a bad access).
constexpr std::uint64_t kKernInvalidAddress = 1;
constexpr std::uint64_t kKernProtectionFailure = 2;
constexpr std::uint64_t kKernMemoryError = 10;
// The first code given to a SIGSEGV raised as SI_KERNEL; it has no code name of its own.
constexpr std::uint64_t kI386GeneralProtection = 13;

std::uint32_t load(const std::uint32_t& word)
{
    return __atomic_load_n(&word, __ATOMIC_SEQ_CST);
}

// Stores and wakes whoever waits on the word.
void publish(std::uint32_t& word, std::uint32_t value)
{
    // The store comes before the wake, so a woken waiter rereads the new value.
    __atomic_store_n(&word, value, __ATOMIC_SEQ_CST);
    os::process::futexWakeAll(&word);
}

void writeSection(BBXFile* file, const BBXExceptionRequest& request, std::uint32_t originalCount)
{
    // Without codes the code name is looked up with 0; codes beyond the second are never written.
    const std::uint64_t first = request.codeCount > 0 ? request.codes[0] : 0;
    BBXFileWriteSectionStart(file, "mach_exception");
    BBXFileWriteHashStart(file);
    BBXFileWriteHashEntryUint64(file, "exception", static_cast<std::uint64_t>(request.type));
    BBXFileWriteHashKey(file, "codes");
    BBXFileWriteArrayStart(file);
    for (std::uint32_t i = 0; i < request.codeCount && i < 2; ++i)
        BBXFileWriteArrayEntryUint64(file, request.codes[i]);
    BBXFileWriteArrayEnd(file);
    BBXFileWriteHashEntryString(file, "name", BBXMachExceptionName(request.type));
    BBXFileWriteHashEntryString(file, "code_name", BBXMachExceptionCodeName(request.type, first));
    BBXFileWriteHashEntryUint64(file, "original_ports", originalCount);
    // Wall-clock seconds at the time of writing, not of the fault.
    BBXFileWriteHashEntryUint64(file, "time", static_cast<std::uint64_t>(::time(nullptr)));
    BBXFileWriteHashEnd(file);
    BBXFileWriteSectionEnd(file);
}

// Records one request; false when it could not be.
bool serve(BBXCrashState* state, const BBXReadOnlyContext* readOnly)
{
    BBXExceptionRequest& request = state->request;
    BBX_LOG(BBXSDKLogLevelWarn, "WARN  [%s:%d] Accepted mach exception message\n");
    BBX_LOG(BBXSDKLogLevelWarn, "WARN  [%s:%d] Mach exception: 0x%x, count: %d, code: %p %p\n",
            static_cast<unsigned>(request.type), static_cast<int>(request.codeCount),
            reinterpret_cast<void*>(request.codes[0]), reinterpret_cast<void*>(request.codes[1]));
    BBX_LOG(BBXSDKLogLevelWarn, "WARN  [%s:%d] Unregistering handler\n");
    // Clearing the mask first makes any later fault, the recording's own included, go down the
    // signal path instead of posting to this busy server.
    BBXMachExceptionUnregister(&readOnly->machException, kBBXMachExceptionBaseMask | 0x1000);
    BBX_LOG(BBXSDKLogLevelWarn, "WARN  [%s:%d] Recording mach exception\n");
    if (BBXContextMarkAndCheckIfCrashed()) {
        // Another thread records already; the faulting thread, replied to,
        // faults again into the signal handler and waits for that one.
        BBX_LOG(BBXSDKLogLevelWarn,
                "WARN  [%s:%d] Error: aborting mach exception handler because crash has already occurred\n");
        return false;
    }
    // Set before BBXHandlerStart, which saves it as the previous recorder and puts it back at
    // Finish, so the server stays marked as recorder after the record closes.
    __atomic_store_n(&state->recorderTid, state->serverTid, __ATOMIC_SEQ_CST);
    const bool recorded =
        BBXHandler(readOnly->machException.path, request.tid, &request.context, [&](BBXFile* file) {
            writeSection(file, request, readOnly->machException.originalCount);
        });
    // False means there was no path or the record could not be opened; BBXHandler has let the
    // threads go all the same.
    if (!recorded) {
        BBX_LOG(BBXSDKLogLevelWarn, "WARN  [%s:%d] Unable to open mach exception file\n");
        BBX_LOG(BBXSDKLogLevelWarn, "WARN  [%s:%d] Failed to record mach exception\n");
    }
    // Only once the record is closed: a second thread faulting meanwhile
    // waits in our handler instead of ending the process unrecorded.
    BBX_LOG(BBXSDKLogLevelWarn, "WARN  [%s:%d] Restoring original signal handlers\n");
    if (!BBXSignalSafeInstallPreexistingHandlers(&readOnly->signal))
        BBX_LOG(BBXSDKLogLevelWarn, "WARN  [%s:%d] Failed to restore signal handlers\n");
    // Published whether or not the record was written, so whoever waits on it is woken either way.
    publish(state->recordingDone, 1);
    return recorded;
}

} // namespace

const char* BBXMachExceptionName(std::int32_t type)
{
    switch (type) {
    case 1:
        return "EXC_BAD_ACCESS";
    case 2:
        return "EXC_BAD_INSTRUCTION";
    case 3:
        return "EXC_ARITHMETIC";
    case 6:
        return "EXC_BREAKPOINT";
    case 12:
        return "EXC_GUARD";
    default:
        return nullptr;
    }
}

const char* BBXMachExceptionCodeName(std::int32_t type, std::uint64_t code)
{
    static constexpr const char* kArithmetic[] = {"EXC_I386_DIV",    "EXC_I386_INTO",   "EXC_I386_NOEXT",
                                                  "EXC_I386_EXTOVR", "EXC_I386_EXTERR", "EXC_I386_EMERR",
                                                  "EXC_I386_BOUND",  "EXC_I386_SSEEXTERR"};
    static constexpr const char* kTraps[34] = {
        "EXC_I386_DIVERR",   "EXC_I386_SGLSTP",   "EXC_I386_NMIFLT",   "EXC_I386_BPTFLT",  "EXC_I386_INTOFLT",
        "EXC_I386_BOUNDFLT", "EXC_I386_INVOPFLT", "EXC_I386_NOEXTFLT", nullptr,            "EXC_I386_EXTOVRFLT",
        "EXC_I386_INVTSSFLT", "EXC_I386_SEGNPFLT", "EXC_I386_STKFLT",  "EXC_I386_GPFLT",   "EXC_I386_PGFLT",
        nullptr,             "EXC_I386_EXTERRFLT", "EXC_I386_ALIGNFLT", nullptr, nullptr, nullptr, nullptr, nullptr,
        nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
        "EXC_I386_ENOEXTFLT", "EXC_I386_ENDPERR"};
    switch (type) {
    case 1:
        // Any other bad-access code has no name: a SIGBUS gives 10 and a general-protection fault
        // 13, and both are written as null.
        return code == kKernInvalidAddress ? "KERN_INVALID_ADDRESS"
               : code == kKernProtectionFailure ? "KERN_PROTECTION_FAILURE"
                                                : nullptr;
    case 2:
        return "EXC_I386_INVOP";
    case 3:
        // Arithmetic codes count from one: 1 gives "EXC_I386_DIV", 8 gives "EXC_I386_SSEEXTERR".
        return code >= 1 && code <= 8 ? kArithmetic[code - 1] : nullptr;
    case 6:
        // Trap codes index from zero and the table's gaps give null: a single step (1) gives
        // "EXC_I386_SGLSTP", a breakpoint (3) gives "EXC_I386_BPTFLT".
        return code < 34 ? kTraps[code] : nullptr;
    default:
        return nullptr;
    }
}

bool BBXMachExceptionFromSignal(int signal, const siginfo_t* info, std::int32_t* type, std::uint64_t codes[2],
                                std::uint32_t* codeCount)
{
    // A si_code of zero or below marks a signal sent by a process (kill, tkill, sigqueue), not one
    // the kernel raised for a fault, so it is not turned into an exception.
    if (!info || info->si_code <= 0)
        return false;
    const int code = info->si_code;
    std::uint64_t first = 0;
    switch (signal) {
    case SIGSEGV:
        *type = 1;
        // A general-protection fault (a non-canonical address) comes as SI_KERNEL.
        first = code == SEGV_MAPERR   ? kKernInvalidAddress
                : code == SEGV_ACCERR ? kKernProtectionFailure
                : code == SI_KERNEL   ? kI386GeneralProtection
                                      : static_cast<std::uint64_t>(code);
        break;
    case SIGBUS:
        *type = 1;
        first = kKernMemoryError;
        break;
    case SIGILL:
        *type = 2;
        first = 1; // EXC_I386_INVOP
        break;
    case SIGFPE:
        *type = 3;
        // FPE_INTDIV gives 1 and FPE_INTOVF 2; every other code, FPE_FLTDIV for instance, gives 8.
        first = code == FPE_INTDIV ? 1 : code == FPE_INTOVF ? 2 : 8; // else an SSE floating-point error
        break;
    case SIGTRAP:
        *type = 6;
        // int3 arrives as SI_KERNEL or TRAP_BRKPT; a single step as TRAP_TRACE.
        first = code == TRAP_TRACE ? 1 : 3;
        break;
    default:
        return false;
    }
    codes[0] = first;
    // The second code is always the fault address.
    codes[1] = reinterpret_cast<std::uintptr_t>(info->si_addr);
    *codeCount = 2;
    return true;
}

bool BBXMachExceptionForward(int signal, const siginfo_t* info, const ucontext_t* context)
{
    BBXCrashState* state = BBXContextCrashState();
    std::int32_t type = 0;
    std::uint64_t codes[2] = {0, 0};
    std::uint32_t codeCount = 0;
    if (!state || !context || !BBXMachExceptionFromSignal(signal, info, &type, codes, &codeCount))
        return false;
    const std::uint32_t mask = __atomic_load_n(&state->exceptionMask, __ATOMIC_SEQ_CST);
    const pid_t self = os::process::currentThreadId();
    // Each type has its own mask bit (type 1 tests 0x2). A fault on the server thread itself is
    // never forwarded, since that thread would be waiting on its own reply.
    if ((mask & (1u << type)) == 0 || __atomic_load_n(&state->serverTid, __ATOMIC_SEQ_CST) == self)
        return false;
    BBXExceptionRequest& request = state->request;
    std::uint32_t free = BBXExceptionRequestFree;
    // With one slot, only the thread that finds it Free claims it; every later faulting thread
    // takes the branch below.
    if (!__atomic_compare_exchange_n(&request.state, &free, BBXExceptionRequestClaimed, false, __ATOMIC_SEQ_CST,
                                     __ATOMIC_SEQ_CST)) {
        // Another thread's exception is being handled: this one waits for
        // that record to end the process.
        BBXSignalWaitForRecorder();
        BBXSignalDieByDefault(signal, info);
        return true;
    }
    request.type = type;
    request.codes[0] = codes[0];
    request.codes[1] = codes[1];
    request.codeCount = codeCount;
    request.tid = self;
    std::memcpy(&request.info, info, sizeof request.info);
    // The request carries copies, so the server records the fault as it stood when the signal
    // arrived.
    std::memcpy(&request.context, context, sizeof request.context);
    os::process::currentThreadName(request.threadName);
    BBXProcessCopyCurrentQueueLabel(request.queueLabel);
    // Posted only after every field is written, so the server, woken on the state word, reads a
    // whole request.
    publish(request.state, BBXExceptionRequestPosted);
    const std::uint64_t deadline = os::process::monotonicNanoseconds() + kReplyWaitNanoseconds;
    // Waits at most 10 s while the state stays Posted. On timeout the mask is cleared, so no later
    // fault is forwarded, and false sends this thread down the signal path to record itself.
    if (!os::process::futexWaitWhile(&request.state, BBXExceptionRequestPosted, deadline)) {
        BBX_LOG(BBXSDKLogLevelWarn, "WARN  [%s:%d] No reply from the exception server\n");
        __atomic_store_n(&state->exceptionMask, 0, __ATOMIC_SEQ_CST);
        return false;
    }
    return true;
}

// The context argument is not used; only the shared mask bits are cleared, and the result is
// always true.
bool BBXMachExceptionUnregister(const BBXMachExceptionContext*, std::uint32_t mask)
{
    BBXCrashState* state = BBXContextCrashState();
    if (state)
        __atomic_and_fetch(&state->exceptionMask, ~mask, __ATOMIC_SEQ_CST);
    return true;
}

void* BBXMachExceptionServer(void*)
{
    BBXCrashState* state = BBXContextCrashState();
    const BBXReadOnlyContext* readOnly = gBBXReadOnlyContext;
    if (!state || !BBXIsValidPointer(readOnly))
        return nullptr;
    // Stored first, so BBXMachExceptionForward refuses faults raised on this thread.
    __atomic_store_n(&state->serverTid, os::process::currentThreadId(), __ATOMIC_SEQ_CST);
    for (;;) {
        const std::uint32_t current = load(state->request.state);
        // Any change of the word, a spurious wake or a timeout leads back to a fresh load, so only
        // a request actually posted is served.
        if (current != BBXExceptionRequestPosted) {
            os::process::futexWait(&state->request.state, current, kIdleWaitNanoseconds);
            continue;
        }
        // The result is not checked: the reply goes out even when nothing was recorded, so the
        // faulting thread always leaves its wait.
        serve(state, readOnly);
        BBX_LOG(BBXSDKLogLevelWarn, "WARN  [%s:%d] Sending exception reply\n");
        publish(state->request.state, BBXExceptionRequestReplied);
        BBX_LOG(BBXSDKLogLevelWarn, "WARN  [%s:%d] Exception reply delivered\n");
    }
}
