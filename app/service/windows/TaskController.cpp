/*
 * Builds and runs the "Create new task" panel. build() lays every row out inside one drag view and
 * wires the controls. The Create and Clear buttons do not call fixed slots: they run whatever
 * actions createAction_ and clearAction_ hold, and clear() and setCreatingState() switch those
 * between creating a task and answering the "Are you sure?" question. Each description edit
 * resizes the window through measuredHeight, extraHeight, sizedFrame and flipped, so the top edge
 * stays put. createTask copies the current choice, closes the panel and asks VLAPI for the task;
 * the reply announces and copies the link, then uploads the attachment into the new task. The
 * edits_ counter decides whether the reply may reset the panel.
 */
#include "app/service/windows/TaskController.h"

#include <algorithm>
#include <limits>

#include <QFontMetricsF>
#include <QGraphicsOpacityEffect>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>

#include "app/preferences/Preferences.h"
#include "app/service/VLAPI.h"
#include "app/service/windows/AssignWindowController.h"
#include "app/service/windows/SharingHost.h"
#include "app/service/windows/VLBaseHoverView.h"
#include "app/service/windows/VLHoverButton.h"
#include "app/widgets/TextAttributes.h"
#include "app/widgets/ViewColors.h"
#include "os/base/Bundle.h"
#include "os/base/Date.h"
#include "os/base/Format.h"
#include "os/base/Log.h"
#include "os/base/Strings.h"
#include "os/desktop/ApplicationWindows.h"
#include "os/desktop/AreaCapture.h"
#include "os/desktop/BundleImage.h"
#include "os/desktop/ImageData.h"
#include "os/desktop/OpenPanel.h"
#include "os/desktop/Pasteboard.h"
#include "os/desktop/SoundPlayer.h"

namespace {

// The user-facing strings are lookup keys for localized(); the panel never shows them directly.
constexpr const char* kAreYouSure = "Are you sure?";
constexpr const char* kCreateNewTask = "Create new task";
constexpr const char* kTaskName = "Task Name";
constexpr const char* kTaskDescription = "Task description (Optionaly)";
constexpr const char* kChooseProject = "Choose Project";
constexpr const char* kCreate = "Create";
constexpr const char* kClear = "Clear";
constexpr const char* kYes = "Yes";
constexpr const char* kNo = "No";
// Keys read from the createTask reply: the task page's path, whether an attachment may follow, and
// the id of the new task the picture is uploaded into.
constexpr const char* kLinkKey = "link";
constexpr const char* kSuccessKey = "success";
constexpr const char* kTaskIdKey = "task_id";
// createTask puts this in place of each newline in the description before sending it.
constexpr const char* kBreak = "<br>";
// The file extensions the open panel offers in doAttach.
const std::vector<std::string> kAttachTypes = {"png", "jpg", "jpeg", "tiff", "gif"};

// Fixed row heights; resizeEvent also uses kTitleHeight and kCreateHeight to bound the drop zone's
// coloured area.
constexpr int kTitleHeight = 36;
constexpr int kNameHeight = 44;
constexpr int kAssignHeight = 40;
constexpr int kAttachmentHeight = 56;
constexpr int kCreateHeight = 48;
// The drop zone's opacity while a drag is over it or the Clear question is shown, and the attach
// button's opacity during that question.
constexpr double kDropZoneDragAlpha = 0.8;
constexpr double kAttachButtonAskingAlpha = 0.2;

QString localized(const char* key)
{
    // Returns the main bundle's localized string for `key`, as a QString.
    return QString::fromStdString(os::Bundle::main().localizedString(key, ""));
}

QFont panelFont(int size, QFont::Weight weight = QFont::Normal)
{
    QFont font(QStringLiteral("DejaVu Sans"));
    // Sizes are in pixels, so the description's measured height is in the same units as the window
    // geometry it resizes.
    font.setPixelSize(size);
    font.setWeight(weight);
    return font;
}

os::Value idValue(int identifier)
{
    // Ids go to the service as decimal strings: 42 becomes "42".
    return os::Value(os::format("%d", identifier));
}

os::Value idValueOrNull(int identifier)
{
    // 0 means nothing was chosen and becomes a null value, so createTask sends no folder or person
    // in that case.
    return identifier == 0 ? os::Value() : idValue(identifier);
}

QImage attachmentImage(const os::Value& attachment)
{
    // Accepts a path string (open panel or drop) or raw data (a screenshot's PNG); any other
    // value, or bytes that fail to load, gives a null image.
    QImage image;
    if (const std::string* path = attachment.asString())
        image.load(QString::fromStdString(*path));
    else if (const os::Value::Data* data = attachment.asData())
        image.loadFromData(os::desktop::byteArray(*data));
    return image;
}

} // namespace

