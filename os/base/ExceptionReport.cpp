#include "os/base/ExceptionReport.h"

#include <atomic>
#include <cstdlib>

#include "os/base/Log.h"
#include "os/base/UserDefaults.h"

namespace os {
namespace {

std::atomic<ExceptionReporter> gReporter{defaultExceptionReporter};
std::atomic<bool> gApplicationPresent{false};

} // namespace

void defaultExceptionReporter(const ReportedException& exception)
{
    log("Uncaught exception " + exception.name + ": " + exception.reason);
    if (UserDefaults::standard().boolForKey("NSApplicationCrashOnExceptions"))
        std::abort();
}

ExceptionReporter exchangeExceptionReporter(ExceptionReporter reporter)
{
    return gReporter.exchange(reporter != nullptr ? reporter : defaultExceptionReporter);
}

void reportException(const ReportedException& exception)
{
    gReporter.load()(exception);
}

void setApplicationPresent(bool present)
{
    gApplicationPresent = present;
}

bool applicationPresent()
{
    return gApplicationPresent;
}

} // namespace os
