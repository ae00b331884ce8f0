// VLAPI::uploadFiles: each file goes to S3 with three JPEG thumbnails beside
// it and is registered with the service.
//
// Threads: the call, the transfers' starts and completions, the registration
// and every caller block run on the main thread; finding the files, hashing
// each (image data: writing it to a copy in the private upload folder on the
// way), reading its size, decoding its picture for the thumbnails and making
// them run on a serial queue of the call, one file at a time. No file is read
// whole, and files are sent from where they are (image data and a picture's
// PNG from memory, where they are already): a call's memory is one
// block, one decoding, and each file's small thumbnail picture until its
// thumbnails are made, whatever the files' sizes. The call's counters and
// links change only on the main thread.

#include "app/service/VLAPI.h"

#include <cmath>
#include <filesystem>
#include <system_error>
#include <utility>


#include "app/history/HistoryItem.h"
#include "app/preferences/Preferences.h"
#include "app/service/ServiceReply.h"
#include "app/service/UploadImage.h"
#include "app/service/UploadPreparation.h"
#include "app/service/cloud/CloudServiceConfiguration.h"
#include "app/service/cloud/S3TransferManager.h"
#include "kits/TallyKit/Tally.h"
#include "os/base/Date.h"
#include "os/base/DispatchQueue.h"
#include "os/base/Format.h"
#include "os/base/Log.h"
#include "os/base/NotificationCenter.h"
#include "os/base/UUID.h"
#include "os/desktop/ImageData.h"
#include "os/desktop/PngEncoder.h"
#include "os/desktop/Screens.h"

