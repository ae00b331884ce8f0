/*
 * Drives the status-bar icon and its menu. The constructor fills default hooks for opening URLs
 * and quitting, then builds a fixed menu whose actions carry integer tags in a property. Each time
 * the menu is about to show, menuWillOpen() rebuilds the Uploads and Projects submenus and
 * refreshes the sign-out title and the auto-upload check. validateMenuItem() then hides entries by
 * tag, depending on whether a token is stored. History and project entries keep their record in
 * the action's data and open its link through openUrl(), which passes only web links to the hook.
 */
#include "app/status/StatusItem.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QMenu>
#include <QPixmap>
#include <QScreen>
#include <QTimer>
#include <QVariant>
#include <QWidget>

#include "app/history/HistoryStore.h"
#include "app/preferences/Preferences.h"
#include "app/shell/AppDelegate.h"
#include "app/shell/WebLink.h"
#include "app/widgets/Truncate.h"
#include "os/base/Bundle.h"
#include "os/base/Format.h"
#include "os/base/Log.h"
#include "os/desktop/BundleImage.h"
#include "os/desktop/Pasteboard.h"
#include "os/desktop/SoundPlayer.h"
#include "os/desktop/StatusBarItem.h"

namespace {

// The images of a state on a dark and on a light panel. The "black" pictures
// are drawn light, for dark panels; see resources/README.md.
struct IconPair {
    const char* dark;
    const char* light;
};

constexpr IconPair kNormalIcon{"ico-tray-black-normal", "ico-tray-white-normal"};
constexpr IconPair kFeedIcon{"ico-tray-black-newfeed", "ico-tray-white-newfeed"};
constexpr IconPair kActiveIcon{"ico-tray-black-active", "ico-tray-white-active"};
constexpr const char* kOfflineIcon = "ico-tray-internerlost";
constexpr const char* kErrorIcon = "ico-tray-error";
constexpr const char* kUploadingIcon = "ico-tray-uploading";

// The tag rides on a property of the action, so that its data is free for
// the entry's record (a HistoryItem or a project dictionary).
constexpr const char* kTagProperty = "kestrinTag";

// An action without the property reads as tag 0.
int tagOf(const QAction& action)
{
    return action.property(kTagProperty).toInt();
}

void setTag(QAction& action, int tag)
{
    action.setProperty(kTagProperty, tag);
}

QString localized(const char* key)
{
    return QString::fromStdString(os::Bundle::main().localizedString(key));
}

} // namespace

StatusItem::StatusItem(AppDelegate& delegate, std::unique_ptr<os::desktop::StatusBarItem> item, Hooks hooks)
    : delegate_(delegate),
      item_(std::move(item)),
      hooks_(std::move(hooks)),
      drop_([this](const os::Value::Array& items) { delegate_.statusItemDidDropFiles(items, false, true); })
{
    // Missing hooks get desktop defaults here, so openUrl() and Quit call these two without a
    // check; the other hooks are tested at each use.
    if (!hooks_.openUrl)
        hooks_.openUrl = [](const QUrl& url) { QDesktopServices::openUrl(url); };
    if (!hooks_.terminate)
        hooks_.terminate = [] { QCoreApplication::quit(); };
    buildMenu();
}

StatusItem::~StatusItem()
{
    // The bar item is told to drop its menu before this object's members are destroyed.
    if (item_)
        item_->setMenu(nullptr);
}

bool StatusItem::isDarkMode() const
{
    // With no dark-mode hook the light-panel pictures are used.
    return hooks_.isDarkMode && hooks_.isDarkMode();
}

std::string StatusItem::normalIconName() const
{
    return isDarkMode() ? kNormalIcon.dark : kNormalIcon.light;
}

std::string StatusItem::normalIconNameActive() const
{
    // The active form of the normal icon is the active picture itself.
    return activeIconName();
}

