#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The application object's exception reporting: where an exception that
// escapes an event handler of the application ends up. The desktop layer's
// application hands such exceptions to reportException(); a crash reporter
// may put its own reporter in the slot, keeping the one it replaced.
namespace os {

struct ReportedException {
    std::string name;
    std::string reason;
    std::vector<std::uintptr_t> returnAddresses; // the call stack where it was reported
};

using ExceptionReporter = void (*)(const ReportedException& exception);

// Logs the exception and, when the user default
// "NSApplicationCrashOnExceptions" is YES, aborts.
void defaultExceptionReporter(const ReportedException& exception);

// Installs `reporter` (null: the default) and returns the one it replaces.
ExceptionReporter exchangeExceptionReporter(ExceptionReporter reporter);
// Hands the exception to the current reporter.
void reportException(const ReportedException& exception);

// Whether the process has an application object (set by the desktop layer
// when it makes one).
void setApplicationPresent(bool present);
bool applicationPresent();

} // namespace os
