#pragma once

#include <filesystem>
#include <functional>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QImage>
#include <QPointer>

#include "app/editor/DrawControllerNew.h"
#include "app/editor/EditorHost.h"
#include "app/editor/VLNotice.h"
#include "app/service/windows/AssignWindowController.h"
#include "app/service/windows/SharingHost.h"

#include "app/shell/AppComponents.h"
#include "app/shell/DeploymentConfiguration.h"
#include "os/base/DispatchGroup.h"
#include "os/base/Error.h"
#include "os/base/NotificationCenter.h"
#include "os/base/Timer.h"
#include "os/base/Value.h"

class QAction;

namespace os::desktop {
class AppearanceMonitor;
class AreaCapture;
class ScriptRunner;
class FrontApplicationMonitor;
class ReachabilityMonitor;
class UrlEventSource;
enum class ReachabilityStatus : int;
} // namespace os::desktop

// The hub of the application: start-up and termination, the two URL schemes,
// the front application, and the state the rest of the shell works on. One
// exists for the life of the process, created by main(); everything runs on
// the main thread.
class AppDelegate : public EditorHost, public SharingHost {
public:
    // The desktop services the delegate listens to; they outlive it.
    struct DesktopServices {
        os::desktop::UrlEventSource* urlEvents = nullptr;
        os::desktop::FrontApplicationMonitor* frontApplication = nullptr;
        os::desktop::ReachabilityMonitor* reachability = nullptr;
        os::desktop::AppearanceMonitor* appearance = nullptr;
        // The capture of a dragged area and the scripting of other
        // applications (the entry points).
        os::desktop::AreaCapture* areaCapture = nullptr;
        os::desktop::ScriptRunner* scripts = nullptr;
    };

    static constexpr const char* kCrashOnExceptionsKey = "NSApplicationCrashOnExceptions";
    static constexpr const char* kHistoryStoreName = "data";
    static constexpr const char* kPhotoshopIdentifier = "com.adobe.Photoshop";
    static constexpr const char* kAuthScheme = "vrln-auth://";
    static constexpr const char* kHandOverScheme = "vrln-d://";
    // The largest hand-over property list read: artboards as PNG data.
    static constexpr std::size_t kMaximumHandOverBytes = std::size_t{256} << 20;
    static constexpr const char* kArtboardsKey = "artboards";
    // StatusIconState values that the delegate itself sets.
    static constexpr unsigned kStatusNormal = 0;
    static constexpr unsigned kStatusOffline = 2;
    static constexpr unsigned kStatusError = 4;
    static constexpr unsigned kStatusUploading = 5;

    AppDelegate(DesktopServices desktop, AppComponents components,
                DeploymentConfiguration configuration);
    ~AppDelegate() override;
    AppDelegate(const AppDelegate&) = delete;
    AppDelegate& operator=(const AppDelegate&) = delete;

    // The application's delegate, for the rest of the application; null
    // before main() creates it.
    static AppDelegate* shared();

    // Before launch finishes: registerApp(). From here until start-up has
    // finished, URLs that arrive are held, and handled in order after it.
    void applicationWillFinishLaunching();
    // Installs getUrl() as the handler of the URLs the desktop opens.
    void registerApp();
    // The start-up sequence: steps 1-3, the kits (4) and the status item (5)
    // at once, the rest (finishLaunching) once its icon shows.
    void applicationDidFinishLaunching(const os::Notification& notification);
    // Steps 6-18, then the first capture's preparation.
    void finishLaunching();
    // Stops reachability monitoring; preferences are already on disk. The
    // pictures of Sends still under way are kept as a failed Send's are, and
    // those of failed Sends still being written are waited for.
    void applicationWillTerminate();

    // One URL opened with one of our schemes.
    void getUrl(const std::string& url);

    void setupAppFrontSwitchedHandler();
    void appFrontSwitched();
    // Reloads the status icon in the variant for the new appearance.
    void darkModeChanged();
    // The status menu's auto-upload item: flips it and stores the new state.
    void changeAutoUpload(QAction& sender);
    // "Untitled_" and today's date in the short date style.
    std::string generateTaskName() const;

    unsigned status() const { return status_; }
    void setStatus(unsigned status) override;
    bool active() const { return active_; }
    void setActive(bool active) override;

