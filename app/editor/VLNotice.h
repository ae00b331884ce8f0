#pragma once

#include <QString>
#include <QUrl>

// Where the canvas's confirmations go: the application delegate's status
// pop-up in the application, a recording stand-in in tests.
class VLNotice {
public:
    virtual ~VLNotice() = default;
    // Shows a short notice; text and url may be empty.
    virtual void showNotificationTitle(const QString& title, const QString& text, const QUrl& url) = 0;
};