QColor TaskController::panelGrey() { return QColor::fromRgbF(250 / 255.0F, 250 / 255.0F, 250 / 255.0F, 1.0F); }

QColor TaskController::accentBlue() { return QColor::fromRgbF(55 / 255.0F, 125 / 255.0F, 1.0F, 1.0F); }

QColor TaskController::buttonTextGrey() { return QColor::fromRgbF(0.4F, 0.4F, 0.4F, 1.0F); }

double TaskController::extraHeight(double measured, double fontSize)
{
    // With kDescriptionHeight 54, a limit of 9 font sizes and a 13-pixel font: measured 80 gives
    // 26, measured 40 gives 0, and measured 300 is cut to 117.
    return std::clamp(measured - kDescriptionHeight, 0.0, kMaximumGrowthInFontSizes * fontSize);
}

QRectF TaskController::sizedFrame(const QRectF& appKitFrame, double deltaHeight, double extra)
{
    // In AppKit space y grows upward. The old top is y + kPanelHeight + deltaHeight, and the new
    // top is (y + deltaHeight - extra) + (kPanelHeight + extra), which is the same value. For
    // example, y 500, delta 26, extra 40 gives y 486 and height 327, and the top stays at 813.
    return QRectF(appKitFrame.x(), appKitFrame.y() + deltaHeight - extra, appKitFrame.width(), kPanelHeight + extra);
}

QRectF TaskController::flipped(const QRectF& frame, double screenHeight)
{
    // Mirrors y about the screen height. On a 1080-high screen, a frame at y 100 that is 300 high
    // becomes y 680; applying it again gives 100 back.
    return QRectF(frame.x(), screenHeight - frame.y() - frame.height(), frame.width(), frame.height());
}

double TaskController::measuredHeight(const QString& text, const QFont& font, double width)
{
    if (text.isEmpty())
        return 0;
    // The rect is far taller than any text can be, so the text wraps at `width` and none of its
    // height is cut off; one pixel is added to the wrapped height.
    const QRectF bounds = QFontMetricsF(font).boundingRect(
        QRectF(0, 0, width, std::numeric_limits<double>::max() / 4), Qt::TextWordWrap, text);
    return bounds.height() + 1;
}

TaskController::TaskController(SharingHost& host, os::desktop::AreaCapture* capture, QWidget* parent)
    : QWidget(parent), host_(host), capture_(capture)
{
    // `host` is kept as a reference; `capture` may be null, and then every screenshot behaves as
    // if it were cancelled.
    build();
}

TaskController::~TaskController()
{
    // The QPointer is null if the assign window is already gone, and deleting null does nothing.
    delete assignWindowController_.data();
}

