#include "app/service/VLAPI.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <utility>
#include <vector>

#include <QBuffer>
#include <QDateTime>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QUrl>

#include "app/preferences/Preferences.h"
#include "app/service/FormEncoding.h"
#include "app/service/ServiceReply.h"
#include "os/base/Date.h"
#include "os/base/Format.h"
#include "os/base/Log.h"
#include "os/base/NotificationCenter.h"
#include "os/base/Timer.h"

namespace {

constexpr const char* kBaseURLFormat = "%@/%@";
constexpr const char* kAPIPathComponent = "api";
constexpr const char* kFormContentType = "application/x-www-form-urlencoded";
constexpr const char* kTransportErrorDomain = "QNetworkReply";

// Endpoints.
constexpr const char* kSettingsPath = "settings";
constexpr const char* kCreateTaskPath = "create_task";
constexpr const char* kUnregisteredCreateTaskPath = "ur_create_task";
constexpr const char* kMagicLinkPath = "iwannagohome";
constexpr const char* kMagicLinkStep2Path = "login_iwgh";

// Form fields.
constexpr const char* kAuthIdField = "authid";
constexpr const char* kNameField = "name";
constexpr const char* kDescriptionField = "description";
constexpr const char* kFastLoadField = "fastLoad";
constexpr const char* kAssignedIdField = "assigned_id";
constexpr const char* kProjectIdField = "projectid";
constexpr const char* kFolderIdField = "folderid";
constexpr const char* kSeedField = "seed";
constexpr const char* kIdField = "id";

// Reply keys.
constexpr const char* kResultKey = "result";
constexpr const char* kProjectsKey = "projects";
constexpr const char* kSeedKey = "seed";
constexpr const char* kNameKey = "name";

// Log lines.
constexpr const char* kProjectsRequestLog = "projects request:%@";
constexpr const char* kProjectsResponseLog = "projects response:%@";
constexpr const char* kCreateTaskRequestLog = "create_task request:%@";
constexpr const char* kCreateTaskResponseLog = "create_task response:%@";
constexpr const char* kMagicLinkResponseLog = "postMagicLink response:%@";
constexpr const char* kMagicLinkStep2ResponseLog = "postMagicLink 2 response:%@";
constexpr const char* kInvalidImageLog = "Invalid Image";

// Descriptions of the errors made here when the service's answer has no
// "message" to give.
constexpr const char* kUnreadableReplyMessage = "The service's reply could not be read.";
constexpr const char* kNoSeedMessage = "The service's sign-in reply carries no seed.";
constexpr const char* kUnexpectedStatusMessage = "The service answered with HTTP status %d.";
constexpr const char* kTimedOutMessage = "The request timed out.";

// What "postMagicLink 2 response" shows in place of the access token.
constexpr const char* kTokenPlaceholder = "<token>";

// The screenshot name when no namer is set: "Screenshot_" and the date, with
// the colons of the time written as "-" as file names want them.
constexpr const char* kFallbackScreenshotPrefix = "Screenshot_";
constexpr const char* kFallbackScreenshotDateFormat = "yyyy-MM-dd HH-mm-ss";

struct SharedState {
    std::mutex mutex;
    std::string serviceHost;
    VLAPI* instance = nullptr;
    std::function<std::string()> screenshotNamer;
};

SharedState& shared()
{
    static SharedState state;
    return state;
}

os::Error vlapiError(std::string description)
{
    return os::Error(VLAPI::kErrorDomain, VLAPI::kErrorCode, std::move(description));
}

// "success" is read as an integer: 1, true and "1" succeed; 0, false, 2 and a
// missing value do not.
bool reportsSuccess(const os::Value::Dictionary& reply)
{
    return reply[ServiceReply::kSuccessKey].intValue() == 1;
}

// The result rule of the project list and task creation: the reply when it
// reports success, else the error for the failure block. "Undefined @user"
// with "success" 0 also announces that the token has expired.
os::Result<os::Value::Dictionary> applyResultRule(const os::Value& decoded)
{
    const auto* reply = decoded.asDictionary();
    if (reply == nullptr)
        return vlapiError(kUnreadableReplyMessage);
    if (reportsSuccess(*reply))
        return *reply;
    if (ServiceReply::isUndefinedUser(*reply))
        os::NotificationCenter::defaultCenter().post(VLAPI::kTokenExpiredNotification);
    return ServiceReply::error(*reply);
}

void fail(const VLAPI::FailureBlock& failure, const os::Error& error)
{
    if (failure)
        failure(error);
}

// A sign-in reply as the log may show it: its "result", the access token,
// written as "<token>".
os::Value withoutToken(const os::Value& reply)
{
    const auto* dictionary = reply.asDictionary();
    if (dictionary == nullptr || (*dictionary)[kResultKey].isNull())
        return reply;
    os::Value::Dictionary shown = *dictionary;
    shown.set(kResultKey, kTokenPlaceholder);
    return os::Value(std::move(shown));
}

void setIfPresent(os::Value::Dictionary& fields, const char* key, const os::Value& value)
{
    if (!value.isNull())
        fields.set(key, value);
}

} // namespace