namespace {

using Prep = UploadPreparation;

// The bucket path of the objects: the deployment's, else "vrln/uploads".
std::string uploadBucket()
{
    const auto configuration = cloud::CloudServiceConfiguration::defaultConfiguration();
    return configuration && !configuration->bucket.empty() ? configuration->bucket : Prep::kBucket;
}

// The registration endpoints: signed in (a token is stored) and signed out.
constexpr const char* kUploadPath = "upload";
constexpr const char* kSignedOutUploadPath = "ur_upload";

// Registration reply keys.
constexpr const char* kDraftURLKey = "draft_url";
constexpr const char* kDraftIdKey = "draft_id";

constexpr const char* kUploadEvent = "actionUpload";
constexpr const char* kUploadEventSuccessAttribute = "success";

constexpr const char* kScaleFactorLog = "Scale factor:%f";
constexpr const char* kSentLog = "Sent %lld of %lld bytes";
constexpr const char* kClientCreatedLog = "AFHTTPClient created";
constexpr const char* kUploadResponseLog = "upload response: %@";
constexpr const char* kUploadErrorLog = "upload error: %@";
constexpr const char* kImageTransferErrorLog = "Image upload of %@ failed: %@";
constexpr const char* kThumbnailErrorLog = "Error while upload 300x300 image: %@";
constexpr const char* kProjectThumbnailErrorLog = "Error while upload 141x141 image: %@";
constexpr const char* kBlurThumbnailErrorLog = "Error while upload 40x40 image: %@";
constexpr const char* kProjectThumbnailRemovalLog = "Error while removing temp 141x141 image: %@";

// An entry of the files array that is neither a path nor image data.
constexpr const char* kUnsupportedEntryMessage = "The upload item is neither a file path nor image data";
constexpr std::int64_t kFileReadUnknownError = 256;
constexpr const char* kUnencodedPictureMessage = "The picture could not be encoded as PNG";

// State shared by the files of one call; main thread only.
struct UploadCall {
    VLAPI* api = nullptr;
    bool fromSketch = false;
    bool forceRetina = false;
    VLAPI::UploadBlocks blocks;
    UploadPreparation::RegistrationArguments arguments;
    std::size_t filesLeft = 0;
    std::int64_t bytesSent = 0;
    std::int64_t bytesExpected = 0;
    std::string links;
    std::optional<os::Error> failure; // of the first file that failed
    // Preparation and thumbnails, one file at a time.
    std::shared_ptr<os::SerialQueue> work;
};

// One file of a call, as its preparation leaves it.
struct PreparedFile {
    os::Value entry; // as given: a path string, image data or a picture being encoded
    std::string fileName;
    std::string extension;
    std::filesystem::path temporaryCopy; // image data's copy; for a file path a name only, which keys it
    std::filesystem::path body;          // what is sent: the file itself, or the copy of image data
    // A picture's bytes (image data or the PNG made of it), which go up from
    // memory rather than from their copy.
    std::optional<QByteArray> bytes;
    std::string stem;
    QSize pixels; // from the file's header; invalid when no reader knows it
    std::int64_t length = 0;
    std::int64_t expectedLength = 0; // what the call counted for it before its copy
    std::string sha256;
    // Decoded on the call's queue while the picture goes up, only as large as
    // the thumbnails need; released once they are made.
    QImage thumbnailSource;
    // The history's preview, made on the call's queue while the picture goes
    // up, so the registration's end never decodes or scales the picture on
    // the main thread. Main thread.
    std::optional<QByteArray> historyPreview;
    os::Value::Dictionary form;
    std::optional<os::Error> error; // the file could not be read or copied
    // A picture handed over in memory with its PNG (the editor's Send): its
    // thumbnails and history preview come from it, never from decoding the
    // PNG just made.
    QImage picture;
};

// A picture whose PNG is still being encoded when it is handed over.
std::shared_ptr<os::desktop::PngEncoding> encodingOf(const os::Value& entry)
{
    const os::Value::Object* object = entry.asObject();
    return object != nullptr ? object->get<os::desktop::PngEncoding>() : nullptr;
}

// Image data, or a picture being encoded: either goes up as a PNG copy.
bool isPicture(const os::Value& entry)
{
    return entry.isData() || encodingOf(entry) != nullptr;
}

void onMain(os::Block block)
{
    os::DispatchQueue::main().async(std::move(block));
}

// A block of the call's queue that holds the call hands it to the main
// queue when it is done: were its reference the last, the queue would end
// inside its own block and drop what is still queued (the thumbnails of a
// file whose registration ended the call meanwhile).
void releaseOnMain(std::shared_ptr<UploadCall>& call)
{
    onMain([call = std::move(call)] {});
}

// The file an entry names, found (with its size) before any file is sent.
using Located = std::optional<os::Result<UploadPreparation::SourceFile>>;

Located locate(const os::Value& entry)
{
    if (const std::string* path = entry.asString())
        return Prep::locateFile(*path);
    return std::nullopt;
}

std::int64_t expectedLength(const os::Value& entry, const Located& located)
{
    if (located)
        return *located ? located->value().size : 0;
    if (const auto encoding = encodingOf(entry))
        return static_cast<std::int64_t>(encoding->wait().size()); // on the call's queue
    const os::Value::Data* data = entry.asData();
    return data != nullptr ? static_cast<std::int64_t>(data->size()) : 0;
}

// The names, temporary copy, size and form of one file. Off the main thread.
PreparedFile prepare(const os::Value& entry, const Located& located, std::size_t index,
                     const std::string& screenshotName, bool fromSketch, bool forceRetina,
                     const UploadPreparation::RegistrationArguments& arguments)
{
    PreparedFile file;
    file.entry = entry;
    file.expectedLength = expectedLength(entry, located);
    if (const std::string* path = entry.asString()) {
        if (!*located)
            file.error = located->error();
        file.extension = Prep::extensionForPath(*path);
        file.fileName = Prep::fileNameForPath(*path, fromSketch);
    } else if (isPicture(entry)) {
        file.extension = Prep::kPNGExtension;
        file.fileName = Prep::fileNameForImageData(screenshotName);
    } else {
        file.error = os::Error(os::Error::kCocoaDomain, kFileReadUnknownError, kUnsupportedEntryMessage);
        file.extension = Prep::kPNGExtension;
    }

    // The copy's name is unique, so two files of one call, or two files of
    // the same name, never share a copy or a key.
    const auto folder = Prep::prepareTemporaryFolder();
    file.temporaryCopy = Prep::temporaryCopyPath(folder ? folder.value() : Prep::temporaryFolder(), os::Date::now(),
                                                 os::UUID::random().string(), file.fileName);
    if (!folder && !file.error)
        file.error = folder.error();
    if (!file.error) {
        os::Result<Prep::Contents> contents = os::Error();
        if (const os::Value::Data* data = file.entry.asData()) {
            file.body = file.temporaryCopy;
            file.bytes = QByteArray(reinterpret_cast<const char*>(data->data()), static_cast<qsizetype>(data->size()));
        } else if (const auto encoding = encodingOf(entry)) {
            file.body = file.temporaryCopy;
            const QByteArray& png = encoding->wait();
            if (png.isEmpty())
                contents = os::Error(os::Error::kCocoaDomain, kFileReadUnknownError, kUnencodedPictureMessage);
            else
                file.bytes = png;
            file.picture = encoding->picture();
        }
        if (file.bytes) {
            contents = Prep::writeCopy(std::string_view(file.bytes->constData(), static_cast<std::size_t>(file.bytes->size())),
                                       file.temporaryCopy);
            if (!contents)
                file.bytes.reset();
        } else if (!entry.isData() && !encodingOf(entry)) {
            file.body = located->value().path;
            contents = Prep::hashFile(file.body);
        }
        if (contents) {
            file.length = contents.value().length;
            file.sha256 = contents.value().sha256;
        } else {
            file.error = contents.error();
        }
    }

    UploadImage::Size size;
    if (!file.error)
        size = UploadImage::size(file.body);
    file.pixels = size.pixels;
    // A picture of the editor's is whole pixels of the screen, which at 1.5
    // need not be whole points (800 rows are 533.33 points): it is registered
    // in whole points, as at 1 and 2.
    if (!file.picture.isNull() && size.points.isValid())
        size.points = QSizeF(std::round(size.points.width()), std::round(size.points.height()));
    const auto [width, height] = Prep::registeredSize(size.points, fromSketch, forceRetina);
    file.stem = Prep::keyStem(file.temporaryCopy);
    file.form = Prep::registrationForm(arguments, index,
                                       {file.fileName, width, height, Prep::imageKey(file.stem, file.extension)});
    return file;
}

// One file of the call has ended. The last one ends the call: with success
// when every file was registered, else with the first failure.
void fileEnded(const std::shared_ptr<UploadCall>& call)
{
    if (--call->filesLeft != 0)
        return;
    if (call->failure) {
        if (call->blocks.failure)
            onMain([call] { call->blocks.failure(*call->failure); });
    } else if (call->blocks.success) {
        onMain([call] { call->blocks.success(call->links); });
    }
}

// A file that will not be registered.
void fileFailed(const std::shared_ptr<UploadCall>& call, const os::Error& error)
{
    if (!call->failure)
        call->failure = error;
    fileEnded(call);
}

void registrationDone(const std::shared_ptr<UploadCall>& call, const std::shared_ptr<PreparedFile>& file,
                      os::Result<VLAPI::HttpReply> result)
{
    if (!result.ok()) {
        os::log(os::format(kUploadErrorLog, result.error().description()));
        fileFailed(call, result.error());
        return;
    }

    Tally::logCustomEventWithName(kUploadEvent, {{kUploadEventSuccessAttribute, true}});
    // Only a JSON object is a reply; anything else reads as one without "success".
    const os::Value decoded = ServiceReply::decode(result.value().body);
    os::log(os::format(kUploadResponseLog, decoded));
    const os::Value::Dictionary reply = decoded.isDictionary() ? *decoded.asDictionary() : os::Value::Dictionary();

    if (reply[ServiceReply::kSuccessKey].boolValue()) {
        const std::string link = call->api->serviceHost() + reply[kDraftURLKey].stringValue();
        if (call->blocks.uploadDone)
            onMain([call, link] { call->blocks.uploadDone(link); });
        if (!call->links.empty())
            call->links += "\n";
        call->links += link;
        HistoryItem::ImageSource source;
        if (file->historyPreview)
            source = HistoryItem::Preview{*file->historyPreview};
        else if (const std::string* entryPath = file->entry.asString())
            source = HistoryItem::FilePath{*entryPath};
        else if (!file->picture.isNull())
            source = file->picture;
        else if (const os::Value::Data* data = file->entry.asData())
            source = os::desktop::byteArray(*data);
        HistoryItem::addHistoryItemWithId(reply[kDraftIdKey].stringValue(), file->fileName, link, source);
        fileEnded(call);
        return;
    }

    Tally::logCustomEventWithName(kUploadEvent, {{kUploadEventSuccessAttribute, false}});
    // An unknown user ends this registration only: the exchange that carried
    // it is over, and the other registrations, of this call or another, go on
    // and end by their own answers.
    if (ServiceReply::isUndefinedUser(reply))
        os::NotificationCenter::defaultCenter().post(VLAPI::kTokenExpiredNotification);
    else
        os::log(os::format(kUploadErrorLog, reply[ServiceReply::kMessageKey]));
    fileFailed(call, ServiceReply::error(reply));
}

void registerFile(const std::shared_ptr<UploadCall>& call, const std::shared_ptr<PreparedFile>& file)
{
    const std::string path = Preferences::token() ? kUploadPath : kSignedOutUploadPath;
    os::log(kClientCreatedLog);
    call->api->post(path, file->form, [call, file](os::Result<VLAPI::HttpReply> result) {
        registrationDone(call, file, std::move(result));
    });
}

struct Thumbnail {
    QSize size;
    double factor;
    const char* fileFormat;
    std::string key;
    const char* errorLog;
    const char* removalLog; // null: the removal is not logged
};

void removeTemporaryCopy(const std::shared_ptr<PreparedFile>& file)
{
    std::error_code ignored;
    if (isPicture(file->entry))
        std::filesystem::remove(file->temporaryCopy, ignored);
}

// On the call's queue, while the picture goes up: the picture decoded only
// as large as the thumbnails need, and the history's preview (for a file path
// from that decoded picture's PNG, for image data from its bytes, for a
// picture in memory from the picture scaled to the preview's size).
void decodeThumbnailSource(const std::shared_ptr<PreparedFile>& file)
{
    if (file->error || !Prep::thumbnailSizes(file->pixels))
        return;
    file->thumbnailSource = file->picture.isNull()
                                ? UploadImage::thumbnailSource(file->body, file->pixels)
                                : os::desktop::imageScaled(file->picture, UploadImage::thumbnailSourceSize(file->pixels));
    HistoryItem::ImageSource source;
    if (!file->picture.isNull()) {
        const double side = HistoryItem::kPreviewSide;
        source = HistoryItem::imageByScalingImage(file->picture, QSizeF(side, side));
    } else if (file->entry.isString()) {
        if (file->thumbnailSource.isNull())
            return;
        source = os::desktop::pngData(file->thumbnailSource);
    } else if (file->bytes) {
        source = *file->bytes;
    } else {
        return;
    }
    onMain([file, preview = HistoryItem::previewData(source)] { file->historyPreview = preview; });
}

// Makes, writes and sends the three thumbnails of a file whose image has
// gone up, from the picture decoded for them (the call's queue decoded it
// before it runs this); then the temporary copy goes. A thumbnail that fails
// is only logged.
void makeAndSendThumbnails(const std::shared_ptr<PreparedFile>& file)
{
    const auto sizes = Prep::thumbnailSizes(file->pixels);
    const QImage source = std::exchange(file->thumbnailSource, QImage());
    removeTemporaryCopy(file);
    if (!sizes || source.isNull())
        return; // a picture that did not decode has no thumbnails
    const Thumbnail thumbnails[] = {
        {sizes->thumbnail, Prep::kThumbnailJPEGFactor, Prep::kThumbnailFileFormat,
         Prep::thumbnailKey(file->stem, file->extension), kThumbnailErrorLog, nullptr},
        {sizes->projectThumbnail, Prep::kProjectThumbnailJPEGFactor, Prep::kProjectThumbnailFileFormat,
         Prep::projectThumbnailKey(file->stem, file->extension), kProjectThumbnailErrorLog,
         kProjectThumbnailRemovalLog},
        {sizes->blurThumbnail, Prep::kBlurThumbnailJPEGFactor, Prep::kBlurThumbnailFileFormat,
         Prep::blurThumbnailKey(file->stem, file->extension), kBlurThumbnailErrorLog, nullptr},
    };
    for (const Thumbnail& thumbnail : thumbnails) {
        const std::optional<QImage> resized = VLAPI::imageResize(source, thumbnail.size);
        if (!resized)
            continue;
        const QByteArray jpeg = VLAPI::JPEGRepresentationOfImage(*resized, thumbnail.factor);
        const std::filesystem::path path =
            file->temporaryCopy.parent_path() / os::format(thumbnail.fileFormat, file->stem);
        // A temporary file like the copy (never replacing one, not made
        // durable: it goes once sent), hashed as it is written.
        const auto written =
            Prep::writeCopy(std::string_view(jpeg.constData(), static_cast<std::size_t>(jpeg.size())), path);
        if (!written.ok()) {
            os::log(os::format(thumbnail.errorLog, written.error().description()));
            continue;
        }
        onMain([path, contents = written.value(), key = thumbnail.key, errorLog = thumbnail.errorLog,
                removalLog = thumbnail.removalLog] {
            cloud::S3UploadRequest request;
            request.bucket = uploadBucket();
            request.key = key;
            request.body = path;
            request.contentLength = contents.length;
            request.payloadSha256 = contents.sha256;
            cloud::S3TransferManager::defaultS3TransferManager().upload(
                std::move(request), [path, errorLog, removalLog](const std::optional<os::Error>& error) {
                    if (error)
                        os::log(os::format(errorLog, error->description()));
                    std::error_code removal;
                    std::filesystem::remove(path, removal);
                    if (removalLog != nullptr && removal)
                        os::log(os::format(removalLog, removal.message()));
                });
        });
    }
}

// Queued behind the decoding of the thumbnails' picture, and holding the
// call (so its queue) until they have been made.
void sendThumbnails(const std::shared_ptr<UploadCall>& call, const std::shared_ptr<PreparedFile>& file)
{
    call->work->async([call = call, file]() mutable {
        makeAndSendThumbnails(file);
        releaseOnMain(call);
    });
}

void imageTransferDone(const std::shared_ptr<UploadCall>& call, const std::shared_ptr<PreparedFile>& file,
                       const std::optional<os::Error>& error)
{
    if (error) {
        removeTemporaryCopy(file);
        os::log(os::format(kImageTransferErrorLog, file->fileName, error->description()));
        fileFailed(call, *error);
        return;
    }
    registerFile(call, file);
    sendThumbnails(call, file);
}

void startTransfer(const std::shared_ptr<UploadCall>& call, const std::shared_ptr<PreparedFile>& file)
{
    // The call counted the file's size before any byte was sent; a file that
    // changed before it was copied is counted as copied.
    call->bytesExpected += file->length - file->expectedLength;
    if (file->error) {
        removeTemporaryCopy(file);
        os::log(os::format(kImageTransferErrorLog, file->fileName, file->error->description()));
        fileFailed(call, *file->error);
        return;
    }
    cloud::S3UploadRequest request;
    request.bucket = uploadBucket();
    request.key = Prep::imageKey(file->stem, file->extension);
    request.body = file->body;
    request.bodyBytes = file->bytes;
    request.contentLength = file->length;
    request.payloadSha256 = file->sha256;
    request.uploadProgress = [call](std::int64_t sent, std::int64_t, std::int64_t) {
        call->bytesSent += sent;
        os::log(os::format(kSentLog, call->bytesSent, call->bytesExpected));
        if (call->blocks.progress)
            onMain([call, sent] { call->blocks.progress(sent, call->bytesSent, call->bytesExpected); });
    };
    cloud::S3TransferManager::defaultS3TransferManager().upload(
        std::move(request),
        [call, file](const std::optional<os::Error>& error) { imageTransferDone(call, file, error); });
}

} // namespace

