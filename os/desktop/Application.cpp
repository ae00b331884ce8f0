/*
 * Turns exceptions that escape Qt event delivery into exception reports: notify() wraps
 * QApplication::notify, and its handlers call reportCurrentException, which names the exception's
 * type and uses the thrower's recorded return addresses or else a backtrace taken in the handler.
 * The constructor and destructor mark whether an application object exists.
 */
#include "os/desktop/Application.h"

#include <cxxabi.h>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <typeinfo>

#include <execinfo.h>

#include "os/base/ExceptionReport.h"

namespace os::desktop {
namespace {

constexpr int kMaximumFrames = 128;

std::string currentExceptionTypeName()
{
    // Outside an exception handler this is null, which gives "unknown".
    const std::type_info* type = abi::__cxa_current_exception_type();
    if (type == nullptr)
        return "unknown";
    int status = 0;
    const std::unique_ptr<char, decltype(&std::free)> name(abi::__cxa_demangle(type->name(), nullptr, nullptr, &status),
                                                          &std::free);
    // The demangled name when demangling succeeds (status 0), else the raw mangled name.
    return status == 0 && name ? std::string(name.get()) : std::string(type->name());
}

// The report's call stack is the thrower's, taken when it threw; where that
// was not noted, the stack here, where it was caught.
void reportCurrentException(const std::string& reason)
{
    ReportedException exception;
    exception.name = currentExceptionTypeName();
    exception.reason = reason;
    exception.returnAddresses = thrownReturnAddresses(std::current_exception());
    if (exception.returnAddresses.empty()) {
        void* frames[kMaximumFrames];
        const int count = ::backtrace(frames, kMaximumFrames);
        for (int i = 0; i < count; ++i)
            exception.returnAddresses.push_back(reinterpret_cast<std::uintptr_t>(frames[i]));
    }
    reportException(exception);
}

} // namespace

Application::Application(int& argc, char** argv) : QApplication(argc, argv)
{
    setApplicationPresent(true);
}

Application::~Application()
{
    setApplicationPresent(false);
}

bool Application::notify(QObject* receiver, QEvent* event)
{
    try {
        return QApplication::notify(receiver, event);
    } catch (const std::exception& exception) {
        reportCurrentException(exception.what());
    } catch (...) {
        reportCurrentException("");
    }
    // Reached only after a catch, so the event counts as not handled.
    return false;
}

} // namespace os::desktop
