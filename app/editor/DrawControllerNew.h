#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <QColor>
#include <QImage>
#include <QPointer>
#include <QScreen>
#include <QWidget>

#include "app/editor/VLDrawItem.h"
#include "app/editor/VLDrawViewDelegate.h"
#include "app/editor/VLGeometry.h"
#include "os/base/NotificationCenter.h"
#include "os/base/ObserverToken.h"
#include "os/base/Result.h"
#include "os/base/Value.h"

class CommentPopoverBackground;
class CommentSaveButton;
class EditorHost;
class EditorStage;
class QAbstractButton;
class QButtonGroup;
class QKeyEvent;
class QPlainTextEdit;
class QPushButton;
class QToolButton;
class ScreenPictureView;
class VLDrawView;

// The annotation editor of one screen: a full-screen view over a picture of
// that screen, holding the canvas, the tool bar (tools, colours, emoji,
// undo), the action bar (cancel, save, copy, send) and the comment pop-over.
// The application makes one per screen for each capture; it shows in its
// screen's EditorStage, the frameless window kept between captures.
//
// The bars and the pop-over are placed in the canvas's AppKit space (points,
// origin at the bottom left, y up); their model frames are kept here and
// converted once (setModelFrame) into the window's Qt geometry.
//
// It learns of the canvas through the canvas's notifications (only those of
// its own canvas; "drawingClose" from anyone closes it), and watches the
// application's key presses while one of its widgets has them. An editor
// closes itself on "drawingClose" and deletes itself later. Main thread only.
class DrawControllerNew : public QWidget, public VLDrawViewDelegate {
public:
    // Full-screen presentation options of the design: full screen (1024),
    // process switching disabled (32), Dock hidden (2). A frameless window
    // covering its screen is what this platform offers for all three.
    static constexpr unsigned kFullScreenPresentationOptions = 1058;

    static constexpr const char* kExitFullscreenNotification = "exitFullscreen";
    static constexpr const char* kEnterFullscreenNotification = "enterFullscreen";

    static constexpr const char* kCloseQuestion = "You are closing screen now, are you sure?";
    static constexpr const char* kCloseInformation = "You will loose changes you made with image.";
    static constexpr const char* kNoTitle = "No";
    static constexpr const char* kYesTitle = "Yes";
    static constexpr const char* kSaveFailedMessage = "The screenshot could not be saved.";
    static constexpr const char* kEventMonitorRemovedLog = "Event monitor removed.";
    static constexpr const char* kEventMonitorLog = "event monitor: %@";

    static constexpr const char* kCopyEvent = "actionCopyButtonPressed";
    static constexpr const char* kSaveEvent = "actionSaveButtonPressed";
    static constexpr const char* kSendEvent = "actionSendButtonPressed";
    static constexpr const char* kPNGType = "png";

    // Pictures of the bundle.
    static constexpr const char* kPointImage = "point";
    static constexpr const char* kPointSelectedImage = "point_selected";
    static constexpr const char* kPointYellowImage = "point_y";
    static constexpr const char* kPointSelectedYellowImage = "point_selected_y";
    static constexpr const char* kPointGreenImage = "point_g";
    static constexpr const char* kPointSelectedGreenImage = "point_selected_g";
    static constexpr const char* kPopoverImage = "com_inp";
    static constexpr const char* kPopoverFlippedImage = "com_inp_flipped";
    static constexpr const char* kSaveCommentImage = "save_comment";
    static constexpr const char* kSaveCommentDisabledImage = "save_comment_disabled";

    // The comment pop-over (points).
    static constexpr double kPopoverBaseHeight = 205;
    static constexpr double kPopoverFittingTextHeight = 43;
    static constexpr double kPopoverGrowthLines = 9; // times the field font's size
    static constexpr double kPopoverFlipInset = 93;
    static constexpr VLRect kSaveCommentFrame{64, 60, 76, 35};
    static constexpr VLRect kSaveCommentFlippedFrame{282, 60, 76, 35};

    static const QColor& barColor();
    static const QColor& sendColor();
    static const QColor& color1();
    static const QColor& color2();
    static const QColor& color3();
    static const QColor& disabledSaveTitleColor();

    // The editor of `screen`, set up and hidden; enterFullScreenMode shows
    // it. Without an image it shows a fresh picture of its screen.
    DrawControllerNew(EditorHost& host, QScreen* screen, bool autoUpload, bool openProjectSelection);
    ~DrawControllerNew() override;

