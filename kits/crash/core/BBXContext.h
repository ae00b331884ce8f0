#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include <pthread.h>
#include <signal.h>
#include <ucontext.h>

#include "kits/crash/core/BBXFile.h"

// The two contexts the crash path works from, reached through process-wide
// pointers. The read-only context (paths, identifiers, limits, what the
// handlers saved at installation) is filled during BBXContextInitialize and
// then made read-only with the allocator's readable region; the writable
// context (counters, the image table, the log descriptor) stays writable.
// Both live in the guarded region and are never freed.

// Stacks for the signal handler and the exception server thread.
constexpr std::size_t kBBXHandlerStackSize = 0x40000;

constexpr std::size_t kBBXHandledSignalCount = 7;
constexpr std::size_t kBBXMachExceptionSavedHandlers = 14;
constexpr std::size_t kBBXBinaryImageTableSize = 512;
// Threads the crash path records at most; further ones are left out.
constexpr std::size_t kBBXMaximumThreads = 512;
constexpr std::size_t kBBXThreadNameSize = 16;
constexpr std::size_t kBBXQueueLabelSize = 128;
constexpr std::size_t kBBXRegisterCount = 21;
// The crash-time writer's buffers: a crash record's bytes and its thread's
// log lines collect here between two writes.
constexpr std::size_t kBBXCrashRecordBufferSize = 0x10000;
constexpr std::size_t kBBXCrashLogBufferSize = 0x8000;

// One loaded image as the crash path looks it up: claimed by a
// compare-and-swap of `base`; an entry with base 0 is free.
struct BBXBinaryImageTableEntry {
    std::atomic<std::uintptr_t> base;
    std::atomic<std::uintptr_t> size;
    std::atomic<std::uintptr_t> ehFrame;
    std::atomic<std::uintptr_t> unwindInfo;
    std::atomic<std::uintptr_t> crashInfo;
};

struct BBXSignalContext {
    const char* path;
    struct sigaction previousActions[kBBXHandledSignalCount];
    stack_t previousStack;
};

struct BBXMachExceptionSavedHandler {
    std::uint32_t mask;
    std::uint32_t port;
    std::int32_t behavior;
    std::int32_t flavor;
};

struct BBXMachExceptionContext {
    std::uint32_t port;
    pthread_t serverThread;
    const char* path;
    std::uint32_t mask;
    std::uint32_t originalCount;
    BBXMachExceptionSavedHandler originals[kBBXMachExceptionSavedHandlers];
};

struct BBXExceptionContext {
    const char* path;
    void (*previousTerminateHandler)();
    void* originalReportException;
    std::uint32_t maximumCustomExceptions;
};

struct BBXUserLoggingKVStorage {
    const char* incrementalPath;
    const char* compactedPath;
    std::uint32_t incrementalLimit;
    std::uint32_t maximumEntries;
};

struct BBXUserLoggingABStorage {
    const char* pathA;
    const char* pathB;
    std::uint32_t maximumSize;
    std::uint32_t maximumEntries;
    bool restrictBySize;
    std::uint32_t* entryCount; // in the writable context; null when unused
};

// Rotation state of one A/B storage.
struct BBXUserLoggingABState {
    const char* activePath;
    std::uint64_t activeSize;
};

// The one exception request of the exception-port emulation: a faulting
// thread's signal handler fills it and wakes the exception server, then waits
// for the reply (`state` is the futex word of both).
enum BBXExceptionRequestState : std::uint32_t {
    BBXExceptionRequestFree = 0,
    BBXExceptionRequestClaimed = 1,
    BBXExceptionRequestPosted = 2,
    BBXExceptionRequestReplied = 3,
};

struct BBXExceptionRequest {
    std::uint32_t state;
    std::int32_t type;
    std::uint32_t codeCount;
    std::uint64_t codes[2];
    std::int32_t tid;
    siginfo_t info;
    ucontext_t context;
    char threadName[kBBXThreadNameSize];
    char queueLabel[kBBXQueueLabelSize];
};

// A thread stopped for the record: asked by the recorder with the park
// signal, it copies its own state here and waits until it is resumed.
enum BBXParkState : std::uint32_t {
    BBXParkIdle = 0,
    BBXParkAsked = 1,
    BBXParkParked = 2,
};

struct BBXParkedThread {
    std::uint32_t state; // futex word the recorder waits on
    std::int32_t tid;
    std::uint32_t generation; // of the request this slot answers
    std::uint8_t hasQueueLabel;
    std::uint8_t gone; // ended before it could be parked: not part of the record
    std::uint8_t seenReady;   // found able to take the park signal: it parks
    std::uint8_t seenBlocked; // found blocking the park signal while it runs
    // rax, rbx, rcx, rdx, rdi, rsi, rbp, rsp, r8-r15, rip, rflags, cs, fs, gs
    std::uint64_t registers[kBBXRegisterCount];
    // Its time on a processor when first found blocking the park signal.
    std::uint64_t blockedRunTime;
    char name[kBBXThreadNameSize];
    char queueLabel[kBBXQueueLabelSize];
};

