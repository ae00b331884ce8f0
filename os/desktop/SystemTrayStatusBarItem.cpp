#include <QApplication>
#include <QCursor>
#include <QDropEvent>
#include <QElapsedTimer>
#include <QMenu>
#include <QPointer>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QWidget>
#include <QWindow>

#include "os/base/Log.h"
#include "os/desktop/StatusBarItem.h"

namespace os::desktop {

StatusBarItem::~StatusBarItem() = default;

namespace {

// Hands the drag events of the tray's icon window to the handlers.
class DropFilter final : public QObject {
public:
    StatusBarItem::DropHandlers handlers;

    bool eventFilter(QObject* watched, QEvent* event) override
    {
        switch (event->type()) {
        case QEvent::DragEnter:
        case QEvent::DragMove: // asked again on each move: Qt would otherwise keep an earlier answer
            if (handlers.enter)
                handlers.enter(*static_cast<QDragMoveEvent*>(event));
            return true;
        case QEvent::Drop:
            if (handlers.drop)
                handlers.drop(*static_cast<QDropEvent*>(event));
            return true;
        default:
            return QObject::eventFilter(watched, event);
        }
    }
};

// Qt's XEmbed tray icon is a top-level widget of this class, made when the
// icon is shown on a desktop with a tray.
constexpr const char* kEmbeddedIconClass = "QSystemTrayIconSys";
constexpr int kAttachAttempts = 60;
// How often whenShown() looks for the embedded icon, and for how long.
constexpr int kShownPollMilliseconds = 2;
constexpr int kShownLimitMilliseconds = 1000;

} // namespace

bool isStatusBarItemWindow(const QWidget& window)
{
    return window.inherits(kEmbeddedIconClass);
}

namespace {

QWidget* embeddedIconWidget()
{
    for (QWidget* widget : QApplication::topLevelWidgets())
        if (widget->inherits(kEmbeddedIconClass))
            return widget;
    return nullptr;
}

class SystemTrayStatusBarItem final : public StatusBarItem {
public:
    SystemTrayStatusBarItem()
    {
        QObject::connect(&tray_, &QSystemTrayIcon::activated, &tray_, [this](QSystemTrayIcon::ActivationReason why) {
            if (why == QSystemTrayIcon::Trigger)
                openMenu();
        });
    }

    ~SystemTrayStatusBarItem() override
    {
        // The tray takes its icon window with it: that is no restart.
        if (iconWindow_ != nullptr)
            QObject::disconnect(iconWindow_, &QObject::destroyed, &tray_, nullptr);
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
    // Until the tray has embedded the icon (its window is then shown), Qt
    // reports it at the screen's origin: no place is known yet.
    QRect geometry() const override
    {
        const QWidget* icon = embeddedIconWidget();
        if (icon != nullptr && (icon->windowHandle() == nullptr || !icon->windowHandle()->isExposed()))
            return {};
        return tray_.geometry();
    }
    void setDropHandlers(DropHandlers handlers) override
    {
        filter_.handlers = std::move(handlers);
        attachDrops(kAttachAttempts);
    }

    void whenShown(std::function<void()> then) override
    {
        if (!QSystemTrayIcon::isSystemTrayAvailable()) {
            QTimer::singleShot(0, &tray_, std::move(then));
            return;
        }
        // The tray embeds the icon in its own time; once its window is
        // exposed, Qt has painted it.
        auto* poll = new QTimer(&tray_);
        poll->setInterval(kShownPollMilliseconds);
        QElapsedTimer waited;
        waited.start();
        QObject::connect(poll, &QTimer::timeout, &tray_, [poll, waited, then = std::move(then)] {
            const QWidget* icon = embeddedIconWidget();
            const bool shown = icon != nullptr && icon->windowHandle() != nullptr && icon->windowHandle()->isExposed();
            if (!shown && waited.elapsed() < kShownLimitMilliseconds)
                return;
            poll->stop();
            poll->deleteLater();
            then();
        });
        poll->start();
    }

private:
    // The icon window appears once the tray has embedded it, which may be
    // later than show(), and is made anew when the tray restarts; look for
    // it once a second for a minute each time. Trays that show the icon
    // themselves (StatusNotifierItem) have no such window and take no drops.
    void attachDrops(int attempts)
    {
        if (iconWindow_ != nullptr || !filter_.handlers.enter)
            return;
        if (QWidget* widget = embeddedIconWidget()) {
            iconWindow_ = widget;
            widget->setAcceptDrops(true);
            widget->installEventFilter(&filter_);
            // A restarted tray embeds a new icon window: take drops there too.
            QObject::connect(widget, &QObject::destroyed, &tray_, [this] {
                QTimer::singleShot(0, &tray_, [this] { attachDrops(kAttachAttempts); });
            });
            return;
        }
        if (attempts > 1)
            QTimer::singleShot(1000, &tray_, [this, attempts] { attachDrops(attempts - 1); });
        else
            os::log("The tray shows the status item without a window of its own: drops on the icon are not taken");
    }

    // The menu opens below the icon; Qt moves it up when the tray sits at the
    // bottom of the screen.
    void openMenu()
    {
        if (menu_ == nullptr || menu_->isVisible())
            return;
        const QRect icon = tray_.geometry();
        menu_->popup(icon.isNull() ? QCursor::pos() : icon.bottomLeft() + QPoint(0, 1));
    }

    DropFilter filter_;
    QSystemTrayIcon tray_;
    QPointer<QMenu> menu_;
    QPointer<QWidget> iconWindow_;
};

} // namespace

std::unique_ptr<StatusBarItem> makeSystemTrayStatusBarItem()
{
    return std::make_unique<SystemTrayStatusBarItem>();
}

} // namespace os::desktop