    const DeploymentConfiguration& configuration() const { return configuration_; }
    // The project list everything shows: the temporary project, named
    // "Public screenshot", first when there is one; and the list without it.
    const os::Value::Array& projects() const override { return projects_; }
    void setProjects(os::Value::Array projects) { projects_ = std::move(projects); }
    const os::Value::Array& projectsWithoutPublic() const override { return projectsWithoutPublic_; }
    // The upload window of the last hand-over with selection; null once closed.
    AssignWindowController* assignWindowController() const { return assignWindowController_.data(); }
    // The string value of the temporary project's "id"; empty until a list
    // with one has loaded.
    const std::string& temporaryProjectId() const { return temporaryProjectId_; }
    // Whether the last hand-over to the upload window held several items.
    bool multipleFiles() const { return multipleFiles_; }
    // Start-up step 1 by default: the S3 uploads' region and endpoint, with
    // credentials from the Cognito identity pool, as the default cloud
    // configuration.
    static void setUpCloudCredentials(const DeploymentConfiguration& configuration);
    // Signing out: clears the preferences' sign-in and the service client's
    // key, and empties the project list.
    void logout();
    // Dropped or handed-over items (file path strings or image data): without
    // selection straight to the fast upload; with it, to the upload window
    // (a new AssignWindowController in upload mode each time). A hook in
    // AppComponents replaces it. (AppDelegateUpload.cpp)
    void statusItemDidDropFiles(const os::Value::Array& items, bool selection, bool fromSketch) override;
    // A plain notice: the status pop-up with the title, opening `url` when
    // clicked. The text is not shown.
    void showNotificationTitle(const std::string& title, const std::string& text, const std::string& url) override;
    // The status pop-up, its dismissal, an upload's progress and the status
    // item's place, through AppComponents (skipped where empty).
    void showStatusPopUp(const std::string& title, const std::string& url, unsigned status, double progress) override;
    void dismissStatusPopUp() override;
    void showUploadProgress(float progress, double startTime) override;
    QRect statusItemAnchor() const override;
    // What the last vrln-d:// URL handed over; null when it held nothing.
    const os::Value& artboards() const { return artboards_; }
    const std::string& currentApplicationName() const { return currentApplicationName_; }
    bool isInPhotosop() const { return isInPhotosop_; }
    // The key the service client holds (see AppComponents::setAPIKey).
    const std::optional<std::string>& apiKey() const;

    // Entry points other than the editor and the hot keys
    // (AppDelegateEntryPoints.cpp): the area capture, the task panel, files
    // handed in, the Photoshop export and the Sketch plug-in.

    // Asks the front Photoshop for the last process name holding "Adobe Photoshop".
    static constexpr const char* kPhotoshopProcessScript =
        "tell application \"System Events\"\n"
        "\tset listOfProcesses to (name of every process where background only is false)\n"
        "end tell\n"
        "repeat with processName in listOfProcesses\n"
        "\tif processName contains \"Adobe Photoshop\" then\n"
        "\t\tset appName to processName\n"
        "\tend if\n"
        "end repeat\n"
        "return appName";
    // Saves the front document of the application "%@" for the web as PNG into
    // the temporary items and answers the file's POSIX path.
    static constexpr const char* kPhotoshopExportScript =
        "tell application \"%@\"\n"
        "\tset thisDoc to current document\n"
        "\tset thisDocname to name of thisDoc\n"
        "\ttell thisDoc\n"
        "\t\tset filePath to (path to temporary items) & thisDocname as text\n"
        "\t\tset PNGExportOptions to {class:save for web export options, quality:5, png eight:false, "
        "transparency:true, web format:PNG}\n"
        "\t\texport thisDoc in filePath as save for web with options PNGExportOptions with replacing\n"
        "\tend tell\n"
        "end tell\n"
        "return POSIX path of filePath";
    // Where the plug-in goes under the user's data folder, and where it is
    // in the main bundle.
    static constexpr const char* kSketchPluginFolder = "com.bohemiancoding.sketch3/Plugins/Vorlane.sketchplugin";
    static constexpr const char* kSketchPluginResource = "Vorlane";
    static constexpr const char* kSketchPluginType = "sketchplugin";
    static constexpr const char* kSketchManifestPath = "Contents/Sketch/manifest.json";
    static constexpr const char* kSketchManifestVersionKey = "version";

