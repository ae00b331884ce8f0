/*
 * Shows a window listing the host's projects, where the user picks one either to assign it or to
 * upload the pending artboards to it. For an assignment, the delegate is told the project and the
 * task controller is shown; for an upload, the files go to VLAPI. The controller is the content
 * view of a frameless window it creates, and that window's close, move and resize notifications
 * drive windowWillClose() and saveFrame(). A local key monitor feeds keyDown(). ProjectModel reads
 * rows directly from projectsList() and the delegate paints each row through cellForRow(), so the
 * selection lives in selectedProject_ and selectedProjectIndex_, and updateStates() follows each
 * change. An upload hands shared state to the API's blocks because the window closes before the
 * transfer ends.
 */
#include "app/service/windows/AssignWindowController.h"

#include <QAbstractListModel>
#include <QCheckBox>
#include <QCloseEvent>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QListView>
#include <QPainter>
#include <QPushButton>
#include <QTextCursor>
#include <QTextDocument>
#include <QVBoxLayout>

#include "app/preferences/Preferences.h"
#include "app/service/VLAPI.h"
#include "app/service/windows/SharingHost.h"
#include "app/widgets/FramelessWindow.h"
#include "app/widgets/TextAttributes.h"
#include "app/widgets/WAYAppStoreWindow.h"
#include "app/widgets/WindowDressing.h"
#include "kits/TallyKit/Tally.h"
#include "os/base/Bundle.h"
#include "os/base/Format.h"
#include "os/base/Log.h"
#include "os/base/Strings.h"
#include "os/base/UserDefaults.h"
#include "os/desktop/ApplicationWindows.h"
#include "os/desktop/BundleImage.h"
#include "os/desktop/ImageData.h"
#include "os/desktop/LocalKeyMonitor.h"
#include "os/desktop/SoundPlayer.h"

namespace {

constexpr const char* kIdKey = "id";
constexpr const char* kNameKey = "name";
constexpr const char* kRetinaSuffix = "@2x.png";
constexpr const char* kPngSuffix = ".png";
constexpr int kWindowWidth = 320;
constexpr int kWindowHeight = 400;

// Process-wide and empty until setExportFolder() sets it; while it is empty, insideExportFolder()
// answers false and deleteExportedFiles() removes nothing.
std::filesystem::path& exportFolder()
{
    static std::filesystem::path folder;
    return folder;
}

QString localized(const char* key)
{
    return QString::fromStdString(os::Bundle::main().localizedString(key));
}

QColor grey(int white)
{
    // Each channel is a fraction of 255, so grey(83) is about 0.325 in red, green and blue, fully
    // opaque.
    return QColor::fromRgbF(white / 255.0F, white / 255.0F, white / 255.0F, 1.0F);
}

// The widget that has the keyboard focus of its window (its first
// responder), whether or not that window is active.
bool isFirstResponder(const QWidget& widget)
{
    return widget.window()->focusWidget() == &widget;
}

QColor accentBlue() { return QColor::fromRgbF(55 / 255.0F, 125 / 255.0F, 1.0F, 1.0F); }

QColor inactiveSelection() { return QColor::fromRgbF(75 / 255.0F, 80 / 255.0F, 101 / 255.0F, 1.0F); }

// "Project: <name>" with the name bold, in light 13-point text of white 83.
// The name goes in as text through a cursor, never as markup.
QTextDocumentFragment projectDescription(const QString& name)
{
    const QString format = localized(AssignWindowController::kProjectDescriptionFormat);
    // The localized format marks the name's place with "%@"; the two characters of the marker are
    // skipped when the rest is inserted.
    const qsizetype at = format.indexOf(QStringLiteral("%@"));
    QTextDocument document;
    QTextCursor cursor(&document);
    QTextCharFormat plain;
    QFont font(QStringLiteral("DejaVu Sans"));
    font.setPixelSize(13);
    font.setWeight(QFont::Light);
    plain.setFont(font);
    plain.setForeground(grey(83));
    QTextCharFormat bold = plain;
    bold.setFontWeight(QFont::Bold);
    if (at < 0) {
        // Without a marker, the name is appended in the plain style, not bold.
        cursor.insertText(format + name, plain);
    } else {
        cursor.insertText(format.left(at), plain);
        cursor.insertText(name, bold);
        cursor.insertText(format.mid(at + 2), plain);
    }
    return QTextDocumentFragment(&document);
}

// The path that a Sketch upload with retina on sends: ".png" becomes "@2x.png".
std::string retinaPath(const std::string& path)
{
    if (path.ends_with(kRetinaSuffix) || !path.ends_with(kPngSuffix))
        return path;
    return path.substr(0, path.size() - std::string_view(kPngSuffix).size()) + kRetinaSuffix;
}

// Whether `path` names a regular file directly inside the export folder.
bool insideExportFolder(const std::filesystem::path& path)
{
    const std::filesystem::path& folder = exportFolder();
    if (folder.empty())
        return false;
    std::error_code error;
    // Both sides are made weakly canonical, so ".." or a symlinked folder in either path still
    // compares equal; any filesystem error answers false.
    const std::filesystem::path parent = std::filesystem::weakly_canonical(path.parent_path(), error);
    if (error || parent != std::filesystem::weakly_canonical(folder, error) || error)
        return false;
    // symlink_status does not follow links, so a link placed in the folder is not a regular file
    // and nothing is removed through it.
    const std::filesystem::file_status status = std::filesystem::symlink_status(path, error);
    return !error && std::filesystem::is_regular_file(status);
}

// The OK button: its picture fills the button and its title stands centred
// on it, in the button-text colour of its palette.
class PictureButton final : public QPushButton {
public:
    using QPushButton::QPushButton;

