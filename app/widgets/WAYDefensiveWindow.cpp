#include "app/widgets/WAYDefensiveWindow.h"

#include <string>

#include "os/base/Format.h"
#include "os/base/Log.h"

void WAYDefensiveWindow::absorb(std::string_view selector)
{
    // The receiver's superclass, as the message has always named it.
    os::log(os::format(kUnimplementedWarningFormat, std::string("WAYWindow"), std::string(selector)));
}

QWidget* WAYDefensiveWindow::titleDivider() const
{
    absorb("titleDivider");
    return nullptr;
}

void WAYDefensiveWindow::setTitleBarView(QWidget*)
{
    absorb("setTitleBarView:");
}