    // The user drags an area of a screen; its PNG goes to the fast upload.
    // Waits (running the event loop) until the user has chosen or cancelled.
    void makeSelectedAreaScreenshot();
    // Shows the task panel's window in front.
    void presentTaskController() override;
    // Signed in only: the task panel, and with a screenshot taken at once.
    void onCreateTaskShortcut();
    void onCreateTaskWithScreenShortcut();
    // The task panel with `files` (path strings or image data) to attach.
    void createTaskWithFiles(const os::Value::Array& files);
    // Signed in only: one file to the fast upload, several to the temporary project.
    void appGotFiles(const os::Value::Array& files);
    void onPhotoshopShortcut();
    // Exports the front Photoshop document and hands it to appGotFiles().
    void photoshopHotKeyPressed();
    // Installs the bundle's plug-in into Sketch's plug-in folder under the
    // user's data folder, or replaces an older one there; errors are logged
    // and otherwise ignored.
    void copySketchPlugin();
    // The same with the plug-in at `source` and `applicationSupport` in place
    // of the data folder.
    static void copySketchPlugin(const std::filesystem::path& source,
                                 const std::filesystem::path& applicationSupport);
    // --- Capture (AppDelegateCapture.cpp) -----------------------------------

    // Opens one full-screen editor per screen, in the order of the screens;
    // a given image goes to the primary screen's editor only. 0.1 s later the
    // application is activated and the "aim" cursor set. While editors of an
    // earlier capture are open it opens none: they are brought to the front.
    void newScreenshot(const std::optional<QImage>& image, bool autoUpload, bool openProjects);
    // Shortly after start-up, off its path: each screen's window for its
    // editors and the editor's pictures, fonts and styles, so that the first
    // capture is as quick as the later ones. The screen-sized buffers are not
    // made here: they stay out of an idle application's memory until a
    // capture needs them.
    void prepareFirstScreenshot();
    // Every open editor leaves full screen, or enters it on its own screen.
    void exitAllWindowToFullscreen() override;
    void enterAllWindowToFullscreen() override;
    void onSelectedAreaShortcut();
    // Signed in only: a capture whose area goes to the upload window.
    void onSelectedAreaOpenShortcut();
    // --- Upload roads and the project list (AppDelegateUpload.cpp) ---------

    // The file name of a new capture: the front application's name when the
    // capture started (or "Screenshot"), "_", the date and time, with "-" in
    // place of characters file systems refuse.
    std::string nameForScreenshoot() override;
    // One screenshot or file: a task in the temporary project first, whose
    // link goes to the pasteboard with a notice and a click, then the files.
    // Items are image data or file path strings. Returns at once. A hook in
    // AppComponents replaces it.
    void uploadFastToTemp(const os::Value::Array& images, const os::Value::Array& points, bool disableComments,
                          bool skipRetinaCheck) override;
    // The editor's Send: the task's request goes out at once while the
    // picture is encoded on the pool; the upload that follows the link takes
    // its PNG when it is there, and its thumbnails and history preview from
    // the picture itself. Through the uploadFastToTemp hook when one is set.
    bool uploadPictureFastToTemp(const QImage& picture, const os::Value::Array& points, bool disableComments,
                                 bool skipRetinaCheck) override;
    // Several files into the temporary project; their links together go to
    // the pasteboard.
    void uploadToTemp(const os::Value::Array& files, bool disableComments);
    // Whether the fast upload asks for double resolution: only for image
    // data on a screen of scale above 1.0, and never with skipRetinaCheck.
    static bool forceRetinaForUpload(const os::Value::Array& items, bool skipRetinaCheck, double screenScale);
    // Fetches the project list and rebuilds projects(),
    // projectsWithoutPublic() and the Projects menu, then posts
    // "reloadProjects" with the delegate as object. A failure changes nothing.
    void loadProjects(bool showNotice) override;
    // Replaces the general pasteboard's contents by the string.
    void putStringToPasteboard(const std::string& text) override;
    // The editors of the last capture; an editor that has closed is null.
    const std::vector<QPointer<DrawControllerNew>>& drawControllers() const { return drawControllers_; }
    // The front application when the last capture started.
    const std::string& savedApplicationName() const { return savedApplicationName_; }

    // --- Magic-link sign-in (AppDelegateSignIn.cpp) -------------------------

    // The status menu's Sign In: the event "pressedMagicButton", the notice
    // "Please Sign In from your browser", then processMagicLink(false).
    void signIn();
    void indicateSignInNeeded();
    // Asks the service for a sign-in id and seed, opens its sign-in page for
    // them (the Google variant with `google`) and polls every 5 s, at most
    // 25 times, until the browser sign-in has completed. A poll already
    // running stops when the new one starts.
    void processMagicLink(bool google);
    // One poll.
    void magicTimerFired();
    // Polls made by the running (or last) sign-in.
    int magicTries() const { return magicTries_; }
    bool isPollingSignIn() const { return magicTimer_ != nullptr; }

