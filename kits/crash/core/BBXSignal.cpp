/*
 * Installs the crash handler for each handled signal and runs the crash path when one arrives.
 * BBXSignalInitialize saves the actions it replaces. BBXSignalHandler then checks, in order, for
 * missing crash state, a fault on the recording thread itself, a Mach exception server that takes
 * the signal, and a crash already being recorded, before it records the crash through BBXHandler
 * with a signal section. Two fields of the crash state are shared between threads: recorderTid
 * names the thread that records, and recordingDone releases threads parked in
 * BBXSignalWaitForRecorder once the previous handlers are back. Each path restores errno, then
 * lets the signal end the process by repeating or by being raised again.
 */
#include "kits/crash/core/BBXSignal.h"

#include <cerrno>
#include <cstring>
#include <ctime>

#include "kits/crash/core/BBXHandler.h"
#include "kits/crash/core/BBXMachException.h"
#include "kits/crash/core/BBXMemory.h"
#include "kits/crash/core/BBXPointer.h"
#include "kits/crash/core/BBXProcess.h"
#include "kits/crash/core/BBXSDKLog.h"
#include "os/process/Threads.h"

namespace {

// Ten seconds in nanoseconds, added to the monotonic clock to give the deadline
// BBXSignalWaitForRecorder waits until.
constexpr std::uint64_t kRecorderWaitNanoseconds = 10000000000ull;

// `savedErrno` is the errno the handler found on entry, not a value left by the recording. Without
// siginfo the section holds only errno and time.
void writeSignalSection(BBXFile* file, int signal, const siginfo_t* info, int savedErrno)
{
    // The reported number, so that the name and code-name tables, which take reported numbers,
    // agree with the record.
    const int number = BBXSignalReportedNumber(signal);
    BBXFileWriteSectionStart(file, "signal");
    BBXFileWriteHashStart(file);
    if (info) {
        BBXFileWriteHashEntryUint64(file, "number", static_cast<std::uint64_t>(number));
        // si_code is widened as a signed value first, so a negative code such as -1 is written as
        // 0xffffffffffffffff rather than 0xffffffff.
        BBXFileWriteHashEntryUint64(file, "code", static_cast<std::uint64_t>(static_cast<std::int64_t>(info->si_code)));
        BBXFileWriteHashEntryUint64(file, "address", reinterpret_cast<std::uintptr_t>(info->si_addr));
        BBXFileWriteHashEntryString(file, "name", BBXSignalNameForNumber(number));
        BBXFileWriteHashEntryString(file, "code_name", BBXSignalCodeNameForNumber(number, info->si_code));
    }
    BBXFileWriteHashEntryUint64(file, "errno", static_cast<std::uint64_t>(savedErrno));
    BBXFileWriteHashEntryUint64(file, "time", static_cast<std::uint64_t>(::time(nullptr)));
    BBXFileWriteHashEnd(file);
    BBXFileWriteSectionEnd(file);
}

void finishRecording(BBXCrashState* state)
{
    // Stored before the wake, so a waiter that wakes or checks the word sees 1 and its
    // wait-while-0 returns.
    __atomic_store_n(&state->recordingDone, 1, __ATOMIC_SEQ_CST);
    os::process::futexWakeAll(&state->recordingDone);
}

} // namespace

// Takes this system's signal numbers and gives the numbering records keep; an unhandled signal
// gives 0, which the name table turns into "UNKNOWN".
int BBXSignalReportedNumber(int signal)
{
    switch (signal) {
    case SIGILL:
        return 4;
    case SIGTRAP:
        return 5;
    case SIGABRT:
        return 6;
    case SIGFPE:
        return 8;
    case SIGBUS:
        return 10;
    case SIGSEGV:
        return 11;
    case SIGSYS:
        return 12;
    default:
        return 0;
    }
}

const char* BBXSignalNameForNumber(int number)
{
    switch (number) {
    case 4:
        return "SIGILL";
    case 5:
        return "SIGTRAP";
    case 6:
        return "SIGABRT";
    case 8:
        return "SIGFPE";
    case 10:
        return "SIGBUS";
    case 11:
        return "SIGSEGV";
    case 12:
        return "SIGSYS";
    default:
        return "UNKNOWN";
    }
}

// The code argument is not read: abort alone has a code name, whatever si_code holds.
const char* BBXSignalCodeNameForNumber(int number, int)
{
    return number == 6 ? "ABORT" : nullptr;
}

// Reported numbers share a mask where they share an exception type: 6 and 12 both give 0x400, and
// 10 and 11 both give 0x2; any other number gives 0.
std::uint32_t BBXSignalMachExceptionMaskForNumber(int number)
{
    switch (number) {
    case 4:
        return 0x4;
    case 5:
        return 0x40;
    case 6:
    case 12:
        return 0x400;
    case 8:
        return 0x8;
    case 10:
    case 11:
        return 0x2;
    default:
        return 0;
    }
}

