/*
 * Answers the custom-chrome window's delegate calls. It passes each one to the application's
 * secondary delegate when that delegate takes it; otherwise it acts on its own only for sheet
 * placement.
 */
#include "app/widgets/INAppStoreWindowDelegateProxy.h"

#include "app/widgets/INAppStoreWindow.h"

bool INAppStoreWindowDelegateProxy::respondsTo(WindowDelegateMethod method) const
{
    // Always taken, because willPositionSheet has a placement of its own to fall back on.
    if (method == WindowDelegateMethod::windowWillPositionSheet)
        return true;
    return secondaryDelegate_ != nullptr && secondaryDelegate_->respondsTo(method);
}

void INAppStoreWindowDelegateProxy::windowMessage(WindowDelegateMethod method, FramelessWindow& window)
{
    if (secondaryDelegate_ != nullptr && secondaryDelegate_->respondsTo(method))
        secondaryDelegate_->windowMessage(method, window);
}

QRectF INAppStoreWindowDelegateProxy::willPositionSheet(FramelessWindow& window, QWidget& sheet, QRectF rect)
{
    if (secondaryDelegate_ != nullptr && secondaryDelegate_->respondsTo(WindowDelegateMethod::windowWillPositionSheet))
        return secondaryDelegate_->willPositionSheet(window, sheet, rect);
    // Fallback placement: the top is set to the window's height less the title bar and toolbar
    // heights. For example, height 600, title bar 38 and toolbar 0 give a top of 562.
    rect.moveTop(window_.height() - window_.titleBarHeight() - window_.toolbarHeight());
    return rect;
}
