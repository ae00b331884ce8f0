#pragma once

#include <csignal>
#include <cstdint>

#include <ucontext.h>

#include "kits/crash/core/BBXContext.h"

// Exception ports, emulated. Registering sets the mask of exception types in
// the writable context and starts the exception server thread. The signal
// handler plays the kernel's part: a fault the kernel raised (si_code > 0)
// whose type is registered goes into the one request slot of the writable
// context (type, codes, thread, siginfo, machine context; a second faulting
// thread waits), a futex wakes the server, and the faulting thread waits for
// the reply. The server records "mach_exception" and the process, restores
// the previous signal handlers, unregisters and replies; the faulting thread
// returns from its handler and faults again under those handlers.
//
// Types: bad access 1 (SIGSEGV, SIGBUS), bad instruction 2 (SIGILL),
// arithmetic 3 (SIGFPE), breakpoint 6 (SIGTRAP); the mask bit of a type is
// 1 << type.

constexpr std::uint32_t kBBXMachExceptionBaseMask = 0x4E;
constexpr const char* kBBXMachExceptionServerName = "ExceptionServer";

const char* BBXMachExceptionName(std::int32_t type);
// For the first code (0 when there is none).
const char* BBXMachExceptionCodeName(std::int32_t type, std::uint64_t code);

// The exception a fault signal stands for: its type and codes (the kernel's
// reason and the faulting address); false for a signal the kernel did not
// raise for a fault of one of the four types.
bool BBXMachExceptionFromSignal(int signal, const siginfo_t* info, std::int32_t* type, std::uint64_t codes[2],
                                std::uint32_t* codeCount);

// From the signal handler: hands a registered fault to the server and waits
// for the reply. False when the fault is not for the server (nothing done).
bool BBXMachExceptionForward(int signal, const siginfo_t* info, const ucontext_t* context);

// Registers the base mask without `excludedMask` and starts the server on the
// read-only context's server stack. Healthy times.
void BBXMachExceptionInit(BBXMachExceptionContext* context, std::uint32_t excludedMask);
// Unregisters the bits of `mask`; true.
bool BBXMachExceptionUnregister(const BBXMachExceptionContext* context, std::uint32_t mask);
// The server thread's body.
void* BBXMachExceptionServer(void* context);
