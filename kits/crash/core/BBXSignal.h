#pragma once

#include <csignal>
#include <cstddef>
#include <cstdint>

#include "kits/crash/core/BBXContext.h"

// The POSIX signal handlers of the crash path, for seven signals on the
// alternate stack. Signals are named, never numbered, in code: Linux numbers
// SIGBUS 7 and SIGSYS 31, while records and tables keep the numbering the
// reports have always used (SIGBUS 10, SIGSYS 12; the others agree).

// In the fixed order of installation, saving and enumeration.
constexpr int kBBXHandledSignals[kBBXHandledSignalCount] = {SIGABRT, SIGBUS, SIGFPE, SIGILL, SIGSEGV, SIGSYS, SIGTRAP};

// The reported number of a signal of this system (SIGBUS 10, SIGSYS 12); 0
// for one that is not handled.
int BBXSignalReportedNumber(int signal);
// By reported number: "SIGILL"... , "UNKNOWN" for anything else.
const char* BBXSignalNameForNumber(int number);
// "ABORT" for 6, null otherwise.
const char* BBXSignalCodeNameForNumber(int number, int code);
// By reported number: the exception types whose signal it is (0x2, 0x4...).
std::uint32_t BBXSignalMachExceptionMaskForNumber(int number);
// Calls `block(index, signal)` for each handled signal in order (signal as
// this system numbers it).
void BBXSignalEnumerateHandledSignals(void (*block)(std::size_t index, int signal, void* data), void* data);

// Installs BBXSignalHandler for the seven signals (SA_SIGINFO | SA_ONSTACK)
// and the park signal's handler, saving the previous actions. The alternate
// stack is not set here: it is a per-thread setting, made on the thread that
// calls BBXContextInitialize.
void BBXSignalInitialize(BBXSignalContext* context);
void BBXSignalHandler(int signal, siginfo_t* info, void* context);
// Default actions for the seven, then each saved previous action that had a
// handler. True when every call succeeded.
bool BBXSignalSafeInstallPreexistingHandlers(const BBXSignalContext* context);

// Whether the signal, once its handler returns, comes back by itself: a
// faulting instruction that runs again. Anything else (kill, raise, int3,
// seccomp) has to be raised again.
bool BBXSignalRepeatsByItself(int signal, const siginfo_t* info);
// Takes the default action for `signal` on the calling thread: sets it,
// unblocks the signal and raises it again unless it repeats by itself.
void BBXSignalDieByDefault(int signal, const siginfo_t* info);
// Waits (at most 10 s) for the thread recording a crash to finish; the
// process normally ends meanwhile.
void BBXSignalWaitForRecorder();

// Healthy times: prints to standard error each handled signal whose handler
// is not ours (skipped while a debugger is attached).
void BBXSignalCheckHandlers();
