#pragma once

#include <filesystem>
#include <memory>
#include <vector>

#include <QPointer>
#include <QWidget>

#include "app/service/windows/ArtboardModel.h"
#include "app/service/windows/AssignWindowControllerDelegate.h"
#include "app/service/windows/ProjectCell.h"
#include "app/widgets/FramelessWindow.h"
#include "os/base/NotificationCenter.h"
#include "os/base/Value.h"

class QCheckBox;
class QKeyEvent;
class QLabel;
class QListView;
class QPushButton;
class SharingHost;
class WAYAppStoreWindow;

namespace os::desktop {
class LocalKeyMonitor;
}

// The small window with the user's projects. Upload mode: the user picks the
// project that the files or Sketch artboards go into, and OK starts that
// upload, which reports through the status item once the window has closed.
// Assign-only mode: the user picks the project of a task being written, and
// OK hands the choice to the delegate. The controller is the content of an
// application window with the custom bar (chromeWindow()); closing either
// closes that window, which deletes itself and the controller. Main thread only.
class AssignWindowController : public QWidget {
public:
    static constexpr const char* kUploadWindowName = "UploadWindow";
    static constexpr const char* kAssignWindowName = "AssignWindow";
    static constexpr const char* kTaskSettingsTitle = "Task Settings";
    static constexpr const char* kUploadSettingsTitle = "Upload Settings";
    static constexpr const char* kUploadingTitle = "Uploading ...";
    static constexpr const char* kProjectDescriptionFormat = "Project: %@";
    static constexpr const char* kUploadedArtboardsFormat = "Uploaded artboards: %@/%lu";
    static constexpr const char* kUploadedTitle = "Screenshot uploaded and link copied!";
    static constexpr const char* kGotUrlLog = "Got url after upload - %@";
    static constexpr const char* kUploadingContentLog = "Uploading content: %@";
    static constexpr const char* kEventMonitorLog = "event monitor: %@";
    static constexpr const char* kAssignEvent = "pressedAssignButton";
    static constexpr const char* kUploadEvent = "pressedUploadButton";
    static constexpr const char* kClickSound = "Click.mp3";
    // The defaults key of a window's saved frame, by its autosave name.
    static constexpr const char* kFrameKeyFormat = "NSWindow Frame %@";

    // Upload mode (the window "UploadWindow") and assign-only mode
    // ("AssignWindow"), as a window of its own or above `parent`.
    static AssignWindowController* init(SharingHost& host, QWidget* parent = nullptr);
    static AssignWindowController* initForAssign(SharingHost& host, QWidget* parent = nullptr);
    ~AssignWindowController() override;

    bool forUploading() const { return forUploading_; }
    bool assignOnlyMode() const { return assignOnlyMode_; }
    void setAssignOnlyMode(bool assignOnly);
    bool fromSketch() const { return fromSketch_; }
    void setFromSketch(bool fromSketch);
    bool uploading() const { return uploading_; }
    void setUploading(bool uploading);
    const std::vector<std::shared_ptr<ArtboardModel>>& artboards() const { return artboards_; }
    void setArtboards(std::vector<std::shared_ptr<ArtboardModel>> artboards) { artboards_ = std::move(artboards); }
    void setDelegate(AssignWindowControllerDelegate* delegate) { delegate_ = delegate; }
    const os::Value& selectedProject() const { return selectedProject_; }
    int selectedProjectIndex() const { return selectedProjectIndex_; }

    // The rows: the host's projects in upload mode (the public entry first),
    // without the public entry in assign-only mode.
    const os::Value::Array& projectsList() const;
    os::Value projectForRow(int row) const;
    // The cell the list paints for a row.
    ProjectCell cellForRow(int row) const;

    // Selects the last chosen project of this mode, when a description of it
    // is stored too.
    void selectSavedParams();
    void selectRow(int row);
    // OK: hands the choice over, or starts the upload.
    void assign();
    void retinaChanges();
    // The OK button is enabled exactly when a project is selected.
    void updateStates();

    // The window's frame from the defaults under `name` (only when `force` or
    // none is set yet), and kept there from now on.
    void setFrameUsingName(const char* name, bool force);
    // Shows the window in front and key.
    void showWindow();

    // The key table; true when the press is consumed.
    bool keyDown(const QKeyEvent& event);

    // Where Sketch exports are: only files directly inside it are deleted
    // after an upload (main() sets the hand-over folder).
    static void setExportFolder(std::filesystem::path folder);
    // The deletion after a Sketch upload: each path inside the export folder
    // and its other resolution ("@2x.png" and ".png").
    static void deleteExportedFiles(const os::Value::Array& files);

    QListView& projectTableView() const { return *projectTableView_; }
    QPushButton& assignOkButton() const { return *assignOkButton_; }
    QCheckBox& retinaButton() const { return *retinaButton_; }
    QLabel& windowTitleLabel() const { return *windowTitle_; }
    // The window it fills.
    FramelessWindow& chromeWindow() const { return *chromeWindow_; }

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    class ProjectModel;
    AssignWindowController(SharingHost& host, bool forUploading, QWidget* parent);
    void windowDidLoad();
    void reloadTable();
    void selectionChanged();
    void setSelectedProject(const os::Value& project, int index);
    void saveFrame();
    void setTitle(const QString& title);
    void windowWillClose();
    void upload(const os::Value& project, const QTextDocumentFragment& desc);

    SharingHost& host_;
    bool forUploading_;
    bool assignOnlyMode_ = false;
    bool fromSketch_ = false;
    bool uploading_ = false;
    std::vector<std::shared_ptr<ArtboardModel>> artboards_;
    os::Value selectedProject_;
    int selectedProjectIndex_ = -1;
    AssignWindowControllerDelegate* delegate_ = nullptr;
    std::string frameName_;
    bool framesRestored_ = false;
    bool dressed_ = false;

    QLabel* windowTitle_ = nullptr;
    QListView* projectTableView_ = nullptr;
    ProjectModel* model_ = nullptr;
    QPushButton* assignOkButton_ = nullptr;
    QCheckBox* retinaButton_ = nullptr;
    std::unique_ptr<os::desktop::LocalKeyMonitor> keyMonitor_;
    os::ObserverToken reloadObserver_;
    WAYAppStoreWindow* chrome_ = nullptr;
    FramelessWindow* chromeWindow_ = nullptr;
    // Null once the window has gone (untyped: it is also asked while the
    // window is being destroyed).
    QPointer<QWidget> chromeAlive_;
    std::vector<os::ObserverToken> windowObservers_;
};
