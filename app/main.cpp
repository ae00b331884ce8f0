#include <mutex>
#include <optional>
#include <string>
#include <vector>

#ifdef KESTRIN_TEST_HOOKS
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include <sys/mman.h>
#endif

#include <QApplication>

#include "app/editor/PictureCopy.h"
#include "app/history/HistoryStore.h"
#include "app/preferences/Preferences.h"
#include "app/service/VLAPI.h"
#include "app/service/windows/AssignWindowController.h"
#include "app/service/windows/TaskController.h"
#include "app/shell/AboutController.h"
#include "app/shell/ActionController.h"
#include "app/shell/AppDelegate.h"
#include "app/shell/DeploymentConfiguration.h"
#include "app/shell/HandOverFolder.h"
#include "app/shell/HotKeyRegistrar.h"
#include "app/shell/MoveToApplicationsFolder.h"
#include "app/shell/NotificationController.h"
#include "app/shell/PrefGeneralController.h"
#include "app/shell/PreferencesController.h"
#include "app/status/StatusItem.h"
#include "app/widgets/PreviewController.h"
#include "kits/TallyKit/Tally.h"
#include "kits/crash/Blackbox.h"
#include "kits/crash/symbolication/BBXProcessReportOperation.h"
#include "kits/platform/TRSSettingsOnboardingManager.h"
#include "kits/platform/Trestle.h"
#include "kits/platform/network/TRSKitRoots.h"
#include "os/base/Bundle.h"
#include "os/base/DispatchQueue.h"
#include "os/base/HeapGiveBack.h"
#include "os/base/Log.h"
#include "os/base/NotificationCenter.h"
#include "os/base/ProcessActivity.h"
#include "os/desktop/Alert.h"
#include "os/desktop/AppearanceMonitor.h"
#include "os/desktop/ApplicationActivation.h"
#include "os/desktop/AreaCapture.h"
#include "os/desktop/FrontApplicationMonitor.h"
#include "os/desktop/HotKeyCenter.h"
#include "os/desktop/Application.h"
#include "os/desktop/PowerProfileMonitor.h"
#include "os/desktop/QtMainExecutor.h"
#include "os/desktop/ReachabilityMonitor.h"
#include "os/desktop/ScriptRunner.h"
#include "os/desktop/StatusBarItem.h"
#include "os/desktop/TerminationSignals.h"
#include "os/desktop/UrlHandOver.h"

namespace {

// How long the end of the process waits for work that holds off sudden
// termination (the analytics kit writing "app_terminated").
constexpr double kTerminationGraceSeconds = 2.0;

// The URLs the desktop started us with (the .desktop file's %u); Qt has
// already taken its own options out of the arguments.
std::vector<std::string> launchUrls()
{
    std::vector<std::string> urls;
    const QStringList arguments = QApplication::arguments();
    for (qsizetype i = 1; i < arguments.size(); ++i)
        if (arguments[i].contains(QStringLiteral("://")))
            urls.push_back(arguments[i].toStdString());
    return urls;
}

// The shell's windows that start-up makes once (the preview and the action
// window) and the About window, made anew each time it is asked for.
struct ShellWindows {
    std::unique_ptr<PreviewController> preview;
    std::unique_ptr<ActionController> action;
    std::unique_ptr<AboutController> about;
    std::unique_ptr<PreferencesController> preferences;
    // The task panel, inside the action window.
    TaskController* task = nullptr;

