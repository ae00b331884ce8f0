// application-crash-child REPORT-DIRECTORY
//
// The desktop application object with the capture core initialised as the
// application sets it up (exceptions it reports crash the process): an event
// handler throws, the application object reports the exception and the
// process aborts. Notes in REPORT-DIRECTORY/child.txt the function that
// threw ("function START SIZE") and the thread count ("threads N"), as
// crash-child does. The crash tests start it with posix_spawn.

#include <cstdlib>
#include <stdexcept>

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

namespace {

class Thrower : public QObject {
public:
    bool event(QEvent* event) override
    {
        if (event->type() != QEvent::User)
            return QObject::event(event);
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
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    os::desktop::Application application(argc, argv);
    os::UserDefaults::standard().registerDefaults({{"NSApplicationCrashOnExceptions", true}});
    BBXContextSetInstallers(BBXCrashCoreInstallers());
    BBXContextInitData data;
    data.reportDirectoryPath = gDirectory.c_str();
    if (!BBXContextInitialize(&data))
        return 3;

    noteFunction(reinterpret_cast<const void*>(crash_throw_from_handler));
    noteThreads();

    Thrower thrower;
    QEvent event(QEvent::User);
    QCoreApplication::sendEvent(&thrower, &event);
    return 9; // the report should have ended the process
}
