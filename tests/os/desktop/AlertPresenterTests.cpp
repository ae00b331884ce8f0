/*
 * Tests the message-box alert presenter. Each case arms a polling timer before calling
 * os::runAlert, because runAlert blocks in the box's own modal loop, and the timer's callback is
 * what acts on the box from inside that loop. The test uninstalls the presenter at the end.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QTest>
#include <QTimer>

#include "os/base/AlertSlot.h"
#include "os/desktop/Alert.h"

namespace {

// Once the modal box is up, `act` gets it (polled from the event loop the
// box runs).
void whenTheBoxShows(std::function<void(QMessageBox& box)> act)
{
    // Heap allocated and freed with deleteLater from its own timeout, because it must outlive this
    // function while the caller blocks in the modal loop.
    auto* timer = new QTimer;
    timer->setInterval(10);
    QObject::connect(timer, &QTimer::timeout, [timer, act] {
        // Polls every 10 ms until a QMessageBox is the active modal widget; ticks before the box
        // appears do nothing.
        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
            // Stopped before act runs, so each armed timer acts on one box only.
            timer->stop();
            timer->deleteLater();
            act(*box);
        }
    });
    timer->start();
}

std::vector<std::string> titles(const QMessageBox& box)
{
    std::vector<std::string> found;
    for (const QAbstractButton* button : box.buttons())
        found.push_back(button->text().toStdString());
    return found;
}

TEST(AlertPresenter, AnswersTheButtonsIndexOrNothingWhenDismissed)
{
    os::desktop::installMessageBoxAlertPresenter();
    const os::AlertRequest request{"Send Crash Report?", "Looks like we crashed!", {"Send", "Always Send", "Don't Send"}};

    std::vector<std::string> shown;
    whenTheBoxShows([&](QMessageBox& box) {
        shown = titles(box);
        EXPECT_EQ(box.text().toStdString(), "Send Crash Report?");
        // Index 1 is "Always Send", so runAlert must answer 1; shown checks that the box keeps the
        // request's button order.
        box.buttons().at(1)->click();
    });
    EXPECT_EQ(os::runAlert(request), std::optional<std::size_t>(1));
    EXPECT_EQ(shown, (std::vector<std::string>{"Send", "Always Send", "Don't Send"}));

    // Neither rejecting the box nor pressing Escape picks a button, so both answer nullopt.
    whenTheBoxShows([](QMessageBox& box) { box.reject(); });
    EXPECT_EQ(os::runAlert(request), std::nullopt) << "closed without a button";
    whenTheBoxShows([](QMessageBox& box) { QTest::keyClick(&box, Qt::Key_Escape); });
    EXPECT_EQ(os::runAlert(request), std::nullopt) << "Escape";
    // An empty presenter uninstalls the current one, which hasAlertPresenter then reports as
    // false.
    os::setAlertPresenter({});
    EXPECT_FALSE(os::hasAlertPresenter());
}

} // namespace