    void instantiate(SharingHost& host, os::desktop::AreaCapture* capture)
    {
        preview = std::make_unique<PreviewController>();
        action = std::make_unique<ActionController>();
        task = new TaskController(host, capture);
        action->setContent(task);
        action->adjustSize();
    }
    // The action window in front and key; the transparent window has no
    // shadow of its own to recompute, so a repaint stands for that.
    void showAction()
    {
        if (!action)
            return;
        action->show();
        action->raise();
        action->activateWindow();
        action->update();
    }
    void showAbout()
    {
        about = std::make_unique<AboutController>();
        about->show();
        about->raise();
        about->activateWindow();
    }
    void closePreview()
    {
        if (preview)
            preview->close();
    }
};

// The kit platform's settings download and onboarding, held until the status
// item's icon shows: the kits start before the status item, and the download
// first sets up its connection's trust, which the icon need not wait for and
// a crash report does not need. The settings already downloaded are read at
// once.
class SettingsOnboardingAfterTheIcon final : public TRSSettingsOnboarding {
public:
    void setManager(std::shared_ptr<TRSSettingsOnboarding> manager)
    {
        std::lock_guard lock(mutex_);
        manager_ = std::move(manager);
    }
    void beginSettingsAndOnboardingOperations(const std::optional<std::string>& APIKey,
                                              const os::Value::Dictionary& kitVersions) override
    {
        std::shared_ptr<TRSSettingsOnboarding> manager;
        {
            std::lock_guard lock(mutex_);
            if (!released_) {
                held_ = Held{APIKey, kitVersions};
                return;
            }
            manager = manager_;
        }
        if (manager)
            manager->beginSettingsAndOnboardingOperations(APIKey, kitVersions);
    }
    os::Value::Dictionary settingsDictionary() const override
    {
        std::shared_ptr<TRSSettingsOnboarding> manager;
        {
            std::lock_guard lock(mutex_);
            manager = manager_;
        }
        return manager ? manager->settingsDictionary() : os::Value::Dictionary{};
    }
    // Begins what was held; anything later begins at once.
    void release()
    {
        std::optional<Held> held;
        std::shared_ptr<TRSSettingsOnboarding> manager;
        {
            std::lock_guard lock(mutex_);
            released_ = true;
            held = std::move(held_);
            manager = manager_;
        }
        if (held && manager)
            manager->beginSettingsAndOnboardingOperations(held->APIKey, held->kitVersions);
    }

private:
    struct Held {
        std::optional<std::string> APIKey;
        os::Value::Dictionary kitVersions;
    };
    mutable std::mutex mutex_;
    std::shared_ptr<TRSSettingsOnboarding> manager_;
    std::optional<Held> held_;
    bool released_ = false;
};

#ifdef KESTRIN_TEST_HOOKS
// Test builds only: KESTRIN_TEST_CRASH makes the running application fault in
// its own code once start-up is over, "main-thread" on its main thread,
// "application-thread" on a thread of its own, or "before-icon" on its main
// thread at the main queue's first turn, while the tray icon is on its way, so
// that the crash tests see a real fault of the application, not a signal sent
// to it. Each function is kept out of line and is not left by a tail call, so
// the crashed thread's frames name them.
__attribute__((noinline)) void writeToANoAccessPageForTesting()
{
    // A page without access rather than a null pointer, which the sanitizers
    // would catch first.
    void* page = ::mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    volatile int* volatile nowhere = static_cast<volatile int*>(page);
    *nowhere = 42;
}

__attribute__((noinline)) void faultOnTheMainThreadForTesting()
{
    writeToANoAccessPageForTesting();
    asm volatile("" ::: "memory");
}

__attribute__((noinline)) void faultOnAnApplicationThreadForTesting()
{
    writeToANoAccessPageForTesting();
    asm volatile("" ::: "memory");
}

__attribute__((noinline)) void faultBeforeTheIconShowsForTesting()
{
    writeToANoAccessPageForTesting();
    asm volatile("" ::: "memory");
}

void crashBeforeTheIconWhenATestAsks()
{
    const char* crash = std::getenv("KESTRIN_TEST_CRASH");
    if (crash != nullptr && std::strcmp(crash, "before-icon") == 0)
        faultBeforeTheIconShowsForTesting();
}

// KESTRIN_TEST_HOLD_COPIES names a file: every Copy stays in flight until it
// exists, so a test can use the application meanwhile.
void holdCopiesWhenATestAsks()
{
    const char* file = std::getenv("KESTRIN_TEST_HOLD_COPIES");
    if (file == nullptr)
        return;
    PictureCopy::setHold([path = std::filesystem::path(file)] {
        while (!std::filesystem::exists(path))
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    });
}

void crashWhenATestAsks()
{
    const char* crash = std::getenv("KESTRIN_TEST_CRASH");
    if (crash == nullptr)
        return;
    if (std::strcmp(crash, "main-thread") == 0)
        faultOnTheMainThreadForTesting();
    else if (std::strcmp(crash, "application-thread") == 0)
        std::thread(faultOnAnApplicationThreadForTesting).detach();
}
#endif

} // namespace