    void setPicture(const QImage& picture)
    {
        picture_ = picture;
        // A null picture keeps the current size. The size is in device-independent pixels: a
        // 200x60 image at ratio 2 gives a 100x30 button.
        if (!picture.isNull())
            setFixedSize((QSizeF(picture.size()) / picture.devicePixelRatio()).toSize());
        update();
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        if (!isEnabled())
            painter.setOpacity(0.5);
        if (picture_.isNull())
            painter.fillRect(rect(), accentBlue());
        else
            painter.drawImage(QRectF(rect()), picture_);
        // The title is drawn at full opacity even when the button is disabled, in the colour that
        // setButtonTextColor() sets through updateStates().
        painter.setOpacity(1.0);
        painter.setPen(palette().color(QPalette::Active, QPalette::ButtonText));
        painter.drawText(rect(), Qt::AlignCenter, text());
        if (hasFocus()) {
            painter.setPen(QPen(Qt::white, 1, Qt::DotLine));
            // A dotted ring inset by 2 pixels marks keyboard focus.
            painter.drawRect(rect().adjusted(2, 2, -3, -3));
        }
    }

private:
    QImage picture_;
};

} // namespace

class AssignWindowController::ProjectModel final : public QAbstractListModel {
public:
    // Parented to the controller so that Qt deletes it along with it; it stores no rows, every
    // answer is read from the controller.
    explicit ProjectModel(AssignWindowController& controller) : QAbstractListModel(&controller), controller_(controller) {}

    int rowCount(const QModelIndex& parent) const override
    {
        // A flat list: a valid parent has no children.
        return parent.isValid() ? 0 : static_cast<int>(controller_.projectsList().size());
    }
    QVariant data(const QModelIndex& index, int role) const override
    {
        // Type-to-select reads the project's name.
        if (role == Qt::DisplayRole)
            return QString::fromStdString(controller_.projectForRow(index.row())[kNameKey].stringValue());
        return {};
    }
    Qt::ItemFlags flags(const QModelIndex& index) const override
    {
        // While uploading, rows stay enabled but lose selectability, so the choice cannot change
        // mid-upload.
        if (controller_.uploading())
            return Qt::ItemIsEnabled;
        return QAbstractListModel::flags(index);
    }
    void reload()
    {
        // The data lives with the host, so an empty reset is enough to make the views ask for
        // rowCount() and data() again.
        beginResetModel();
        endResetModel();
    }

private:
    AssignWindowController& controller_;
};

