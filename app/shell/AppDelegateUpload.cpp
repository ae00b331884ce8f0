// The upload roads: how captures and files reach the service, and the project
// list the menus and the upload window show.
#include <algorithm>
#include <memory>

#include <unistd.h>

#include <QDateTime>
#include <QString>

#include "app/service/UploadPreparation.h"
#include "app/service/VLAPI.h"
#include "app/shell/AppDelegate.h"
#include "app/shell/KeptPictures.h"
#include "os/base/Bundle.h"
#include "os/base/Date.h"
#include "os/base/DispatchQueue.h"
#include "os/base/Files.h"
#include "os/base/Format.h"
#include "os/base/Log.h"
#include "os/base/NotificationCenter.h"
#include "os/desktop/ApplicationWindows.h"
#include "os/desktop/ImageData.h"
#include "os/desktop/PngEncoder.h"
#include "os/desktop/Pasteboard.h"
#include "os/desktop/Screens.h"
#include "os/desktop/SoundPlayer.h"

namespace {

// How long after the application is hidden the uploading status appears; showUploadingSoon waits
// this long before setting it.
constexpr os::Seconds kUploadingStatusDelay{0.1};
// Keys read from the service's answers: the task-creation answer carries the link, task id and
// success flag, and each project carries its id, name, temporary flag and users; projectsLoaded
// writes the assignees key into each project itself.
constexpr const char* kLinkKey = "link";
constexpr const char* kTaskIdKey = "task_id";
constexpr const char* kSuccessKey = "success";
constexpr const char* kProjectIdKey = "id";
constexpr const char* kProjectNameKey = "name";
constexpr const char* kTemporaryKey = "temporary";
constexpr const char* kUsersKey = "users";
constexpr const char* kAssigneesKey = "assignees";
// A localization key, not a shown name: it goes through localized() for image data dropped without
// a file name.
constexpr const char* kUntitledName = "Untitled";
// What a file name may not hold on the file systems the service's users save to.
constexpr std::string_view kForbiddenInFileNames = "\\/:*?\"<>|";

// Looks the key up among the main bundle's localized strings; every title shown to the user in
// this file goes through it.
std::string localized(const char* key)
{
    return os::Bundle::main().localizedString(key);
}

// Code points outside Unicode: non-characters and those not assigned.
bool isIllegalCharacter(char32_t codePoint)
{
    return QChar::category(codePoint) == QChar::Other_NotAssigned;
}

QString trimmingIllegalCharacters(const QString& text)
{
    // Works on UCS-4 code points so that a character outside the Basic Multilingual Plane counts
    // as one. Only leading and trailing unassigned code points are cut; any between kept ones
    // stay.
    const QList<uint> codePoints = text.toUcs4();
    qsizetype first = 0;
    qsizetype last = codePoints.size();
    // Example: code points [X, 'a', 'b', X], with X unassigned, end with first = 1 and last = 3,
    // giving "ab". When every code point is unassigned, first meets last and the result is empty.
    while (first < last && isIllegalCharacter(codePoints[first]))
        ++first;
    while (last > first && isIllegalCharacter(codePoints[last - 1]))
        --last;
    // QList<uint> holds 32-bit values laid out like char32_t, so the buffer can be read as
    // char32_t; the count is last - first.
    return QString::fromUcs4(reinterpret_cast<const char32_t*>(codePoints.constData() + first), last - first);
}

// A picture the editor handed over, still being encoded, or null.
std::shared_ptr<os::desktop::PngEncoding> encodingOf(const os::Value& item)
{
    // Null for any item that is not an object, and for an object holding something other than a
    // PNG encoding, so plain data and path strings give null.
    const os::Value::Object* object = item.asObject();
    return object != nullptr ? object->get<os::desktop::PngEncoding>() : nullptr;
}

// A picture's PNG: image data as it is, or the editor's picture once encoded
// (waiting for it).
QByteArray pngOf(const os::Value& picture)
{
    const auto encoding = encodingOf(picture);
    // wait() blocks until the encoding finishes, so callers may stall. Any other item is read as
    // data, so callers pass only what picturesAmong keeps.
    return encoding ? encoding->wait() : os::desktop::byteArray(*picture.asData());
}

// The pictures among a Send's files: image data and the editor's picture;
// files handed in by path stay where they are.
os::Value::Array picturesAmong(const os::Value::Array& files)
{
    os::Value::Array pictures;
    for (const os::Value& item : files)
        if (item.isData() || encodingOf(item))
            pictures.push_back(item);
    return pictures;
}

} // namespace