void TaskController::build()
{
    setFixedWidth(static_cast<int>(kPanelWidth));
    setMinimumHeight(static_cast<int>(kPanelHeight));
    setBackgroundColor(*this, panelGrey());

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    // The drag view is the panel's only child and holds every row; it reports drags and drops
    // through the delegate methods below.
    dragView_ = new VLDragView(this);
    dragView_->setDelegate(this);
    dragView_->setBackgroundColor(panelGrey());
    // The drop zone's colour starts fully transparent; a drag over the panel or the Clear question
    // raises it.
    dragView_->setAlphaValue(0);
    outer->addWidget(dragView_);

    auto* column = new QVBoxLayout(dragView_);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    titleBox_ = new QWidget(dragView_);
    titleBox_->setFixedHeight(kTitleHeight);
    setBackgroundColor(*titleBox_, accentBlue());
    auto* titleRow = new QHBoxLayout(titleBox_);
    titleRow->setContentsMargins(12, 0, 6, 0);
    createTaskLabel_ = new QLabel(localized(kCreateNewTask), titleBox_);
    createTaskLabel_->setFont(panelFont(14, QFont::DemiBold));
    setLabelTextColor(*createTaskLabel_, Qt::white);
    closeButton_ = new VLHoverButton(titleBox_);
    closeButton_->setImage(os::desktop::imageNamed("closeButton"));
    // A plain "×" appears only when the close image cannot be found.
    closeButton_->setText(closeButton_->image().isNull() ? QStringLiteral("×") : QString());
    setButtonTextColor(*closeButton_, Qt::white);
    titleRow->addWidget(createTaskLabel_);
    titleRow->addStretch();
    titleRow->addWidget(closeButton_);
    column->addWidget(titleBox_);

    highlightNameView_ = new QWidget(dragView_);
    highlightNameView_->setFixedHeight(kNameHeight);
    auto* nameRow = new QHBoxLayout(highlightNameView_);
    nameRow->setContentsMargins(12, 6, 12, 6);
    nameTextField_ = new QLineEdit(highlightNameView_);
    nameTextField_->setPlaceholderText(localized(kTaskName));
    nameTextField_->setFrame(false);
    nameTextField_->setFont(panelFont(15));
    // Both text fields refuse drops, so a dropped picture reaches the drag view instead of being
    // inserted as text.
    nameTextField_->setAcceptDrops(false);
    nameRow->addWidget(nameTextField_);
    column->addWidget(highlightNameView_);

    hightlightDescView_ = new QWidget(dragView_);
    auto* descRow = new QHBoxLayout(hightlightDescView_);
    descRow->setContentsMargins(12, 4, 12, 4);
    descTextField_ = new QPlainTextEdit(hightlightDescView_);
    descTextField_->setPlaceholderText(localized(kTaskDescription));
    descTextField_->setFrameShape(QFrame::NoFrame);
    descTextField_->setFont(panelFont(kDescriptionFontSize));
    descTextField_->setAcceptDrops(false);
    descTextField_->viewport()->setAcceptDrops(false);
    // There are no scroll bars: controlTextDidChange grows the window to fit the text, up to a
    // limit.
    descTextField_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    descTextField_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // A zero margin keeps the field's height in line with what measuredHeight computes.
    descTextField_->document()->setDocumentMargin(0);
    descTextField_->setStyleSheet(QStringLiteral("background: transparent"));
    descRow->addWidget(descTextField_);
    // Stretch 1 gives the description row every pixel the window gains.
    column->addWidget(hightlightDescView_, 1);

    highlightAssignView_ = new VLBaseHoverView(dragView_);
    highlightAssignView_->setObjectName(QStringLiteral("highlightAssignView"));
    highlightAssignView_->setFixedHeight(kAssignHeight);
    highlightAssignView_->setHoverColor(Qt::white);
    highlightAssignView_->setCursorOverView(QCursor(Qt::PointingHandCursor));
    setBackgroundColor(*highlightAssignView_, panelGrey());
    auto* assignRow = new QHBoxLayout(highlightAssignView_);
    assignRow->setContentsMargins(12, 0, 12, 0);
    assignButton_ = new QPushButton(highlightAssignView_);
    assignButton_->setFlat(true);
    assignButton_->setCursor(Qt::PointingHandCursor);
    // The chosen project's title is rich text, which a QPushButton cannot show itself, so a label
    // inside the button shows it. The label lets mouse events through so clicks still reach the
    // button.
    assignTitle_ = new QLabel(assignButton_);
    assignTitle_->setAttribute(Qt::WA_TransparentForMouseEvents);
    assignTitle_->setTextFormat(Qt::RichText);
    auto* assignTitleRow = new QHBoxLayout(assignButton_);
    assignTitleRow->setContentsMargins(0, 0, 0, 0);
    assignTitleRow->addWidget(assignTitle_);
    assignRow->addWidget(assignButton_);
    column->addWidget(highlightAssignView_);

    auto* attachmentRow = new QWidget(dragView_);
    attachmentRow->setFixedHeight(kAttachmentHeight);
    auto* attachmentLayout = new QHBoxLayout(attachmentRow);
    attachmentLayout->setContentsMargins(12, 4, 12, 4);
    screenshotButton_ = new VLHoverButton(attachmentRow);
    screenshotButton_->setImage(os::desktop::imageNamed("screenshotButton"));
    screenshotButton_->setHoverImage(os::desktop::imageNamed("screenshotButtonHover"));
    attachButton_ = new VLHoverButton(attachmentRow);
    attachButton_->setImage(os::desktop::imageNamed("attachButton"));
    attachButton_->setHoverImage(os::desktop::imageNamed("attachButtonHover"));
    imageButton_ = new VLHoverButton(attachmentRow);
    // The image button shows the attached picture, and clicking it removes the attachment.
    imageButton_->setDisableHover(true);
    imageButton_->setFixedSize(48, 48);
    dropLabel_ = new QLabel(QStringLiteral("or drop a picture here"), attachmentRow);
    dropLabel_->setFont(panelFont(11));
    setLabelTextColor(*dropLabel_, buttonTextGrey());
    attachmentLayout->addWidget(screenshotButton_);
    attachmentLayout->addWidget(attachButton_);
    attachmentLayout->addWidget(imageButton_);
    attachmentLayout->addWidget(dropLabel_, 1);
    column->addWidget(attachmentRow);

    createView_ = new VLBaseHoverView(dragView_);
    createView_->setObjectName(QStringLiteral("createView"));
    createView_->setFixedHeight(kCreateHeight);
    createView_->setHoverColor(accentBlue().darker(115));
    auto* createRow = new QHBoxLayout(createView_);
    createRow->setContentsMargins(12, 0, 12, 0);
    clearButton_ = new QPushButton(createView_);
    clearButton_->setFlat(true);
    // The confirm label is visible only while the Clear question is asked.
    confirmLabel_ = new QLabel(localized(kAreYouSure), createView_);
    confirmLabel_->setFont(panelFont(13));
    createButton_ = new QPushButton(createView_);
    createButton_->setFlat(true);
    createButton_->setFont(panelFont(14, QFont::DemiBold));
    createRow->addWidget(clearButton_);
    createRow->addWidget(confirmLabel_);
    createRow->addStretch();
    createRow->addWidget(createButton_);
    column->addWidget(createView_);

    // Each click runs the action stored at that moment, so during the question the same buttons
    // answer "No" and "Yes".
    connect(createButton_, &QPushButton::clicked, this, [this] { perform(createAction_); });
    connect(clearButton_, &QPushButton::clicked, this, [this] { perform(clearAction_); });
    connect(assignButton_, &QPushButton::clicked, this, [this] { assign(); });
    // The whole assign row opens the assign window, not only its button.
    highlightAssignView_->setClicked([this] { assign(); });
    connect(closeButton_, &QPushButton::clicked, this, [this] { close(); });
    connect(screenshotButton_, &QPushButton::clicked, this, [this] { doScreenshot(); });
    connect(attachButton_, &QPushButton::clicked, this, [this] { doAttach(); });
    connect(imageButton_, &QPushButton::clicked, this, [this] { doRemoveAttach(); });
    // Every text change counts as an edit for createTask's reply. Name changes recheck Create;
    // description changes resize the window.
    connect(nameTextField_, &QLineEdit::textChanged, this, [this] {
        edited();
        checkCreateButton();
    });
    connect(descTextField_, &QPlainTextEdit::textChanged, this, [this] {
        edited();
        controlTextDidChange();
    });
    // The filter handles Tab and Return in the description and the focus highlights of both
    // fields.
    nameTextField_->installEventFilter(this);
    descTextField_->installEventFilter(this);

    // Starts with the placeholder title and no attachment (image button hidden), in the creating
    // state, which also decides whether Create is enabled.
    resetAssignTitle();
    setAttachedImage(os::Value());
    setCreatingState();
    nameTextField_->setFocus();
}