std::string StatusItem::activeIconName() const
{
    return isDarkMode() ? kActiveIcon.dark : kActiveIcon.light;
}

std::string StatusItem::feedIconName() const
{
    return isDarkMode() ? kFeedIcon.dark : kFeedIcon.light;
}

std::string StatusItem::errorIconName()
{
    return kErrorIcon;
}

std::string StatusItem::uploadingIconName()
{
    return kUploadingIcon;
}

std::string StatusItem::offlineIconName()
{
    return kOfflineIcon;
}

// Status codes 0 to 5 map to normal, new feed, offline, active, error and uploading; any other
// value gives nullopt, and setStatus() then leaves the icon unchanged.
std::optional<std::string> StatusItem::iconNameForStatus(unsigned status) const
{
    switch (status) {
    case 0: return normalIconName();
    case 1: return feedIconName();
    case 2: return offlineIconName();
    case 3: return activeIconName();
    case 4: return errorIconName();
    case 5: return uploadingIconName();
    default: return std::nullopt;
    }
}

void StatusItem::prepareStatusItem()
{
    // Menu, icon, visibility and drop handlers are installed here, not in the constructor, which
    // only builds the menu.
    item_->setMenu(statusMenu_.get());
    showIcon(normalIconName());
    item_->show();
    // Enter and move events share one handler, so both get the same answer.
    item_->setDropHandlers({[this](QDragMoveEvent& event) { drop_.dragEnterEvent(event); },
                            [this](QDropEvent& event) { drop_.dropEvent(event); }});
}

void StatusItem::whenIconShows(std::function<void()> then)
{
    item_->whenShown(std::move(then));
}

void StatusItem::setStatus(unsigned status)
{
    if (std::optional<std::string> name = iconNameForStatus(status))
        showIcon(*name);
}

unsigned StatusItem::getStatus() const
{
    // The status lives in the delegate; setStatus() here changes only the icon.
    return delegate_.status();
}

void StatusItem::setActive(bool active)
{
    showIcon(active ? normalIconNameActive() : normalIconName());
}

QRect StatusItem::anchorGeometry() const
{
    return item_->geometry();
}

void StatusItem::showIcon(const std::string& name)
{
    // The name is remembered even when no image is found, in which case an empty icon is set.
    iconName_ = name;
    const QImage image = os::desktop::imageNamed(name);
    item_->setIcon(image.isNull() ? QIcon() : QIcon(QPixmap::fromImage(image)));
}

QAction* StatusItem::addItem(const QString& title, int tag, std::function<void()> action)
{
    QAction* item = statusMenu_->addAction(title);
    setTag(*item, tag);
    // Entries added with a null action (Uploads, Projects, Auto Upload) get no trigger connection
    // here.
    if (action)
        connect(item, &QAction::triggered, this, [action = std::move(action)] { action(); });
    return item;
}

