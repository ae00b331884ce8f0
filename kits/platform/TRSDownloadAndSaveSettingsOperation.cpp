/*
 * A network operation that fetches the settings JSON with a GET carrying installation and device
 * headers, checks that it is a JSON object, and installs it as the settings file. main starts the
 * download through a weakly held network client; the completion runs saveDownload, then finish,
 * which stores the error under the mutex, tells the weakly held delegate and ends the operation.
 * The operation keeps itself alive through the completion.
 */
#include "kits/platform/TRSDownloadAndSaveSettingsOperation.h"

#include <cstdio>

#include "kits/platform/TRSApplicationInfo.h"
#include "kits/platform/TRSSystemInfo.h"
#include "kits/platform/Trestle.h"
#include "kits/platform/network/TRSNetworkClient.h"
#include "os/base/Files.h"
#include "os/base/Format.h"
#include "os/base/Log.h"
#include "os/base/UUID.h"

namespace {

constexpr const char* kSuppressingMessage = "[Trestle] Suppressing device identifier reporting";
constexpr const char* kUnableToCompleteMessage = "[Trestle] Unable to complete settings download %@";
// Handed to the client as the retry limit for the settings download.
constexpr unsigned kRetryLimit = 1;

} // namespace

TRSDownloadAndSaveSettingsOperation::TRSDownloadAndSaveSettingsOperation(
    std::string APIKey, std::weak_ptr<TRSDownloadAndSaveSettingsOperationDelegate> delegate, std::string settingsURL,
    std::filesystem::path settingsDirectoryPath, std::filesystem::path settingsFilePath, std::string installIdentifier,
    std::optional<std::string> advertisingToken, std::weak_ptr<TRSNetworkClient> networkClient)
    : TRSNetworkOperation(std::move(APIKey), "TRSDownloadAndSaveSettingsOperation"),
      delegate_(std::move(delegate)),
      settingsURL_(std::move(settingsURL)),
      settingsDirectoryPath_(std::move(settingsDirectoryPath)),
      settingsFilePath_(std::move(settingsFilePath)),
      installIdentifier_(std::move(installIdentifier)),
      networkClient_(std::move(networkClient))
{
    // The token is kept only when the Info.plist allows device identifiers; otherwise it stays
    // empty and settingsRequest sends no advertising header.
    if (TRSCollectDeviceIdentifiers())
        advertisingToken_ = std::move(advertisingToken);
    else
        TRSDebugLog(kSuppressingMessage);
}

std::optional<os::Error> TRSDownloadAndSaveSettingsOperation::error() const
{
    std::lock_guard lock(mutex_);
    return error_;
}

os::URLRequest TRSDownloadAndSaveSettingsOperation::settingsRequest() const
{
    os::URLRequest request = mutableRequestWithDefaultHTTPHeaderFieldsAndTimeoutForURL(settingsURL_);
    request.setHTTPMethod("GET");
    request.setValue("application/json", "Accept");
    request.setValue(installIdentifier_, "X-Blackbox-Installation-ID");
    // The device model and OS build headers are left out when unknown, and an empty advertising
    // token is treated like an absent one.
    if (std::optional<std::string> model = TRSHardwareModel())
        request.setValue(*model, "X-Blackbox-Device-Model");
    if (std::optional<std::string> build = TRSOSBuildVersion())
        request.setValue(*build, "X-Blackbox-OS-Build-Version");
    request.setValue(TRSOSDisplayVersion(), "X-Blackbox-OS-Display-Version");
    request.setValue(kAPIClientVersion, "X-Blackbox-API-Client-Version");
    if (advertisingToken_ && !advertisingToken_->empty())
        request.setValue(*advertisingToken_, "X-Blackbox-Advertising-Token");
    return request;
}