int main(int argc, char** argv)
{
    // A screen-sized block freed goes back to the system at once.
    os::heap::mapLargeBlocksOnTheirOwn();
    os::desktop::Application app(argc, argv);
    // A menu-bar application: closing its last window does not end it.
    QApplication::setQuitOnLastWindowClosed(false);
    QApplication::setApplicationName(QStringLiteral("Vorlane Kestrin"));
    os::desktop::installQtMainExecutor();
#ifdef KESTRIN_TEST_HOOKS
    holdCopiesWhenATestAsks();
#endif

    // One instance per user: a second one hands its URLs to the first and ends.
    os::desktop::UrlHandOver handOver;
    const std::vector<std::string> urls = launchUrls();
    switch (handOver.becomePrimary()) {
    case os::desktop::UrlHandOver::Role::Secondary:
        if (urls.empty()) {
            os::log("Vorlane Kestrin is already running");
            return 0;
        }
        return handOver.send(urls) ? 0 : 1;
    case os::desktop::UrlHandOver::Role::Alone:
    case os::desktop::UrlHandOver::Role::Primary:
        break;
    }
    os::desktop::quitOnTerminationSignals();

    const os::Bundle& bundle = os::Bundle::main();
    os::log("Vorlane Kestrin " + bundle.shortVersionString() + " (" + bundle.version() + ") started");
    if (os::Result<std::filesystem::path> folder = HandOverFolder::prepare(); !folder)
        os::log("No hand-over folder: " + folder.error().localizedDescription());
    AssignWindowController::setExportFolder(HandOverFolder::location());

    const auto frontApplication = os::desktop::makeX11FrontApplicationMonitor();
    const auto reachability = os::desktop::makeQtReachabilityMonitor();
    const auto appearance = os::desktop::makeDesktopAppearanceMonitor();
    const os::desktop::PowerProfileMonitor powerProfile; // the analytics uploads' low-power time-out
    const auto areaCapture = os::desktop::makeScreenAreaCapture();
    const auto scripts = os::desktop::makeUnavailableScriptRunner();
    const auto hotKeyCenter = os::desktop::makeX11HotKeyCenter();
    AppComponents components; // the later subsystems plug themselves in here
    std::unique_ptr<StatusItem> statusItem;
    std::unique_ptr<HotKeyRegistrar> hotKeys;
    ShellWindows windows;
    // Every kit request (settings, onboarding, reports, events, beta) is pinned
    // to the kit service's roots (a test's stand-in root under test); the
    // settings and onboarding are made when the kits start and begin once the
    // icon shows.
    TRSSetKitRoots(DeploymentConfiguration::kitServiceRoots());
    const auto settingsOnboarding = std::make_shared<SettingsOnboardingAfterTheIcon>();
    Trestle::setSettingsAndOnboardingManagerFactory(
        [settingsOnboarding](const TRSApplicationIdentiferModel* model) -> std::shared_ptr<TRSSettingsOnboarding> {
            if (model == nullptr)
                return nullptr;
            settingsOnboarding->setManager(TRSSettingsOnboardingManager::make(*model, TRSKitRoots()));
            return settingsOnboarding;
        });
    components.startKits = [] {
        // The crash kit asks the user about a report through the alert slot.
        os::desktop::installMessageBoxAlertPresenter();
        // Reports of earlier launches are symbolicated before they are packaged.
        BBXProcessReportOperation::installAsReportProcessor();
        try {
            Trestle::with({Blackbox::kitClass(), Tally::kitClass()});
        } catch (const TRSException& exception) {
            os::log(std::string(exception.name()) + ": " + exception.reason());
        }
    };
    components.prepareStatusItem = [&statusItem] { if (statusItem) statusItem->prepareStatusItem(); };
    components.whenStatusItemShows = [&statusItem, settingsOnboarding](std::function<void()> then) {
        auto rest = [then = std::move(then), settingsOnboarding] {
            settingsOnboarding->release();
            then();
#ifdef KESTRIN_TEST_HOOKS
            // After the main queue's first turns that start-up asked for.
            os::DispatchQueue::main().async(crashWhenATestAsks);
#endif
        };
#ifdef KESTRIN_TEST_HOOKS
        os::DispatchQueue::main().async(crashBeforeTheIconWhenATestAsks);
#endif
        if (statusItem)
            statusItem->whenIconShows(std::move(rest));
        else
            rest();
    };
    components.setUpHistoryStore = [](const std::string& name) { HistoryStore::setUpDefault(name); };
    components.instantiateControllers = [&windows, &areaCapture, &hotKeyCenter] {
        windows.preferences = std::make_unique<PreferencesController>(hotKeyCenter.get(),
                                                                      [] { AppDelegate::shared()->logout(); });
        windows.instantiate(*AppDelegate::shared(), areaCapture.get());
    };
    components.setTaskFiles = [&windows](const os::Value::Array& files) { if (windows.task) windows.task->setFiles(files); };
    components.setTaskAutoClose = [&windows](bool autoClose) { if (windows.task) windows.task->setAutoClose(autoClose); };
    components.doTaskScreenshot = [&windows] { if (windows.task) windows.task->doScreenshot(); };
    components.dismissStatusPopUp = [] { NotificationController::dismiss(); };
    components.statusItemAnchor = [&statusItem] { return statusItem ? statusItem->anchorGeometry() : QRect(); };
    components.copySketchPlugin = [] { AppDelegate::shared()->copySketchPlugin(); };
    components.moveToApplicationsFolderIfNecessary = [] { moveToApplicationsFolderIfNecessary(); };
    components.showActionWindow = [&windows] { windows.showAction(); };
    components.prepareShortcutRecorder = [&hotKeys] { if (hotKeys) hotKeys->prepareShortcutRecorder(); };
    components.saveShortcutDefaults = [] { PrefGeneralController::saveShortcutDefaults(); };
    components.setStatusIcon = [&statusItem](unsigned status) { if (statusItem) statusItem->setStatus(status); };
    components.setActiveIcon = [&statusItem](bool active) { if (statusItem) statusItem->setActive(active); };
    components.showStatusPopUp = [&statusItem](const std::string& title, const std::string& url, unsigned status,
                                               double progress) {
        NotificationController::showFor([&statusItem] { return statusItem ? statusItem->anchorGeometry() : QRect(); },
                                        QString::fromStdString(title), QString::fromStdString(url),
                                        static_cast<int>(status), progress);
    };
    components.updateProjectMenu = [&statusItem] { if (statusItem) statusItem->updateProjectMenu(); };
    components.showUploadProgress = [&statusItem](float progress, double startTime) {
        NotificationController::showProgressIfNeededForView(statusItem ? statusItem->anchorGeometry() : QRect(),
                                                            progress, startTime);
    };
    DeploymentConfiguration configuration = DeploymentConfiguration::fromBundle(bundle);
    VLAPI::setServiceHost(configuration.serviceHost);
    AppDelegate delegate({&handOver, frontApplication.get(), reachability.get(), appearance.get(), areaCapture.get(),
                          scripts.get()},
                         std::move(components), std::move(configuration));
    VLAPI::setScreenshotNamer([&delegate] { return delegate.nameForScreenshoot(); });
    StatusItem::Hooks statusHooks;
    statusHooks.isDarkMode = [&appearance] { return appearance->isDark(); };
    statusHooks.newScreenshot = [&delegate](bool autoUpload) {
        delegate.newScreenshot(std::nullopt, autoUpload, false);
    };
    statusHooks.about = [&windows] { windows.showAbout(); };
    statusHooks.onCreateTaskShortcut = [&delegate] { delegate.onCreateTaskShortcut(); };
    statusHooks.signIn = [&delegate] { delegate.signIn(); };
    statusHooks.openPreferencesWindow = [&windows] { if (windows.preferences) windows.preferences->showWindow(); };
    statusHooks.closePreview = [&windows] { windows.closePreview(); };
    statusHooks.showNotificationTitle = [&delegate](const std::string& title, const std::string& text,
                                                    const std::string& url) {
        delegate.showNotificationTitle(title, text, url);
    };
    statusItem = std::make_unique<StatusItem>(delegate, os::desktop::makeSystemTrayStatusBarItem(),
                                              std::move(statusHooks));
    HotKeyRegistrar::Actions hotKeyActions;
    hotKeyActions.doScreenshot = [&statusItem] { statusItem->doScreenshot(); };
    hotKeyActions.onCreateTaskShortcut = [&delegate] { delegate.onCreateTaskShortcut(); };
    hotKeyActions.onSelectedAreaOpenShortcut = [&delegate] { delegate.onSelectedAreaOpenShortcut(); };
    hotKeyActions.onPhotoshopShortcut = [&delegate] { delegate.onPhotoshopShortcut(); };
    hotKeyActions.onCreateTaskWithScreenShortcut = [&delegate] { delegate.onCreateTaskWithScreenShortcut(); };
    hotKeys = std::make_unique<HotKeyRegistrar>(
        Preferences::store(), *hotKeyCenter,
        HotKeyRegistrar::MenuItems{statusItem->menuItemWithTag(StatusItem::kTagScreenshot),
                                   statusItem->menuItemWithTag(StatusItem::kTagCreateTask)},
        std::move(hotKeyActions));

    delegate.applicationWillFinishLaunching();
    // Handled once start-up has finished, before any a second instance hands
    // over meanwhile.
    for (const std::string& url : urls)
        handOver.enqueue(url);
    delegate.applicationDidFinishLaunching({"NSApplicationDidFinishLaunchingNotification", &app,
                                            {{"NSApplicationLaunchIsDefaultLaunchKey", urls.empty()}}});

    os::desktop::postApplicationActivationNotifications();
    const int status = QApplication::exec();
    os::NotificationCenter::defaultCenter().post(os::desktop::kWillTerminateNotification, &app);
    delegate.applicationWillTerminate();
    NotificationController::dismiss();
    hotKeys.reset(); // shows its keys in the status menu
    statusItem.reset();
    if (!os::activity::waitUntilSuddenTerminationEnabled(os::Seconds(kTerminationGraceSeconds)))
        os::log("Vorlane Kestrin terminated with work still held");
    os::log("Vorlane Kestrin terminated");
    return status;
}
