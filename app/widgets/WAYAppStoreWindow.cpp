/*
 * Decides once which window class to build, caching the answer of VisualEffectView::classExists(),
 * and create() makes that window.
 */
#include "app/widgets/WAYAppStoreWindow.h"

#include "app/widgets/INAppStoreWindow.h"
#include "app/widgets/VisualEffectView.h"
#include "app/widgets/WAYDefensiveWindow.h"

namespace {

enum class SystemAnswer { unknown, no, yes };

SystemAnswer& cachedAnswer()
{
    static SystemAnswer answer = SystemAnswer::unknown;
    return answer;
}

} // namespace

bool WAYAppStoreWindow::isYosemiteOrGreater()
{
    SystemAnswer& answer = cachedAnswer();
    if (answer == SystemAnswer::unknown)
        answer = VisualEffectView::classExists() ? SystemAnswer::yes : SystemAnswer::no;
    return answer == SystemAnswer::yes;
}

void WAYAppStoreWindow::resetCachedSystemAnswer()
{
    // Tests that call VisualEffectView::setClassExists must also reset here; otherwise the earlier
    // cached answer keeps being used.
    cachedAnswer() = SystemAnswer::unknown;
}

std::unique_ptr<WAYAppStoreWindow> WAYAppStoreWindow::create(QRectF contentRect, unsigned styleMask)
{
    if (isYosemiteOrGreater())
        return std::make_unique<WAYDefensiveWindow>(contentRect, styleMask);
    return std::make_unique<INAppStoreWindow>(contentRect, styleMask);
}
