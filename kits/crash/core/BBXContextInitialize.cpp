/*
 * Sets up, while the process is healthy, everything the crash path later relies on. A base step
 * creates three serial queues once per process and sizes and creates the allocator's writable and
 * readable regions. It then places the read-only and writable contexts and two handler stacks in
 * those regions and publishes both contexts through the process-wide pointers.
 * BBXContextInitialize fills in record paths and limits, opens sdk.log and sets the signal stack,
 * then runs several steps concurrently on the global queue: host setup, storage setup, the
 * installers handed over earlier through BBXContextSetInstallers, and the metadata record. A
 * notify block on that group marks the context initialised and protects the allocator, and the
 * caller waits a bounded time for it.
 */
#include "kits/crash/core/BBXContextInitialize.h"

#include <csignal>
#include <cstring>
#include <ctime>
#include <limits.h>
#include <memory>
#include <new>
#include <string>

#include "kits/crash/core/BBXAllocator.h"
#include "kits/crash/core/BBXHost.h"
#include "kits/crash/core/BBXMemory.h"
#include "kits/crash/core/BBXMetadata.h"
#include "kits/crash/core/BBXPointer.h"
#include "kits/crash/core/BBXSDKLog.h"
#include "kits/crash/core/BBXThreads.h"
#include "os/base/DispatchGroup.h"
#include "os/base/Log.h"
#include "os/process/Debugger.h"