template <class Block>
auto AppDelegate::whileAlive(Block block)
{
    // The closure holds lifetime_ only weakly, so it never keeps the delegate alive; once
    // lifetime_ is released, calls do nothing. Arguments are forwarded and any result of the block
    // is dropped.
    return [alive = std::weak_ptr<int>(lifetime_), block = std::move(block)](auto&&... arguments) {
        if (!alive.expired())
            block(std::forward<decltype(arguments)>(arguments)...);
    };
}

std::string AppDelegate::nameForScreenshoot()
{
    // The application name saved when the capture opened, or kScreenshotBaseName when there is
    // none.
    const std::string base = savedApplicationName_.empty() ? kScreenshotBaseName : savedApplicationName_;
    // The current time in milliseconds since the epoch, formatted with kScreenshotDateFormat after
    // an underscore.
    const QDateTime now =
        QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(os::Date::now().timeIntervalSince1970() * 1000.0));
    const QString text = trimmingIllegalCharacters(
        QString::fromStdString(base) + "_" + now.toString(QString::fromLatin1(kScreenshotDateFormat)));

    // The replacement runs over UTF-8 bytes. The forbidden characters are all ASCII, and UTF-8
    // never uses ASCII bytes inside a multi-byte character, so no character is split. Example:
    // base "A/B" becomes "A-B_…".
    std::string name = text.toStdString();
    std::replace_if(
        name.begin(), name.end(), [](char c) { return kForbiddenInFileNames.find(c) != std::string_view::npos; },
        '-');
    // Only one leading space is removed; trailing spaces stay.
    if (name.starts_with(' '))
        name.erase(0, 1);
    return name;
}

bool AppDelegate::forceRetinaForUpload(const os::Value::Array& items, bool skipRetinaCheck, double screenScale)
{
    // Only the first item is looked at: when it is a path string, the files keep their own scale.
    // Example: data first at a screen scale of 2.0 gives true; at 1.0 it gives false.
    if (skipRetinaCheck || items.empty() || items.front().isString())
        return false;
    return screenScale > 1.0;
}

void AppDelegate::putStringToPasteboard(const std::string& text)
{
    os::desktop::Pasteboard& pasteboard = os::desktop::Pasteboard::general();
    // Clearing first means the link replaces everything on the pasteboard, not just its string
    // type.
    pasteboard.clearContents();
    pasteboard.writeString(QString::fromStdString(text));
}

void AppDelegate::showUploadingSoon()
{
    // The status follows the hiding of the application; a status set by then
    // (a failure that came back at once) is newer and stays.
    const std::uint64_t changes = statusChanges_;
    // Both the delay and the status are dropped if the delegate is gone by then.
    os::DispatchQueue::main().after(kUploadingStatusDelay, whileAlive([this, changes] {
                                        // statusChanges_ is read twice, now and when the delay
                                        // ends. If it has moved on in between, the newer status is
                                        // left as it is.
                                        if (statusChanges_ == changes)
                                            setStatus(kStatusUploading);
                                    }));
}

