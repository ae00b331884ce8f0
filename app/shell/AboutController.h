#pragma once

#include <QWidget>

class QLabel;

// The About window: the logo, the application's name and its build.
// (There is no update check on this platform, so no update button.) Its
// owner keeps it: closing the window only hides it.
class AboutController : public QWidget {
public:
    explicit AboutController(QWidget* parent = nullptr);

    QLabel* buildLabel() const { return buildLabel_; }
    QLabel* nameLabel() const { return nameLabel_; }

private:
    QLabel* buildLabel_;
    QLabel* nameLabel_;
};
