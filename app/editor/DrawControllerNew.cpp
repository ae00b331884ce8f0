// The editor window: its views, set-up, the screen picture, full screen and
// closing.
#include "app/editor/DrawControllerNew.h"

#include <cmath>

#include <QApplication>
#include <QButtonGroup>
#include <QCloseEvent>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QPainter>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QToolButton>
#include <QWindow>

#include "app/editor/CommentPopoverBackground.h"
#include "app/editor/CommentSaveButton.h"
#include "app/editor/EditorHost.h"
#include "app/editor/EditorStage.h"
#include "app/editor/ScreenPictureView.h"
#include "app/editor/VLDrawView.h"
#include "app/editor/VLText.h"
#include "os/base/Log.h"
#include "os/desktop/BundleImage.h"
#include "os/desktop/ScreenGrab.h"

namespace {

// Takes 0–255 channels and a 0–1 alpha; for example, red 255 becomes 1.0.
QColor fromComponents(int red, int green, int blue, float alpha)
{
    return QColor::fromRgbF(static_cast<float>(red) / 255.0F, static_cast<float>(green) / 255.0F,
                            static_cast<float>(blue) / 255.0F, alpha);
}

// Builds a style-sheet colour with alpha to three decimals; for example, barColor gives "rgba(37,
// 46, 57, 0.870)".
QString cssColor(const QColor& color)
{
    return QStringLiteral("rgba(%1, %2, %3, %4)")
        .arg(color.red())
        .arg(color.green())
        .arg(color.blue())
        .arg(color.alphaF(), 0, 'f', 3);
}

// Sizes of the bars (points) and of their cells; the design leaves the
// layout open. The tool bar is three columns: the tools and undo, the
// swatches, the emoji.
constexpr int kToolCell = 40;
constexpr int kToolSpacing = 4;
constexpr int kToolColumns = 3;
constexpr int kEmojiCount = 8;
constexpr int kActionButtonWidth = 80;
constexpr int kSendButtonWidth = 90;
constexpr int kActionHeight = 35;
constexpr int kActionSpacing = 5;
constexpr double kPopoverWidth = 422;
constexpr double kSwatchSide = 20;
constexpr double kSelectedSwatchSide = 40;
constexpr double kSwatchScale = 2; // swatches are drawn at twice their size in points

constexpr const char* kToolSelectImage = "tool_select";
constexpr const char* kToolRectImage = "tool_rect";
constexpr const char* kToolLineImage = "tool_line";
constexpr const char* kToolOvalImage = "tool_oval";
constexpr const char* kToolArrowImage = "tool_arrow";
constexpr const char* kToolTextImage = "tool_text";
constexpr const char* kToolUndoImage = "tool_undo";

constexpr const char* kCancelTitle = "Cancel";
constexpr const char* kSaveTitle = "Save";
constexpr const char* kCopyTitle = "Copy";
constexpr const char* kSendTitle = "Send";
constexpr const char* kSaveCommentTitle = "Save";

QPixmap pixmapOf(const QImage& image) { return QPixmap::fromImage(image); }

// The On pixmap is added only when a picture is given, so a button without one has only its Off
// pixmap for both states.
QIcon iconOf(const QImage& off, const QImage& on)
{
    QIcon icon;
    icon.addPixmap(pixmapOf(off), QIcon::Normal, QIcon::Off);
    if (!on.isNull())
        icon.addPixmap(pixmapOf(on), QIcon::Normal, QIcon::On);
    return icon;
}

} // namespace

// Each colour is built once on first use and returned by reference, so its address stays valid;
// windowDidLoad keeps such addresses in its swatch table.
const QColor& DrawControllerNew::barColor()
{
    static const QColor color = fromComponents(37, 46, 57, 0.87F);
    return color;
}
const QColor& DrawControllerNew::sendColor()
{
    static const QColor color = fromComponents(55, 125, 255, 1);
    return color;
}
const QColor& DrawControllerNew::color1()
{
    static const QColor color = fromComponents(255, 115, 112, 1);
    return color;
}
const QColor& DrawControllerNew::color2()
{
    static const QColor color = fromComponents(255, 184, 91, 1);
    return color;
}
const QColor& DrawControllerNew::color3()
{
    static const QColor color = fromComponents(71, 197, 162, 1);
    return color;
}
const QColor& DrawControllerNew::disabledSaveTitleColor()
{
    static const QColor color = fromComponents(180, 185, 204, 1);
    return color;
}