void VLAPI::uploadFiles(const os::Value::Array& files, bool fromSketch, bool forceRetina, const os::Value& projectId,
                        const os::Value& folders, const os::Value& templates, const os::Value& assignees,
                        const os::Value& points, UploadBlocks blocks)
{
    auto call = std::make_shared<UploadCall>();
    call->api = this;
    call->fromSketch = fromSketch;
    call->forceRetina = forceRetina;
    call->blocks = std::move(blocks);
    call->arguments = {getAPIKey(), projectId, folders, templates, assignees, points};
    call->filesLeft = files.size();

    // Nothing to send: the call is done at once, with no links.
    if (files.empty()) {
        if (call->blocks.success)
            onMain([call] { call->blocks.success(std::string()); });
        return;
    }

    // Every file's size is known before its first byte counts, so the
    // progress's total never moves once sending has begun.
    std::vector<std::string> screenshotNames;
    for (std::size_t index = 0; index < files.size(); ++index) {
        os::log(os::format(kScaleFactorLog, os::desktop::mainScreenBackingScaleFactor()));
        screenshotNames.push_back(isPicture(files[index]) ? VLAPI::nameForScreenshoot() : std::string());
    }
    call->work = std::make_shared<os::SerialQueue>("VLAPI.upload");
    call->work->async([call, files, screenshotNames = std::move(screenshotNames)] {
        auto located = std::make_shared<std::vector<Located>>();
        std::int64_t expected = 0;
        for (const os::Value& entry : files) {
            located->push_back(locate(entry));
            expected += expectedLength(entry, located->back());
        }
        onMain([call, expected] { call->bytesExpected = expected; });
        // One block a file, so the thumbnails of a file that has gone up
        // take their turn between the preparations of the next ones.
        for (std::size_t index = 0; index < files.size(); ++index) {
            call->work->async([call, entry = files[index], located, index, name = screenshotNames[index]]() mutable {
                auto file = std::make_shared<PreparedFile>(prepare(entry, (*located)[index], index, name,
                                                                   call->fromSketch, call->forceRetina,
                                                                   call->arguments));
                onMain([call, file] { startTransfer(call, file); });
                decodeThumbnailSource(file);
                releaseOnMain(call);
            });
        }
    });
}