    static constexpr const char* kPressedMagicButtonEvent = "pressedMagicButton";
    static constexpr const char* kMagicLinkLoginMethod = "loginWithMagicLink";
    static constexpr const char* kSignInNeededTitle = "Please Sign In from your browser";
    // The question before a sign-in URL that no sign-in of the user waits for.
    static constexpr const char* kSignInQuestion = "Sign in to Vorlane as \"%@\"?";
    static constexpr const char* kSignInSignedInNow =
        "A link opened on this computer asks to sign in. You are signed in as \"%@\" now; your screenshots "
        "would go to the other account.";
    static constexpr const char* kSignInSignedOutNow =
        "A link opened on this computer asks to sign in. You are not signed in now.";
    static constexpr const char* kSignInNo = "No";
    static constexpr const char* kSignInYes = "Yes";
    static constexpr const char* kBrowserNotOpenedTitle = "The browser could not be opened. To sign in, open %@";
    static constexpr const char* kSignedInTitle = "Successful (%@)";
    static constexpr const char* kSignInPageFormat = "%@/users/riwgh/%@/%@";
    static constexpr const char* kGoogleSignInPageFormat = "%@/users/riwgh/%@/%@?google=1";
    static constexpr double kMagicPollInterval = 5.0;
    static constexpr int kMagicMaxTries = 25;
    static constexpr unsigned kNoticeSuccess = 1;
    static constexpr unsigned kNoticeFailure = 2;
    static constexpr unsigned kNoticeSignIn = 4;

    static constexpr const char* kSelectedAreaOpenLog = "makeSelectedAreaScreenshotOpen";
    static constexpr const char* kCaptureAlreadyOpenLog = "Capture not started: an editor is open";
    static constexpr const char* kUploadedTitle = "Screenshot uploaded and link copied!";
    static constexpr const char* kGotUrlLog = "Got url after upload - %@";
    // A failed fast upload's notice: what did not arrive, then where its
    // picture was kept.
    static constexpr const char* kTaskNotCreatedTitle = "Upload failed: no task was created.";
    static constexpr const char* kPictureNotArrivedTitle = "Upload failed: the picture did not reach the task.";
    static constexpr const char* kPictureKeptFormat = "The picture is saved as %@";
    static constexpr const char* kPictureOnClipboardTitle = "The picture is on the clipboard.";
    // The notice of pictures that an earlier run's upload left unsent.
    static constexpr const char* kUnfinishedUploadTitle = "An upload did not finish before Vorlane Kestrin ended.";
    // How long a Quit waits for the pictures of failed Sends to be written.
    static constexpr double kKeepingGraceSeconds = 10.0;
    // A left picture above this is not read (no screen makes one that large).
    static constexpr std::size_t kMaximumLeftoverBytes = std::size_t{1} << 30;
    static constexpr const char* kClickSound = "Click.mp3";
    static constexpr const char* kPublicProjectName = "Public screenshot";
    static constexpr const char* kUnassignedName = "Unassigned";
    static constexpr const char* kReloadProjectsNotification = "reloadProjects";
    static constexpr const char* kScreenshotBaseName = "Screenshot";
    static constexpr const char* kScreenshotDateFormat = "yyyy-MM-dd HH:mm:ss";
    static constexpr const char* kAimImage = "aim";

private:
    void reachabilityChanged(os::desktop::ReachabilityStatus status);
    // What follows the scheme of a vrln-auth:// or vrln-d:// URL.
    void handleSignIn(const std::string& rest);
    // Asks whether to sign in as `name`, naming the account signed in now;
    // true for "Yes".
    bool confirmSignIn(const std::string& name);
    void handleHandOver(const std::string& path);
    // Status 5 a moment after an upload starts, unless the upload has
    // already set another status by then.
    void showUploadingSoon();
    // Uploads the files of a road into `projectId`, with the progress in the
    // status pop-up; `done` gets the links when every file was registered.
    // When any failed, the error icon shows and `partlyDone` (if given) gets
    // the links of those that were registered (empty when none was).
    // `failed`, when given, takes the place of the error icon.
    void uploadFilesOfRoad(const os::Value::Array& files, bool forceRetina, const os::Value& projectId,
                           const os::Value& templates, const os::Value& points,
                           std::function<void(const std::string& links)> done,
                           std::function<void(const std::string& links)> partlyDone = nullptr,
                           std::function<void(const os::Error&)> failed = nullptr);
    // A failure block that logs `what` with the error and shows the error icon.
    std::function<void(const os::Error&)> failureSettingErrorIcon(const char* what);
    // The temporary project's id, null while none is known.
    os::Value temporaryProject() const;
    // The task of the fast upload, then its files: image data, file path
    // strings, or one picture still being encoded (an os::desktop::PngEncoding
    // object), whose bytes the upload awaits off the main thread.
    void startFastUpload(const std::string& name, const os::Value::Array& files, const os::Value::Array& points,
                         bool skipRetinaCheck);
    void fastUploadTaskCreated(std::uint64_t send, const std::string& name, const os::Value::Dictionary& answer,
                               const os::Value::Array& files, const os::Value::Array& points, bool skipRetinaCheck);
    // The fast upload of `files` failed: the error icon, and the failure
    // notice saying `what` did not arrive and where the pictures among the
    // files (image data, the editor's picture) were kept: in the user's
    // pictures folder under `name`, or, when they cannot be written there,
    // on the pasteboard as Copy puts a picture.
    void fastUploadFailed(std::uint64_t send, const char* what, const std::string& name,
                          const os::Value::Array& files);
    // A Send is under way from its start until its upload ends or its
    // failure takes its pictures; the pictures of those still under way at
    // Quit are kept then.
    std::uint64_t sendStarted(const std::string& name, const os::Value::Array& files);
    void sendEnded(std::uint64_t send);
    void keepUnfinishedSends();
    // Keeps what an earlier run's uploads left unsent, and says so.
    void keepUploadLeftovers();
    void tempUploadProjectsLoaded(const os::Value::Array& projects, const os::Value::Array& files);
    void tempUploadFilesDone(const std::string& links);
    // Some files of the multi-file road failed: the others' links still go to
    // the pasteboard.
    void tempUploadFilesPartlyDone(const std::string& links);
    void projectsLoaded(const os::Value::Array& projects);
    void magicLinkStarted(const os::Value::Dictionary& answer, bool google);
    void magicLinkSignedIn();
    void magicLinkStepFailed();
    void stopMagicTimer();

