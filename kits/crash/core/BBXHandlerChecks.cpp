/*
 * Checks, a little after set-up, whether the signal handlers and the terminate handler are still
 * the capture core's own, and prints to stderr the symbol found in place of each that is not.
 * BBXExceptionCheckHandlers also logs warnings about the NSApplicationCrashOnExceptions default
 * and about whether application-reported exceptions can be intercepted. Both skip the handler
 * comparison when a debugger is attached. Nothing here installs or restores a handler; it only
 * reports.
 */
#include <cstdio>
#include <exception>
#include <string>

#include <csignal>

#include "kits/crash/core/BBXContext.h"
#include "kits/crash/core/BBXException.h"
#include "kits/crash/core/BBXPointer.h"
#include "kits/crash/core/BBXSignal.h"
#include "kits/crash/core/BBXUtilities.h"
#include "os/base/ExceptionReport.h"
#include "os/base/Log.h"
#include "os/base/UserDefaults.h"
#include "os/process/Debugger.h"

// The diagnostics the controller runs a little after set-up: handlers that
// others have put in place of ours since.

void BBXSignalCheckHandlers()
{
    // A debugger puts its own handlers in place, so nothing is compared or printed while one is
    // attached.
    if (os::process::debuggerAttached())
        return;
    for (const int signal : kBBXHandledSignals) {
        struct sigaction current {};
        // A null new action makes sigaction only read the current one; a failed read is reported
        // and the loop goes on to the next signal.
        if (::sigaction(signal, nullptr, &current) != 0) {
            std::fprintf(stderr, "Unable to read signal handler\n");
            continue;
        }
        // SA_SIGINFO tells which member of the union holds the handler, so the comparison reads
        // the one that was actually installed.
        const void* handler = (current.sa_flags & SA_SIGINFO) ? reinterpret_cast<const void*>(current.sa_sigaction)
                                                              : reinterpret_cast<const void*>(current.sa_handler);
        if (handler == reinterpret_cast<const void*>(BBXSignalHandler))
            continue;
        // Stays "(null)" when BBXDladdrNames gives no symbol name for the address.
        std::string symbol = "(null)";
        BBXDladdrNames(handler, [&](const char* name, const char*) {
            if (name)
                symbol = name;
        });
        // The signal is named by BBXSignalReportedNumber(signal), which need not be the number the
        // handler was read for.
        std::fprintf(stderr, "[Blackbox] The signal %s has a non-Blackbox handler (%s).  This will interfere with reporting.\n",
                     BBXSignalNameForNumber(BBXSignalReportedNumber(signal)), symbol.c_str());
    }
}

void BBXExceptionCheckHandlers()
{
    // The default is read before the debugger check, so its warning is logged even under a
    // debugger.
    const bool crashOnExceptions = os::UserDefaults::standard().boolForKey("NSApplicationCrashOnExceptions");
    if (os::applicationPresent() && !crashOnExceptions)
        os::log("[Blackbox:Crash] Warning: NSApplicationCrashOnExceptions is not set. This will result in poor "
                "top-level uncaught exception reporting.");
    if (os::process::debuggerAttached())
        return;
    const std::terminate_handler current = std::get_terminate();
    if (current != BBXTerminateHandler) {
        std::string symbol = "(null)";
        std::string image = "(null)";
        BBXDladdrNames(reinterpret_cast<const void*>(current), [&](const char* name, const char* library) {
            if (name)
                symbol = name;
            if (library)
                image = library;
        });
        std::fprintf(stderr, "[Blackbox:Crash] Warning: std::get_terminate is '%s' in '%s'\n", symbol.c_str(),
                     image.c_str());
    }
    const BBXReadOnlyContext* readOnly = gBBXReadOnlyContext;
    // Warns only when crashing on exceptions is asked for but the read-only context holds no saved
    // original reporter.
    if (os::applicationPresent() && crashOnExceptions &&
        !(BBXIsValidPointer(readOnly) && readOnly->exception.originalReportException != nullptr))
        os::log("[Blackbox:Crash] Warning: top-level NSApplication-reported exceptions cannot be intercepted");
}