    // Ahead of the first capture, off its path: each screen's picture memory
    // is made (os::desktop::ScreenGrabber::prepare), and an editor of no
    // screen is built and dropped, so that the first capture finds the bars'
    // pictures, the fonts and the styles loaded. Nothing is shown or posted.
    static void prepareForFirstCapture();

    QScreen* screenToShow() const { return screenToShow_; }
    bool autoUpload() const { return autoUpload_; }
    bool openProjectSelection() const { return openProjectSelection_; }
    const QImage& imageToShow() const { return imageToShow_; }
    // The canvas and the image view show `image` from now on.
    void setImageToShow(const QImage& image);

    // A picture of screenToShow measured in points: device pixel ratio =
    // pixels over the screen's width in points, every pixel kept. Null when
    // there is no screen or it cannot be read.
    QImage mainScreenShot() const;
    // `picture` of a screen `pointsWide` points wide at `backingScale`: above
    // scale 1 its ratio becomes pixels over points, else 1.
    static QImage measuredInPoints(QImage picture, double pointsWide, double backingScale);

    // Covers screenToShow in full screen, and leaves it (the window hides).
    void enterFullScreenMode();
    void exitFullScreenModeWithDock();
    // The window it is shown in; null for an editor of no screen.
    EditorStage* stage() const;

    // A text field has the keyboard in this window.
    bool isTextEditing() const;
    void loadPreferences();

    // The local key monitor: true swallows the key, false passes it on.
    bool keyDown(const QKeyEvent& event);
    // The editor's Command shortcuts, Control taking Command's place: a key
    // the monitor let through and no widget took (a text being typed keeps
    // its own undo, redo and copy). True when the key was one of them.
    bool performKeyEquivalent(const QKeyEvent& event);
    // Closed by "drawingClose" (it is deleted later).
    bool isClosed() const { return closed_; }

    // --- Tools and actions -----------------------------------------------------

    // A tool button, or null for the emoji tool.
    void toolChanged(QAbstractButton* button);
    void colorChanged(QAbstractButton* swatch);
    void emojiChanged(int segment);
    void undo();
    void redo();
    void cancel();
    void copyToClipboard();
    void save();
    void send();

    // The bars' model frames for the area `area` (canvas space).
    struct ToolViewFrames {
        VLRect tools;
        VLRect buttons;
    };
    static ToolViewFrames placeToolViews(const VLRect& area, VLSize toolsSize, VLSize buttonsSize,
                                         double screenWidth, double boundsHeight, double frameHeight);
    void repostionToolViews(const VLRect& area);

    // The UploadPoint of a point item in `area`, at `scale` pixels a point.
    static os::Value::Dictionary dictionaryFromItem(const VLDrawItem& item, const VLRect& area, double scale);
    static unsigned postionFromItem(const VLDrawItem& item);
    static unsigned colorFromItem(const VLDrawItem& item);
    // Writes `image` as PNG carrying its size in points in its Exif.
    static os::Result<void> saveImage(const QImage& image, const std::string& path);

    static QImage swatchWithColor(const QColor& color, VLSize size);
    static QImage selectedSwatchWithColor(const QColor& color);

    // --- Comment pop-over ------------------------------------------------------

    void startEditItem(const std::shared_ptr<VLDrawItem>& item, VLPoint point);
    void checkIfEditShouldBeFlipped();
    void hideEditPointView();
    void saveComment();
    void performTabPointSwitch();
    // Grows or shrinks the pop-over to the field's text.
    void controlTextDidChange();
    static VLSize findHeightForText(const std::optional<QString>& text, double width, const QFont& font);
    bool isEditShown() const;
    const std::shared_ptr<VLDrawItem>& editedPoint() const { return editedPoint_; }
    float deltaHeight() const { return deltaHeight_; }

    // --- Views -----------------------------------------------------------------

    VLDrawView* drawView() const { return drawView_; }
    ScreenPictureView* imageView() const { return imageView_; }
    QWidget* toolsView() const { return toolsView_; }
    QWidget* buttonsView() const { return buttonsView_; }
    QWidget* editView() const { return editView_; }
    QPlainTextEdit* editTextField() const { return editTextField_; }
    CommentSaveButton* commentSaveButton() const { return commentSaveButton_; }
    QToolButton* selectButton() const { return selectButton_; }
    QToolButton* rectButton() const { return rectButton_; }
    QToolButton* lineButton() const { return lineButton_; }
    QToolButton* textButton() const { return textButton_; }
    QToolButton* ovalButton() const { return ovalButton_; }
    QToolButton* pointButton() const { return pointButton_; }
    QToolButton* arrowButton() const { return arrowButton_; }
    QToolButton* colorButton1() const { return colorButton1_; }
    QToolButton* colorButton2() const { return colorButton2_; }
    QToolButton* colorButton3() const { return colorButton3_; }
    QPushButton* cancelButton() const { return cancelButton_; }
    QPushButton* saveButton() const { return saveButton_; }
    QPushButton* clipboardButton() const { return clipboardButton_; }
    QPushButton* uploadButton() const { return uploadButton_; }
    QAbstractButton* prevButton() const { return prevButton_; }
    // The names of the point button's pictures (off, on), as colorChanged set them.
    std::pair<const char*, const char*> pointButtonImages() const { return pointImages_; }
    // The name of the save button's picture.
    const char* saveCommentImage() const { return saveCommentImage_; }
    // The name of the pop-over's background picture.
    const char* editImage() const { return editImage_; }

