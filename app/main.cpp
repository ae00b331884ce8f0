#include <QApplication>

#include "os/base/Bundle.h"
#include "os/base/DispatchQueue.h"
#include "os/base/Log.h"
#include "os/desktop/QtMainExecutor.h"

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    // A menu-bar application: closing its last window does not end it.
    QApplication::setQuitOnLastWindowClosed(false);
    QApplication::setApplicationName(QStringLiteral("Vorlane Kestrin"));
    os::desktop::installQtMainExecutor();

    const os::Bundle& bundle = os::Bundle::main();
    os::log("Vorlane Kestrin " + bundle.shortVersionString() + " (" + bundle.version() + ") started");

    // Nothing runs in the application yet: it opens, finishes its first turn of
    // the event loop and closes.
    os::DispatchQueue::main().async([] { QApplication::quit(); });
    return QApplication::exec();
}
