#pragma once

#include <functional>
#include <memory>

#include <QIcon>
#include <QRect>

class QDragMoveEvent;
class QDropEvent;
class QMenu;
class QWidget;

namespace os::desktop {

// Our NSStatusItem: the application's icon in the desktop's system tray and
// the menu it opens. A right click opens the menu (the tray's context menu)
// and so does a left click (at the icon, or at the pointer where the tray
// does not say where the icon is). Main thread only.
class StatusBarItem {
public:
    virtual ~StatusBarItem();

    // The menu both clicks open; it must outlive the item.
    virtual void setMenu(QMenu* menu) = 0;
    virtual void setIcon(const QIcon& icon) = 0;
    virtual void show() = 0;
    // The icon's place on the screen; null when the tray does not tell.
    virtual QRect geometry() const = 0;

    // Drags over the icon, where the tray lets them reach it: `enter` accepts
    // or ignores the drag as it enters and as it moves, `drop` takes it.
    struct DropHandlers {
        std::function<void(QDragMoveEvent& event)> enter;
        std::function<void(QDropEvent& event)> drop;
    };
    virtual void setDropHandlers(DropHandlers handlers) = 0;

    // Calls `then` once, from the event loop, when the shown icon is in the
    // tray and painted; where no tray shows it in a window of our own, at
    // the latest after a second.
    virtual void whenShown(std::function<void()> then) = 0;
};

// Over QSystemTrayIcon. Logs once when the desktop has no system tray (the
// icon then appears as soon as one starts). Drops reach the icon only where
// Qt embeds it as a window of its own (an XEmbed tray): that window is made
// to take them.
std::unique_ptr<StatusBarItem> makeSystemTrayStatusBarItem();

// Holds what it is given, for tests and for desktops without a tray.
class RecordingStatusBarItem final : public StatusBarItem {
public:
    void setMenu(QMenu* menu) override { menu_ = menu; }
    void setIcon(const QIcon& icon) override
    {
        icon_ = icon;
        ++iconChanges_;
    }
    void show() override { shown_ = true; }
    QRect geometry() const override { return geometry_; }
    void setDropHandlers(DropHandlers handlers) override { dropHandlers_ = std::move(handlers); }
    // At once: there is no tray to wait for.
    void whenShown(std::function<void()> then) override { then(); }

    const DropHandlers& dropHandlers() const { return dropHandlers_; }
    QMenu* menu() const { return menu_; }
    const QIcon& icon() const { return icon_; }
    int iconChanges() const { return iconChanges_; }
    bool shown() const { return shown_; }
    void setGeometry(QRect geometry) { geometry_ = geometry; }

private:
    QMenu* menu_ = nullptr;
    QIcon icon_;
    int iconChanges_ = 0;
    bool shown_ = false;
    QRect geometry_;
    DropHandlers dropHandlers_;
};

// Whether `window` is the tray's embedded icon of a status item (which no
// hiding of the application's windows may touch).
bool isStatusBarItemWindow(const QWidget& window);

} // namespace os::desktop