std::function<void(const os::Error&)> AppDelegate::failureSettingErrorIcon(const char* what)
{
    // Callers pass string literals, and the closure keeps the pointer. Each failure is logged
    // under that label and sets the error status, but only while the delegate lives.
    return whileAlive([this, what](const os::Error& error) {
        os::log(os::format("%@: %@", std::string(what), error.localizedDescription()));
        setStatus(kStatusError);
    });
}

os::Value AppDelegate::temporaryProject() const
{
    // temporaryProjectId_ comes from the last project list loaded. Until one arrives with a
    // temporary project, a null value is passed as the project.
    return temporaryProjectId_.empty() ? os::Value() : os::Value(temporaryProjectId_);
}

void AppDelegate::uploadFilesOfRoad(const os::Value::Array& files, bool forceRetina, const os::Value& projectId,
                                    const os::Value& templates, const os::Value& points,
                                    std::function<void(const std::string& links)> done,
                                    std::function<void(const std::string& links)> partlyDone,
                                    std::function<void(const os::Error&)> failed)
{
    // Taken once and passed with every progress report, including the final one.
    const double start = os::Date::now().timeIntervalSinceReferenceDate();
    VLAPI::UploadBlocks blocks;
    // The links of the registered files, for a call that ends with a failure.
    auto registered = std::make_shared<std::string>();
    // Called once for each file the service registers, so after a failure this holds only the
    // files that made it.
    blocks.uploadDone = [registered](const std::string& link) {
        *registered += (registered->empty() ? "" : "\n") + link;
    };
    blocks.success = whileAlive([this, start, done = std::move(done)](const std::string& links) {
        // The progress ends with the upload (so does a failed one's), whatever
        // it last reported.
        if (components_.showUploadProgress)
            components_.showUploadProgress(1.0F, start);
        done(links);
    });
    // The first argument, the bytes of this step, is ignored. Example: 512 of 2048 bytes gives
    // 0.25; an expected total of 0 gives 0 rather than a division by zero.
    blocks.progress = whileAlive([this, start](std::int64_t, std::int64_t totalSent, std::int64_t totalExpected) {
        const float progress =
            totalExpected > 0 ? static_cast<float>(totalSent) / static_cast<float>(totalExpected) : 0.0F;
        if (components_.showUploadProgress)
            components_.showUploadProgress(progress, start);
    });
    // When the caller gives no failure handler, it gets the default one, which logs "Upload
    // failed" and sets the error status.
    if (!failed)
        failed = failureSettingErrorIcon("Upload failed");
    blocks.failure = whileAlive([this, start, registered, partlyDone = std::move(partlyDone),
                                 failed = std::move(failed)](const os::Error& error) {
        if (components_.showUploadProgress)
            components_.showUploadProgress(1.0F, start);
        // The partial links go out before the failure handler runs. They may be empty when nothing
        // was registered.
        if (partlyDone)
            partlyDone(*registered);
        failed(error);
    });
    VLAPI::sharedAPI().uploadFiles(files, false, forceRetina, projectId, os::Value(), templates, os::Value(), points,
                                   std::move(blocks));
}

void AppDelegate::uploadFastToTemp(const os::Value::Array& images, const os::Value::Array& points,
                                   bool disableComments, bool skipRetinaCheck)
{
    // A component that supplies its own fast upload takes the whole job. disableComments is used
    // only there; the local road never reads it.
    if (components_.uploadFastToTemp) {
        components_.uploadFastToTemp(images, points, disableComments, skipRetinaCheck);
        return;
    }
    // An empty list uploads nothing and does not hide the application.
    if (images.empty())
        return;
    // A path gives its file name, so "/tmp/a b.png" gives "a b.png". Image data gets a generated
    // screenshot name.
    const std::string name = images.front().isString()
                                 ? std::filesystem::path(*images.front().asString()).filename().string()
                                 : nameForScreenshoot();
    startFastUpload(name, images, points, skipRetinaCheck);
}

