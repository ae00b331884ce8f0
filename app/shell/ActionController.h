#pragma once

#include "app/widgets/TransparentWindow.h"

// The transparent window above ordinary windows that holds the task panel:
// the window shows nothing of its own; its content view has a clear
// background and clips what it holds to its bounds.
class ActionController : public TransparentWindow {
public:
    explicit ActionController(QWidget* parent = nullptr);

    QWidget* contentView() const { return contentView_; }
    // Puts `content` in the content view, in place of what was there.
    void setContent(QWidget* content);

private:
    QWidget* contentView_;
};