namespace {

constexpr const char* kLogFileName = "sdk.log";
constexpr const char* kBinaryImagesFileName = "binary_images.bbxrecord";
constexpr const char* kExceptionFileName = "exception.bbxrecord";
constexpr const char* kSignalFileName = "signal.bbxrecord";
constexpr const char* kMachExceptionFileName = "mach_exception.bbxrecord";
constexpr const char* kUserIncrementalKVFileName = "user_incremental_kv.bbxrecord";
constexpr const char* kUserCompactedKVFileName = "user_compacted_kv.bbxrecord";
constexpr const char* kInternalIncrementalKVFileName = "internal_incremental_kv.bbxrecord";
constexpr const char* kInternalCompactedKVFileName = "internal_compacted_kv.bbxrecord";
constexpr const char* kLogAFileName = "log_a.bbxrecord";
constexpr const char* kLogBFileName = "log_b.bbxrecord";
constexpr const char* kErrorsAFileName = "errors_a.bbxrecord";
constexpr const char* kErrorsBFileName = "errors_b.bbxrecord";
constexpr const char* kCustomExceptionAFileName = "custom_exception_a.bbxrecord";
constexpr const char* kCustomExceptionBFileName = "custom_exception_b.bbxrecord";

// BBXContextReadableSize reserves room for one path per entry here, so a record file added without
// its name here leaves the readable region short by that path; sdk.log is counted here too.
constexpr const char* kRecordFileNames[] = {
    kLogFileName,          kBinaryImagesFileName,          kExceptionFileName,
    kSignalFileName,       kMachExceptionFileName,         kUserIncrementalKVFileName,
    kUserCompactedKVFileName, kInternalIncrementalKVFileName, kInternalCompactedKVFileName,
    kLogAFileName,         kLogBFileName,                  kErrorsAFileName,
    kErrorsBFileName,      kCustomExceptionAFileName,      kCustomExceptionBFileName,
};

// Both KV storages get this incremental limit; only the internal one gets a fixed maximum of
// entries, while the user one takes maximumCustomKeys from the init data.
constexpr std::uint32_t kKVIncrementalLimit = 64;
constexpr std::uint32_t kInternalKVMaximumEntries = 32;
// How long BBXContextInitialize blocks for its group and notify block before it logs a delay and
// returns true anyway.
constexpr os::Seconds kInitializationWait{5.0};

// The kit's reverse-DNS domain; the queue labels end as their roles say.
constexpr const char* kLoggingQueueLabel = "com.vorlane.blackbox.mac.logging";
constexpr const char* kBinaryImagesQueueLabel = "com.vorlane.blackbox.mac.binary-images";
constexpr const char* kExceptionQueueLabel = "com.vorlane.blackbox.mac.exception";

// Read once, by value, near the start of each BBXContextInitialize, so a later
// BBXContextSetInstallers does not reach a run already under way.
BBXContextInstallers gInstallers;
// Process-wide and never destroyed, like the contexts.
os::DispatchQueue* gLoggingQueue = nullptr;
os::DispatchQueue* gBinaryImagesQueue = nullptr;
os::DispatchQueue* gExceptionQueue = nullptr;

// Rounds up to the next multiple of kBBXAllocatorAlignment with a mask, which is only exact when
// that alignment is a power of two; with 16, 20 becomes 32 and 32 stays 32.
std::size_t aligned(std::size_t size)
{
    return (size + kBBXAllocatorAlignment - 1) & ~(kBBXAllocatorAlignment - 1);
}

// Builds directory/name and duplicates it; each result needs directory length + 1 + name length +
// 1 bytes, the amount BBXContextReadableSize sets aside per record name.
const char* recordPath(const std::string& directory, const char* name)
{
    return BBXDuplicateString((directory + "/" + name).c_str());
}

// Returns null when the region has no room; otherwise the block comes back zero-filled, so the
// contexts start from all-zero fields.
void* zeroed(std::size_t size, int region)
{
    void* memory = BBXAllocatorSafeAllocate(gBBXAllocator, size, region);
    if (memory)
        std::memset(memory, 0, size);
    return memory;
}

// Queues, allocator, both contexts and the handler stacks.
bool initializeBase(const char* reportDirectory)
{
    // The queues are made on the first call only and never freed; a repeated initialisation reuses
    // them while the allocator and both contexts are created anew.
    if (!gLoggingQueue) {
        gLoggingQueue = new os::SerialQueue(kLoggingQueueLabel);
        gBinaryImagesQueue = new os::SerialQueue(kBinaryImagesQueueLabel);
        gExceptionQueue = new os::SerialQueue(kExceptionQueueLabel);
    }
    // Region sizes must be known before the first allocation; with a null directory the readable
    // size covers the record names without any directory prefix.
    gBBXAllocator = BBXAllocatorCreate(BBXContextWritableSize(), BBXContextReadableSize(reportDirectory));

    void* readOnlyMemory = zeroed(sizeof(BBXReadOnlyContext), BBXAllocatorReadable);
    void* signalStack = zeroed(kBBXHandlerStackSize, BBXAllocatorWritable);
    void* machExceptionStack = zeroed(kBBXHandlerStackSize, BBXAllocatorWritable);
    void* writableMemory = zeroed(sizeof(BBXWritableContext), BBXAllocatorWritable);
    // A missing signal stack is tolerated, since installSignalStack checks for null, but without
    // both contexts there is nothing to publish.
    if (!readOnlyMemory || !writableMemory)
        return false;
    // Placement new on the zeroed blocks; the assignments below override zeros that would mean
    // something else, such as -1 for no open file descriptor.
    auto* readOnly = new (readOnlyMemory) BBXReadOnlyContext();
    auto* writable = new (writableMemory) BBXWritableContext();
    readOnly->signalStack = signalStack;
    readOnly->machExceptionStack = machExceptionStack;
    writable->logFd = -1;
    writable->minimumLogLevel = BBXSDKLogLevelDebug;
    writable->crashed = 0;
    writable->binaryImageFile.fd = -1;
    readOnly->initialized = 0;
    // The writable context is published first, with sequentially consistent stores, so a reader
    // that sees the new read-only context also sees its writable partner.
    __atomic_store_n(&gBBXWritableContext, writable, __ATOMIC_SEQ_CST);
    __atomic_store_n(&gBBXReadOnlyContext, readOnly, __ATOMIC_SEQ_CST);
    return true;
}

// Gives each storage its pair of paths: the KV storages an incremental and a compacted file, the
// others an A and a B file, with every rotation state starting on file A at zero. Error storage
// gets a capacity of zero when error reporting is off, and the error and custom-exception storages
// point at their counters in the writable context.
void initializeUserLoggingStorages(BBXReadOnlyContext* readOnly, BBXWritableContext* writable,
                                   const std::string& directory, const BBXContextInitData& data)
{
    readOnly->userKVStorage = {recordPath(directory, kUserIncrementalKVFileName),
                               recordPath(directory, kUserCompactedKVFileName), kKVIncrementalLimit,
                               data.maximumCustomKeys};
    readOnly->internalKVStorage = {recordPath(directory, kInternalIncrementalKVFileName),
                                   recordPath(directory, kInternalCompactedKVFileName), kKVIncrementalLimit,
                                   kInternalKVMaximumEntries};
    readOnly->logStorage = {recordPath(directory, kLogAFileName), recordPath(directory, kLogBFileName),
                            data.logBufferSize, 0, true, nullptr};
    readOnly->errorStorage = {recordPath(directory, kErrorsAFileName), recordPath(directory, kErrorsBFileName), 0,
                              data.errorReportingEnabled ? data.maximumCustomExceptions : 0, false,
                              &writable->errorCount};
    readOnly->customExceptionStorage = {recordPath(directory, kCustomExceptionAFileName),
                                        recordPath(directory, kCustomExceptionBFileName), 0,
                                        data.maximumCustomExceptions, false, &writable->customExceptionCount};
    writable->logState = {readOnly->logStorage.pathA, 0};
    writable->errorState = {readOnly->errorStorage.pathA, 0};
    writable->customExceptionState = {readOnly->customExceptionStorage.pathA, 0};
    writable->userKVIncrementalCount = 0;
    writable->internalKVIncrementalCount = 0;
    writable->errorCount = 0;
    // customExceptionCount is reset before the installers run in parallel: the
    // exception installer resets it too.
}

// The 256 KiB signal stack belongs to the thread that initialises (the
// alternate stack is a per-thread setting; the installers run on pool
// workers, which have stacks of their own). The one it replaces is kept. The
// park signal is reserved here too, before any installer runs.
void installSignalStack(BBXReadOnlyContext* readOnly)
{
    // Reserved before the early return, so the park signal is set even when no stack was
    // allocated.
    readOnly->parkSignal = BBXParkSignal();
    if (!readOnly->signalStack)
        return;
    stack_t stack{};
    stack.ss_sp = readOnly->signalStack;
    stack.ss_size = kBBXHandlerStackSize;
    stack.ss_flags = 0;
    stack_t previous{};
    if (::sigaltstack(&stack, &previous) != 0) {
        BBX_LOG(BBXSDKLogLevelWarn, "WARN  [%s:%d] Unable to setup stack %s\n", BBXErrorText(errno));
        return;
    }
    // A previous stack that was disabled is not kept, so previousStack stays zeroed in that case.
    if (!(previous.ss_flags & SS_DISABLE))
        readOnly->signal.previousStack = previous;
}

// Keeps null apart from an empty string and turns borrowed caller text into owned copies that the
// metadata block can use after the call returns.
std::optional<std::string> copied(const char* text)
{
    return text ? std::optional<std::string>(text) : std::nullopt;
}

} // namespace