bool AppDelegate::uploadPictureFastToTemp(const QImage& picture, const os::Value::Array& points,
                                          bool disableComments, bool skipRetinaCheck)
{
    // With a component installed, or with a null picture, the base class handles it.
    if (components_.uploadFastToTemp || picture.isNull())
        return EditorHost::uploadPictureFastToTemp(picture, points, disableComments, skipRetinaCheck);
    // Encoding starts now and runs on while the task is created. The value wraps the encoding
    // object so that encodingOf can find it later.
    const std::shared_ptr<os::desktop::PngEncoding> png = os::desktop::PngEncoding::start(picture);
    startFastUpload(nameForScreenshoot(), {os::Value::object(png)}, points, skipRetinaCheck);
    return true;
}

void AppDelegate::startFastUpload(const std::string& name, const os::Value::Array& files,
                                  const os::Value::Array& points, bool skipRetinaCheck)
{
    // The order matters: the application hides, the status follows after a delay, and the Send is
    // recorded before any network call, so a quit from here on still keeps its pictures.
    os::desktop::hideApplication();
    showUploadingSoon();
    const std::uint64_t send = sendStarted(name, files);
    VLAPI::sharedAPI().createTask(
        name, os::Value(), temporaryProject(), os::Value(), std::string(), true,
        whileAlive([this, send, name, files, points, skipRetinaCheck](const os::Value::Dictionary& answer) {
            fastUploadTaskCreated(send, name, answer, files, points, skipRetinaCheck);
        }),
        whileAlive([this, send, name, files](const os::Error& error) {
            os::log(os::format("Task for the upload not created: %@", error.localizedDescription()));
            // No task means no link: the failure is announced under the task-not-created title.
            fastUploadFailed(send, kTaskNotCreatedTitle, name, files);
        }));
}

void AppDelegate::fastUploadTaskCreated(std::uint64_t send, const std::string& name, const os::Value::Dictionary& answer,
                                        const os::Value::Array& files, const os::Value::Array& points,
                                        bool skipRetinaCheck)
{
    // A task the service did not create has no page: its link is neither
    // announced nor copied.
    const std::string* path = answer[kLinkKey].asString();
    // A reply whose success flag is false, or whose link is missing or empty, counts as a failure.
    if (!answer[kSuccessKey].boolValue() || path == nullptr || path->empty()) {
        os::log(os::format("Task for the upload refused: %@", os::Value(answer)));
        fastUploadFailed(send, kTaskNotCreatedTitle, name, files);
        return;
    }
    // The service returns a path; the host is put in front of it to make the full link.
    const std::string link = VLAPI::sharedAPI().serviceHost() + *path;
    os::log(os::format(kGotUrlLog, link));
    // The link is announced, copied and sounded before the picture itself has been sent.
    showNotificationTitle(localized(kUploadedTitle), link, link);
    putStringToPasteboard(link);
    os::desktop::SoundPlayer::shared().play(kClickSound);

    // The task id is repeated once per file: two files give [id, id].
    const os::Value::Array templates(files.size(), answer[kTaskIdKey]);
    // Whether to force retina depends on the main screen's scale at this moment.
    const bool retina = forceRetinaForUpload(files, skipRetinaCheck, os::desktop::mainScreenBackingScaleFactor());
    // The link has been announced: a failure from here on is announced too,
    // for the task now waits for a picture that is not coming.
    uploadFilesOfRoad(
        files, retina, temporaryProject(), os::Value(templates), os::Value(points),
        [this, send](const std::string&) {
            // Removing the Send here means a later quit will not keep pictures that already
            // arrived.
            sendEnded(send);
            setStatus(kStatusNormal);
        },
        nullptr,
        [this, send, name, files](const os::Error& error) {
            os::log(os::format("Upload failed: %@", error.localizedDescription()));
            fastUploadFailed(send, kPictureNotArrivedTitle, name, files);
        });
}

