#pragma once

#include <string>

namespace os::desktop {

// What an alert says and offers. An empty button title leaves that button out
// (the default button is always there: "OK" when none is given).
struct AlertContent {
    std::string messageText;
    std::string informativeText;
    std::string defaultButton;
    std::string alternateButton;
    std::string otherButton;
};

// Our NSAlert: a modal question on the main thread.
class Alert {
public:
    // The buttons' answers, with the platform's numbers.
    enum Response : int { DefaultReturn = 1, AlternateReturn = 0, OtherReturn = -1 };

    virtual ~Alert();

    // Shows `content` and waits, in a nested event loop, for a button.
    // Dismissing the alert without a button (Escape, closing it) answers the
    // default button, the one that changes nothing.
    virtual Response runModal(const AlertContent& content) = 0;

    // The QMessageBox alert, unless a replacement has been set.
    static Alert& shared();
    // Makes `replacement` the shared alert until it is set back; null
    // restores QMessageBox. Returns the previous replacement.
    static Alert* setShared(Alert* replacement);
};

// Fills os/base's alert slot (os::setAlertPresenter) with a QMessageBox that
// shows the buttons in order and answers the index of the one clicked, or
// nothing when the box is closed without a button. Main thread only.
void installMessageBoxAlertPresenter();

} // namespace os::desktop