    // Model frames (canvas space) of the bars and the pop-over.
    const VLRect& toolsFrame() const { return toolsFrame_; }
    const VLRect& buttonsFrame() const { return buttonsFrame_; }
    const VLRect& editFrame() const { return editFrame_; }
    const VLRect& commentSaveFrame() const { return commentSaveFrame_; }
    bool editFlipped() const { return editFlipped_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    // Set-up.
    void buildViews();
    void awakeFromNib();
    void windowDidLoad();
    QToolButton* makeToolButton(QWidget* parent, const char* image, const char* selectedImage);
    void observe(const char* name, void (DrawControllerNew::*handler)(const os::Notification&));
    void setModelFrame(QWidget* view, const VLRect& frame);
    void layoutPopover();

    // Notification handlers.
    bool isOwnCanvas(const os::Notification& notification) const;
    void selectionChanged(const os::Notification& notification);
    void selectionFirst(const os::Notification& notification);
    void editPressed(const os::Notification& notification);
    void editPositionChanged(const os::Notification& notification);
    void editCancel(const os::Notification& notification);
    void updateUndo(const os::Notification& notification);
    void fullscreenNotification(const os::Notification& notification);
    void drawingClose(const os::Notification& notification);
    void textChanged();
    void windowWillClose();
    void observeSaveButtonEnabled();

    void escapePressed();
    // Closes every editor, asking first when there are items.
    void closeRequested();
    void confirmClosing();
    void finishSave(const QImage& image, const std::optional<std::string>& path);
    QAbstractButton* toolButtonForMode(int mode) const;
    std::vector<QToolButton*> toolButtons() const;
    void storeEditedText();

    EditorHost& host_;
    QPointer<QScreen> screenToShow_;
    QImage imageToShow_;
    bool autoUpload_ = false;
    bool openProjectSelection_ = false;

    ScreenPictureView* imageView_ = nullptr;
    VLDrawView* drawView_ = nullptr;
    QWidget* toolsView_ = nullptr;
    QWidget* buttonsView_ = nullptr;
    QWidget* editView_ = nullptr;
    CommentPopoverBackground* editImageView_ = nullptr;
    QPlainTextEdit* editTextField_ = nullptr;
    CommentSaveButton* commentSaveButton_ = nullptr;
    QToolButton* colorButton1_ = nullptr;
    QToolButton* colorButton2_ = nullptr;
    QToolButton* colorButton3_ = nullptr;
    QToolButton* selectButton_ = nullptr;
    QToolButton* rectButton_ = nullptr;
    QToolButton* lineButton_ = nullptr;
    QToolButton* textButton_ = nullptr;
    QToolButton* ovalButton_ = nullptr;
    QToolButton* pointButton_ = nullptr;
    QToolButton* arrowButton_ = nullptr;
    QToolButton* undoButton_ = nullptr;
    QButtonGroup* emojiControl_ = nullptr;
    QPushButton* saveButton_ = nullptr;
    QPushButton* cancelButton_ = nullptr;
    QPushButton* uploadButton_ = nullptr;
    QPushButton* clipboardButton_ = nullptr;

    bool eventMonitor_ = false; // the application key filter is installed
    bool observingSaveButton_ = false;
    QAbstractButton* prevButton_ = nullptr;
    float deltaHeight_ = 0;
    std::shared_ptr<VLDrawItem> editedPoint_;
    std::pair<const char*, const char*> pointImages_{kPointImage, kPointSelectedImage};
    const char* saveCommentImage_ = kSaveCommentDisabledImage;
    const char* editImage_ = kPopoverImage;
    bool editFlipped_ = false;
    bool closed_ = false;

    VLRect toolsFrame_;
    VLRect buttonsFrame_;
    VLRect editFrame_;
    VLRect commentSaveFrame_ = kSaveCommentFrame;
    std::vector<os::ObserverToken> observers_;
};