QSize TaskController::sizeHint() const
{
    // Includes the extra height the description took in the last controlTextDidChange.
    return QSize(static_cast<int>(kPanelWidth), static_cast<int>(kPanelHeight + deltaHeight_));
}

AssignWindowController* TaskController::assignWindowController() const
{
    return assignWindowController_.data();
}

void TaskController::perform(ButtonAction action)
{
    switch (action) {
    case ButtonAction::CreateTask: createTask(); break;
    case ButtonAction::CancelClear: cancelClear(); break;
    case ButtonAction::Clear: clear(); break;
    case ButtonAction::DoClear: doClear(); break;
    }
}

void TaskController::setHighlights(bool nameActive)
{
    // Exactly one of the name and description rows is white: the one being edited.
    setBackgroundColor(*highlightNameView_, nameActive ? QColor(Qt::white) : panelGrey());
    setBackgroundColor(*hightlightDescView_, nameActive ? panelGrey() : QColor(Qt::white));
}

// The last project choice is restored only when its description was saved, and the three ids are
// restored with it. The window is then resized for whatever description is already there.
void TaskController::viewWillAppear()
{
    setHighlights(true);
    nameTextField_->setFocus();
    host_.loadProjects(false);
    if (const std::optional<QTextDocumentFragment> desc = Preferences::lastAttrAssignDesc()) {
        selectedProjectId_ = Preferences::lastProjectId();
        selectedPersonId_ = Preferences::lastPersonId();
        selectedFolderId_ = Preferences::lastFolderId();
        showAssignTitle(*desc);
    }
    controlTextDidChange();
}