AssignWindowController* AssignWindowController::init(SharingHost& host, QWidget* parent)
{
    // init() opens the upload mode and initForAssign() the assign-only mode; the returned
    // controller is freed with its window, not by the caller.
    return new AssignWindowController(host, true, parent);
}

AssignWindowController* AssignWindowController::initForAssign(SharingHost& host, QWidget* parent)
{
    return new AssignWindowController(host, false, parent);
}

AssignWindowController::AssignWindowController(SharingHost& host, bool forUploading, QWidget* parent)
    : host_(host), forUploading_(forUploading)
{
    // The window this controller fills: it owns the controller and goes
    // when it closes.
    std::unique_ptr<WAYAppStoreWindow> chrome = WAYAppStoreWindow::create(
        QRectF(0, 0, kWindowWidth, kWindowHeight),
        FramelessWindow::kTitledWindowMask | FramelessWindow::kClosableWindowMask
            | FramelessWindow::kMiniaturizableWindowMask);
    // Ownership leaves the unique_ptr here. chrome_ keeps the wrapper for dressing, and
    // chromeAlive_ is what is tested before the window is touched later.
    chrome_ = chrome.get();
    chromeWindow_ = &chrome.release()->window();
    chromeAlive_ = chromeWindow_;
    // With a parent, the window becomes a Tool window over it.
    if (parent != nullptr)
        chromeWindow_->setParent(parent, chromeWindow_->windowFlags() | Qt::Tool);
    chromeWindow_->setAttribute(Qt::WA_DeleteOnClose);
    resize(kWindowWidth, kWindowHeight);
    chromeWindow_->setContentView(this);
    os::NotificationCenter& center = os::NotificationCenter::defaultCenter();
    // These tokens are kept in windowObservers_, which the destructor clears before anything else.
    windowObservers_.push_back(center.addObserver(FramelessWindow::kWillCloseNotification, chromeWindow_,
                                                  nullptr, [this](const os::Notification&) { windowWillClose(); }));
    for (const char* name : {FramelessWindow::kDidMoveNotification, FramelessWindow::kDidResizeNotification}) {
        windowObservers_.push_back(
            center.addObserver(name, chromeWindow_, nullptr, [this](const os::Notification&) { saveFrame(); }));
    }
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(12, 12, 12, 12);
    windowTitle_ = new QLabel(this);
    QFont titleFont(QStringLiteral("DejaVu Sans"));
    titleFont.setPixelSize(15);
    titleFont.setWeight(QFont::DemiBold);
    windowTitle_->setFont(titleFont);
    column->addWidget(windowTitle_);

    projectTableView_ = new QListView(this);
    projectTableView_->setUniformItemSizes(true);
    projectTableView_->setSelectionMode(QAbstractItemView::SingleSelection);
    projectTableView_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    model_ = new ProjectModel(*this);
    projectTableView_->setModel(model_);
    // Rows are painted from cellForRow(), so they show the current selectedProjectIndex_ and focus
    // rather than the view's own selection state.
    projectTableView_->setItemDelegate(new ProjectCellDelegate([this](int row) { return cellForRow(row); }, this));
    column->addWidget(projectTableView_, 1);

    auto* bottom = new QHBoxLayout;
    retinaButton_ = new QCheckBox(QStringLiteral("Retina"), this);
    assignOkButton_ = new PictureButton(QStringLiteral("OK"), this);
    assignOkButton_->setDefault(true);
    bottom->addWidget(retinaButton_);
    bottom->addStretch();
    bottom->addWidget(assignOkButton_);
    column->addLayout(bottom);

    connect(projectTableView_->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            [this] { selectionChanged(); });
    connect(assignOkButton_, &QPushButton::clicked, this, [this] { assign(); });
    connect(retinaButton_, &QCheckBox::clicked, this, [this] { retinaChanges(); });

    // The frame name keys saved geometry separately for the upload window and the assign window.
    frameName_ = forUploading ? kUploadWindowName : kAssignWindowName;
    // Qt reports the mode's change only when it changes: set it explicitly.
    assignOnlyMode_ = !forUploading;
    setAssignOnlyMode(!forUploading);
    windowDidLoad();
}

