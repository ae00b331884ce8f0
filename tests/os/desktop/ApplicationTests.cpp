#include <gtest/gtest.h>

#include <csignal>
#include <stdexcept>
#include <vector>

#include <QApplication>
#include <QCloseEvent>
#include <QEvent>
#include <QObject>
#include <QTimer>
#include <QWidget>

#include "os/base/ExceptionReport.h"
#include "os/desktop/Application.h"
#include "os/desktop/TerminationSignals.h"

namespace {

std::vector<os::ReportedException> reported;

void recordingReporter(const os::ReportedException& exception)
{
    reported.push_back(exception);
}

// An object whose event handler throws what it is told to.
class Thrower : public QObject {
public:
    explicit Thrower(int kind) : kind_(kind) {}
    bool event(QEvent* event) override
    {
        if (event->type() != QEvent::User)
            return QObject::event(event);
        if (kind_ == 0)
            throw std::runtime_error("handler failed");
        throw 7;
    }

private:
    int kind_;
};

// The test main runs the application object itself: an exception escaping an
// event handler reaches the exception reporting instead of terminating, and
// the event counts as unhandled.
TEST(Application, ExceptionsEscapingEventHandlersAreReported)
{
    ASSERT_NE(dynamic_cast<os::desktop::Application*>(QCoreApplication::instance()), nullptr);
    EXPECT_TRUE(os::applicationPresent());
    reported.clear();
    const os::ExceptionReporter previous = os::exchangeExceptionReporter(recordingReporter);
    Thrower standard(0);
    Thrower other(1);
    QEvent first(QEvent::User);
    QEvent second(QEvent::User);
    EXPECT_FALSE(QCoreApplication::sendEvent(&standard, &first));
    EXPECT_FALSE(QCoreApplication::sendEvent(&other, &second));
    os::exchangeExceptionReporter(previous);

    ASSERT_EQ(reported.size(), 2u);
    EXPECT_EQ(reported[0].name, "std::runtime_error");
    EXPECT_EQ(reported[0].reason, "handler failed");
    EXPECT_FALSE(reported[0].returnAddresses.empty());
    EXPECT_EQ(reported[1].name, "int");
    EXPECT_EQ(reported[1].reason, "");
}

// SIGTERM ends the event loop with status 0 also while a window keeps itself
// open when asked to close, as an editor does (it takes a close for Escape).
TEST(TerminationSignals, EndTheEventLoopWhileAWindowRefusesToClose)
{
    class KeepsOpen final : public QWidget {
        void closeEvent(QCloseEvent* event) override { event->ignore(); }
    };
    KeepsOpen window;
    window.show();
    os::desktop::quitOnTerminationSignals();
    QTimer::singleShot(0, [] { ::raise(SIGTERM); });
    QTimer::singleShot(5000, [] { QCoreApplication::exit(1); });
    EXPECT_EQ(QApplication::exec(), 0);
    EXPECT_TRUE(window.isVisible());
}

} // namespace