struct VLAPI::Impl {
    struct Pending {
        std::string path;
        std::function<void(os::Result<HttpReply>)> done;
        // Restarted by every byte that goes out or comes in; fires when the
        // exchange has made no progress for the request time-out.
        os::Timer timeout;
    };

    // Made on the first POST, so on the main thread whichever thread made the
    // instance.
    std::unique_ptr<QNetworkAccessManager> manager;
    using Entries = std::vector<std::pair<QNetworkReply*, Pending>>;
    Entries pending;

    Entries::iterator entryOf(QNetworkReply* reply);
    // The reply's entry in `pending`; null when it is not there.
    Pending* find(QNetworkReply* reply);
    // Takes the reply's entry out of `pending`.
    std::optional<Pending> take(QNetworkReply* reply);
    void finished(QNetworkReply* reply);
    void timedOut(QNetworkReply* reply);
    // Ends the exchange without calling its block.
    void drop(QNetworkReply* reply);
};

VLAPI::Impl::Entries::iterator VLAPI::Impl::entryOf(QNetworkReply* reply)
{
    return std::find_if(pending.begin(), pending.end(), [reply](const auto& entry) { return entry.first == reply; });
}

VLAPI::Impl::Pending* VLAPI::Impl::find(QNetworkReply* reply)
{
    const auto found = entryOf(reply);
    return found == pending.end() ? nullptr : &found->second;
}

std::optional<VLAPI::Impl::Pending> VLAPI::Impl::take(QNetworkReply* reply)
{
    const auto found = entryOf(reply);
    if (found == pending.end())
        return std::nullopt;
    std::optional<Pending> entry(std::move(found->second));
    pending.erase(found);
    return entry;
}

void VLAPI::Impl::timedOut(QNetworkReply* reply)
{
    std::optional<Pending> entry = take(reply);
    if (!entry)
        return;
    drop(reply);
    entry->done(os::Error(kTransportErrorDomain, QNetworkReply::TimeoutError, kTimedOutMessage));
}

void VLAPI::Impl::finished(QNetworkReply* reply)
{
    std::optional<Pending> taken = take(reply);
    if (!taken)
        return;
    Pending& entry = *taken;
    reply->deleteLater();

    // Qt reports a 4xx or 5xx answer as an error of its own (its code and
    // text); any other status outside 2xx is made one here.
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (reply->error() != QNetworkReply::NoError) {
        entry.done(os::Error(kTransportErrorDomain, reply->error(), reply->errorString().toStdString()));
    } else if (status < 200 || status > 299) {
        entry.done(os::Error(kTransportErrorDomain, QNetworkReply::UnknownContentError,
                             os::format(kUnexpectedStatusMessage, status)));
    } else {
        entry.done(HttpReply{status, reply->readAll()});
    }
}

void VLAPI::Impl::drop(QNetworkReply* reply)
{
    QObject::disconnect(reply, nullptr, manager.get(), nullptr);
    reply->abort();
    reply->deleteLater();
}

void VLAPI::setServiceHost(std::string host)
{
    std::lock_guard lock(shared().mutex);
    shared().serviceHost = std::move(host);
}

VLAPI& VLAPI::sharedAPI()
{
    auto& state = shared();
    std::lock_guard lock(state.mutex);
    // Never destroyed: it lives for the whole process, and its network access
    // must not outlast Qt at exit.
    if (state.instance == nullptr)
        state.instance = new VLAPI(os::format(kBaseURLFormat, state.serviceHost, kAPIPathComponent));
    return *state.instance;
}

VLAPI::VLAPI(std::string apiURL) : apiURL_(std::move(apiURL)), impl_(std::make_unique<Impl>()) {}

