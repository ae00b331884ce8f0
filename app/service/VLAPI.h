#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QByteArray>
#include <QImage>
#include <QSize>

#include "os/base/Error.h"
#include "os/base/Result.h"
#include "os/base/Value.h"

class QNetworkAccessManager;

// The application's one client of the service's HTTP API: forms POSTed under
// "<service host>/api/" and their JSON replies handed to blocks. Everything
// is called on the main thread and every block runs there; a null block is
// not called.
class VLAPI {
public:
    static constexpr const char* kErrorDomain = "VLAPI";
    static constexpr std::int64_t kErrorCode = 100;
    // Posted (object null) when the service no longer knows the signed-in user.
    static constexpr const char* kTokenExpiredNotification = "tokenExpired";
    static constexpr const char* kUndefinedUserMessage = "Undefined @user";
    // A POST that has sent and received nothing for this long ends with a
    // transport error (QNetworkReply::TimeoutError).
    static constexpr double kRequestTimeoutSeconds = 60.0;

    using ReplyBlock = std::function<void(const os::Value::Dictionary& reply)>;
    using ProjectsBlock = std::function<void(const os::Value::Array& projects)>;
    // Every failure carries an error: the transport's, or a "VLAPI" error of
    // code 100 with the service's "message" as its description.
    using FailureBlock = std::function<void(const os::Error& error)>;

    // The blocks of one upload call (see uploadFiles). A call ends once,
    // when every file has ended: with success when all were registered, with
    // failure otherwise.
    struct UploadBlocks {
        // Once per registered file, with its link, before the call ends.
        std::function<void(const std::string& link)> uploadDone;
        // When every file has been registered, with the links joined by "\n".
        std::function<void(const std::string& links)> success;
        // Image transfer progress: bytes just sent, sent so far in this call,
        // expected in this call.
        std::function<void(std::int64_t sent, std::int64_t totalSent, std::int64_t totalExpected)> progress;
        // When every file has ended and one or more failed (reading, transfer
        // or registration), with the first failure's error. The files that
        // were registered have had their uploadDone.
        FailureBlock failure;
    };

    // An HTTP exchange that reached the server and answered 2xx.
    struct HttpReply {
        int status = 0;
        QByteArray body;
    };

    // The service host the shared instance is made with ("https://host", no
    // trailing slash); set by main() before the first sharedAPI().
    static void setServiceHost(std::string host);
    // The process-wide instance, made on first use with "<service host>/api".
    static VLAPI& sharedAPI();

    explicit VLAPI(std::string apiURL);
    ~VLAPI();
    VLAPI(const VLAPI&) = delete;
    VLAPI& operator=(const VLAPI&) = delete;

    const std::string& apiURL() const { return apiURL_; }
    // The host of the links to uploads and tasks: apiURL without its last
    // path component ("/api").
    std::string serviceHost() const;

    // The access token sent as "authid"; null while nobody is signed in.
    void setAPIKey(std::optional<std::string> key);
    const std::optional<std::string>& getAPIKey() const { return apiKey_; }

    // POST "settings": the reply's "result" -> "projects".
    void projects(ProjectsBlock success, FailureBlock failure);
    // POST "create_task" (a token is stored) or "ur_create_task". A null
    // name, description, project, folder or assignee leaves its field out.
    void createTask(const os::Value& name, const os::Value& folderId, const os::Value& projectId,
                    const os::Value& assigneeId, const os::Value& desc, bool upload, ReplyBlock success,
                    FailureBlock failure);
    // Magic-link sign-in: POST "iwannagohome", then "login_iwgh" (polled).
    void magicLinkWithSuccess(ReplyBlock success, FailureBlock failure);
    void magicLinkStep2WithSeed(const std::string& seed, const std::string& identifier, ReplyBlock success,
                                FailureBlock failure);

    // Uploads every file (a path string, or PNG bytes as os::Value data) to
    // S3 with three thumbnails and registers it with the service. projectId,
    // folders, templates, assignees and points may be null (nil). Returns at
    // once. (VLAPIUpload.cpp)
    void uploadFiles(const os::Value::Array& files, bool fromSketch, bool forceRetina, const os::Value& projectId,
                     const os::Value& folders, const os::Value& templates, const os::Value& assignees,
                     const os::Value& points, UploadBlocks blocks);

    // A new picture of exactly `newSize` (distorted when the proportions
    // differ); null, logged "Invalid Image", for a null picture or size.
    static std::optional<QImage> imageResize(const QImage& image, QSize newSize);
    // JPEG bytes at `factor` (0.0 smallest, 1.0 best).
    static QByteArray JPEGRepresentationOfImage(const QImage& image, double factor);

    // The file name of a new screenshot for uploads of image data; main()
    // hands in the application delegate's nameForScreenshoot.
    static void setScreenshotNamer(std::function<std::string()> namer);
    static std::string nameForScreenshoot();

    // The one POST of every operation: `fields` form-encoded to `path` under
    // apiURL; `done` runs on the main thread with the reply, or the
    // transport's error (also for a status outside 200-299, and after
    // kRequestTimeoutSeconds without progress, counted on the current clock).
    void post(const std::string& path, const os::Value::Dictionary& fields,
              std::function<void(os::Result<HttpReply>)> done);
    // Cancels the POSTs to `path` still in flight; their `done` is not called.
    void cancelAllPostsToPath(const std::string& path);

private:
    struct Impl;
    std::string apiURL_;
    std::optional<std::string> apiKey_;
    std::unique_ptr<Impl> impl_;
};