// With a screen, the editor is a plain child of that screen's vacant stage. Without one, as
// prepareForFirstCapture builds it, it is a parentless frameless window.
DrawControllerNew::DrawControllerNew(EditorHost& host, QScreen* screen, bool autoUpload, bool openProjectSelection)
    : QWidget(screen ? EditorStage::vacantStage(*screen) : nullptr,
              screen ? Qt::Widget : Qt::Window | Qt::FramelessWindowHint),
      host_(host), screenToShow_(screen), autoUpload_(autoUpload), openProjectSelection_(openProjectSelection)
{
    // Closing this widget does not count towards quitting the application.
    setAttribute(Qt::WA_QuitOnClose, false);
    // The cast is null when there is no stage parent, so only a stage-hosted editor is held.
    if (auto* stage = dynamic_cast<EditorStage*>(parentWidget()))
        stage->hold(*this);
    // The order matters: awakeFromNib styles the views and windowDidLoad wires the canvas and
    // swatches, so both need the views to exist first.
    buildViews();
    awakeFromNib();
    windowDidLoad();
}

DrawControllerNew::~DrawControllerNew()
{
    observers_.clear();
    // The application-wide filter is removed only while eventMonitor_ still says it is installed,
    // because windowWillClose may already have removed it.
    if (eventMonitor_)
        qApp->removeEventFilter(this);
}

// --- Views ---------------------------------------------------------------------

QToolButton* DrawControllerNew::makeToolButton(QWidget* parent, const char* image, const char* selectedImage)
{
    // Every button starts checkable and takes no focus, so clicking it leaves keyboard focus where
    // it was. Its icon is 8 points smaller than the 40-point cell.
    auto* button = new QToolButton(parent);
    button->setCheckable(true);
    button->setAutoRaise(true);
    button->setFocusPolicy(Qt::NoFocus);
    button->setFixedSize(kToolCell, kToolCell);
    button->setIconSize(QSize(kToolCell - 8, kToolCell - 8));
    // A null name leaves the button blank; the three swatches are made this way and get their
    // icons in windowDidLoad.
    if (image != nullptr)
        button->setIcon(iconOf(os::desktop::imageNamed(image),
                               selectedImage != nullptr ? os::desktop::imageNamed(selectedImage) : QImage()));
    return button;
}