AssignWindowController::~AssignWindowController()
{
    windowObservers_.clear();
    // Deleted on its own: the window goes too (harmless while it is the one
    // deleting this controller).
    if (chromeAlive_ != nullptr) {
        chromeAlive_->hide();
        chromeAlive_->deleteLater();
    }
}

void AssignWindowController::setTitle(const QString& title)
{
    setWindowTitle(title);
    if (chromeAlive_ != nullptr)
        chromeWindow_->setTitle(title);
}

void AssignWindowController::windowDidLoad()
{
    host_.loadProjects(false);
    retinaButton_->setChecked(Preferences::retinaFromSketch());
    setButtonTextColor(*assignOkButton_, Qt::white);
    // Every "reloadProjects" notification reloads the rows and reselects the saved project.
    reloadObserver_ = os::NotificationCenter::defaultCenter().addObserver(
        "reloadProjects", nullptr, nullptr, [this](const os::Notification&) {
            reloadTable();
            selectSavedParams();
        });
    // The callback's result is keyDown()'s: true consumes the key.
    keyMonitor_ = std::make_unique<os::desktop::LocalKeyMonitor>(*chromeWindow_, [this](const QKeyEvent& event) {
        return keyDown(event);
    });
    projectTableView_->setFocus();
    reloadTable();
    selectSavedParams();
    updateStates();
}

void AssignWindowController::setAssignOnlyMode(bool assignOnly)
{
    // Computed before assignment; the constructor presets assignOnlyMode_, so its own call finds
    // no change and leaves reloading to windowDidLoad().
    const bool changed = assignOnly != assignOnlyMode_;
    assignOnlyMode_ = assignOnly;
    const QString title = localized(assignOnly ? kTaskSettingsTitle : kUploadSettingsTitle);
    // The window is dressed once only; later mode changes just retitle it and swap the button
    // picture.
    if (!dressed_) {
        dressAppStoreWindow(*chrome_, title);
        dressed_ = true;
    }
    setTitle(title);
    windowTitle_->setText(title);
    const QImage image = os::desktop::imageNamed(assignOnly ? "assignButtonNormal" : "uploadButtonNormal");
    static_cast<PictureButton*>(assignOkButton_)->setPicture(image);
    // The retina checkbox shows only for uploads from Sketch.
    retinaButton_->setVisible(!assignOnly && fromSketch_);
    if (changed) {
        reloadTable();
        updateStates();
    }
}

void AssignWindowController::setFromSketch(bool fromSketch)
{
    fromSketch_ = fromSketch;
    retinaButton_->setVisible(!assignOnlyMode_ && fromSketch);
    retinaButton_->setChecked(Preferences::retinaFromSketch());
}

void AssignWindowController::retinaChanges()
{
    Preferences::setRetinaFromSketch(retinaButton_->isChecked());
}

void AssignWindowController::setUploading(bool uploading)
{
    // uploading_ is what ProjectModel::flags() reads.
    uploading_ = uploading;
    projectTableView_->setEnabled(!uploading);
    // A fresh effect on each call: setGraphicsEffect() deletes the one installed before.
    auto* effect = new QGraphicsOpacityEffect(projectTableView_);
    effect->setOpacity(uploading ? 0.5 : 1.0);
    projectTableView_->setGraphicsEffect(effect);
}

const os::Value::Array& AssignWindowController::projectsList() const
{
    // The assign-only list omits the public entry, so row numbers differ between the modes, which
    // is why a mode change reloads the table.
    return assignOnlyMode_ ? host_.projectsWithoutPublic() : host_.projects();
}

os::Value AssignWindowController::projectForRow(int row) const
{
    const os::Value::Array& list = projectsList();
    // Out-of-range rows give a null Value instead of reading past the list.
    return row >= 0 && static_cast<std::size_t>(row) < list.size() ? list[static_cast<std::size_t>(row)] : os::Value();
}

