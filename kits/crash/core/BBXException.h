#pragma once

#include <cstddef>
#include <cstdint>

#include "kits/crash/core/BBXContext.h"

// Uncaught C++ exceptions and application-reported exceptions: the terminate
// handler and the common exception recorder.

// One frame of an exception's call stack; strings may be null.
struct BBXExceptionFrame {
    std::uintptr_t pc = 0;
    const char* symbol = nullptr;
    std::uint64_t offset = 0;
    const char* library = nullptr;
    const char* file = nullptr;
    std::uint32_t line = 0;
};

// Types of the "exception" section: 1 application-reported, 2 C++; the
// others are not fatal: 3 a web page's script error, 4 custom.
constexpr std::uint32_t kBBXExceptionTypeApplication = 1;
constexpr std::uint32_t kBBXExceptionTypeCpp = 2;
constexpr std::uint32_t kBBXExceptionTypeJavaScript = 3;
constexpr std::uint32_t kBBXExceptionTypeCustom = 4;

// Deletes the old "exception.bbxrecord", installs BBXTerminateHandler (keeping
// the previous one), puts the recorder in the application's exception-report
// slot (keeping what was there) and zeroes the custom-exception counter.
void BBXExceptionInitialize(BBXExceptionContext* context, std::uint32_t* customExceptionCount,
                            void* submittableCrashTarget);
void BBXTerminateHandler();

// Records one exception: for types 1 and 2, synchronously on the exception
// queue, the "exception" section and the process into "exception.bbxrecord";
// other types, the same section without the threads through the
// custom-exception A/B files (while custom exceptions are enabled). Nothing
// before initialisation.
void BBXExceptionRecord(std::uint32_t type, const char* name, const char* reason, const BBXExceptionFrame* frames,
                        std::size_t frameCount, bool attemptDelivery);

// Prints a warning to standard error when the terminate handler is not ours.
void BBXExceptionCheckHandlers();
