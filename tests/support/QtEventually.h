#pragma once

#include <QCoreApplication>
#include <QElapsedTimer>

namespace kestrin::testing {

// Turns Qt's event loop on the calling (main) thread until `done()` holds, for
// work that reaches the test through events: sockets, X events, posted blocks.
// The time-out only turns a hang into a failure. `done()` may act (press a
// key, say): it is not called again once it has held.
template <class Predicate>
bool spinUntil(Predicate done, int milliseconds = 10000)
{
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() >= milliseconds)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

} // namespace kestrin::testing