void DrawControllerNew::buildViews()
{
    // Created before the canvas, so the canvas, a later sibling, stacks above the picture.
    imageView_ = new ScreenPictureView(this);
    drawView_ = new VLDrawView(this);

    // The tool bar.
    toolsView_ = new QWidget(this);
    toolsView_->setObjectName(QStringLiteral("toolsView"));
    auto* grid = new QGridLayout(toolsView_);
    grid->setContentsMargins(kToolSpacing, kToolSpacing, kToolSpacing, kToolSpacing);
    grid->setSpacing(kToolSpacing);
    selectButton_ = makeToolButton(toolsView_, kToolSelectImage, nullptr);
    rectButton_ = makeToolButton(toolsView_, kToolRectImage, nullptr);
    lineButton_ = makeToolButton(toolsView_, kToolLineImage, nullptr);
    ovalButton_ = makeToolButton(toolsView_, kToolOvalImage, nullptr);
    arrowButton_ = makeToolButton(toolsView_, kToolArrowImage, nullptr);
    textButton_ = makeToolButton(toolsView_, kToolTextImage, nullptr);
    pointButton_ = makeToolButton(toolsView_, kPointImage, kPointSelectedImage);
    undoButton_ = makeToolButton(toolsView_, kToolUndoImage, nullptr);
    // Undo acts once rather than selecting a mode, so it is not left checked.
    undoButton_->setCheckable(false);
    colorButton1_ = makeToolButton(toolsView_, nullptr, nullptr);
    colorButton2_ = makeToolButton(toolsView_, nullptr, nullptr);
    colorButton3_ = makeToolButton(toolsView_, nullptr, nullptr);
    int cell = 0;
    // Eight tools fill three columns: select, rect, line / oval, arrow, text / point, undo and an
    // empty cell.
    for (QToolButton* button : {selectButton_, rectButton_, lineButton_, ovalButton_, arrowButton_, textButton_,
                                pointButton_, undoButton_}) {
        grid->addWidget(button, cell / kToolColumns, cell % kToolColumns);
        ++cell;
    }
    // Rounds the cell index up to the start of the next row (8 becomes 9), so the swatches take a
    // row of their own, cells 9 to 11.
    cell = ((cell + kToolColumns - 1) / kToolColumns) * kToolColumns;
    for (QToolButton* button : {colorButton1_, colorButton2_, colorButton3_}) {
        grid->addWidget(button, cell / kToolColumns, cell % kToolColumns);
        ++cell;
    }
    emojiControl_ = new QButtonGroup(this);
    emojiControl_->setExclusive(true);
    // Emoji pictures are named emoji_1 to emoji_8, while their group ids run from 0 to 7;
    // idClicked reports that id as the segment. They fill cells 12 to 19.
    for (int segment = 0; segment < kEmojiCount; ++segment) {
        const std::string name = "emoji_" + std::to_string(segment + 1);
        QToolButton* button = makeToolButton(toolsView_, name.c_str(), nullptr);
        emojiControl_->addButton(button, segment);
        grid->addWidget(button, cell / kToolColumns, cell % kToolColumns);
        ++cell;
    }
    // With the last cell at 19, this gives 20 cells and 7 rows, so the bar is 3 × 44 + 4 = 136
    // points wide and 7 × 44 + 4 = 312 tall.
    const int rows = (cell + kToolColumns - 1) / kToolColumns;
    toolsView_->setFixedSize(kToolColumns * (kToolCell + kToolSpacing) + kToolSpacing,
                             rows * (kToolCell + kToolSpacing) + kToolSpacing);

    // The action bar.
    buttonsView_ = new QWidget(this);
    buttonsView_->setObjectName(QStringLiteral("buttonsView"));
    auto* row = new QHBoxLayout(buttonsView_);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(kActionSpacing);
    auto makeAction = [this, row](const char* title, int width) {
        auto* button = new QPushButton(QString::fromUtf8(title), buttonsView_);
        button->setFocusPolicy(Qt::NoFocus);
        button->setFixedSize(width, kActionHeight);
        row->addWidget(button);
        return button;
    };
    cancelButton_ = makeAction(kCancelTitle, kActionButtonWidth);
    saveButton_ = makeAction(kSaveTitle, kActionButtonWidth);
    clipboardButton_ = makeAction(kCopyTitle, kActionButtonWidth);
    uploadButton_ = makeAction(kSendTitle, kSendButtonWidth);
    // Four buttons and three gaps, with zero margins: 3 × 80 + 90 + 3 × 5 = 345 points wide.
    buttonsView_->setFixedSize(3 * kActionButtonWidth + kSendButtonWidth + 3 * kActionSpacing, kActionHeight);

    // The comment pop-over.
    editView_ = new QWidget(this);
    editView_->setObjectName(QStringLiteral("editView"));
    // The widget size and the model frame set below both start at the base 422 × 205 points.
    editView_->resize(static_cast<int>(kPopoverWidth), static_cast<int>(kPopoverBaseHeight));
    editImageView_ = new CommentPopoverBackground(editView_);
    editTextField_ = new QPlainTextEdit(editView_);
    editTextField_->setFont(VLSystemFont(13));
    editTextField_->setFrameShape(QFrame::NoFrame);
    editTextField_->document()->setDocumentMargin(0);
    editTextField_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    editTextField_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    editTextField_->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    editTextField_->setTabChangesFocus(false);
    commentSaveButton_ = new CommentSaveButton(QString::fromUtf8(kSaveCommentTitle), editView_);
    commentSaveButton_->setFocusPolicy(Qt::NoFocus);
    commentSaveButton_->setFlat(true);
    // Hidden until a comment is edited.
    editView_->hide();
    editFrame_ = {0, 0, kPopoverWidth, kPopoverBaseHeight};

    // The model frames start at the canvas origin and carry only the bars' fixed sizes, read back
    // from the views sized above.
    toolsFrame_ = {0, 0, static_cast<double>(toolsView_->width()), static_cast<double>(toolsView_->height())};
    buttonsFrame_ = {0, 0, static_cast<double>(buttonsView_->width()), static_cast<double>(buttonsView_->height())};

    // The action connections.
    for (QToolButton* button : toolButtons())
        QObject::connect(button, &QToolButton::clicked, this, [this, button] { toolChanged(button); });
    for (QToolButton* swatch : {colorButton1_, colorButton2_, colorButton3_})
        QObject::connect(swatch, &QToolButton::clicked, this, [this, swatch] { colorChanged(swatch); });
    QObject::connect(emojiControl_, &QButtonGroup::idClicked, this, [this](int segment) { emojiChanged(segment); });
    QObject::connect(undoButton_, &QToolButton::clicked, this, [this] { undo(); });
    QObject::connect(cancelButton_, &QPushButton::clicked, this, [this] { cancel(); });
    QObject::connect(saveButton_, &QPushButton::clicked, this, [this] { save(); });
    QObject::connect(clipboardButton_, &QPushButton::clicked, this, [this] { copyToClipboard(); });
    QObject::connect(uploadButton_, &QPushButton::clicked, this, [this] { send(); });
    QObject::connect(commentSaveButton_, &QPushButton::clicked, this, [this] { saveComment(); });
    // Both run on every edit of the field, textChanged first, then the pop-over is resized to the
    // text.
    QObject::connect(editTextField_, &QPlainTextEdit::textChanged, this, [this] {
        textChanged();
        controlTextDidChange();
    });
}