// Must match what initializeBase allocates from the writable region: two stacks of
// kBBXHandlerStackSize and one BBXWritableContext, each rounded by aligned.
std::uint64_t BBXContextWritableSize()
{
    return 2 * aligned(kBBXHandlerStackSize) + aligned(sizeof(BBXWritableContext));
}

// With directory "/tmp/r" (6 characters), sdk.log (7 characters) needs 6 + 1 + 7 + 1 = 15 bytes
// before rounding; an invalid pointer counts as length 0.
std::uint64_t BBXContextReadableSize(const char* reportDirectory)
{
    std::uint64_t size = aligned(sizeof(BBXReadOnlyContext));
    const std::size_t directoryLength = BBXIsValidPointer(reportDirectory) ? std::strlen(reportDirectory) : 0;
    for (const char* name : kRecordFileNames)
        size += aligned(directoryLength + 1 + std::strlen(name) + 1);
    // The caches directory, copied by the host initialiser.
    return size + aligned(PATH_MAX);
}

void BBXContextSetInstallers(const BBXContextInstallers& installers)
{
    gInstallers = installers;
}

os::DispatchQueue* BBXLoggingQueue()
{
    return gLoggingQueue;
}

os::DispatchQueue* BBXBinaryImagesQueue()
{
    return gBinaryImagesQueue;
}

os::DispatchQueue* BBXExceptionQueue()
{
    return gExceptionQueue;
}