void TaskController::showEvent(QShowEvent* event)
{
    // The panel is placed before viewWillAppear resizes it, so the top edge it keeps is the one
    // under the status item.
    QWidget::showEvent(event);
    placeUnderStatusItem();
    viewWillAppear();
}

void TaskController::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    // The drop zone's colour covers the fields and the attachment row; the
    // title and the Create row (the Clear question's answers) stay clear.
    dragView_->setColorArea(QRect(0, kTitleHeight, width(), std::max(0, height() - kTitleHeight - kCreateHeight)));
}

void TaskController::placeUnderStatusItem()
{
    // When the anchor is unknown or there is no window, the panel stays where it is.
    const QRect anchor = host_.statusItemAnchor();
    QWidget* panel = window();
    if (anchor.isNull() || panel == nullptr)
        return;
    const QScreen* screen = QGuiApplication::screenAt(anchor.center());
    const QRect available = screen != nullptr ? screen->availableGeometry() : QRect();
    // The panel is centred under the anchor. For example, an anchor centred at x 1000 with a
    // 360-wide panel gives x 820, one pixel below the anchor's bottom.
    QPoint topLeft(anchor.center().x() - panel->width() / 2, anchor.bottom() + 1);
    if (!available.isNull()) {
        // An anchor in the lower half of the available area puts the panel above it.
        if (anchor.center().y() > available.center().y())
            topLeft.setY(anchor.top() - panel->height() - 1); // a tray at the bottom
        // Keeps the panel on screen horizontally. On a 1920-wide area x stays within 0 to 1559.
        // The std::max keeps clamp's bounds in order when the panel is wider than the area.
        topLeft.setX(std::clamp(topLeft.x(), available.left(), std::max(available.left(), available.right() - panel->width())));
    }
    panel->move(topLeft);
}

void TaskController::resetAssignTitle()
{
    assignTitle_->setFont(panelFont(13));
    // Escaped because the label shows rich text.
    assignTitle_->setText(localized(kChooseProject).toHtmlEscaped());
    setLabelTextColor(*assignTitle_, buttonTextGrey());
}

void TaskController::showAssignTitle(const QTextDocumentFragment& desc)
{
    // Shows the chosen project's title, formatting included.
    assignTitle_->setText(desc.toHtml());
}

void TaskController::didSelectProject(int projectId, int folderId, int personId, const QTextDocumentFragment& desc)
{
    // The choice is saved in Preferences so viewWillAppear can restore it the next time the panel
    // opens.
    selectedProjectId_ = projectId;
    selectedFolderId_ = folderId;
    selectedPersonId_ = personId;
    Preferences::setLastProjectId(projectId);
    Preferences::setLastPersonId(personId);
    Preferences::setLastFolderId(folderId);
    Preferences::setLastAttrAssignDesc(desc);
    edited();
    showAssignTitle(desc);
    checkCreateButton();
    // Moving focus to Create lets Return create the task at once.
    if (createButton_->isEnabled())
        createButton_->setFocus();
}

void TaskController::checkCreateButton()
{
    // While asking, clear() has forced Create on so "No" can be pressed even without a name or a
    // project.
    if (asking_)
        return; // the question keeps Create ("No") enabled
    // For example, name "x" with project 0 disables Create; with project 7 it enables it.
    const bool enabled = !nameTextField_->text().isEmpty() && selectedProjectId_ > 0;
    createButton_->setEnabled(enabled);
    createView_->setDisableHover(!enabled);
    // A disabled Create row also loses its blue background and its hover.
    setBackgroundColor(*createView_, enabled ? accentBlue() : QColor(Qt::transparent));
    createView_->update();
}

void TaskController::keyPressEvent(QKeyEvent* event)
{
    // Return or Enter that no child consumed; in the description, eventFilter consumes them first.
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        os::log(kReturnLog);
        // What the Create button would do now, and only when it may.
        if (createButton_->isEnabled())
            perform(createAction_);
        // Accepted even when Create is disabled, so the key goes no further.
        event->accept();
        return;
    }
    QWidget::keyPressEvent(event);
}

