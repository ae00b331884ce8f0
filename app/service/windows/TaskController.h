#pragma once

#include <cstdint>
#include <memory>

#include <QPointer>
#include <QRectF>
#include <QWidget>

#include "app/service/windows/AssignWindowControllerDelegate.h"
#include "app/service/windows/VLDragView.h"
#include "os/base/Value.h"

class AssignWindowController;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class SharingHost;
class VLBaseHoverView;
class VLHoverButton;

namespace os::desktop {
class AreaCapture;
}

// The "Create new task" panel under the status item: a task name, an
// optional description, a project chosen in the upload window's assign-only
// mode, and one picture attached by a drop, a chosen file or an area
// screenshot. Create makes the task, copies and announces its link, and then
// uploads the picture into it. Clear asks first. Main thread only.
class TaskController : public QWidget, public AssignWindowControllerDelegate, public VLDragViewDelegate {
public:
    static constexpr double kPanelWidth = 360;
    static constexpr double kPanelHeight = 287;
    // A description up to this high fits the panel as it is.
    static constexpr double kDescriptionHeight = 54;
    // The panel grows by at most this many times the description's font size.
    static constexpr double kMaximumGrowthInFontSizes = 9;
    static constexpr int kDescriptionFontSize = 13;

    static constexpr const char* kTaskCreatedTitle = "Task was created and link copied!";
    static constexpr const char* kTaskLinkFormat = "%@%@/t";
    static constexpr const char* kGotUrlLog = "Got url after upload - %@";
    static constexpr const char* kReturnLog = "cmd+enter pressed";
    static constexpr const char* kClickSound = "Click.mp3";
    static constexpr const char* kAssignWindowFrameName = "AssignWindow";

    // The panel's colours: panel grey (white 250), accent blue (55, 125, 255),
    // button text grey (white 0.4).
    static QColor panelGrey();
    static QColor accentBlue();
    static QColor buttonTextGrey();

    // The panel's extra height for a description measured `measured` points
    // high: measured - 54, at least 0 and at most 9 x the font size.
    static double extraHeight(double measured, double fontSize);
    // The window frame (AppKit space: y up) for a new extra height, keeping
    // the top edge where it is.
    static QRectF sizedFrame(const QRectF& appKitFrame, double deltaHeight, double extra);
    // The one seam between a window's frame in AppKit space and Qt's (y down),
    // on a screen `screenHeight` high; the same in both directions.
    static QRectF flipped(const QRectF& frame, double screenHeight);
    // The height the description takes at `width` in `font`; 0 without text.
    static double measuredHeight(const QString& text, const QFont& font, double width);

    // `capture` takes the area screenshots (none: a screenshot cancels).
    TaskController(SharingHost& host, os::desktop::AreaCapture* capture, QWidget* parent = nullptr);
    ~TaskController() override;

    // Actions of the panel's controls.
    void createTask();
    void clear();
    void doClear();
    void cancelClear();
    void assign();
    void doAttach();
    void doScreenshot();
    void doRemoveAttach();
    void close();

    // Set from outside: files handed in (the first becomes the attachment),
    // and whether a cancelled screenshot closes the panel.
    void setFiles(const os::Value::Array& files);
    const os::Value::Array& files() const { return files_; }
    void setAutoClose(bool autoClose) { autoClose_ = autoClose; }
    bool autoClose() const { return autoClose_; }

    // The attachment: a file path string or PNG data; null for none.
    void setAttachedImage(const os::Value& attachment);
    const os::Value& attachedImage() const { return attachedImage_; }

    void didSelectProject(int projectId, int folderId, int personId, const QTextDocumentFragment& desc) override;
    void viewDidBeginDrag(VLDragView& view) override;
    void viewDidEndDrag(VLDragView& view) override;
    void viewDidDropFiles(VLDragView& view, const os::Value::Array& items) override;

    int selectedProjectId() const { return selectedProjectId_; }
    int selectedFolderId() const { return selectedFolderId_; }
    int selectedPersonId() const { return selectedPersonId_; }
    double deltaHeight() const { return deltaHeight_; }
    bool isAsking() const { return asking_; }

    // Create is enabled with a name and a project.
    void checkCreateButton();
    // Grows or shrinks the window for the description, keeping its top edge.
    void controlTextDidChange();
    // Appearing: highlights, the project list reloaded, the last choice restored.
    void viewWillAppear();

    // The controls, for the window around the panel and for tests.
    QLineEdit& nameTextField() const { return *nameTextField_; }
    QPlainTextEdit& descTextField() const { return *descTextField_; }
    QPushButton& createButton() const { return *createButton_; }
    QPushButton& clearButton() const { return *clearButton_; }
    QPushButton& assignButton() const { return *assignButton_; }
    QLabel& assignTitle() const { return *assignTitle_; }
    QLabel& confirmLabel() const { return *confirmLabel_; }
    QLabel& dropLabel() const { return *dropLabel_; }
    VLHoverButton& screenshotButton() const { return *screenshotButton_; }
    VLHoverButton& attachButton() const { return *attachButton_; }
    VLHoverButton& imageButton() const { return *imageButton_; }
    VLDragView& dragView() const { return *dragView_; }
    VLBaseHoverView& createView() const { return *createView_; }
    AssignWindowController* assignWindowController() const;
    double attachButtonAlpha() const { return attachButtonAlpha_; }

    // 360 points wide, 287 high and the description's extra height.
    QSize sizeHint() const override;

protected:
    void keyPressEvent(QKeyEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    enum class ButtonAction { CreateTask, CancelClear, Clear, DoClear };

    void build();
    void perform(ButtonAction action);
    void setCreatingState();
    void setAttachButtonAlpha(double alpha);
    void setHighlights(bool nameActive);
    void resetAssignTitle();
    void showAssignTitle(const QTextDocumentFragment& desc);
    void resetPanel();
    void placeUnderStatusItem();
    void edited() { ++edits_; }

    SharingHost& host_;
    os::desktop::AreaCapture* capture_;

    int selectedProjectId_ = 0;
    int selectedFolderId_ = 0;
    int selectedPersonId_ = 0;
    os::Value attachedImage_;
    os::Value::Array files_;
    bool autoClose_ = false;
    double deltaHeight_ = 0;
    bool asking_ = false;
    ButtonAction createAction_ = ButtonAction::CreateTask;
    ButtonAction clearAction_ = ButtonAction::Clear;
    double attachButtonAlpha_ = 1.0;
    // Counts every change of the panel's contents, so that a reply knows
    // whether the panel is still the one it was created from.
    std::uint64_t edits_ = 0;

    QWidget* titleBox_ = nullptr;
    QLabel* createTaskLabel_ = nullptr;
    VLHoverButton* closeButton_ = nullptr;
    QWidget* highlightNameView_ = nullptr;
    QWidget* hightlightDescView_ = nullptr;
    QLineEdit* nameTextField_ = nullptr;
    QPlainTextEdit* descTextField_ = nullptr;
    VLBaseHoverView* highlightAssignView_ = nullptr;
    QPushButton* assignButton_ = nullptr;
    QLabel* assignTitle_ = nullptr;
    VLHoverButton* screenshotButton_ = nullptr;
    VLHoverButton* attachButton_ = nullptr;
    VLHoverButton* imageButton_ = nullptr;
    QLabel* dropLabel_ = nullptr;
    QLabel* confirmLabel_ = nullptr;
    VLBaseHoverView* createView_ = nullptr;
    QPushButton* createButton_ = nullptr;
    QPushButton* clearButton_ = nullptr;
    VLDragView* dragView_ = nullptr;
    QPointer<AssignWindowController> assignWindowController_;
};