void AppDelegate::fastUploadFailed(std::uint64_t send, const char* what, const std::string& name,
                                   const os::Value::Array& files)
{
    // The Send is ended first, so keepUnfinishedSends will not write these pictures a second time;
    // the writing below takes them over.
    sendEnded(send);
    setStatus(kStatusError);
    // Only image data and encodings can be kept; dropped files are still where they were.
    const os::Value::Array pictures = picturesAmong(files);
    // A pop-up shown keeps its size: the failure gets one of its own, sized
    // for its title, in place of the link's or the progress.
    const auto announce = [this](const std::string& title) {
        dismissStatusPopUp();
        showStatusPopUp(title, std::string(), kNoticeFailure, -1.0);
    };
    // Only paths were sent: nothing needs keeping, so only the title is shown.
    if (pictures.empty()) { // files stay where they are
        announce(localized(what));
        return;
    }
    // The PNGs are written off the main thread, once encoded; a picture
    // that cannot be written goes to the pasteboard instead.
    struct Kept {
        // Paths where pictures were written.
        std::vector<std::filesystem::path> paths;
        // Pictures that could not be written, kept as images for the pasteboard.
        std::vector<QImage> unsaved;
    };
    // A Quit meanwhile waits for them (the group).
    keeping_->async(os::DispatchQueue::global(), [what, name, pictures, announce,
                                                  folder = KeptPictures::picturesFolder(),
                                                  alive = std::weak_ptr<int>(lifetime_)] {
        // Shared with the main-thread closure below, which reads the results.
        auto kept = std::make_shared<Kept>();
        for (const os::Value& picture : pictures) {
            // Taken before the PNG is read, so that a picture that cannot be written is handed on
            // as its original image rather than decoded again.
            const auto encoding = encodingOf(picture);
            const QByteArray png = pngOf(picture);
            // Writes the PNG into the pictures folder under the Send's name, and yields either the
            // written path or an error.
            os::Result<std::filesystem::path> path = KeptPictures::keep(png, folder, name);
            if (path) {
                kept->paths.push_back(path.value());
                continue;
            }
            os::log(os::format("Picture of the failed upload not saved: %@", path.error().localizedDescription()));
            // QImage::fromData gives a null image when the bytes cannot be decoded; such an image
            // is skipped below.
            kept->unsaved.push_back(encoding ? encoding->picture() : QImage::fromData(png));
        }
        // The title and the pasteboard are handled back on the main thread.
        os::DispatchQueue::main().async([what, kept, announce, alive] {
            // If the delegate is gone, nothing is announced.
            if (alive.expired())
                return;
            std::string title = localized(what);
            // Only the first written path goes into the title; all of them are logged.
            if (!kept->paths.empty()) {
                for (const std::filesystem::path& path : kept->paths)
                    os::log(os::format("Picture of the failed upload saved as %@", path.string()));
                title += " " + os::format(localized(kPictureKeptFormat), kept->paths.front().string());
            } else if (!kept->unsaved.empty() && !kept->unsaved.front().isNull()) {
                os::desktop::Pasteboard& pasteboard = os::desktop::Pasteboard::general();
                pasteboard.clearContents();
                // The clipboard is mentioned in the title only if the write succeeded.
                if (pasteboard.writeImages({kept->unsaved.front()}))
                    title += " " + localized(kPictureOnClipboardTitle);
            }
            announce(title);
        });
    });
}

std::uint64_t AppDelegate::sendStarted(const std::string& name, const os::Value::Array& files)
{
    // Pre-increment makes ids start at 1 and grow with each Send.
    const std::uint64_t send = ++sendsStarted_;
    // A Send with only paths still gets an id but is not recorded. Ending it later erases a
    // missing key, which does nothing.
    if (os::Value::Array pictures = picturesAmong(files); !pictures.empty())
        unfinishedSends_[send] = {name, std::move(pictures)};
    return send;
}

void AppDelegate::sendEnded(std::uint64_t send)
{
    unfinishedSends_.erase(send);
}

