#pragma once

#include "app/widgets/FramelessWindow.h"

class INAppStoreWindow;

// The custom-chrome window's real delegate: forwards every message to the
// delegate the application set (`secondaryDelegate`) when that one takes it,
// and drops sheets from under the taller bar unless that delegate places them.
class INAppStoreWindowDelegateProxy : public WindowDelegate {
public:
    explicit INAppStoreWindowDelegateProxy(INAppStoreWindow& window) : window_(window) {}

    WindowDelegate* secondaryDelegate() const { return secondaryDelegate_; }
    void setSecondaryDelegate(WindowDelegate* delegate) { secondaryDelegate_ = delegate; }

    bool respondsTo(WindowDelegateMethod method) const override;
    void windowMessage(WindowDelegateMethod method, FramelessWindow& window) override;
    QRectF willPositionSheet(FramelessWindow& window, QWidget& sheet, QRectF rect) override;

private:
    INAppStoreWindow& window_;
    WindowDelegate* secondaryDelegate_ = nullptr;
};