// Copies the init data so the queued blocks capture their own struct; the directory and identity
// text are copied into std::string before any block uses them.
bool BBXContextInitialize(const BBXContextInitData* initData)
{
    if (!initData)
        return false;
    const BBXContextInitData data = *initData;
    const bool validDirectory = BBXIsValidPointer(data.reportDirectoryPath);
    // The base region and contexts are set up even for an invalid directory, sized without it, but
    // the call then returns false before any path is built.
    if (!initializeBase(validDirectory ? data.reportDirectoryPath : nullptr) || !validDirectory)
        return false;
    BBXReadOnlyContext* readOnly = gBBXReadOnlyContext;
    BBXWritableContext* writable = gBBXWritableContext;
    const std::string directory = data.reportDirectoryPath;

    readOnly->logPath = recordPath(directory, kLogFileName);
    // Any earlier run's log is removed first; a failed removal is reported to the OS log and
    // initialisation carries on.
    if (!BBXUnlinkIfExists(readOnly->logPath))
        os::log(std::string("[Blackbox:Crash] Unable to write initialize SDK write paths ") + BBXErrorText(errno));
    // Created now, empty: creating a file costs a dying process more than
    // writing to it.
    BBXSDKLogOpen();

    // With a debugger attached, the alternate stack is not set and the three crash-handler
    // installers below are skipped.
    readOnly->debuggerAttached = os::process::debuggerAttached() ? 1 : 0;
    if (!readOnly->debuggerAttached)
        installSignalStack(readOnly);
    if (!BBXThreadCreationTakenOver())
        BBX_LOG(BBXSDKLogLevelWarn, "WARN  [%s:%d] Threads are started without the crash core's signal stacks\n");
    readOnly->submittableCrashTarget = data.submittableCrashTarget;
    readOnly->crashCallbackTarget = data.crashCallbackTarget;
    readOnly->firstInstall = data.firstInstall;

    const BBXContextInstallers installers = gInstallers;
    // Built on the calling thread, so each field is an owned copy before the metadata block is
    // queued.
    const BBXMetadataIdentity identity{copied(data.apiKey), copied(data.sessionIdentifier),
                                       copied(data.installationIdentifier), copied(data.betaToken),
                                       copied(data.customBundleIdentifier)};
    writable->customExceptionCount = 0;
    os::DispatchQueue& global = os::DispatchQueue::global();
    // Each block captures readOnly, writable, directory, data and installers by value; the
    // contexts they point at are shared, and each step writes separate fields.
    os::DispatchGroup group;

    group.async(global, [] { BBXHostInitialize(); });
    group.async(global, [=] {
        initializeUserLoggingStorages(readOnly, writable, directory, data);
        if (installers.userLogging)
            installers.userLogging();
    });
    group.async(global, [=] {
        // Each block sets its record path before calling its installer, so the installer finds the
        // path already in its context.
        readOnly->binaryImagePath = recordPath(directory, kBinaryImagesFileName);
        if (installers.binaryImages)
            installers.binaryImages();
    });
    if (!readOnly->debuggerAttached) {
        group.async(global, [=] {
            readOnly->signal.path = recordPath(directory, kSignalFileName);
            if (installers.signals)
                installers.signals(&readOnly->signal);
        });
        group.async(global, [=] {
            readOnly->machException.path = recordPath(directory, kMachExceptionFileName);
            if (installers.machExceptions)
                installers.machExceptions(&readOnly->machException, data.machExceptionMask);
        });
        group.async(global, [=] {
            readOnly->exception.path = recordPath(directory, kExceptionFileName);
            // The capacity is zero when custom exceptions are disabled, whatever
            // maximumCustomExceptions says.
            readOnly->exception.maximumCustomExceptions =
                data.customExceptionsEnabled ? data.maximumCustomExceptions : 0;
            if (installers.exceptions)
                installers.exceptions(&readOnly->exception, &writable->customExceptionCount,
                                      data.submittableCrashTarget);
        });
    } else {
        BBX_LOG(BBXSDKLogLevelWarn, "WARN  [%s:%d] Debugger present - not installing handlers\n");
    }
    group.async(global, [directory, identity] { BBXContextRecordMetadata(directory, identity); });

    // The wait covers the notification block as well as the steps: a caller
    // that gets true in time finds the flag set and the region protected,
    // rather than a context that turns initialised a moment later. The block
    // finishes this initialisation's own context and allocator, whatever the
    // process-wide pointers hold by the time a late one runs.
    auto finished = std::make_shared<os::DispatchGroup>();
    // Entered before the notify block is queued, so wait cannot return early; the shared_ptr keeps
    // the group alive for a block that runs after a timed-out wait has returned.
    finished->enter();
    group.notify(global, [finished, readOnly, allocator = gBBXAllocator] {
        BBXContextMarkInitialized(readOnly);
        if (!BBXAllocatorProtect(allocator))
            BBX_LOG(BBXSDKLogLevelWarn, "WARN  [%s:%d] Error: Memory protection failed\n");
        finished->leave();
    });
    if (!finished->wait(kInitializationWait))
        BBX_LOG(BBXSDKLogLevelWarn, "WARN  [%s:%d] Error: Delayed initialization\n");
    return true;
}
