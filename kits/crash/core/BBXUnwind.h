#pragma once

#include <cstdint>

// Walking a thread's stack at crash time, one frame at a time, from its
// register state. Every read goes through BBXReadMemory. This walk follows
// the frame pointers (rbp chains); code built without them ends the walk.

// The x86-64 exception state of a thread.
struct BBXExceptionState {
    std::uint16_t trapno;
    std::uint16_t cpu;
    std::uint32_t err;
    std::uint64_t faultvaddr;
};

// The x86-64 thread state, in this order.
struct BBXThreadState {
    std::uint64_t rax, rbx, rcx, rdx, rdi, rsi, rbp, rsp;
    std::uint64_t r8, r9, r10, r11, r12, r13, r14, r15;
    std::uint64_t rip, rflags, cs, fs, gs;
};

struct BBXFloatState {
    std::uint8_t bytes[512];
};

// The machine context of one thread.
struct BBXThreadContext {
    BBXExceptionState exceptionState;
    BBXThreadState threadState;
    BBXFloatState floatState;
};

std::uintptr_t BBXThreadContextGetPC(const BBXThreadContext* context);
bool BBXThreadContextSetPC(BBXThreadContext* context, std::uintptr_t value);
std::uintptr_t BBXThreadContextGetStackPointer(const BBXThreadContext* context);
bool BBXThreadContextSetStackPointer(BBXThreadContext* context, std::uintptr_t value);
std::uintptr_t BBXThreadContextGetFramePointer(const BBXThreadContext* context);
bool BBXThreadContextSetFramePointer(BBXThreadContext* context, std::uintptr_t value);

// One walk over one thread; it lives on the recording function's stack.
struct BBXUnwindContext {
    BBXThreadContext registers;
    std::uint32_t frameCount;
    std::uintptr_t lastPC;
    // How many consecutive frames before this one returned the same PC.
    std::uint32_t repeatCount;
};

// Zeroes the walk and copies the thread context into it; false for null.
bool BBXUnwindInit(BBXUnwindContext* context, const BBXThreadContext* threadContext);
// Advances; true when the context now holds a valid frame. The first call
// yields the thread's own PC unchanged, later ones the return addresses.
bool BBXUnwindNextFrame(BBXUnwindContext* context);
std::uintptr_t BBXUnwindGetPC(const BBXUnwindContext* context);
std::uintptr_t BBXUnwindGetStackPointer(const BBXUnwindContext* context);
// 0 for an invalid context.
std::uint32_t BBXUnwindGetRepeatCount(const BBXUnwindContext* context);