void AppDelegate::keepUnfinishedSends()
{
    // The process ends: its pictures are written here and now, as a failed
    // Send's are, and the copies its upload made are not kept a second time
    // by the next start.
    const std::filesystem::path folder = KeptPictures::picturesFolder();
    // The bytes of the pictures that were written, so that only their upload copies are removed.
    std::vector<QByteArray> kept;
    for (const auto& [send, unfinished] : unfinishedSends_) {
        for (const os::Value& picture : unfinished.pictures) {
            // This may wait for an encoding that is still running.
            const QByteArray png = pngOf(picture);
            os::Result<std::filesystem::path> path = KeptPictures::keep(png, folder, unfinished.name);
            if (!path) {
                os::log(os::format("Picture of the unfinished upload not saved: %@",
                                   path.error().localizedDescription()));
                // A picture that was not written stays out of the kept list, so its upload copy is
                // left in place.
                continue;
            }
            os::log(os::format("Picture of the unfinished upload saved as %@", path->string()));
            kept.push_back(png);
        }
    }
    // Clearing means a second call writes nothing again.
    unfinishedSends_.clear();
    // Waits at most the grace period for the writes started by fastUploadFailed, then goes on
    // whether they finished or not.
    if (!keeping_->wait(os::Seconds(kKeepingGraceSeconds)))
        os::log("Pictures of failed uploads still being saved at termination");
    UploadPreparation::removeCopiesOf(kept);
}

void AppDelegate::keepUploadLeftovers()
{
    // Listed now, before any upload of this run makes a copy; read and kept
    // off the main thread. A copy is removed only once its picture is kept.
    std::vector<UploadPreparation::Leftover> leftovers = UploadPreparation::takeLeftovers();
    // With no leftovers, no background work starts and no notice appears.
    if (leftovers.empty())
        return;
    // this is captured along with the weak pointer; only the main-thread part uses it, and only
    // after checking alive.
    os::DispatchQueue::global().async([this, leftovers = std::move(leftovers), folder = KeptPictures::picturesFolder(),
                                       alive = std::weak_ptr<int>(lifetime_)] {
        auto kept = std::make_shared<std::vector<std::filesystem::path>>();
        for (const UploadPreparation::Leftover& leftover : leftovers) {
            // The read is capped at kMaximumLeftoverBytes and does not follow symbolic links. A
            // read error becomes the error of the path below, so the copy stays.
            const auto bytes = os::files::readFile(leftover.copy, {.maxBytes = kMaximumLeftoverBytes, .followLinks = false});
            // A leftover without a name is kept under kScreenshotBaseName.
            os::Result<std::filesystem::path> path =
                bytes ? KeptPictures::keep(os::desktop::byteArray(*bytes), folder,
                                           leftover.name.empty() ? kScreenshotBaseName : leftover.name)
                      : os::Result<std::filesystem::path>(bytes.error());
            if (!path) {
                os::log(os::format("Picture of an unfinished upload not saved, left at %@: %@", leftover.copy.string(),
                                   path.error().localizedDescription()));
                continue;
            }
            os::log(os::format("Picture of an unfinished upload saved as %@", path->string()));
            ::unlink(leftover.copy.c_str());
            // Only pictures that were written are listed, after their copy has been removed.
            kept->push_back(*path);
        }
        // If nothing was kept, no notice is shown.
        if (kept->empty())
            return;
        os::DispatchQueue::main().async([this, kept, alive] {
            if (alive.expired())
                return;
            // One notice for all of them, naming the first kept path.
            showStatusPopUp(localized(kUnfinishedUploadTitle) + " " +
                                os::format(localized(kPictureKeptFormat), kept->front().string()),
                            std::string(), kNoticeFailure, -1.0);
        });
    });
}

