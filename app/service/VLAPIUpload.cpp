// VLAPI::uploadFiles: each file goes to S3 with three JPEG thumbnails beside
// it and is registered with the service.
//
// Threads: the call, the transfers' starts and completions, the registration
// and every caller block run on the main thread; reading a file, writing its
// temporary copy, decoding it, hashing its key and making and writing the
// thumbnails run on the global pool. The call's counters and links therefore
// change only on the main thread.

#include "app/service/VLAPI.h"

#include <filesystem>
#include <system_error>
#include <utility>


#include "app/history/HistoryItem.h"
#include "app/service/ServiceReply.h"
#include "app/service/UploadPreparation.h"
#include "app/service/cloud/CloudServiceConfiguration.h"
#include "app/service/cloud/S3TransferManager.h"
#include "app/shell/Preferences.h"
#include "kits/TallyKit/Tally.h"
#include "os/base/Date.h"
#include "os/base/DispatchQueue.h"
#include "os/base/Files.h"
#include "os/base/Format.h"
#include "os/base/Log.h"
#include "os/base/NotificationCenter.h"
#include "os/base/UUID.h"
#include "os/desktop/ImageData.h"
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
};

// One file of a call, as its preparation leaves it.
struct PreparedFile {
    os::Value entry; // as given: a path string or image data
    std::string fileName;
    std::string extension;
    std::filesystem::path temporaryCopy;
    std::string stem;
    QImage image;
    std::int64_t length = 0;
    os::Value::Dictionary form;
    std::optional<os::Error> error; // the file could not be read or copied
};

void onMain(os::Block block)
{
    os::DispatchQueue::main().async(std::move(block));
}

os::Value errorText(const std::optional<os::Error>& error)
{
    return error ? os::Value(error->description()) : os::Value();
}