// What the handlers share at crash time.
struct BBXCrashState {
    std::int32_t recorderTid;      // the thread recording now; 0 when none
    std::uint32_t recordingDone;   // futex word: 1 once a record is closed
    std::uint32_t lateCrashes;     // crashes turned away while another was recorded
    std::uint32_t exceptionMask;   // the emulated exception ports; 0 when unregistered
    std::int32_t serverTid;        // the exception server thread
    std::uint32_t parkGeneration;  // counts park requests
    std::uint32_t resumeGeneration; // futex word parked threads wait on
    std::uint32_t parkedCount;     // futex word: threads parked for the current request
    std::uint32_t parkTarget;      // the count that wakes the recorder
    std::uint32_t parkHandlers;    // futex word: threads inside the park handler
    std::uint64_t lastParkedAt;    // monotonic nanoseconds of the latest park of the current request
    std::uint32_t threadCount;
    std::int32_t tids[kBBXMaximumThreads];
    BBXParkedThread threads[kBBXMaximumThreads];
    BBXExceptionRequest request;
};

// Set aside at initialisation, so recording allocates nothing. One crash
// record at a time holds them (claimed by an exchange of `claimed`); a record
// opened meanwhile writes through its own small buffer.
struct BBXCrashWriteBuffers {
    std::uint32_t claimed;
    char record[kBBXCrashRecordBufferSize];
    char log[kBBXCrashLogBufferSize];
};

struct BBXReadOnlyContext {
    std::uint8_t initialized; // set last, under a full barrier
    std::uint8_t debuggerAttached;
    const char* logPath;
    void* signalStack;
    void* machExceptionStack;
    void* submittableCrashTarget;
    void* crashCallbackTarget;
    bool firstInstall;
    const char* binaryImagePath;
    BBXExceptionContext exception;
    const char* cachesDirectory;
    std::uint64_t pageSize;
    int parkSignal; // the real-time signal reserved for parking threads; 0 when none
    BBXSignalContext signal;
    BBXMachExceptionContext machException;
    BBXUserLoggingKVStorage userKVStorage;
    BBXUserLoggingKVStorage internalKVStorage;
    BBXUserLoggingABStorage logStorage;
    BBXUserLoggingABStorage errorStorage;
    BBXUserLoggingABStorage customExceptionStorage;
};

struct BBXWritableContext {
    std::int32_t logFd;           // -1 until the logger opens sdk.log
    std::int32_t minimumLogLevel; // BBXSDKLogLevel
    std::uint8_t crashed;
    BBXBinaryImageTableEntry binaryImages[kBBXBinaryImageTableSize];
    // Each entry's image UUID, so that an unload can still name it.
    std::uint8_t binaryImageUUIDs[kBBXBinaryImageTableSize][16];
    BBXFile binaryImageFile;
    BBXUserLoggingABState logState;
    BBXUserLoggingABState errorState;
    BBXUserLoggingABState customExceptionState;
    std::uint32_t userKVIncrementalCount;
    std::uint32_t internalKVIncrementalCount;
    std::uint32_t errorCount;
    std::uint32_t customExceptionCount;
    BBXCrashState crash;
    BBXCrashWriteBuffers writeBuffers;
};

extern BBXReadOnlyContext* gBBXReadOnlyContext;
extern BBXWritableContext* gBBXWritableContext;

// The writable context's crash state, or null before there is one.
BBXCrashState* BBXContextCrashState();

// Barrier, then the initialized flag; false without a read-only context.
bool BBXContextIsInitialized();
// Initialized and the crashed flag set.
bool BBXContextHasCrashed();
// Sets the crashed flag (when initialized).
void BBXContextMarkHasCrashed();
// The first caller sets the crashed flag and gets false: it is the one
// recorder, and its record has begun (`recordingDone` is 0 until it ends).
// Every later caller (a second crash while the first is being recorded) gets
// true. False when not initialized.
bool BBXContextMarkAndCheckIfCrashed();
// Ends a record the process may outlive (an exception the application
// reports, which it may go on from): wakes the handlers that waited for it
// and, unless a crash was turned away meanwhile (the process ends by that
// one), clears the crashed flag, so that a later crash is recorded in turn.
void BBXContextEndRecoverableRecord();
// Sets the initialized flag of `context` under a full barrier (the end of
// initialisation).
void BBXContextMarkInitialized(BBXReadOnlyContext* context);