void AppDelegate::uploadToTemp(const os::Value::Array& files, bool disableComments)
{
    // A component that supplies its own upload takes the whole job.
    if (components_.uploadToTemp) {
        components_.uploadToTemp(files, disableComments);
        return;
    }
    // The project list is loaded again for each upload, to find the temporary project's id as the
    // service has it now.
    os::desktop::hideApplication();
    showUploadingSoon();
    VLAPI::sharedAPI().projects(
        whileAlive([this, files](const os::Value::Array& projects) { tempUploadProjectsLoaded(projects, files); }),
        failureSettingErrorIcon("Projects for the upload not loaded"));
}

void AppDelegate::tempUploadProjectsLoaded(const os::Value::Array& projects, const os::Value::Array& files)
{
    // If the service lists more than one temporary project, the last one wins.
    os::Value projectId;
    for (const os::Value& project : projects)
        if (project[kTemporaryKey].boolValue())
            projectId = project[kProjectIdKey];
    // Without a temporary project nothing is uploaded, and only the error status shows it.
    if (projectId.isNull()) {
        os::log("No temporary project to upload into");
        setStatus(kStatusError);
        return;
    }
    // No retina forcing, templates or points. The failure handler is the default one, so a failure
    // sets the error status after the partial links are copied.
    uploadFilesOfRoad(
        files, false, projectId, os::Value(), os::Value(),
        [this](const std::string& links) { tempUploadFilesDone(links); },
        [this](const std::string& links) { tempUploadFilesPartlyDone(links); });
}

void AppDelegate::tempUploadFilesDone(const std::string& links)
{
    // Done: the links are logged, announced and copied, the status goes back to normal, and a
    // sound plays.
    os::log(os::format(kGotUrlLog, links));
    showNotificationTitle(localized(kUploadedTitle), links, links);
    putStringToPasteboard(links);
    setStatus(kStatusNormal);
    os::desktop::SoundPlayer::shared().play(kClickSound);
}

void AppDelegate::tempUploadFilesPartlyDone(const std::string& links)
{
    // If nothing was registered, the pasteboard keeps what it had.
    if (links.empty())
        return;
    os::log(os::format(kGotUrlLog, links));
    // There is no notification and no status change here; the failure handler that runs next sets
    // the error status.
    putStringToPasteboard(links);
}

void AppDelegate::statusItemDidDropFiles(const os::Value::Array& items, bool selection, bool fromSketch)
{
    // A component that supplies its own drop handling takes it all.
    if (components_.statusItemDidDropFiles) {
        components_.statusItemDidDropFiles(items, selection, fromSketch);
        return;
    }
    // Without a selection the drop goes straight to the temporary project. The retina check is
    // skipped only when the main screen's scale is exactly 1.0.
    if (!selection) {
        uploadFastToTemp(items, {}, false, os::desktop::mainScreenBackingScaleFactor() == 1.0);
        return;
    }
    // Records whether the drop held more than one item.
    multipleFiles_ = items.size() > 1;
    // A window still open from an earlier drop is closed and replaced.
    if (assignWindowController_)
        assignWindowController_->close();
    AssignWindowController* controller = AssignWindowController::init(*this);
    assignWindowController_ = controller;
    controller->setFromSketch(fromSketch);
    std::vector<std::shared_ptr<ArtboardModel>> artboards;
    // Paths and image data become artboards. Anything else is logged and left out, so the window
    // may end up with fewer artboards than the items dropped.
    for (const os::Value& item : items) {
        auto artboard = std::make_shared<ArtboardModel>();
        // The window shows no picture and uploads a file from its path and
        // image data as it is: nothing is decoded here.
        if (const std::string* path = item.asString()) {
            // The artboard's name is the file's name with its extension, for example "a.png".
            artboard->artboardName = std::filesystem::path(*path).filename().string();
            artboard->filePath = *path;
        } else if (const os::Value::Data* data = item.asData()) {
            artboard->imageData = os::desktop::byteArray(*data);
            artboard->artboardName = localized(kUntitledName);
        } else {
            os::log(os::format("Not an artboard: %@", item));
            continue;
        }
        artboards.push_back(std::move(artboard));
    }
    // The artboards are set before the window's frame, mode and saved choices, and the window is
    // shown last.
    controller->setArtboards(std::move(artboards));
    controller->setFrameUsingName(AssignWindowController::kUploadWindowName, false);
    // The project list arrives later through projectsLoaded, which posts
    // kReloadProjectsNotification once the list is in.
    loadProjects(false);
    controller->setAssignOnlyMode(false);
    controller->selectSavedParams();
    controller->showWindow();
}

