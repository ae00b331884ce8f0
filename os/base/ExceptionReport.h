#pragma once

#include <cstdint>
#include <exception>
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

// The return addresses of the call stack that threw `exception`, innermost
// first, from the function that threw on: noted for each of the thread's
// throws at the moment of the throw (os/base defines the process's
// __cxa_throw, which notes them before it throws), and found by the
// exception's object and type, the latest throw first. A note ends when an
// exception is made at its object's address again (os/base also defines
// __cxa_allocate_exception). Empty when the throw was not noted here: made
// on another thread, before one of this thread's four latest throws, never
// thrown (std::make_exception_ptr), or by a process that does not link this.
std::vector<std::uintptr_t> thrownReturnAddresses(const std::exception_ptr& exception);

// Whether the process has an application object (set by the desktop layer
// when it makes one).
void setApplicationPresent(bool present);
bool applicationPresent();

} // namespace os
