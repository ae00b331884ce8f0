#pragma once

#include <cstdint>

#include "kits/crash/core/BBXContext.h"
#include "os/base/DispatchQueue.h"

// What the crash-reporting controller hands to BBXContextInitialize. The
// caller owns the strings; they need to stay valid only for the duration of
// the call (what is needed later is copied).
struct BBXContextInitData {
    const char* apiKey = nullptr;
    void* submittableCrashTarget = nullptr;
    bool firstInstall = false;
    void* crashCallbackTarget = nullptr;
    const char* customBundleIdentifier = nullptr;
    const char* reportDirectoryPath = nullptr;
    const char* sessionIdentifier = nullptr;
    const char* installationIdentifier = nullptr;
    const char* betaToken = nullptr;
    std::uint32_t machExceptionMask = 0;
    bool errorReportingEnabled = false;
    bool customExceptionsEnabled = false;
    std::uint32_t maximumCustomExceptions = 0;
    std::uint32_t errorLogBufferSize = 0;
    std::uint32_t logBufferSize = 0;
    std::uint32_t maximumCustomKeys = 0;
};

// The installers that BBXContextInitialize runs on its dispatch group once the
// contexts hold their paths and limits. They belong to the handler, image and
// user-logging code; that code hands them over with BBXContextSetInstallers
// before initialisation. A step left null is skipped. Each runs concurrently
// with the others and touches only its own part of the contexts.
struct BBXContextInstallers {
    // After the user-logging storages and their rotation state are set.
    void (*userLogging)() = nullptr;
    // After the binary-image record path is set.
    void (*binaryImages)() = nullptr;
    // The three below are skipped while a debugger is attached.
    void (*signals)(BBXSignalContext* context) = nullptr;
    void (*machExceptions)(BBXMachExceptionContext* context, std::uint32_t excludedMask) = nullptr;
    void (*exceptions)(BBXExceptionContext* context, std::uint32_t* customExceptionCount,
                       void* submittableCrashTarget) = nullptr;
};
void BBXContextSetInstallers(const BBXContextInstallers& installers);

// Prepares everything the crash path needs while the process is healthy:
// the queues, the guarded region with both contexts and the handler stacks,
// the record paths, the installers above and the metadata record. Waits up to
// 5 seconds for them; when they take longer it returns all the same and the
// region is protected once they end. False for null init data or an invalid
// report directory.
bool BBXContextInitialize(const BBXContextInitData* initData);

// The core's three serial queues, made by BBXContextInitialize (null before).
os::DispatchQueue* BBXLoggingQueue();
os::DispatchQueue* BBXBinaryImagesQueue();
os::DispatchQueue* BBXExceptionQueue();

// The region sizes BBXContextInitialize asks the allocator for: the two
// handler stacks and the writable context; the read-only context and room for
// its paths under `reportDirectory`.
std::uint64_t BBXContextWritableSize();
std::uint64_t BBXContextReadableSize(const char* reportDirectory);