void StatusItem::buildMenu()
{
    statusMenu_ = std::make_unique<QMenu>();
    statusMenu_->setToolTipsVisible(true);
    addItem(localized("Take Screenshot"), kTagScreenshot, [this] { doScreenshot(); });
    addItem(localized("Create Task"), kTagCreateTask, [this] { doCreateTask(); });
    statusMenu_->addSeparator();
    // Uploads and Projects only host submenus, which are filled each time the menu opens.
    uploadsMenuItem_ = addItem(localized("Uploads"), kTagUploads, nullptr);
    projectsMenuItem_ = addItem(localized("Projects"), kTagProjects, nullptr);
    addItem(localized("Open Vorlane"), kTagOpenBrowser, [this] { doOpenBrowser(); });
    addItem(localized("Public Gallery"), kTagGallery, [this] { gallery(); });
    statusMenu_->addSeparator();
    autoUploadItem_ = addItem(localized("Auto Upload"), kTagAutoUpload, nullptr);
    autoUploadItem_->setCheckable(true);
    // Qt has toggled the item before it reports the trigger; changeAutoUpload
    // flips it itself, from the stored state.
    connect(autoUploadItem_, &QAction::triggered, this, [this] {
        autoUploadItem_->setChecked(Preferences::dropAutoUpload());
        delegate_.changeAutoUpload(*autoUploadItem_);
    });
    addItem(localized("Preferences…"), kTagPreferences, [this] { doSettings(); });
    statusMenu_->addSeparator();
    addItem(localized("Sign In…"), kTagSignIn, [this] {
        if (hooks_.signIn)
            hooks_.signIn();
        else
            doLogin();
    });
    // The sign-out title is formatted with an empty name here and refilled with the user's name on
    // each opening.
    signOutMenuItem_ = addItem(QString::fromStdString(os::format(kSignOutTitle, "")), kTagSignOut,
                               [this] { logout(); });
    addItem(localized("Clear Caches"), kTagClearCaches, [this] { logout(); });
    addItem(localized("Reset Status Icon"), kTagDebug, [this] { delegate_.setStatus(AppDelegate::kStatusNormal); });
    statusMenu_->addSeparator();
    addItem(localized("About Vorlane Kestrin"), kTagAbout, [this] { about(); });
    addItem(localized("Quit"), kTagQuit, [this] { hooks_.terminate(); });

    // Validation runs as the menu is about to show, after the will-open
    // callback. Projects is left to updateProjectMenu(), which hides it
    // signed out as validation would, and also for a list of one entry.
    connect(statusMenu_.get(), &QMenu::aboutToShow, this, [this] {
        menuWillOpen(*statusMenu_);
        // Separators are skipped; every other action, including the Uploads host, is shown or
        // hidden by its tag.
        for (QAction* item : statusMenu_->actions())
            if (!item->isSeparator() && item != projectsMenuItem_)
                validateMenuItem(*item);
    });
    connect(statusMenu_.get(), &QMenu::aboutToHide, this, [this] { menuDidClose(*statusMenu_); });
}

QAction* StatusItem::menuItemWithTag(int tag) const
{
    for (QAction* item : statusMenu_->actions())
        if (tagOf(*item) == tag)
            return item;
    return nullptr;
}

void StatusItem::menuWillOpen(QMenu& menu)
{
    // Only the main menu refreshes; any other menu passed in changes nothing.
    if (&menu != statusMenu_.get())
        return;
    populateHistoryMenu();
    updateProjectMenu();
    signOutMenuItem_->setText(
        QString::fromStdString(os::format(localized(kSignOutTitle).toStdString(), Preferences::name().value_or(""))));
    autoUploadItem_->setChecked(Preferences::dropAutoUpload());
}

void StatusItem::menuDidClose(QMenu& menu)
{
    // Every submenu's closing also runs the close-preview hook, but only the main menu's closing
    // deactivates the icon.
    if (&menu == statusMenu_.get())
        delegate_.setActive(false);
    if (hooks_.closePreview)
        hooks_.closePreview();
}

bool StatusItem::validateMenuItem(QAction& item) const
{
    const int tag = tagOf(item);
    bool hidden = false;
    // Signed in, only Sign In hides; signed out, the entries that need an account hide. The debug
    // entry always hides and Quit always shows, whatever the token.
    if (Preferences::token())
        hidden = tag == kTagSignIn;
    else
        hidden = tag == kTagCreateTask || tag == kTagUploads || tag == kTagProjects || tag == kTagSignOut ||
                 tag == kTagClearCaches;
    if (tag == kTagDebug)
        hidden = true;
    if (tag == kTagQuit)
        hidden = false;
    item.setVisible(!hidden);
    // Every entry validated here is enabled, and true is returned for each.
    item.setEnabled(true);
    return true;
}

