// application-crash-child REPORT-DIRECTORY [SCENARIO]
//
// The desktop application object with the capture core initialised as the
// application sets it up (exceptions it reports crash the process): an event
// handler throws, the application object reports the exception and the
// process aborts. Notes in REPORT-DIRECTORY/child.txt the function that
// threw ("function START SIZE"), the one that threw and caught before it
// ("inner START SIZE") and the thread count ("threads N"), as crash-child
// does. The crash tests start it with posix_spawn.
//
// SCENARIO, what the handler does before its exception leaves it:
//   thrown (the default)  throws
//   after-caught          calls a function that throws and catches inside,
//                         then throws an exception of the same type
//   rethrown              the same, then throws, keeps the exception and
//                         rethrows it with std::rethrow_exception
//   made                  the same, then rethrows an exception made with
//                         std::make_exception_ptr, which was never thrown

#include <cstdlib>
#include <exception>
#include <stdexcept>
#include <string>

#include <unistd.h>

#include <QCoreApplication>
#include <QEvent>
#include <QObject>

#include "kits/crash/core/BBXContextInitialize.h"
#include "kits/crash/core/BBXCrashCoreInstallers.h"
#include "os/base/UserDefaults.h"
#include "os/desktop/Application.h"
#include "tests/kits/crash/core/CrashChildNotes.h"

using namespace kestrin::testing::crashchild;

extern "C" __attribute__((noinline)) void crash_throw_from_handler()
{
    throw std::runtime_error("thrown by an event handler");
}

// Its exception, of the same type and size as the handler's, is freed before
// the handler's is made: the allocator hands its address on.
extern "C" __attribute__((noinline)) int crash_throw_and_catch_inside()
{
    try {
        throw std::runtime_error("caught inside");
    } catch (const std::runtime_error& caught) {
        return static_cast<int>(caught.what()[0]);
    }
}

namespace {

std::string gScenario = "thrown";

class Thrower : public QObject {
public:
    bool event(QEvent* event) override
    {
        if (event->type() != QEvent::User)
            return QObject::event(event);
        if (gScenario != "thrown")
            crash_throw_and_catch_inside();
        if (gScenario == "made")
            std::rethrow_exception(std::make_exception_ptr(std::runtime_error("thrown by an event handler")));
        if (gScenario == "rethrown") {
            std::exception_ptr kept;
            try {
                crash_throw_from_handler();
            } catch (...) {
                kept = std::current_exception();
            }
            std::rethrow_exception(kept);
        }
        crash_throw_from_handler();
        return true;
    }
};

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2)
        return 2;
    ::alarm(30);
    gDirectory = argv[1];
    if (argc > 2)
        gScenario = argv[2];
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    os::desktop::Application application(argc, argv);
    os::UserDefaults::standard().registerDefaults({{"NSApplicationCrashOnExceptions", true}});
    BBXContextSetInstallers(BBXCrashCoreInstallers());
    BBXContextInitData data;
    data.reportDirectoryPath = gDirectory.c_str();
    if (!BBXContextInitialize(&data))
        return 3;

    noteFunction(reinterpret_cast<const void*>(crash_throw_from_handler));
    noteFunction(reinterpret_cast<const void*>(crash_throw_and_catch_inside), "inner");
    noteThreads();

    Thrower thrower;
    QEvent event(QEvent::User);
    QCoreApplication::sendEvent(&thrower, &event);
    return 9; // the report should have ended the process
}
