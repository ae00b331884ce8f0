#pragma once

#include <QApplication>

namespace os::desktop {

// The application object. An exception that escapes an event handler is
// caught in notify() and handed to the process's exception reporting
// (os/base ExceptionReport.h) with the call stack that threw it, as the
// platform's application object reports exceptions; the event counts as not
// handled. While it exists the process
// counts as having an application object.
class Application : public QApplication {
public:
    Application(int& argc, char** argv);
    ~Application() override;

    bool notify(QObject* receiver, QEvent* event) override;
};

} // namespace os::desktop
