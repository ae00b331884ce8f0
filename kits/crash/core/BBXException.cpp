/*
 * Records uncaught C++ exceptions and exceptions reported by the application as an "exception"
 * section in a record file. BBXExceptionInitialize installs BBXTerminateHandler and, when the
 * defaults flag is set, swaps recordReportedException into the application's exception-report
 * slot; the replaced handlers are kept so they can still run afterwards. Both routes end in
 * BBXExceptionRecord. For the two fatal types it writes through BBXHandler, one recorder at a
 * time, on the exception queue when there is one; every other type goes to the custom-exception
 * A/B files. Recording does nothing until the shared context is initialised.
 */
#include "kits/crash/core/BBXException.h"

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <cxxabi.h>
#include <exception>
#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

#include "kits/crash/core/BBXContextInitialize.h"
#include "kits/crash/core/BBXFile.h"
#include "kits/crash/core/BBXHandler.h"
#include "kits/crash/core/BBXMemory.h"
#include "kits/crash/core/BBXPointer.h"
#include "kits/crash/core/BBXSDKLog.h"
#include "kits/crash/core/BBXSignal.h"
#include "kits/crash/core/BBXUserLogging.h"
#include "os/base/ExceptionReport.h"
#include "os/base/UserDefaults.h"
#include "os/process/Threads.h"

namespace {

// The reporter is exchanged only when this defaults key is true and an application is present.
constexpr const char* kCrashOnExceptionsKey = "NSApplicationCrashOnExceptions";

// The reporter that was in the slot before ours. It is called after our record is written, so the
// application's own handling still runs; it stays null while no exchange happened.
os::ExceptionReporter gOriginalReporter = nullptr;

// Returns null instead of dereferencing an unset or invalid read-only context. The terminate
// handler reads that as having no previous handler.
const BBXExceptionContext* exceptionContext()
{
    const BBXReadOnlyContext* readOnly = gBBXReadOnlyContext;
    return BBXIsValidPointer(readOnly) ? &readOnly->exception : nullptr;
}

// __cxa_demangle returns a malloc'd buffer, freed here by std::free. A nonzero status (the input
// is not a mangled name) falls back to the raw text; for example "St13runtime_error" becomes
// "std::runtime_error".
std::string demangled(const char* mangled)
{
    int status = 0;
    const std::unique_ptr<char, decltype(&std::free)> name(abi::__cxa_demangle(mangled, nullptr, nullptr, &status),
                                                          &std::free);
    return status == 0 && name ? std::string(name.get()) : std::string(mangled);
}

// Writes {"exception":{...}} where name and reason are hex-encoded, so any bytes survive. The
// "frames" key is left out for a null or empty list. In each frame, pc, offset and line are always
// written, while null symbol, library and file are skipped.
void writeSection(BBXFile* file, std::uint32_t type, const char* name, const char* reason,
                  const BBXExceptionFrame* frames, std::size_t frameCount)
{
    BBXFileWriteSectionStart(file, "exception");
    BBXFileWriteHashStart(file);
    BBXFileWriteHashEntryUint64(file, "type", type);
    BBXFileWriteHashEntryHexEncodedString(file, "name", name);
    BBXFileWriteHashEntryHexEncodedString(file, "reason", reason);
    // Wall-clock seconds at the moment of recording, not when the exception was thrown.
    BBXFileWriteHashEntryUint64(file, "time", static_cast<std::uint64_t>(std::time(nullptr)));
    if (frames && frameCount > 0) {
        BBXFileWriteHashKey(file, "frames");
        BBXFileWriteArrayStart(file);
        for (std::size_t i = 0; i < frameCount; ++i) {
            const BBXExceptionFrame& frame = frames[i];
            BBXFileWriteHashStart(file);
            BBXFileWriteHashEntryUint64(file, "pc", frame.pc);
            if (frame.symbol)
                BBXFileWriteHashEntryHexEncodedString(file, "symbol", frame.symbol);
            BBXFileWriteHashEntryUint64(file, "offset", frame.offset);
            if (frame.library)
                BBXFileWriteHashEntryHexEncodedString(file, "library", frame.library);
            if (frame.file)
                BBXFileWriteHashEntryHexEncodedString(file, "file", frame.file);
            BBXFileWriteHashEntryUint64(file, "line", frame.line);
            BBXFileWriteHashEnd(file);
        }
        BBXFileWriteArrayEnd(file);
    }
    BBXFileWriteHashEnd(file);
    BBXFileWriteSectionEnd(file);
}

void record(const std::string& name, const std::string& reason)
{
    // C++ exceptions carry no frames here, and delivery is always attempted.
    BBXExceptionRecord(kBBXExceptionTypeCpp, name.c_str(), reason.c_str(), nullptr, 0, true);
}

void catchAndRecordActiveException()
{
    // A null type means terminate was reached with no exception in flight (a direct std::terminate
    // call), so there is nothing to record.
    const std::type_info* type = abi::__cxa_current_exception_type();
    if (type == nullptr) {
        BBX_LOG(BBXSDKLogLevelWarn, "WARN  [%s:%d] no active exception\n");
        return;
    }
    if (!BBXIsValidPointer(type)) {
        BBX_LOG(BBXSDKLogLevelWarn, "WARN  [%s:%d] Error: invalid parameter\n");
        return;
    }
    BBX_LOG(BBXSDKLogLevelWarn, "WARN  [%s:%d] Recording exception of type '%s'\n", type->name());
    const std::string typeName = demangled(type->name());
    try {
        // Rethrowing lets the catch clauses match by type. Thrown const char* and std::string get
        // fixed names; std::exception by reference also catches every derived class and reports
        // what(); a thrown std::exception pointer is handled separately; anything else is recorded
        // with an empty reason.
        std::rethrow_exception(std::current_exception());
    } catch (const char* text) {
        // A null thrown pointer becomes an empty reason.
        record("const char *", text ? text : "");
    } catch (const std::string& text) {
        record("std::string", text);
    } catch (const std::exception& exception) {
        record(typeName, exception.what());
    } catch (const std::exception* exception) {
        record(typeName, BBXIsValidPointer(exception) ? exception->what() : "");
    } catch (...) {
        record(typeName, "");
    }
}

// Only return addresses are known, so each frame carries just pc; its strings stay null and are
// omitted, and offset and line are written as 0.
void recordReportedException(const os::ReportedException& exception)
{
    BBX_LOG(BBXSDKLogLevelWarn, "WARN  [%s:%d] Recording an NSException\n");
    std::vector<BBXExceptionFrame> frames;
    frames.reserve(exception.returnAddresses.size());
    for (const std::uintptr_t address : exception.returnAddresses) {
        BBXExceptionFrame frame;
        frame.pc = address;
        frames.push_back(frame);
    }
    BBXExceptionRecord(kBBXExceptionTypeApplication, exception.name.c_str(), exception.reason.c_str(), frames.data(),
                       frames.size(), true);
    if (gOriginalReporter)
        gOriginalReporter(exception);
}

} // namespace