void StatusItem::populateHistoryMenu()
{
    // A new submenu each time; the old one goes with the action's menu.
    auto* menu = new QMenu(statusMenu_.get());
    menu->setToolTipsVisible(true);
    connect(menu, &QMenu::aboutToHide, this, [this, menu] { menuDidClose(*menu); });
    if (QMenu* old = uploadsMenuItem_->menu())
        old->deleteLater();
    uploadsMenuItem_->setMenu(menu);
    uploadsMenuItem_->setEnabled(true);

    HistoryStore* store = HistoryStore::defaultStore();
    // With no store, or when the read fails, the Uploads submenu stays empty but enabled.
    if (store == nullptr) {
        os::log("History: no store, the Uploads menu is empty");
        return;
    }
    // At most HistoryItem::kLimit of the newest records are listed.
    os::Result<std::vector<HistoryItem>> items = store->newest(HistoryItem::kLimit);
    if (!items) {
        os::log("History: " + items.error().localizedDescription());
        return;
    }
    for (const HistoryItem& record : *items) {
        QAction* entry = menu->addAction(QString());
        apply(*entry, record);
        entry->setEnabled(true);
        entry->setToolTip(localized("Hold Shift to copy the link"));
        connect(entry, &QAction::triggered, this, [this, entry] {
            // Shift is read when the entry fires: held, the link is copied; otherwise the link is
            // opened.
            if (QGuiApplication::keyboardModifiers().testFlag(Qt::ShiftModifier))
                menuActionCopy(*entry);
            else
                menuActionSelect(*entry);
        });
    }
}

void StatusItem::apply(QAction& item, const HistoryItem& historyItem) const
{
    setTag(item, kTagHistoryEntry);
    item.setData(QVariant::fromValue(historyItem));
    // Long names are cut at a word boundary to kHistoryTitleLimit.
    item.setText(truncateByWordWithLimit(QString::fromStdString(historyItem.name), kHistoryTitleLimit));
}

std::optional<HistoryItem> StatusItem::historyItemFromSender(const QAction& sender)
{
    const QVariant represented = sender.data();
    // The data holds either the history record itself or an action whose data holds one; anything
    // else gives nullopt.
    if (represented.canConvert<HistoryItem>())
        return represented.value<HistoryItem>();
    if (const auto* inner = qobject_cast<const QAction*>(represented.value<QObject*>()))
        if (inner->data().canConvert<HistoryItem>())
            return inner->data().value<HistoryItem>();
    return std::nullopt;
}

void StatusItem::menuActionSelect(const QAction& sender)
{
    if (std::optional<HistoryItem> record = historyItemFromSender(sender))
        openUrl(QUrl(QString::fromStdString(record->path), QUrl::StrictMode));
}

void StatusItem::menuActionCopy(const QAction& sender)
{
    const std::optional<HistoryItem> record = historyItemFromSender(sender);
    if (!record)
        return;
    // The menu is hidden and the icon deactivated before the link goes to the pasteboard.
    statusMenu_->hide();
    delegate_.setActive(false);
    os::desktop::Pasteboard& pasteboard = os::desktop::Pasteboard::general();
    pasteboard.clearContents();
    pasteboard.writeString(QString::fromStdString(record->path));
    if (hooks_.showNotificationTitle)
        hooks_.showNotificationTitle(localized(kCopiedTitle).toStdString(), record->path, record->path);
    os::desktop::SoundPlayer::shared().play(kClickSound);
}

void StatusItem::updateProjectMenu()
{
    if (!Preferences::token()) {
        projectsMenuItem_->setVisible(false);
        return;
    }
    const os::Value::Array& projects = delegate_.projects();
    // The Projects entry shows only with two or more projects. With one project the submenu is
    // still built but stays hidden; with none, no new submenu is built.
    projectsMenuItem_->setVisible(projects.size() >= 2);
    if (projects.empty())
        return;
    auto* menu = new QMenu(statusMenu_.get());
    connect(menu, &QMenu::aboutToHide, this, [this, menu] { menuDidClose(*menu); });
    projectsMenuItem_->setEnabled(true);
    for (const os::Value& project : projects) {
        QAction* entry = menu->addAction(QString());
        apply(*entry, project);
        entry->setEnabled(true);
        connect(entry, &QAction::triggered, this, [this, entry] { menuProjectSelect(*entry); });
    }
    // The new submenu is attached only once it is filled, and the previous one is deleted later.
    if (QMenu* old = projectsMenuItem_->menu())
        old->deleteLater();
    projectsMenuItem_->setMenu(menu);
}