std::vector<QToolButton*> DrawControllerNew::toolButtons() const
{
    // The seven mode buttons, in a different order from their grid placement.
    return {selectButton_, pointButton_, lineButton_, arrowButton_, rectButton_, ovalButton_, textButton_};
}

// Set-up, step A: the bars' and buttons' look.
void DrawControllerNew::awakeFromNib()
{
    // The bar colour is converted once and shared by the tool bar and three of the four action
    // buttons.
    const QString bar = cssColor(barColor());
    // A plain QWidget paints its style-sheet background only with this attribute set.
    toolsView_->setAttribute(Qt::WA_StyledBackground, true);
    toolsView_->setStyleSheet(
        QStringLiteral("#toolsView { background-color: %1; border-radius: 2.4px; }"
                       "QToolButton { border: none; border-radius: 3px; background: transparent; }"
                       "QToolButton:checked { background-color: rgba(255, 255, 255, 0.16); }")
            .arg(bar));
    // Copy is the only square-cornered button (radius 0); the others get 2 px.
    auto style = [](QPushButton* button, const QString& background, bool rounded) {
        button->setStyleSheet(QStringLiteral("QPushButton { color: white; background-color: %1; border: none;"
                                             " border-radius: %2px; }")
                                  .arg(background)
                                  .arg(rounded ? 2 : 0));
    };
    style(cancelButton_, bar, true);
    style(saveButton_, bar, true);
    style(clipboardButton_, bar, false);
    style(uploadButton_, cssColor(sendColor()), true);
    commentSaveButton_->setTitleColor(Qt::white);
}

// Set-up, step B: picture, canvas, observers, swatches, key monitor.
void DrawControllerNew::windowDidLoad()
{
    // A picture set before this point is kept. Otherwise a fresh grab of the screen is used, which
    // is null for an editor of no screen.
    setImageToShow(imageToShow_.isNull() ? mainScreenShot() : imageToShow_);

    drawView_->setFade(false);
    drawView_->setShowTextMarkers(true);
    drawView_->setDelegate(this);
    drawView_->setMode(VLDrawModeArea);

    // Each of the nine registrations passes no sender, so notifications from every poster reach
    // the handler.
    observe(VLDrawView::kSelectionChangedNotification, &DrawControllerNew::selectionChanged);
    observe(VLDrawView::kSelectionFirstNotification, &DrawControllerNew::selectionFirst);
    observe(VLDrawView::kDrawingCloseNotification, &DrawControllerNew::drawingClose);
    observe(VLDrawView::kEditPositionChangedNotification, &DrawControllerNew::editPositionChanged);
    observe(VLDrawView::kEditPressedNotification, &DrawControllerNew::editPressed);
    observe(VLDrawView::kEditCancelNotification, &DrawControllerNew::editCancel);
    observe(kExitFullscreenNotification, &DrawControllerNew::fullscreenNotification);
    observe(kEnterFullscreenNotification, &DrawControllerNew::fullscreenNotification);
    observe(VLDrawView::kUpdateUndoNotification, &DrawControllerNew::updateUndo);

    const std::pair<QToolButton*, const QColor*> swatches[] = {
        {colorButton1_, &color1()}, {colorButton2_, &color2()}, {colorButton3_, &color3()}};
    for (const auto& [button, color] : swatches) {
        // The swatch's QColor is stored on the button as a dynamic property.
        button->setProperty("representedObject", *color);
        // The swatch sits in the middle of its selected picture's square.
        QImage swatch = swatchWithColor(Qt::transparent, {kSelectedSwatchSide, kSelectedSwatchSide});
        // Offset (40 − 20) / 2 = 10 points on each side centres the 20-point swatch in the
        // 40-point square.
        QPainter(&swatch).drawImage(QPointF((kSelectedSwatchSide - kSwatchSide) / 2, (kSelectedSwatchSide - kSwatchSide) / 2),
                                    swatchWithColor(*color, {kSwatchSide, kSwatchSide}));
        // Off shows the small swatch on a transparent square; On shows the dark square from
        // selectedSwatchWithColor.
        button->setIcon(iconOf(swatch, selectedSwatchWithColor(*color)));
        button->setIconSize(QSize(static_cast<int>(kSelectedSwatchSide), static_cast<int>(kSelectedSwatchSide)));
    }
    // The first swatch's colour is the canvas's starting colour.
    drawView_->setCurrentColor(color1());

    // Every event of the application now passes through this editor's eventFilter. The flag lets
    // windowWillClose and the destructor remove the filter exactly once.
    qApp->installEventFilter(this);
    eventMonitor_ = true;
    commentSaveButton_->installEventFilter(this);
    observingSaveButton_ = true;
    observeSaveButtonEnabled();

    // Shown once the first area is chosen.
    toolsView_->hide();
    buttonsView_->hide();
    drawView_->setFocus(Qt::OtherFocusReason);
}