VLAPI::~VLAPI()
{
    // POSTs still in flight end here without calling their blocks.
    auto pending = std::move(impl_->pending);
    for (auto& [reply, entry] : pending)
        impl_->drop(reply);
}

std::string VLAPI::serviceHost() const
{
    std::string_view url = apiURL_;
    while (!url.empty() && url.back() == '/')
        url.remove_suffix(1);
    const auto slash = url.rfind('/');
    return std::string(slash == std::string_view::npos ? url : url.substr(0, slash));
}

void VLAPI::setAPIKey(std::optional<std::string> key)
{
    apiKey_ = std::move(key);
}

void VLAPI::post(const std::string& path, const os::Value::Dictionary& fields,
                 std::function<void(os::Result<HttpReply>)> done)
{
    if (!impl_->manager)
        impl_->manager = std::make_unique<QNetworkAccessManager>();

    // Every path resolves under the base URL's own path ("<host>/api/settings").
    std::string url = apiURL_;
    if (url.empty() || url.back() != '/')
        url += '/';
    url += path;

    QNetworkRequest request(QUrl(QString::fromStdString(url)));
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArray(kFormContentType));
    QNetworkReply* reply = impl_->manager->post(request, QByteArray::fromStdString(formURLEncoded(fields)));
    Impl* impl = impl_.get();
    os::Timer timeout = os::Timer::oneShot(os::DispatchQueue::main(), os::Seconds(kRequestTimeoutSeconds),
                                           [impl, reply] { impl->timedOut(reply); });
    timeout.start();
    impl_->pending.emplace_back(
        reply, Impl::Pending{path, done ? std::move(done) : [](os::Result<HttpReply>) {}, std::move(timeout)});
    QObject::connect(reply, &QNetworkReply::finished, impl_->manager.get(), [impl, reply] { impl->finished(reply); });
    const auto progressed = [impl, reply] {
        if (Impl::Pending* entry = impl->find(reply))
            entry->timeout.start();
    };
    QObject::connect(reply, &QNetworkReply::uploadProgress, impl_->manager.get(), progressed);
    QObject::connect(reply, &QNetworkReply::downloadProgress, impl_->manager.get(), progressed);
}

void VLAPI::cancelAllPostsToPath(const std::string& path)
{
    std::vector<QNetworkReply*> cancelled;
    std::erase_if(impl_->pending, [&](const auto& entry) {
        if (entry.second.path != path)
            return false;
        cancelled.push_back(entry.first);
        return true;
    });
    for (QNetworkReply* reply : cancelled)
        impl_->drop(reply);
}

namespace {

// What the request logs show: the method and the URL (the form stays out of
// the log: it carries the access token).
std::string requestDescription(const VLAPI& api, const std::string& path)
{
    return "POST " + api.apiURL() + "/" + path;
}

} // namespace

void VLAPI::projects(ProjectsBlock success, FailureBlock failure)
{
    os::Value::Dictionary fields;
    if (apiKey_)
        fields.set(kAuthIdField, *apiKey_);
    const std::string request = requestDescription(*this, kSettingsPath);
    post(kSettingsPath, fields,
         [request, success = std::move(success), failure = std::move(failure)](os::Result<HttpReply> result) {
             if (!result)
                 return fail(failure, result.error());
             os::log(os::format(kProjectsRequestLog, request));
             const os::Value decoded = ServiceReply::decode(result->body);
             os::log(os::format(kProjectsResponseLog, decoded));
             auto reply = applyResultRule(decoded);
             if (!reply)
                 return fail(failure, reply.error());
             const auto* projects = reply.value()[kResultKey][kProjectsKey].asArray();
             if (projects == nullptr)
                 return fail(failure, vlapiError(kUnreadableReplyMessage));
             if (success)
                 success(*projects);
         });
}