void BBXExceptionInitialize(BBXExceptionContext* context, std::uint32_t* customExceptionCount, void*)
{
    // Without a valid context nothing is installed and the counter is left unchanged.
    if (!BBXIsValidPointer(context))
        return;
    // Failing to remove the old record is only logged; initialisation goes on.
    if (!BBXUnlinkIfExists(context->path))
        BBX_LOG(BBXSDKLogLevelWarn, "WARN  [%s:%d] Unable to reset the exception file %s\n", BBXErrorText(errno));
    // set_terminate returns the handler it replaces, which BBXTerminateHandler later chains to.
    context->previousTerminateHandler = std::set_terminate(BBXTerminateHandler);
    if (os::UserDefaults::standard().boolForKey(kCrashOnExceptionsKey) && os::applicationPresent()) {
        gOriginalReporter = os::exchangeExceptionReporter(recordReportedException);
        context->originalReportException = reinterpret_cast<void*>(gOriginalReporter);
    }
    if (BBXIsValidPointer(customExceptionCount))
        *customExceptionCount = 0;
}

void BBXTerminateHandler()
{
    // The previous handler is restored before recording, so a second terminate raised during
    // recording goes straight to it instead of re-entering here.
    BBX_LOG(BBXSDKLogLevelWarn, "WARN  [%s:%d] C++ terminate handler invoked\n");
    const BBXExceptionContext* context = exceptionContext();
    std::terminate_handler previous = context ? context->previousTerminateHandler : nullptr;
    bool reinstalled = false;
    // This happens when initialisation ran twice: the saved handler is this function, and chaining
    // to it would recurse, so it is skipped.
    if (previous == BBXTerminateHandler) {
        BBX_LOG(BBXSDKLogLevelWarn, "WARN  [%s:%d] Error: original handler was set recursively\n");
    } else if (previous) {
        BBX_LOG(BBXSDKLogLevelWarn, "WARN  [%s:%d] restoring pre-existing handler\n");
        // If set_terminate hands back the previous handler itself, it is already installed, which
        // means this handler was entered again; the process aborts at once.
        if (std::set_terminate(previous) == previous) {
            BBX_LOG(BBXSDKLogLevelWarn, "WARN  [%s:%d] handler has already been restored, aborting\n");
            std::abort();
        }
        reinstalled = true;
    }
    // Recording comes before chaining because a terminate handler must not return to its caller.
    catchAndRecordActiveException();
    if (reinstalled) {
        BBX_LOG(BBXSDKLogLevelWarn, "WARN  [%s:%d] invoking pre-existing handler\n");
        previous();
    }
    BBX_LOG(BBXSDKLogLevelWarn, "WARN  [%s:%d] aborting\n");
    // Reached when no previous handler exists or the previous handler returns.
    std::abort();
}