void DrawControllerNew::observe(const char* name, void (DrawControllerNew::*handler)(const os::Notification&))
{
    // The handler is reached through a member pointer, so one helper serves every registration;
    // each token is kept in observers_.
    observers_.push_back(os::NotificationCenter::defaultCenter().addObserver(
        name, nullptr, nullptr, [this, handler](const os::Notification& n) { (this->*handler)(n); }));
}

void DrawControllerNew::setImageToShow(const QImage& image)
{
    imageToShow_ = image;
    drawView_->setImage(image);
    // Proportionally down: a picture larger than the screen is shrunk to fit.
    imageView_->setPicture(image, size());
    drawView_->update();
}

void DrawControllerNew::prepareForFirstCapture()
{
    // Each screen is prepared even though no capture follows yet.
    for (QScreen* screen : QGuiApplication::screens())
        EditorStage::prepare(*screen);
    // Nobody is called: the editor only loads what it shows, and goes.
    class NoHost final : public EditorHost {
        void exitAllWindowToFullscreen() override {}
        void enterAllWindowToFullscreen() override {}
        std::string nameForScreenshoot() override { return {}; }
        void uploadFastToTemp(const os::Value::Array&, const os::Value::Array&, bool, bool) override {}
        void statusItemDidDropFiles(const os::Value::Array&, bool, bool) override {}
        void setActive(bool) override {}
    } host;
    // Built and destroyed at once. Its constructor loads the bar pictures, fonts and styles; being
    // of no screen, it has no stage and a null picture.
    const DrawControllerNew editor(host, nullptr, false, false);
}

QImage DrawControllerNew::mainScreenShot() const
{
    if (!screenToShow_)
        return {};
    // Width in points comes from the screen geometry, and the scale from the screen's device pixel
    // ratio.
    return measuredInPoints(os::desktop::grabScreen(*screenToShow_), screenToShow_->geometry().width(),
                            screenToShow_->devicePixelRatio());
}

// For example, a 2880-pixel grab of a 1440-point screen at scale 2 gets ratio 2.0. At scale 1, or
// with a zero width, the ratio stays 1 whatever the pixel count.
QImage DrawControllerNew::measuredInPoints(QImage picture, double pointsWide, double backingScale)
{
    if (picture.isNull())
        return {};
    // Measured in points, every pixel kept.
    if (backingScale > 1.0 && pointsWide > 0)
        picture.setDevicePixelRatio(picture.width() / pointsWide);
    else
        picture.setDevicePixelRatio(1.0);
    return picture;
}

// --- Full screen ---------------------------------------------------------------

EditorStage* DrawControllerNew::stage() const
{
    return dynamic_cast<EditorStage*>(parentWidget());
}

void DrawControllerNew::enterFullScreenMode()
{
    // A closed editor is not presented again.
    if (closed_)
        return;
    // An editor of no screen has no stage, so nothing happens.
    if (EditorStage* own = stage())
        own->present();
}

