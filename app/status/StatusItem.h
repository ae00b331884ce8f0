#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QObject>
#include <QRect>
#include <QUrl>

#include "app/history/HistoryItem.h"
#include "app/status/StatusItemDrop.h"
#include "os/base/Value.h"

class AppDelegate;
class QAction;
class QMenu;
class QWidget;

namespace os::desktop {
class StatusBarItem;
}

// The application's status item: its icon in the tray, the icon's states and
// the status menu with its Uploads and Projects submenus. The state itself
// (status, active, projects) stays in AppDelegate, whose setStatus() and
// setActive() reach setStatus() and setActive() here. Main thread only.
//
// The menu's items are identified by tag (QAction::data() holds the tag,
// history and project entries hold their record):
//
// | tag | item                        | hidden                      |
// |-----|-----------------------------|-----------------------------|
// |   1 | Take Screenshot             | never                       |
// |   2 | Create Task                 | signed out                  |
// |   3 | Uploads (submenu)           | signed out                  |
// |   4 | Projects (submenu)          | signed out, by              |
// |     |                             | updateProjectMenu()         |
// |   5 | Sign Out (<name>)           | signed out                  |
// |   6 | Open Vorlane                | never                       |
// |   7 | Sign In...                  | signed in                   |
// |   8 | Public Gallery              | never                       |
// |   9 | Auto Upload                 | never                       |
// |  10 | Quit                        | never                       |
// |  11 | Clear Caches                | signed out                  |
// |  12 | Preferences...              | never                       |
// |  13 | About Vorlane Kestrin       | never                       |
// |  99 | Reset Status Icon (debug)   | always                      |
// | 999 | an Uploads entry            | (submenu)                   |
//
// Projects is not validated: its visibility is menuWillOpen()'s, so that a
// project list of one entry hides it.
class StatusItem : public QObject {
public:
    enum Tag : int {
        kTagScreenshot = 1,
        kTagCreateTask = 2,
        kTagUploads = 3,
        kTagProjects = 4,
        kTagSignOut = 5,
        kTagOpenBrowser = 6,
        kTagSignIn = 7,
        kTagGallery = 8,
        kTagAutoUpload = 9,
        kTagQuit = 10,
        kTagClearCaches = 11,
        kTagPreferences = 12,
        kTagAbout = 13,
        kTagDebug = 99,
        kTagHistoryEntry = 999,
    };

    // What the menu asks of windows and services owned elsewhere. Empty ones
    // are skipped, except where a default is given.
    struct Hooks {
        // A capture: newScreenshot(nil, autoUpload, openProjects = NO).
        std::function<void(bool autoUpload)> newScreenshot;
        std::function<void()> onCreateTaskShortcut;
        std::function<void()> openPreferencesWindow;
        std::function<void()> about;
        // The Sign In item: the magic-link sign-in.
        std::function<void()> signIn;
        // The plain notice (the status pop-up with status 0).
        std::function<void(const std::string& title, const std::string& text, const std::string& url)>
            showNotificationTitle;
        // Closes the preview window, whenever a menu closes.
        std::function<void()> closePreview;
        // Default: QDesktopServices::openUrl.
        std::function<void(const QUrl& url)> openUrl;
        // The Quit item. Default: QCoreApplication::quit().
        std::function<void()> terminate;
        // Default: the desktop appearance is light.
        std::function<bool()> isDarkMode;
    };

    static constexpr int kHistoryTitleLimit = 50;
    static constexpr const char* kClickSound = "Click.mp3";
    static constexpr const char* kCopiedTitle = "Screenshot uploaded and link copied!";
    static constexpr const char* kSignOutTitle = "Sign Out (%@)";
    static constexpr const char* kUnnamed = "Unnamed";
    static constexpr const char* kGalleryFormat = "%@/%@";
    static constexpr const char* kGalleryPath = "public";

    StatusItem(AppDelegate& delegate, std::unique_ptr<os::desktop::StatusBarItem> item, Hooks hooks);
    ~StatusItem() override;

    // Icon names for the current appearance. Dark: the "black" names.
    bool isDarkMode() const;
    std::string normalIconName() const;
    std::string normalIconNameActive() const;
    std::string activeIconName() const;
    std::string feedIconName() const;
    static std::string errorIconName();
    static std::string uploadingIconName();
    static std::string offlineIconName();
    // The name for a StatusIconState; none for values above 5.
    std::optional<std::string> iconNameForStatus(unsigned status) const;

    // Shows the icon in the normal state with the status menu.
    void prepareStatusItem();
    // Calls `then` once the icon shows in the tray (see StatusBarItem::whenShown).
    void whenIconShows(std::function<void()> then);
    // The image of the state; other values change nothing.
    void setStatus(unsigned status);
    unsigned getStatus() const;
    // The active image, or the normal one.
    void setActive(bool active);
    // The image name shown last.
    const std::string& iconName() const { return iconName_; }
    // Where the icon is on the screen, for pop-ups; null when unknown.
    QRect anchorGeometry() const;

    QMenu& statusMenu() const { return *statusMenu_; }
    QAction* menuItemWithTag(int tag) const;
    StatusItemDrop& drop() { return drop_; }

    // Menu callbacks.
    void menuWillOpen(QMenu& menu);
    void menuDidClose(QMenu& menu);
    // Enables the item and shows or hides it by its tag and the sign-in.
    bool validateMenuItem(QAction& item) const;

    void populateHistoryMenu();
    void apply(QAction& item, const HistoryItem& historyItem) const;
    static std::optional<HistoryItem> historyItemFromSender(const QAction& sender);
    void menuActionSelect(const QAction& sender);
    void menuActionCopy(const QAction& sender);

    void updateProjectMenu();
    void apply(QAction& item, const os::Value& project) const;
    void menuProjectSelect(const QAction& sender);

    // Menu actions.
    void doScreenshot();
    void doCreateTask();
    void doOpenBrowser();
    void gallery();
    void doSettings();
    // Sign Out and Clear Caches.
    void logout();
    void doLogin() {}
    void about();

    // Centres `window` horizontally on the primary screen, keeping its top.
    static void atachToCurrentScreen(QWidget& window);
    // The name of the assignee `personId` of project `projectId`, else "Unnamed".
    std::string senderNameWithId(const os::Value& personId, const os::Value& projectId) const;

private:
    void buildMenu();
    QAction* addItem(const QString& title, int tag, std::function<void()> action);
    void showIcon(const std::string& name);
    void openUrl(const QUrl& url) const;

    AppDelegate& delegate_;
    std::unique_ptr<os::desktop::StatusBarItem> item_;
    Hooks hooks_;
    std::unique_ptr<QMenu> statusMenu_;
    QAction* uploadsMenuItem_ = nullptr;
    QAction* projectsMenuItem_ = nullptr;
    QAction* signOutMenuItem_ = nullptr;
    QAction* autoUploadItem_ = nullptr;
    std::string iconName_;
    StatusItemDrop drop_;
};