ProjectCell AssignWindowController::cellForRow(int row) const
{
    ProjectCell cell;
    const os::Value project = projectForRow(row);
    const QString name = QString::fromStdString(project[kNameKey].stringValue());
    // Row 0 of the upload list is drawn as the public entry with the "avatar" picture; every other
    // row is coloured by its project id.
    if (row == 0 && !assignOnlyMode_) {
        cell.setPublicEntry(name, os::desktop::imageNamed("avatar"));
    } else {
        cell.appleProjectName(name);
        cell.setAvatarColor(Preferences::colorForProjectId(project[kIdKey]));
    }
    // The selected row is blue while the list has focus and grey-blue otherwise.
    const bool focused = isFirstResponder(*projectTableView_);
    cell.setSelected(row == selectedProjectIndex_, focused ? accentBlue() : inactiveSelection());
    return cell;
}

void AssignWindowController::reloadTable()
{
    model_->reload();
    // A model reset drops the view's current index, so it is restored from selectedProjectIndex_.
    if (selectedProjectIndex_ >= 0)
        projectTableView_->setCurrentIndex(model_->index(selectedProjectIndex_));
}

void AssignWindowController::selectSavedParams()
{
    const std::optional<QTextDocumentFragment> desc =
        assignOnlyMode_ ? Preferences::lastAttrAssignDesc() : Preferences::lastUploadAttrAssignDesc();
    // With no description saved for this mode, nothing is preselected; otherwise the row whose id
    // equals the saved id is selected.
    if (!desc)
        return;
    const int projectId = assignOnlyMode_ ? Preferences::lastProjectId() : Preferences::lastUploadProjectId();
    const os::Value::Array& list = projectsList();
    for (std::size_t row = 0; row < list.size(); ++row) {
        if (list[row][kIdKey].intValue() == projectId) {
            selectRow(static_cast<int>(row));
            return;
        }
    }
}

void AssignWindowController::selectRow(int row)
{
    // Rows outside 0..rowCount-1 are ignored; for example, row 5 of a 5-row list does nothing.
    if (row < 0 || row >= model_->rowCount({}))
        return;
    const QModelIndex index = model_->index(row);
    // ClearAndSelect also emits selectionChanged, which calls setSelectedProject() with the same
    // values the line below sets.
    projectTableView_->selectionModel()->setCurrentIndex(index, QItemSelectionModel::ClearAndSelect);
    projectTableView_->scrollTo(index);
    setSelectedProject(projectForRow(row), row);
}

void AssignWindowController::setSelectedProject(const os::Value& project, int index)
{
    selectedProject_ = project;
    selectedProjectIndex_ = index;
    updateStates();
    // The delegate paints from selectedProjectIndex_, so the viewport must repaint.
    projectTableView_->viewport()->update();
}

void AssignWindowController::selectionChanged()
{
    const QModelIndexList rows = projectTableView_->selectionModel()->selectedRows();
    // An emptied selection keeps the previous project, so OK stays enabled.
    if (rows.isEmpty())
        return;
    setSelectedProject(projectForRow(rows.front().row()), rows.front().row());
}

void AssignWindowController::updateStates()
{
    const bool enabled = !selectedProject_.isNull();
    assignOkButton_->setEnabled(enabled);
    // The title turns black when the button is disabled.
    setButtonTextColor(*assignOkButton_, enabled ? QColor(Qt::white) : QColor(Qt::black));
}

bool AssignWindowController::keyDown(const QKeyEvent& event)
{
    os::log(os::format(kEventMonitorLog, os::desktop::LocalKeyMonitor::describe(event).toStdString()));
    const bool tableFocused = isFirstResponder(*projectTableView_);
    // Returning true consumes the key; Escape always closes, and arrows are consumed only when the
    // list has focus.
    switch (event.key()) {
    case Qt::Key_Escape:
        close();
        return true;
    case Qt::Key_Right:
        if (tableFocused)
            projectTableView_->viewport()->update();
        return tableFocused;
    case Qt::Key_Left:
        if (isFirstResponder(*assignOkButton_)) {
            projectTableView_->setFocus();
            return true;
        }
        return false;
    case Qt::Key_Down:
        // With 5 rows and index 4, Down does not move but is still consumed; from index -1, Down
        // selects row 0.
        if (tableFocused && selectedProjectIndex_ + 1 < model_->rowCount({}))
            selectRow(selectedProjectIndex_ + 1);
        return tableFocused;
    case Qt::Key_Up:
        if (tableFocused && selectedProjectIndex_ > 0)
            selectRow(selectedProjectIndex_ - 1);
        return tableFocused;
    default:
        return false;
    }
}