void DrawControllerNew::exitFullScreenModeWithDock()
{
    if (EditorStage* own = stage())
        own->dismiss();
}

// --- Geometry ------------------------------------------------------------------

void DrawControllerNew::setModelFrame(QWidget* view, const VLRect& frame)
{
    // Flips y against this window's height. For example, a frame at y 100, 50 tall, in a 900-point
    // window lands at Qt y 900 − 150 = 750; toAlignedRect rounds outward to whole pixels.
    const QRectF upright(frame.x(), height() - frame.maxY(), frame.width(), frame.height());
    view->setGeometry(upright.toAlignedRect());
}

void DrawControllerNew::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    // Every model frame depends on height(), so each resize converts them all again.
    imageView_->setGeometry(rect());
    drawView_->setGeometry(rect());
    setModelFrame(toolsView_, toolsFrame_);
    setModelFrame(buttonsView_, buttonsFrame_);
    layoutPopover();
}

void DrawControllerNew::layoutPopover()
{
    setModelFrame(editView_, editFrame_);
    const double w = editFrame_.width(), h = editFrame_.height();
    // The height is rounded up so the background still covers a pop-over of fractional height.
    editImageView_->setGeometry(0, 0, static_cast<int>(w), static_cast<int>(std::ceil(h)));
    // Inside the pop-over (its own AppKit space): the field above the save
    // button, growing with the pop-over; the save button kept at its frame.
    auto upright = [h](const VLRect& r) { return QRectF(r.x(), h - r.maxY(), r.width(), r.height()).toAlignedRect(); };
    // For example, the base 422 × 205 pop-over gives a field 322 wide and 205 − 75 − 99 = 31 tall,
    // with its bottom 99 points up, at Qt y 75.
    constexpr double kFieldX = 50, kFieldBottom = 99, kFieldTopInset = 75;
    editTextField_->setGeometry(upright({kFieldX, kFieldBottom, w - 2 * kFieldX, h - kFieldTopInset - kFieldBottom}));
    // commentSaveFrame_ holds whichever of the normal and flipped frames is current.
    commentSaveButton_->setGeometry(upright(commentSaveFrame_));
}

// --- Closing -------------------------------------------------------------------

void DrawControllerNew::closeEvent(QCloseEvent* event)
{
    if (!closed_) {
        // Not ours ("drawingClose" closes): the window manager's close
        // button or key. Closing this window alone would leave it without
        // its key monitor while the other screens stay covered: treat it as
        // Escape instead, once this event is over.
        event->ignore();
        QMetaObject::invokeMethod(this, [this] { closeRequested(); }, Qt::QueuedConnection);
        return;
    }
    // Only an accepted close goes on to remove the filters in windowWillClose.
    QWidget::closeEvent(event);
    if (event->isAccepted())
        windowWillClose();
}

void DrawControllerNew::windowWillClose()
{
    // Clearing each flag makes a second call, or the destructor, skip the removal.
    if (eventMonitor_) {
        qApp->removeEventFilter(this);
        eventMonitor_ = false;
        os::log(kEventMonitorRemovedLog);
    }
    if (observingSaveButton_) {
        commentSaveButton_->removeEventFilter(this);
        observingSaveButton_ = false;
    }
}

// --- Swatches ------------------------------------------------------------------

QImage DrawControllerNew::swatchWithColor(const QColor& color, VLSize size)
{
    // The image has twice the pixels of its size in points (20 points gives 40 × 40 pixels). With
    // ratio 2 set, painters and icons treat it in points.
    QImage image(static_cast<int>(std::lround(size.width * kSwatchScale)),
                 static_cast<int>(std::lround(size.height * kSwatchScale)), QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(kSwatchScale);
    image.fill(color);
    return image;
}

QImage DrawControllerNew::selectedSwatchWithColor(const QColor& color)
{
    QImage image = swatchWithColor(fromComponents(25, 35, 52, 1), {kSelectedSwatchSide, kSelectedSwatchSide});
    // The painter follows the image's ratio of 2, so the 20-point square covers pixels 20 to 60 of
    // the 80-pixel image.
    QPainter painter(&image);
    // (10, 10, 20, 20) is centred, so it reads the same in either y direction.
    painter.fillRect(QRectF(10, 10, kSwatchSide, kSwatchSide), color);
    return image;
}