void VLAPI::createTask(const os::Value& name, const os::Value& folderId, const os::Value& projectId,
                       const os::Value& assigneeId, const os::Value& desc, bool upload, ReplyBlock success,
                       FailureBlock failure)
{
    os::Value::Dictionary fields;
    if (apiKey_)
        fields.set(kAuthIdField, *apiKey_);
    setIfPresent(fields, kNameField, name);
    setIfPresent(fields, kDescriptionField, desc);
    if (upload)
        fields.set(kFastLoadField, true);
    setIfPresent(fields, kAssignedIdField, assigneeId);
    setIfPresent(fields, kProjectIdField, projectId);
    setIfPresent(fields, kFolderIdField, folderId);

    // The stored token, not the key held here, tells a signed-in user.
    const std::string path = Preferences::token() ? kCreateTaskPath : kUnregisteredCreateTaskPath;
    const std::string request = requestDescription(*this, path);
    post(path, fields,
         [request, success = std::move(success), failure = std::move(failure)](os::Result<HttpReply> result) {
             if (!result)
                 return fail(failure, result.error());
             os::log(os::format(kCreateTaskRequestLog, request));
             const os::Value decoded = ServiceReply::decode(result->body);
             os::log(os::format(kCreateTaskResponseLog, decoded));
             auto reply = applyResultRule(decoded);
             if (!reply)
                 return fail(failure, reply.error());
             if (success)
                 success(reply.value());
         });
}

void VLAPI::magicLinkWithSuccess(ReplyBlock success, FailureBlock failure)
{
    post(kMagicLinkPath, {},
         [success = std::move(success), failure = std::move(failure)](os::Result<HttpReply> result) {
             if (!result)
                 return fail(failure, result.error());
             const os::Value decoded = ServiceReply::decode(result->body);
             os::log(os::format(kMagicLinkResponseLog, decoded));
             const auto* reply = decoded.asDictionary();
             if (reply == nullptr)
                 return fail(failure, vlapiError(kUnreadableReplyMessage));
             if ((*reply)[kSeedKey].isNull())
                 return fail(failure, vlapiError(kNoSeedMessage));
             if (success)
                 success(*reply);
         });
}

void VLAPI::magicLinkStep2WithSeed(const std::string& seed, const std::string& identifier, ReplyBlock success,
                                   FailureBlock failure)
{
    os::Value::Dictionary fields;
    fields.set(kSeedField, seed);
    fields.set(kIdField, identifier);
    // The instance outlives its POSTs (its destructor drops them), so `this`
    // is safe here.
    post(kMagicLinkStep2Path, fields,
         [this, success = std::move(success), failure = std::move(failure)](os::Result<HttpReply> result) {
             if (!result)
                 return fail(failure, result.error());
             const os::Value decoded = ServiceReply::decode(result->body);
             os::log(os::format(kMagicLinkStep2ResponseLog, withoutToken(decoded)));
             const auto* reply = decoded.asDictionary();
             if (reply == nullptr)
                 return fail(failure, vlapiError(kUnreadableReplyMessage));
             if (!reportsSuccess(*reply))
                 return fail(failure, ServiceReply::error(*reply));
             // A signed-in answer must carry the token; storing anything else
             // would sign the user out behind a success.
             const auto* token = (*reply)[kResultKey].asString();
             if (token == nullptr)
                 return fail(failure, vlapiError(kUnreadableReplyMessage));
             setAPIKey(*token);
             Preferences::setToken(*token);
             const os::Value& name = (*reply)[kNameKey];
             Preferences::setName(name.isNull() ? std::nullopt : std::optional<std::string>(name.stringValue()));
             if (success)
                 success(*reply);
         });
}

std::optional<QImage> VLAPI::imageResize(const QImage& image, QSize newSize)
{
    if (image.isNull() || newSize.isEmpty()) {
        os::log(kInvalidImageLog);
        return std::nullopt;
    }
    QImage resized = image.scaled(newSize, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    // Exactly newSize pixels, whatever the source's pixel ratio was.
    resized.setDevicePixelRatio(1.0);
    return resized;
}

QByteArray VLAPI::JPEGRepresentationOfImage(const QImage& image, double factor)
{
    const int quality = static_cast<int>(std::lround(std::clamp(factor, 0.0, 1.0) * 100.0));
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    if (image.isNull() || !image.save(&buffer, "JPEG", quality))
        return {};
    return bytes;
}

void VLAPI::setScreenshotNamer(std::function<std::string()> namer)
{
    std::lock_guard lock(shared().mutex);
    shared().screenshotNamer = std::move(namer);
}

std::string VLAPI::nameForScreenshoot()
{
    std::function<std::string()> namer;
    {
        std::lock_guard lock(shared().mutex);
        namer = shared().screenshotNamer;
    }
    if (namer)
        return namer();
    const auto now =
        QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(os::Date::now().timeIntervalSince1970() * 1000.0));
    return kFallbackScreenshotPrefix + now.toString(QString::fromLatin1(kFallbackScreenshotDateFormat)).toStdString();
}