void BBXSignalEnumerateHandledSignals(void (*block)(std::size_t index, int signal, void* data), void* data)
{
    // `index` is the position in kBBXHandledSignals, the same index as the previousActions slot of
    // that signal.
    for (std::size_t i = 0; i < kBBXHandledSignalCount; ++i)
        block(i, kBBXHandledSignals[i], data);
}

void BBXSignalInitialize(BBXSignalContext* context)
{
    if (!BBXIsValidPointer(context))
        return;
    // Removes the signal record left at context->path. A failure is logged, and installation goes
    // on.
    if (!BBXUnlinkIfExists(context->path))
        BBX_LOG(BBXSDKLogLevelWarn, "WARN  [%s:%d] Unable to reset the signal log file %s\n", BBXErrorText(errno));
    for (std::size_t i = 0; i < kBBXHandledSignalCount; ++i) {
        struct sigaction action {};
        action.sa_sigaction = BBXSignalHandler;
        // With an empty sa_mask and no SA_NODEFER, only the arriving signal is blocked while the
        // handler runs. SA_ONSTACK runs it on the thread's alternate stack where one is set, which
        // a stack overflow needs.
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_SIGINFO | SA_ONSTACK;
        struct sigaction previous {};
        // A failed install leaves the old action in place and its previousActions slot untouched.
        if (::sigaction(kBBXHandledSignals[i], &action, &previous) != 0) {
            BBX_LOG(BBXSDKLogLevelWarn, "WARN  [%s:%d] Unable to install handler for %d (%s)\n",
                    BBXSignalReportedNumber(kBBXHandledSignals[i]), BBXErrorText(errno));
            continue;
        }
        // Kept only when there was a handler to hand the signal back to.
        const bool hadHandler = (previous.sa_flags & SA_SIGINFO) ? previous.sa_sigaction != nullptr
                                                                 : previous.sa_handler != SIG_DFL &&
                                                                       previous.sa_handler != SIG_IGN;
        // A previous SIG_DFL or SIG_IGN is not stored, so BBXSignalSafeInstallPreexistingHandlers
        // leaves that signal at its default action.
        if (hadHandler)
            context->previousActions[i] = previous;
    }
    const BBXReadOnlyContext* readOnly = gBBXReadOnlyContext;
    // The park handler is installed only when the read-only context names a park signal.
    if (BBXIsValidPointer(readOnly) && readOnly->parkSignal != 0) {
        struct sigaction park {};
        park.sa_sigaction = BBXProcessParkHandler;
        sigemptyset(&park.sa_mask);
        // SA_RESTART makes a system call that the park signal interrupts resume rather than fail
        // with EINTR.
        park.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESTART;
        if (::sigaction(readOnly->parkSignal, &park, nullptr) != 0)
            BBX_LOG(BBXSDKLogLevelWarn, "WARN  [%s:%d] Unable to install the park handler (%s)\n", BBXErrorText(errno));
    }
}

bool BBXSignalSafeInstallPreexistingHandlers(const BBXSignalContext* context)
{
    bool ok = true;
    // Every handled signal is first set to its default action, so one that has no saved handler
    // ends the process when it comes again. A failure does not stop the loop; it only makes the
    // result false.
    for (std::size_t i = 0; i < kBBXHandledSignalCount; ++i) {
        struct sigaction fallback {};
        fallback.sa_handler = SIG_DFL;
        sigemptyset(&fallback.sa_mask);
        if (::sigaction(kBBXHandledSignals[i], &fallback, nullptr) != 0) {
            BBX_LOG(BBXSDKLogLevelWarn, "WARN  [%s:%d] Unable to set default handler for %d (%s)\n",
                    BBXSignalReportedNumber(kBBXHandledSignals[i]), BBXErrorText(errno));
            ok = false;
        }
    }
    // With no context, only the default actions are set.
    if (!BBXIsValidPointer(context))
        return ok;
    // The alternate stack stays: it is the installing thread's setting, and
    // the handler runs on it right now, where changing it is refused.
    for (std::size_t i = 0; i < kBBXHandledSignalCount; ++i) {
        const struct sigaction& previous = context->previousActions[i];
        // A slot that BBXSignalInitialize never filled holds no handler and is skipped, leaving
        // the default action set above.
        const bool hadHandler = (previous.sa_flags & SA_SIGINFO) ? previous.sa_sigaction != nullptr
                                                                 : previous.sa_handler != nullptr &&
                                                                       previous.sa_handler != SIG_DFL &&
                                                                       previous.sa_handler != SIG_IGN;
        if (!hadHandler)
            continue;
        if (::sigaction(kBBXHandledSignals[i], &previous, nullptr) != 0) {
            BBX_LOG(BBXSDKLogLevelWarn, "WARN  [%s:%d] Unable to install handler for %d (%s)\n",
                    BBXSignalReportedNumber(kBBXHandledSignals[i]), BBXErrorText(errno));
            ok = false;
        }
    }
    return ok;
}

