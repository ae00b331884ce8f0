/*
 * Checks that blocks given to DispatchQueue::main().async run on Qt's GUI thread, with the main
 * queue reporting itself as current, and in the order they were posted, even when one of them
 * comes from another thread.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QThread>
#include <QTimer>
#include <vector>

#include "os/base/DispatchQueue.h"

namespace {

// Spins Qt's event loop until `done` or a second has passed.
template <class Predicate>
void spinUntil(Predicate done)
{
    // The single-shot timer's isActive() turns false only when its timeout is delivered, which
    // these processEvents calls do. Each pass waits at most 10 ms, so the loop ends within about a
    // second even if `done` never holds.
    QEventLoop loop;
    QTimer deadline;
    deadline.setSingleShot(true);
    deadline.start(1000);
    while (!done() && deadline.isActive())
        loop.processEvents(QEventLoop::AllEvents, 10);
}

TEST(QtMainExecutor, RunsMainQueueBlocksOnTheGuiThreadInOrder)
{
    std::vector<int> order;
    std::vector<bool> onGuiThread;
    auto record = [&](int n) {
        order.push_back(n);
        onGuiThread.push_back(QThread::currentThread() == QCoreApplication::instance()->thread() &&
                              os::DispatchQueue::main().isCurrent());
    };
    os::DispatchQueue::main().async([&] { record(1); });
    // A block posted from another thread lands behind the first.
    std::thread([&] { os::DispatchQueue::main().async([&] { record(2); }); }).join();
    os::DispatchQueue::main().async([&] { record(3); });

    spinUntil([&] { return order.size() == 3; });
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(onGuiThread, (std::vector<bool>{true, true, true}));
}

} // namespace