void AppDelegate::loadProjects(bool showNotice)
{
    // A component that supplies its own loading takes it over, showNotice included; the local road
    // never reads showNotice.
    if (components_.loadProjects) {
        components_.loadProjects(showNotice);
        return;
    }
    // A failure is only logged: the earlier list and the status stay as they were.
    VLAPI::sharedAPI().projects(whileAlive([this](const os::Value::Array& projects) { projectsLoaded(projects); }),
                                [](const os::Error& error) {
                                    os::log(os::format("Projects not loaded: %@", error.localizedDescription()));
                                });
}

void AppDelegate::projectsLoaded(const os::Value::Array& projects)
{
    // Works on a copy, and each dictionary in it is edited in place.
    os::Value::Array list = projects;
    os::Value publicProject;
    for (os::Value& entry : list) {
        os::Value::Dictionary* project = entry.asDictionary();
        if (project == nullptr)
            continue;
        if ((*project)[kTemporaryKey].boolValue()) {
            // A list without a temporary project leaves the earlier id as it was.
            temporaryProjectId_ = (*project)[kProjectIdKey].stringValue();
            // The temporary project is shown under the localized public name.
            project->set(kProjectNameKey, localized(kPublicProjectName));
        }
        // Each project's assignees start with an unassigned entry with id 0, followed by its
        // users: users [u1, u2] give [unassigned, u1, u2].
        os::Value::Array assignees{
            os::Value::dictionary({{kProjectNameKey, localized(kUnassignedName)}, {kProjectIdKey, 0}})};
        if (const os::Value::Array* users = (*project)[kUsersKey].asArray())
            assignees.insert(assignees.end(), users->begin(), users->end());
        project->set(kAssigneesKey, os::Value(std::move(assignees)));
        // Copied after the edits, so the public entry carries its new name and assignees.
        if ((*project)[kTemporaryKey].boolValue())
            publicProject = entry;
    }
    // The projects are shown in the reverse of the order the service sent them.
    std::reverse(list.begin(), list.end());

    // Only the temporary project of this list moves to the front: an id kept
    // from an earlier list must not put a project there that this one lacks.
    const auto isPublic = [&](const os::Value& project) {
        // Matches on the string form of the id. When this list had no temporary project,
        // publicProject is null and nothing matches.
        return !publicProject.isNull() && project[kProjectIdKey].stringValue() == temporaryProjectId_;
    };
    // Example: the service sends [A, T, B] with T temporary. Reversed, that is [B, T, A];
    // projectsWithoutPublic_ becomes [B, A] and projects_ becomes [T, B, A].
    if (const auto found = std::find_if(list.begin(), list.end(), isPublic); found != list.end()) {
        list.erase(found);
        projectsWithoutPublic_ = list;
        list.insert(list.begin(), publicProject);
    } else {
        // With no temporary project in the list, both lists are the same.
        projectsWithoutPublic_ = list;
    }
    projects_ = std::move(list);

    // The menu is rebuilt and listeners are told only after projects_ holds the new list, so they
    // read the new list and not the old one.
    if (components_.updateProjectMenu)
        components_.updateProjectMenu();
    os::NotificationCenter::defaultCenter().post(kReloadProjectsNotification, this);
}