void StatusItem::apply(QAction& item, const os::Value& project) const
{
    // Projects are dictionaries: the entry shows the "name" field and keeps the whole dictionary
    // as its data for menuProjectSelect().
    item.setText(QString::fromStdString(project["name"].stringValue()));
    item.setData(QVariant::fromValue(project));
}

void StatusItem::menuProjectSelect(const QAction& sender)
{
    const os::Value project = sender.data().value<os::Value>();
    // The project's "url" field is parsed strictly; a missing or malformed one fails isWebLink()
    // and nothing opens.
    openUrl(QUrl(QString::fromStdString(project["url"].stringValue()), QUrl::StrictMode));
}

void StatusItem::doScreenshot()
{
    // The capture uses the auto-upload setting stored at the moment of the click.
    if (hooks_.newScreenshot)
        hooks_.newScreenshot(Preferences::dropAutoUpload());
}

void StatusItem::doCreateTask()
{
    if (hooks_.onCreateTaskShortcut)
        hooks_.onCreateTaskShortcut();
}

void StatusItem::doOpenBrowser()
{
    // The service host from the delegate's configuration is opened as it stands, subject to the
    // web-link check.
    openUrl(QUrl(QString::fromStdString(delegate_.configuration().serviceHost), QUrl::StrictMode));
}

void StatusItem::gallery()
{
    // The gallery link joins the service host and kGalleryPath through kGalleryFormat.
    openUrl(QUrl(QString::fromStdString(os::format(kGalleryFormat, delegate_.configuration().serviceHost, kGalleryPath)),
                 QUrl::StrictMode));
}

void StatusItem::doSettings()
{
    if (hooks_.openPreferencesWindow)
        hooks_.openPreferencesWindow();
}

void StatusItem::logout()
{
    delegate_.logout();
}

void StatusItem::about()
{
    if (hooks_.about)
        hooks_.about();
}

void StatusItem::openUrl(const QUrl& url) const
{
    // A record or project whose link is no web page opens nothing.
    if (!isWebLink(url)) {
        os::log("Not opened, no valid URL: " + url.toString().toStdString());
        return;
    }
    // Only links that passed the check reach the hook, which by default hands them to
    // QDesktopServices.
    hooks_.openUrl(url);
}

void StatusItem::atachToCurrentScreen(QWidget& window)
{
    // The window is centred horizontally on the primary screen and keeps its vertical position;
    // with no primary screen nothing moves.
    const QScreen* screen = QGuiApplication::primaryScreen();
    if (screen == nullptr)
        return;
    const QRect area = screen->geometry();
    const QRect frame = window.frameGeometry();
    // Example: a screen at x 0 that is 1920 wide and a frame 400 wide put the window at x 760.
    window.move(qRound(area.x() + area.width() / 2.0 - frame.width() / 2.0), frame.y());
}

std::string StatusItem::senderNameWithId(const os::Value& personId, const os::Value& projectId) const
{
    // The localized unnamed text stays unless an assignee with a matching id is found in a project
    // with a matching id; when several match, the last one found wins.
    std::string name = localized(kUnnamed).toStdString();
    for (const os::Value& project : delegate_.projects()) {
        if (!(project["id"] == projectId))
            continue;
        if (const os::Value::Array* assignees = project["assignees"].asArray())
            for (const os::Value& assignee : *assignees)
                if (assignee["id"] == personId)
                    name = assignee["name"].stringValue();
    }
    return name;
}
