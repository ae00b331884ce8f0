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
    // Escape (and closing the alert) answers the alternate button instead of
    // the default one: for an alert whose default button acts.
    bool alternateIsEscape = false;
    // A check box below the text ("Do not ask again"), unchecked at first;
    // its state after the run is suppressionButtonChecked().
    bool showsSuppressionButton = false;
    std::string suppressionButtonTitle;
};

// Our NSAlert: a modal question on the main thread.
class Alert {
public:
    // The buttons' answers, with the platform's numbers.
    enum Response : int { DefaultReturn = 1, AlternateReturn = 0, OtherReturn = -1 };

    virtual ~Alert();

    // Shows `content` and waits, in a nested event loop, for a button.
    // Dismissing the alert without a button (Escape, closing it) answers the
    // default button, the one that changes nothing (the alternate one with
    // alternateIsEscape).
    virtual Response runModal(const AlertContent& content) = 0;
    // Whether the suppression box of the last run was checked.
    bool suppressionButtonChecked() const { return suppressionChecked_; }

    // The QMessageBox alert, unless a replacement has been set.
    static Alert& shared();
    // Makes `replacement` the shared alert until it is set back; null
    // restores QMessageBox. Returns the previous replacement.
    static Alert* setShared(Alert* replacement);

protected:
    bool suppressionChecked_ = false;
};

// Fills os/base's alert slot (os::setAlertPresenter) with a QMessageBox that
// shows the buttons in order and answers the index of the one clicked, or
// nothing when the box is closed without a button. Main thread only.
void installMessageBoxAlertPresenter();

} // namespace os::desktop