void AssignWindowController::assign()
{
    if (selectedProject_.isNull())
        return;
    // Held in locals, together with the delegate and host below, so nothing after close() reads
    // the controller's members.
    const os::Value project = selectedProject_;
    const QTextDocumentFragment desc =
        projectDescription(QString::fromStdString(project[kNameKey].stringValue()));
    if (assignOnlyMode_) {
        Tally::logCustomEventWithName(kAssignEvent, {});
        AssignWindowControllerDelegate* delegate = delegate_;
        SharingHost& host = host_;
        if (delegate != nullptr)
            delegate->didSelectProject(static_cast<int>(project[kIdKey].intValue()), 0, 0, desc);
        assignOkButton_->setEnabled(true);
        close();
        host.presentTaskController();
        return;
    }
    upload(project, desc);
}

void AssignWindowController::upload(const os::Value& project, const QTextDocumentFragment& desc)
{
    // Saved so that selectSavedParams() preselects this project next time.
    Preferences::setLastUploadProjectId(static_cast<int>(project[kIdKey].intValue()));
    Preferences::setLastUploadAttrAssignDesc(desc);
    Tally::logCustomEventWithName(kUploadEvent, {});
    host_.setStatus(SharingHost::kStatusUploading);

    const bool retina = fromSketch_ && retinaButton_->isChecked();
    os::Value::Array files;
    for (const std::shared_ptr<ArtboardModel>& artboard : artboards_) {
        // Each artboard gives one entry, in artboards_ order, which uploadDone relies on. A file
        // path comes first, then its own bytes, and only then a freshly encoded PNG.
        if (artboard->filePath) {
            files.emplace_back(retina ? retinaPath(*artboard->filePath) : *artboard->filePath);
        } else if (!artboard->imageData.isEmpty()) {
            // Not decoded and encoded again: the registered size is the one
            // its own resolution gives.
            files.emplace_back(os::Value::Data(artboard->imageData.begin(), artboard->imageData.end()));
        } else {
            const QByteArray png = os::desktop::pngData(artboard->artboardImage);
            files.emplace_back(os::Value::Data(png.begin(), png.end()));
        }
    }
    assignOkButton_->setEnabled(true);
    setUploading(true);
    windowTitle_->setText(localized(kUploadingTitle));
    setTitle(windowTitle_->text());
    os::log(os::format(kUploadingContentLog, os::Value(files)));
    // From Sketch this follows the checkbox; otherwise it is true on any display whose ratio is
    // not 1, for example 2.0.
    const bool forceRetina = fromSketch_ ? retina : devicePixelRatioF() != 1.0;

    // The window closes now; what the blocks need lives with them.
    struct Upload {
        SharingHost* host;
        std::vector<std::shared_ptr<ArtboardModel>> artboards;
        os::Value::Array files;
        bool fromSketch;
        std::size_t registered = 0;
        // The call ends with success or failure once every file has ended
        // (files are still read after the first failure): only then do the
        // exports go.
        void ended()
        {
            if (fromSketch)
                deleteExportedFiles(files);
        }
    };
    // Each block holds a copy of this shared_ptr, so the state outlives the controller once the
    // window has closed.
    auto state = std::make_shared<Upload>(Upload{&host_, artboards_, files, fromSketch_});
    VLAPI::UploadBlocks blocks;
    blocks.uploadDone = [state](const std::string&) {
        // Registrations mark artboards in order; callbacks beyond the list only raise the count.
        if (state->registered < state->artboards.size())
            state->artboards[state->registered]->uploaded = true;
        ++state->registered;
    };
    blocks.progress = [state](std::int64_t, std::int64_t sent, std::int64_t expected) {
        // An expected size of 0 shows 0; 512 of 2048 bytes shows 25.
        const float fraction = expected > 0 ? static_cast<float>(sent) / static_cast<float>(expected) : 0.0F;
        state->host->showStatusPopUp(os::format(localized(kUploadedArtboardsFormat).toStdString(),
                                                os::Value(static_cast<std::int64_t>(state->registered)),
                                                static_cast<std::int64_t>(state->files.size())),
                                     "", SharingHost::kStatusProgress, fraction * 100.0F);
    };
    blocks.success = [state](const std::string& links) {
        os::log(os::format(kGotUrlLog, links));
        state->host->showNotificationTitle(localized(kUploadedTitle).toStdString(), links, links);
        state->host->putStringToPasteboard(links);
        state->host->setStatus(SharingHost::kStatusNormal);
        os::desktop::SoundPlayer::shared().play(kClickSound);
        state->ended();
    };
    blocks.failure = [state](const os::Error& error) {
        os::log(os::format("Upload failed: %@", error.localizedDescription()));
        state->host->dismissStatusPopUp();
        state->host->setStatus(SharingHost::kStatusError);
        state->ended();
    };
    // The window closes before the API is called, and everything the blocks use is in state.
    close();
    VLAPI::sharedAPI().uploadFiles(files, fromSketch_, forceRetina, project[kIdKey], os::Value(), os::Value(),
                                   os::Value(), os::Value(), std::move(blocks));
}