void BBXExceptionRecord(std::uint32_t type, const char* name, const char* reason, const BBXExceptionFrame* frames,
                        std::size_t frameCount, bool attemptDelivery)
{
    if (!BBXContextIsInitialized())
        return;
    // Types 3 and 4, and any other value, take the non-fatal path.
    const bool crash = type == kBBXExceptionTypeApplication || type == kBBXExceptionTypeCpp;
    BBX_LOG(BBXSDKLogLevelWarn, "WARN  [%s:%d] Recording an exception structure (%d, %d)\n",
            attemptDelivery ? 1 : 0, crash ? 1 : 0);
    if (!crash) {
        // Custom and script exceptions are not fatal: the same section, without
        // the threads, into their rotating files.
        BBXReadOnlyContext* readOnly = gBBXReadOnlyContext;
        BBXWritableContext* writable = gBBXWritableContext;
        // A maximum of zero disables custom exceptions, so nothing is written.
        if (BBXIsValidPointer(readOnly) && BBXIsValidPointer(writable) && readOnly->exception.maximumCustomExceptions > 0)
            BBXUserLoggingWriteAndCheckABFiles(&readOnly->customExceptionStorage, &writable->customExceptionState,
                                               [&](BBXFile* file) {
                                                   writeSection(file, type, name, reason, frames, frameCount);
                                               });
        return;
    }
    const BBXExceptionContext* context = exceptionContext();
    auto work = [&] {
        // One recorder at a time, whichever handler it is: a fault being
        // recorded now ends the process once its record is closed.
        if (BBXContextMarkAndCheckIfCrashed()) {
            BBX_LOG(BBXSDKLogLevelWarn,
                    "WARN  [%s:%d] Error: aborting exception record because crash has already occurred\n");
            // Waits for the recorder already running, so the process ends under that recorder
            // instead of carrying on.
            BBXSignalWaitForRecorder();
            return;
        }
        if (!BBXHandler(context->path, os::process::currentThreadId(), nullptr,
                        [&](BBXFile* file) { writeSection(file, type, name, reason, frames, frameCount); }))
            BBX_LOG(BBXSDKLogLevelWarn, "WARN  [%s:%d] Unable to open exception file\n");
        // Runs whether or not the exception file could be opened.
        BBXContextEndRecoverableRecord();
    };
    // sync blocks the caller until the work finishes on the queue; without a queue it runs on the
    // calling thread. Either way recording is complete before delivery is notified.
    if (os::DispatchQueue* queue = BBXExceptionQueue())
        queue->sync(work);
    else
        work();
    // The notification is sent even when the work returned early because a crash was already being
    // recorded.
    if (attemptDelivery)
        BBXHandlerNotifyPotentiallySubmittableCrash();
    BBX_LOG(BBXSDKLogLevelWarn, "WARN  [%s:%d] Finished recording an exception structure\n");
}