bool TaskController::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == descTextField_ && event->type() == QEvent::KeyPress) {
        const auto* key = static_cast<QKeyEvent*>(event);
        // Tab in the description opens the assign window instead of moving focus.
        if (key->key() == Qt::Key_Tab) {
            assign();
            return true;
        }
        if (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) {
            // Return in the description always inserts a newline and is consumed, so it never
            // reaches keyPressEvent and never creates a task.
            descTextField_->insertPlainText(QStringLiteral("\n"));
            return true;
        }
    }
    if (event->type() == QEvent::FocusIn && (watched == nameTextField_ || watched == descTextField_)) {
        setHighlights(watched == nameTextField_);
        checkCreateButton();
    } else if (event->type() == QEvent::FocusOut && watched == nameTextField_) {
        setBackgroundColor(*highlightNameView_, panelGrey());
    } else if (event->type() == QEvent::FocusOut && watched == descTextField_) {
        setBackgroundColor(*hightlightDescView_, panelGrey());
    }
    // Focus and other events still go on to the watched field.
    return QWidget::eventFilter(watched, event);
}

void TaskController::controlTextDidChange()
{
    // Before layout the viewport has no width, so the panel width minus the 12-pixel margins on
    // each side is used.
    const double width = descTextField_->viewport()->width() > 0 ? descTextField_->viewport()->width()
                                                                    : kPanelWidth - 24;
    const QFont font = descTextField_->font();
    const double measured = measuredHeight(descTextField_->toPlainText(), font, width);
    const double extra = extraHeight(measured, font.pixelSize());
    QWidget* panel = window();
    const QScreen* screen = panel->screen();
    // Without a screen the height is 0; flipped is applied both ways with the same value, so the
    // result is still consistent.
    const double screenHeight = screen != nullptr ? screen->geometry().height() : 0;
    const QRectF appKit = flipped(QRectF(panel->geometry()), screenHeight);
    // The window's own height stands for the extra height it has now, so a
    // window that began at another height keeps its top edge too.
    const double current = panel->geometry().height() - kPanelHeight;
    const QRectF frame = flipped(sizedFrame(appKit, current, extra), screenHeight);
    // The minimum height follows the description, so the panel can also shrink.
    setMinimumHeight(static_cast<int>(kPanelHeight + extra));
    panel->setGeometry(frame.toRect());
    // sizeHint reads this.
    deltaHeight_ = extra;
    checkCreateButton();
}

void TaskController::setAttachedImage(const os::Value& attachment)
{
    // Every change of attachment counts as an edit, removal included.
    attachedImage_ = attachment;
    edited();
    const bool attached = !attachment.isNull();
    if (attached) {
        const QImage image = attachmentImage(attachment);
        // The picture is scaled to the button's size times its pixel ratio so it stays sharp; a
        // null image is passed on as is.
        imageButton_->setImage(image.isNull() ? image
                                              : image.scaled(imageButton_->size() * image.devicePixelRatio(),
                                                             Qt::KeepAspectRatio, Qt::SmoothTransformation));
    }
    // On removal the image button keeps its old picture but is hidden, and screenshot and attach
    // return.
    screenshotButton_->setVisible(!attached);
    attachButton_->setVisible(!attached);
    imageButton_->setVisible(attached);
}

void TaskController::doRemoveAttach()
{
    setAttachedImage(os::Value());
}

void TaskController::setFiles(const os::Value::Array& files)
{
    files_ = files;
    // Only the first file becomes the attachment; an empty list leaves the attachment as it is.
    if (!files.empty())
        setAttachedImage(files.front());
}

void TaskController::viewDidBeginDrag(VLDragView& view)
{
    view.setAlphaValue(kDropZoneDragAlpha);
    // The screenshot button hides while a drag is over the panel.
    screenshotButton_->hide();
}

void TaskController::viewDidEndDrag(VLDragView& view)
{
    // After a drag the zone stays raised only while the Clear question is shown; the screenshot
    // button comes back only when nothing is attached.
    view.setAlphaValue(asking_ ? kDropZoneDragAlpha : 0);
    screenshotButton_->setVisible(attachedImage_.isNull());
}

void TaskController::viewDidDropFiles(VLDragView&, const os::Value::Array& items)
{
    // Only the first dropped item is used; an empty drop changes nothing.
    if (!items.empty())
        setAttachedImage(items.front());
}

