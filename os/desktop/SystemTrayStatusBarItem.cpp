#include <QCursor>
#include <QMenu>
#include <QPointer>
#include <QSystemTrayIcon>

#include "os/base/Log.h"
#include "os/desktop/StatusBarItem.h"

namespace os::desktop {

StatusBarItem::~StatusBarItem() = default;

namespace {

class SystemTrayStatusBarItem final : public StatusBarItem {
public:
    SystemTrayStatusBarItem()
    {
        QObject::connect(&tray_, &QSystemTrayIcon::activated, &tray_, [this](QSystemTrayIcon::ActivationReason why) {
            if (why == QSystemTrayIcon::Trigger)
                openMenu();
        });
    }

    void setMenu(QMenu* menu) override
    {
        menu_ = menu;
        tray_.setContextMenu(menu);
    }
    void setIcon(const QIcon& icon) override { tray_.setIcon(icon); }
    void show() override
    {
        if (!QSystemTrayIcon::isSystemTrayAvailable())
            os::log("No system tray on this desktop yet: the status item shows once one starts");
        tray_.show();
    }
    QRect geometry() const override { return tray_.geometry(); }

private:
    // The menu opens below the icon; Qt moves it up when the tray sits at the
    // bottom of the screen.
    void openMenu()
    {
        if (menu_ == nullptr || menu_->isVisible())
            return;
        const QRect icon = tray_.geometry();
        menu_->popup(icon.isNull() ? QCursor::pos() : icon.bottomLeft() + QPoint(0, 1));
    }

    QSystemTrayIcon tray_;
    QPointer<QMenu> menu_;
};

} // namespace

std::unique_ptr<StatusBarItem> makeSystemTrayStatusBarItem()
{
    return std::make_unique<SystemTrayStatusBarItem>();
}

} // namespace os::desktop