void AssignWindowController::setExportFolder(std::filesystem::path folder)
{
    exportFolder() = std::move(folder);
}

void AssignWindowController::deleteExportedFiles(const os::Value::Array& files)
{
    for (const os::Value& file : files) {
        const std::string* path = file.asString();
        if (path == nullptr)
            continue;
        const std::string twin = path->find(kRetinaSuffix) != std::string::npos
                                     ? os::replacingAll(*path, kRetinaSuffix, kPngSuffix)
                                     : os::replacingAll(*path, kPngSuffix, kRetinaSuffix);
        for (const std::string& candidate : {*path, twin}) {
            // Only our own exports: a path the user's own file stands at stays.
            if (!insideExportFolder(candidate))
                continue;
            std::error_code ignored;
            std::filesystem::remove(candidate, ignored);
        }
    }
}

void AssignWindowController::setFrameUsingName(const char* name, bool force)
{
    frameName_ = name;
    const os::Value saved = os::UserDefaults::standard().objectForKey(os::format(kFrameKeyFormat, std::string(name)));
    // The saved value is "x y w h". It is applied when forced or on the first call only, and a
    // value that does not split into 4 parts is ignored.
    if (const std::string* text = saved.asString(); text != nullptr && (force || !framesRestored_)) {
        const QStringList parts = QString::fromStdString(*text).split(' ');
        if (parts.size() == 4)
            chromeWindow_->setGeometry(parts[0].toInt(), parts[1].toInt(), parts[2].toInt(), parts[3].toInt());
    }
    // Set even when nothing was restored, so later unforced calls never move the window.
    framesRestored_ = true;
}

void AssignWindowController::saveFrame()
{
    // Nothing is saved while the window is hidden, after it has gone, or without a frame name.
    if (chromeAlive_ == nullptr || !chromeWindow_->isVisible() || frameName_.empty())
        return;
    const QRect frame = chromeWindow_->geometry();
    os::UserDefaults::standard().setObject(
        os::format(kFrameKeyFormat, frameName_),
        os::Value(QStringLiteral("%1 %2 %3 %4").arg(frame.x()).arg(frame.y()).arg(frame.width()).arg(frame.height()).toStdString()));
}

void AssignWindowController::showWindow()
{
    chromeWindow_->show();
    chromeWindow_->raise();
    chromeWindow_->activateWindow();
    projectTableView_->setFocus();
}

void AssignWindowController::closeEvent(QCloseEvent* event)
{
    // Closing the content closes its window (windowWillClose() follows).
    event->ignore();
    if (chromeAlive_ != nullptr)
        chromeWindow_->close();
}

void AssignWindowController::windowWillClose()
{
    saveFrame();
    // Dropping the monitor stops keys reaching keyDown() once the window is closing.
    keyMonitor_.reset();
    // The assign window only re-enables its button; closing the upload window hides the
    // application.
    if (assignOnlyMode_)
        assignOkButton_->setEnabled(true);
    else
        os::desktop::hideApplication();
}
