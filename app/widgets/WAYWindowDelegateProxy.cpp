/*
 * Delivers each delegate message first to the first delegate, then to the secondary one, each only
 * when its respondsTo accepts the method. A method already on methodStack_ is dropped, so a
 * delegate that sends the same message again during delivery gets an immediate return.
 * willPositionSheet passes the rect through both delegates in turn, so the second sees the first's
 * result.
 */
#include "app/widgets/WAYWindowDelegateProxy.h"

#include <algorithm>

// Linear search is enough because a kind already on the stack is never pushed again, so each kind
// appears at most once.
bool WAYWindowDelegateProxy::containsMethod(WindowDelegateMethod method) const
{
    return std::find(methodStack_.begin(), methodStack_.end(), method) != methodStack_.end();
}

bool WAYWindowDelegateProxy::respondsTo(WindowDelegateMethod method) const
{
    // windowDidResize is always claimed so the window gets it; for any other method only the
    // secondary delegate is asked, so a method that only the first delegate takes is not claimed.
    if (method == WindowDelegateMethod::windowDidResize)
        return true;
    return secondaryDelegate_ != nullptr && secondaryDelegate_->respondsTo(method);
}

void WAYWindowDelegateProxy::windowMessage(WindowDelegateMethod method, FramelessWindow& window)
{
    if (containsMethod(method))
        return;
    methodStack_.push_back(method);
    if (firstDelegate_ != nullptr && firstDelegate_->respondsTo(method))
        firstDelegate_->windowMessage(method, window);
    if (secondaryDelegate_ != nullptr && secondaryDelegate_->respondsTo(method))
        secondaryDelegate_->windowMessage(method, window);
    // Popped only after both delegates, so the guard covers the whole delivery.
    methodStack_.pop_back();
}

QRectF WAYWindowDelegateProxy::willPositionSheet(FramelessWindow& window, QWidget& sheet, QRectF rect)
{
    constexpr WindowDelegateMethod method = WindowDelegateMethod::windowWillPositionSheet;
    // On re-entry the incoming rect comes back unchanged.
    if (containsMethod(method))
        return rect;
    methodStack_.push_back(method);
    if (firstDelegate_ != nullptr && firstDelegate_->respondsTo(method))
        rect = firstDelegate_->willPositionSheet(window, sheet, rect);
    if (secondaryDelegate_ != nullptr && secondaryDelegate_->respondsTo(method))
        rect = secondaryDelegate_->willPositionSheet(window, sheet, rect);
    methodStack_.pop_back();
    return rect;
}
