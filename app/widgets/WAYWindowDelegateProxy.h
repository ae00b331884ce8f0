#pragma once

#include <vector>

#include "app/widgets/FramelessWindow.h"

// Lets a window watch its own delegate messages while the application keeps
// its delegate: each message goes to the window (`firstDelegate`) when it
// takes it, then to the application's delegate (`secondaryDelegate`). A
// message that arrives again while it is being delivered (a delegate that
// calls back into the window) is dropped. Main thread only.
class WAYWindowDelegateProxy : public WindowDelegate {
public:
    WindowDelegate* firstDelegate() const { return firstDelegate_; }
    void setFirstDelegate(WindowDelegate* delegate) { firstDelegate_ = delegate; }
    WindowDelegate* secondaryDelegate() const { return secondaryDelegate_; }
    void setSecondaryDelegate(WindowDelegate* delegate) { secondaryDelegate_ = delegate; }

    bool respondsTo(WindowDelegateMethod method) const override;
    void windowMessage(WindowDelegateMethod method, FramelessWindow& window) override;
    QRectF willPositionSheet(FramelessWindow& window, QWidget& sheet, QRectF rect) override;

private:
    bool containsMethod(WindowDelegateMethod method) const;

    WindowDelegate* firstDelegate_ = nullptr;
    WindowDelegate* secondaryDelegate_ = nullptr;
    // The messages being delivered, innermost last.
    std::vector<WindowDelegateMethod> methodStack_;
};