void TaskController::doAttach()
{
    os::desktop::OpenPanel::shared().beginSheetModalForWindow(
        window(), {kAttachTypes}, [self = QPointer<TaskController>(this)](const std::optional<std::string>& path) {
            if (self && path)
                self->setAttachedImage(os::Value(*path));
        });
}

void TaskController::doScreenshot()
{
    // The panel is hidden so that it is not in the screenshot; finished() presents it again.
    window()->hide();
    if (capture_ == nullptr) {
        os::log("No area capture on this desktop");
    }
    // Attaches the PNG as data and empties the pasteboard. When the capture is cancelled and
    // autoClose_ is set, the window closes and the flag is reset, so it applies to one cancel
    // only.
    auto finished = [self = QPointer<TaskController>(this)](std::optional<QByteArray> png) {
        if (!self)
            return;
        self->host_.presentTaskController();
        // Only the capture's own answer is attached: a cancelled capture
        // leaves the pasteboard, and whatever it holds, alone.
        if (png && !png->isEmpty()) {
            self->setAttachedImage(os::Value(os::Value::Data(png->begin(), png->end())));
            os::desktop::Pasteboard::general().clearContents();
        } else if (self->autoClose_) {
            self->window()->close();
            self->autoClose_ = false;
        }
    };
    if (capture_ == nullptr)
        finished(std::nullopt);
    else
        capture_->captureArea(std::move(finished));
}

void TaskController::setAttachButtonAlpha(double alpha)
{
    // Each call installs a new effect, and QWidget deletes the one it replaces.
    attachButtonAlpha_ = alpha;
    auto* effect = new QGraphicsOpacityEffect(attachButton_);
    effect->setOpacity(alpha);
    attachButton_->setGraphicsEffect(effect);
}

void TaskController::clear()
{
    // Enters the question: Create becomes "No" (CancelClear), Clear becomes "Yes" (DoClear), and
    // the inputs are disabled until it is answered.
    asking_ = true;
    dropLabel_->hide();
    createButton_->setEnabled(true);
    nameTextField_->setEnabled(false);
    descTextField_->setEnabled(false);
    assignButton_->setEnabled(false);
    highlightAssignView_->setEnabled(false);
    confirmLabel_->show();
    createButton_->setText(localized(kNo));
    createAction_ = ButtonAction::CancelClear;
    clearButton_->setText(localized(kYes));
    clearAction_ = ButtonAction::DoClear;
    setButtonTextColor(*createButton_, buttonTextGrey());
    setButtonTextColor(*clearButton_, buttonTextGrey());
    dragView_->setAlphaValue(kDropZoneDragAlpha);
    setAttachButtonAlpha(kAttachButtonAskingAlpha);
}

void TaskController::cancelClear()
{
    // Leaves the question with everything the user entered still there.
    setCreatingState();
}

void TaskController::setCreatingState()
{
    // asking_ is cleared first so the closing checkCreateButton does not return early and can undo
    // the Create button that clear() forced on.
    asking_ = false;
    dropLabel_->show();
    nameTextField_->setEnabled(true);
    descTextField_->setEnabled(true);
    assignButton_->setEnabled(true);
    highlightAssignView_->setEnabled(true);
    confirmLabel_->hide();
    createButton_->setText(localized(kCreate));
    setButtonTextColor(*createButton_, Qt::white);
    createAction_ = ButtonAction::CreateTask;
    clearButton_->setText(localized(kClear));
    setButtonTextColor(*clearButton_, buttonTextGrey());
    clearAction_ = ButtonAction::Clear;
    dragView_->setAlphaValue(0);
    setAttachButtonAlpha(1.0);
    checkCreateButton();
}

void TaskController::resetPanel()
{
    // Clearing the fields fires textChanged, which counts edits. Preferences are not touched here;
    // doClear also forgets the saved project.
    nameTextField_->clear();
    descTextField_->clear();
    selectedProjectId_ = 0;
    selectedFolderId_ = 0;
    selectedPersonId_ = 0;
    setAttachedImage(os::Value());
    resetAssignTitle();
}

void TaskController::doClear()
{
    resetPanel();
    Preferences::clearLastProject();
    setCreatingState();
}

void TaskController::close()
{
    // Hides the whole application as well as the panel.
    window()->close();
    os::desktop::hideApplication();
}