bool BBXSignalRepeatsByItself(int signal, const siginfo_t* info)
{
    // An si_code above zero marks a signal the kernel raised for the thread's own instruction;
    // kill, raise and similar senders give zero or less. Only the four faults re-execute their
    // instruction on return, so SIGTRAP, SIGSYS and SIGABRT always have to be raised again.
    if (!info || info->si_code <= 0)
        return false;
    return signal == SIGSEGV || signal == SIGBUS || signal == SIGILL || signal == SIGFPE;
}

void BBXSignalDieByDefault(int signal, const siginfo_t* info)
{
    // The default action is set before the signal is unblocked and raised, so the raised signal
    // cannot enter this handler again.
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    ::sigaction(signal, &fallback, nullptr);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signal);
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    // For a fault, returning from the handler runs the instruction again, which now meets the
    // default action.
    if (!BBXSignalRepeatsByItself(signal, info))
        os::process::signalThread(os::process::currentThreadId(), signal);
}

void BBXSignalWaitForRecorder()
{
    BBXCrashState* state = BBXContextCrashState();
    // With no crash state there is nothing to wait for, and it returns at once.
    if (!state)
        return;
    os::process::futexWaitWhile(&state->recordingDone, 0,
                                os::process::monotonicNanoseconds() + kRecorderWaitNanoseconds);
}

void BBXSignalHandler(int signal, siginfo_t* info, void* machineContext)
{
    // errno is saved before any call can change it and is put back on every return, so the
    // interrupted code sees its own value.
    const int savedErrno = errno;
    errno = 0;
    BBX_LOG(BBXSDKLogLevelWarn, "WARN  [%s:%d] Signal: %d\n", BBXSignalReportedNumber(signal));
    // Invalid pointers become null, so the code below tests only for null.
    if (!BBXIsValidPointer(info))
        info = nullptr;
    const auto* context = BBXIsValidPointer(machineContext) ? static_cast<const ucontext_t*>(machineContext) : nullptr;
    BBXCrashState* state = BBXContextCrashState();
    const pid_t self = os::process::currentThreadId();
    if (!state) {
        BBXSignalDieByDefault(signal, info);
        errno = savedErrno;
        return;
    }
    // A fault inside the recording itself ends the process at once: the
    // record so far stays as it is, its finished sections on disk, and the
    // messages logged since the last of them go out first.
    if (__atomic_load_n(&state->recorderTid, __ATOMIC_SEQ_CST) == self) {
        BBXSDKLogFlushBatch();
        BBXSignalDieByDefault(signal, info);
        errno = savedErrno;
        return;
    }
    sigset_t all;
    sigfillset(&all);
    // Unblocking every signal lets a fault in the code below enter this handler again, where the
    // recorderTid check ends the process.
    if (::pthread_sigmask(SIG_UNBLOCK, &all, nullptr) != 0)
        BBX_LOG(BBXSDKLogLevelWarn, "WARN  [%s:%d] Unable to unmask signals - we risk infinite recursion here\n");

    if (BBXMachExceptionForward(signal, info, context)) {
        // The server recorded it and put the previous handlers back: a
        // fault runs again into them, anything else is raised once more.
        errno = savedErrno;
        if (!BBXSignalRepeatsByItself(signal, info))
            os::process::signalThread(self, signal);
        return;
    }
    // True from the second thread onward. That thread waits, at most ten seconds, for the first
    // thread's record, then takes the default action.
    if (BBXContextMarkAndCheckIfCrashed()) {
        BBX_LOG(BBXSDKLogLevelWarn, "WARN  [%s:%d] Error: aborting signal handler because crash has already occurred\n");
        BBXSignalWaitForRecorder();
        BBXSignalDieByDefault(signal, info);
        errno = savedErrno;
        return;
    }
    // Set before BBXHandler runs, so that a fault during the recording is recognised by the check
    // above.
    __atomic_store_n(&state->recorderTid, self, __ATOMIC_SEQ_CST);
    const BBXReadOnlyContext* readOnly = gBBXReadOnlyContext;
    // With an invalid read-only context the path is null. The callback supplies the signal section
    // of the record.
    if (!BBXHandler(BBXIsValidPointer(readOnly) ? readOnly->signal.path : nullptr, self, context,
                    [&](BBXFile* file) { writeSignalSection(file, signal, info, savedErrno); }))
        BBX_LOG(BBXSDKLogLevelWarn, "WARN  [%s:%d] Unable to open signal file\n");
    // The previous handlers go back before recordingDone is set, so the signal raised again below
    // reaches the handler that was there before, or the default action.
    BBXSignalSafeInstallPreexistingHandlers(BBXIsValidPointer(readOnly) ? &readOnly->signal : nullptr);
    finishRecording(state);
    errno = savedErrno;
    if (!BBXSignalRepeatsByItself(signal, info))
        os::process::signalThread(self, signal);
}