void TRSDownloadAndSaveSettingsOperation::main()
{
    std::shared_ptr<TRSNetworkClient> client = networkClient_.lock();
    if (!client) {
        // Without a client the operation finishes at once with a could-not-create-task error, so
        // the delegate is still told.
        finish(TRSNetworkResponseHandler::errorForCode(TRSNetworkErrorCodeCouldNotCreateTask));
        return;
    }
    // The closure owns a shared pointer to the operation, so it cannot be destroyed while the
    // client still holds the callback; shared_from_this requires the operation to be owned by a
    // shared_ptr already.
    auto self = std::static_pointer_cast<TRSDownloadAndSaveSettingsOperation>(shared_from_this()); // alive until the download has ended
    client->startDownloadTaskWithRequest(
        settingsRequest(), kRetryLimit,
        [self](const std::optional<os::files::Path>& location, const std::optional<os::HTTPURLResponse>& response,
               const std::optional<os::Error>& error) {
            if (error) {
                self->finish(error);
                return;
            }
            // A missing response gives status 0, which never matches the 304 shortcut, so the body
            // is then read and checked.
            std::optional<os::Error> saveError = self->saveDownload(*location, response ? response->statusCode() : 0);
            if (saveError)
                os::log(os::format(kUnableToCompleteMessage, saveError->description()));
            // finish is reached on every path through the completion, with nullopt when the
            // settings were saved.
            self->finish(saveError);
        });
}

std::optional<os::Error> TRSDownloadAndSaveSettingsOperation::saveDownload(const std::filesystem::path& location, int status)
{
    // "Not modified": the settings in place are the current ones.
    if (status == 304 && os::files::exists(settingsFilePath_))
        return std::nullopt;
    // followLinks false keeps a symbolic link at the download location from being read through.
    os::Result<os::Value::Data> bytes = os::files::readFile(location, {.followLinks = false});
    if (!bytes)
        return bytes.error();
    os::Result<os::Value> parsed = os::Value::fromJSON(*bytes);
    // A body that parses as an array or a number is refused like invalid JSON; nothing on disk has
    // changed yet.
    if (!parsed || !parsed->isDictionary())
        return os::Error(kErrorDomain, 1, "The downloaded settings are no JSON object.");

    if (os::Result<void> made = os::files::createDirectory(settingsDirectoryPath_); !made)
        return made.error();
    // A random name keeps this temporary file from colliding with others, and keeping it in the
    // settings folder keeps the rename below on one file system, where it can replace the file in
    // one step.
    const std::filesystem::path incoming = settingsDirectoryPath_ / ("settings-" + os::UUID::random().string() + ".json");
    if (os::Result<void> moved = os::files::move(location, incoming); !moved)
        return moved.error();
    // The old file is replaced in one step: readers see the old or the new.
    if (std::rename(incoming.c_str(), settingsFilePath_.c_str()) != 0) {
        // errno is read before the cleanup below, which could overwrite it.
        const os::Error renameError = os::Error::posix(errno, "rename " + settingsFilePath_.string());
        std::error_code ignored;
        // The temporary file is removed so a failed install leaves nothing behind; a failure to
        // remove it is ignored.
        std::filesystem::remove(incoming, ignored);
        return renameError;
    }
    // Whatever else an earlier version left in the folder goes.
    if (os::Result<std::vector<std::string>> entries = os::files::list(settingsDirectoryPath_)) {
        for (const std::string& entry : *entries) {
            const std::filesystem::path path = settingsDirectoryPath_ / entry;
            // Every entry but the settings file goes, temporaries from earlier failed runs
            // included; a failure to list or remove does not fail the operation.
            if (path != settingsFilePath_)
                (void)os::files::removeRecursively(path);
        }
    }
    return std::nullopt;
}

void TRSDownloadAndSaveSettingsOperation::finish(const std::optional<os::Error>& error)
{
    {
        std::lock_guard lock(mutex_);
        // Stored under the mutex so that error() on another thread reads a complete value.
        error_ = error;
    }
    // The delegate is told before finishWithError runs, and is skipped when it no longer exists.
    if (std::shared_ptr<TRSDownloadAndSaveSettingsOperationDelegate> delegate = delegate_.lock())
        delegate->operationDidDownloadAndSaveSettingsWithError(*this, error);
    finishWithError(error);
}