    // Wraps a block of the service client so that it does nothing once the
    // delegate is gone.
    template <class Block>
    auto whileAlive(Block block);

    DesktopServices desktop_;
    AppComponents components_;
    DeploymentConfiguration configuration_;

    unsigned status_ = kStatusNormal;
    bool active_ = false;
    os::Value::Array projects_;
    os::Value::Array projectsWithoutPublic_;
    std::string temporaryProjectId_;
    bool multipleFiles_ = false;
    // Counts setStatus() calls, so a delayed status knows whether it is stale.
    std::uint64_t statusChanges_ = 0;
    std::shared_ptr<int> lifetime_ = std::make_shared<int>(0);
    struct UnfinishedSend {
        std::string name;
        os::Value::Array pictures; // image data, or the editor's picture being encoded
    };
    std::map<std::uint64_t, UnfinishedSend> unfinishedSends_;
    std::uint64_t sendsStarted_ = 0;
    // The failed Sends whose pictures are being written.
    std::shared_ptr<os::DispatchGroup> keeping_ = std::make_shared<os::DispatchGroup>();
    os::ObserverToken tokenExpiredObserver_;
    os::Value artboards_;
    std::string currentApplicationName_;
    bool isInPhotosop_ = false;
    // While start-up runs (it may wait for the icon), the URLs that arrive.
    bool startingUp_ = false;
    bool askingAboutSignIn_ = false;
    std::deque<std::string> heldUrls_;
    std::vector<QPointer<DrawControllerNew>> drawControllers_;
    // Editors of earlier captures still open; deleted with the delegate.
    std::vector<QPointer<DrawControllerNew>> earlierEditors_;
    // The editors' canvases confirm a copy through showNotificationTitle.
    std::unique_ptr<VLNotice> editorNotice_;
    std::string savedApplicationName_;
    QPointer<AssignWindowController> assignWindowController_;
    // The magic-link sign-in: the service's id and seed, the poll timer (null
    // while none runs) and the polls it has made.
    std::string magicId_;
    std::string magicSeed_;
    std::unique_ptr<os::Timer> magicTimer_;
    int magicTries_ = 0;
    // A sign-in started from the menu waits for its answer: from the press
    // until it signs in, gives up or cannot start. Only then is a sign-in
    // URL taken without asking.
    bool signInWaiting_ = false;
    // Counts the polls started, so that a late reply knows it is stale.
    std::uint64_t magicPoll_ = 0;
};