// The bytes, names, temporary copy, picture and form of one file. Off the
// main thread.
PreparedFile prepare(const os::Value& entry, std::size_t index, const std::string& screenshotName, bool fromSketch,
                     bool forceRetina, const UploadPreparation::RegistrationArguments& arguments)
{
    PreparedFile file;
    file.entry = entry;
    QByteArray bytes;
    if (const std::string* path = entry.asString()) {
        auto read = Prep::readFile(*path);
        if (read.ok())
            bytes = std::move(read.value());
        else
            file.error = read.error();
        file.extension = Prep::extensionForPath(*path);
        file.fileName = Prep::fileNameForPath(*path, fromSketch);
    } else if (const os::Value::Data* data = entry.asData()) {
        bytes = os::desktop::byteArray(*data);
        file.extension = Prep::kPNGExtension;
        file.fileName = Prep::fileNameForImageData(screenshotName);
    } else {
        file.error = os::Error(os::Error::kCocoaDomain, kFileReadUnknownError, kUnsupportedEntryMessage);
        file.extension = Prep::kPNGExtension;
    }
    file.length = bytes.size();

    // The copy's name is unique, so two files of one call, or two files of
    // the same name, never share a copy or a key.
    file.temporaryCopy = Prep::temporaryCopyPath(os::files::temporaryDirectory(), os::Date::now(),
                                                 os::UUID::random().string(), file.fileName);
    if (!file.error) {
        const auto written =
            os::files::writeAtomically(file.temporaryCopy, std::string_view(bytes.constData(), bytes.size()));
        if (!written.ok())
            file.error = written.error();
    }

    file.image = QImage::fromData(bytes);
    const auto [width, height] = Prep::registeredSize(file.image.size(), fromSketch, forceRetina);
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
        if (const std::string* entryPath = file->entry.asString())
            source = HistoryItem::FilePath{*entryPath};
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

// Makes, writes and sends the three thumbnails of a file whose image has
// gone up. The thumbnails are only logged, whatever becomes of them.
void sendThumbnails(const std::shared_ptr<PreparedFile>& file)
{
    const auto sizes = Prep::thumbnailSizes(file->image.size());
    if (!sizes)
        return; // a picture that did not decode has no thumbnails
    os::DispatchQueue::global().async([file, sizes = *sizes] {
        const Thumbnail thumbnails[] = {
            {sizes.thumbnail, Prep::kThumbnailJPEGFactor, Prep::kThumbnailFileFormat,
             Prep::thumbnailKey(file->stem, file->extension), kThumbnailErrorLog, nullptr},
            {sizes.projectThumbnail, Prep::kProjectThumbnailJPEGFactor, Prep::kProjectThumbnailFileFormat,
             Prep::projectThumbnailKey(file->stem, file->extension), kProjectThumbnailErrorLog,
             kProjectThumbnailRemovalLog},
            {sizes.blurThumbnail, Prep::kBlurThumbnailJPEGFactor, Prep::kBlurThumbnailFileFormat,
             Prep::blurThumbnailKey(file->stem, file->extension), kBlurThumbnailErrorLog, nullptr},
        };
        for (const Thumbnail& thumbnail : thumbnails) {
            const std::optional<QImage> resized = VLAPI::imageResize(file->image, thumbnail.size);
            if (!resized)
                continue;
            const QByteArray jpeg = VLAPI::JPEGRepresentationOfImage(*resized, thumbnail.factor);
            const std::filesystem::path path =
                os::files::temporaryDirectory() / os::format(thumbnail.fileFormat, file->stem);
            const auto written = os::files::writeAtomically(path, std::string_view(jpeg.constData(), jpeg.size()));
            if (!written.ok()) {
                os::log(os::format(thumbnail.errorLog, written.error().description()));
                continue;
            }
            onMain([path, key = thumbnail.key, errorLog = thumbnail.errorLog, removalLog = thumbnail.removalLog] {
                cloud::S3UploadRequest request;
                request.bucket = uploadBucket();
                request.key = key;
                request.body = path;
                cloud::S3TransferManager::defaultS3TransferManager().upload(
                    std::move(request), [path, errorLog, removalLog](const std::optional<os::Error>& error) {
                        os::log(os::format(errorLog, errorText(error)));
                        std::error_code removal;
                        std::filesystem::remove(path, removal);
                        if (removalLog != nullptr)
                            os::log(os::format(removalLog,
                                               removal ? os::Value(removal.message()) : os::Value()));
                    });
            });
        }
    });
}

void imageTransferDone(const std::shared_ptr<UploadCall>& call, const std::shared_ptr<PreparedFile>& file,
                       const std::optional<os::Error>& error)
{
    std::error_code ignored;
    std::filesystem::remove(file->temporaryCopy, ignored);
    if (error) {
        os::log(os::format(kImageTransferErrorLog, file->fileName, error->description()));
        fileFailed(call, *error);
        return;
    }
    registerFile(call, file);
    sendThumbnails(file);
}

void startTransfer(const std::shared_ptr<UploadCall>& call, const std::shared_ptr<PreparedFile>& file)
{
    call->bytesExpected += file->length;
    if (file->error) {
        os::log(os::format(kImageTransferErrorLog, file->fileName, file->error->description()));
        fileFailed(call, *file->error);
        return;
    }
    cloud::S3UploadRequest request;
    request.bucket = uploadBucket();
    request.key = Prep::imageKey(file->stem, file->extension);
    request.body = file->temporaryCopy;
    request.contentLength = file->length;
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

    for (std::size_t index = 0; index < files.size(); ++index) {
        os::log(os::format(kScaleFactorLog, os::desktop::mainScreenBackingScaleFactor()));
        const os::Value& entry = files[index];
        const std::string screenshotName = entry.isData() ? VLAPI::nameForScreenshoot() : std::string();
        os::DispatchQueue::global().async([call, entry, index, screenshotName] {
            auto file = std::make_shared<PreparedFile>(
                prepare(entry, index, screenshotName, call->fromSketch, call->forceRetina, call->arguments));
            onMain([call, file] { startTransfer(call, file); });
        });
    }
}