void TaskController::assign()
{
    highlightAssignView_->updateTrackingAreas();
    // Only one assign window exists at a time: any earlier one is deleted first. Its choice comes
    // back through didSelectProject.
    delete assignWindowController_.data();
    auto* controller = AssignWindowController::initForAssign(host_, window());
    assignWindowController_ = controller;
    controller->setAssignOnlyMode(true);
    controller->setFrameUsingName(kAssignWindowFrameName, true);
    controller->setDelegate(this);
    controller->showWindow();
}

void TaskController::createTask()
{
    // Everything the task and its picture need is taken now: the panel may be
    // edited, or cleared, before the service answers.
    const os::Value attachment = attachedImage_;
    // createTask reads these copies, not the members.
    const int projectId = selectedProjectId_;
    const int folderId = selectedFolderId_;
    const int personId = selectedPersonId_;
    const std::uint64_t edits = edits_;
    // The callbacks hold the host through a pointer and the panel through a QPointer, so they
    // never touch a panel that no longer exists.
    SharingHost* host = &host_;

    // The status shows an upload before the request is made, and each callback below sets it back
    // to normal or to error.
    host->setStatus(SharingHost::kStatusUploading);
    window()->close();
    os::desktop::hideApplication();

    const std::string name = nameTextField_->text().toStdString();
    const std::string desc = os::replacingAll(descTextField_->toPlainText().toStdString(), "\n", kBreak);

    auto created = [self = QPointer<TaskController>(this), host, attachment, projectId, folderId, personId,
                    edits](const os::Value::Dictionary& reply) {
        // A reply without a link returns before the reset below, so the panel keeps its contents.
        const std::string* path = reply[kLinkKey].asString();
        if (path == nullptr || path->empty()) {
            // No page to link to: nothing is announced or copied.
            os::log(os::format("Task created without a link: %@", os::Value(reply)));
            host->setStatus(SharingHost::kStatusError);
            return;
        }
        // The link is the service host and the returned path, joined by kTaskLinkFormat.
        const std::string link = os::format(kTaskLinkFormat, VLAPI::sharedAPI().serviceHost(), *path);
        os::log(os::format(kGotUrlLog, link));
        host->showNotificationTitle(localized(kTaskCreatedTitle).toStdString(), link, link);
        host->putStringToPasteboard(link);
        os::desktop::SoundPlayer::shared().play(kClickSound);

        // No attachment means the work is done. A reply whose success flag is false marks an error
        // and uploads nothing.
        if (attachment.isNull()) {
            host->setStatus(SharingHost::kStatusNormal);
        } else if (!reply[kSuccessKey].boolValue()) {
            host->setStatus(SharingHost::kStatusError);
        } else {
            // The start time lets the host show progress over time in the pop-up.
            const double start = os::Date::now().timeIntervalSinceReferenceDate();
            VLAPI::UploadBlocks blocks;
            blocks.uploadDone = [](const std::string&) {};
            blocks.progress = [host, start](std::int64_t, std::int64_t sent, std::int64_t expected) {
                // For example, 512 bytes sent of 2048 shows 0.25; an unknown total of 0 shows 0.
                host->showUploadProgress(expected > 0 ? static_cast<float>(sent) / static_cast<float>(expected) : 0.0F,
                                         start);
            };
            blocks.success = [host](const std::string&) { host->setStatus(SharingHost::kStatusNormal); };
            blocks.failure = [host](const os::Error& error) {
                os::log(os::format("Attachment upload failed: %@", error.localizedDescription()));
                host->setStatus(SharingHost::kStatusError);
            };
            // The picture goes into the new task: the chosen project, folder and person, and the
            // task id taken from the reply.
            VLAPI::sharedAPI().uploadFiles({attachment}, false, false, idValue(projectId),
                                           os::Value(os::Value::Array{idValue(folderId)}),
                                           os::Value(os::Value::Array{reply[kTaskIdKey]}),
                                           os::Value(os::Value::Array{idValue(personId)}), os::Value(),
                                           std::move(blocks));
        }
        // A panel edited since Create keeps what the user wrote.
        if (self && self->edits_ == edits)
            self->resetPanel();
    };
    // The flag tells the service that an attachment will follow. A failed request only logs and
    // sets the error status.
    VLAPI::sharedAPI().createTask(os::Value(name), idValueOrNull(folderId), idValue(projectId),
                                  idValueOrNull(personId), os::Value(desc), !attachment.isNull(), std::move(created),
                                  [host](const os::Error& error) {
                                      os::log(os::format("Task not created: %@", error.localizedDescription()));
                                      host->setStatus(SharingHost::kStatusError);
                                  });
}
