#include "tests/support/standin/StandInService.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "os/base/Result.h"
#include "os/base/Strings.h"
#include "os/base/Value.h"
#include "tests/support/standin/StandInS3.h"

namespace kestrin::standin {

namespace {

// If toJSON() fails, the body is the literal "null" rather than an empty reply.
HttpResponse jsonReply(const os::Value& value)
{
    return HttpResponse::json(value.toJSON().valueOr("null"));
}

os::Value person(int id, const char* name)
{
    return os::Value::dictionary({{"id", id}, {"name", name}});
}

// The third project's "id" is the string "13" while the other two are numbers, so a reader of
// "settings" gets both types.
os::Value typicalProjects()
{
    return os::Value::array({
        os::Value::dictionary({{"id", 11},
                               {"name", "Website"},
                               {"temporary", false},
                               {"users", os::Value::array({person(1, "Ada"), person(2, "Grace")})}}),
        os::Value::dictionary({{"id", 12},
                               {"name", "Temporary"},
                               {"temporary", true},
                               {"users", os::Value::array({person(1, "Ada")})}}),
        os::Value::dictionary({{"id", "13"},
                               {"name", "Mobile app"},
                               {"temporary", false},
                               {"users", os::Value::array({})}}),
    });
}

// Compared in check() against the Content-Type with its parameters cut off, lowercased and
// stripped of spaces.
constexpr const char* kFormContentType = "application/x-www-form-urlencoded";

// The endpoints that answer only a signed-in user; the signed-out user has
// their "ur_" twins.
constexpr std::string_view kSignedInEndpoints[] = {"create_task", "upload"};

// The fields without which an endpoint takes no request.
struct RequiredFields {
    std::string_view endpoint;
    std::vector<std::string_view> fields;
};
// (A registration may come without "projectid": a screenshot sent before the
// project list has arrived goes to the user's temporary project by its task.)
const RequiredFields kRequiredFields[] = {
    {"upload", {"fileName", "width", "height", "img"}},
    {"ur_upload", {"fileName", "width", "height", "img"}},
    {"login_iwgh", {"seed", "id"}},
};
// Of those, the ones that carry a number.
constexpr std::string_view kNumericFields[] = {"width", "height"};

// Returns the first field with that exact name, so a repeated key yields its first value. The
// pointer points into `form` and is null when the name is absent.
const std::string* fieldOf(const HeaderList& form, std::string_view name)
{
    for (const auto& [key, value] : form)
        if (key == name)
            return &value;
    return nullptr;
}

// True only when strtod consumes the whole text. "640" and "1e3" pass; "12px" and "12 " fail.
// strtod skips leading whitespace, so " 12" passes.
bool isNumber(const std::string& text)
{
    if (text.empty())
        return false;
    char* end = nullptr;
    std::strtod(text.c_str(), &end);
    return end == text.c_str() + text.size();
}

// The refusal is carried in the JSON body as "success": 0 with a message, in the shape the service
// uses for its own errors.
HttpResponse serviceRefusal(const std::string& message)
{
    return jsonReply(os::Value::dictionary({{"success", 0}, {"message", message}}));
}

} // namespace

StandInService::StandInService() : StandInService(HttpServer::Options{}) {}

// The server's handler calls back into this object. server_ is declared last, so every member it
// touches is already constructed when its threads start.
StandInService::StandInService(HttpServer::Options options)
    : server_(std::make_unique<HttpServer>([this](const HttpRequest& request) { return handle(request); }, options))
{
}

// Stops the server first, in the destructor body, so no handler thread is still inside handle()
// when mutex_ and the logs are destroyed.
StandInService::~StandInService()
{
    server_.reset();
}

std::string StandInService::host() const
{
    return server_->url();
}

// Appends to the endpoint's queue; handle() takes the front each time, so replies come out in the
// order given.
void StandInService::reply(const std::string& endpoint, HttpResponse response)
{
    std::lock_guard lock(mutex_);
    scripted_[endpoint].push_back(std::move(response));
}

// Clears queued replies as well; otherwise they would still answer before the never-sent default.
void StandInService::neverAnswer(const std::string& endpoint)
{
    setDefaultReply(endpoint, HttpResponse::none());
    std::lock_guard lock(mutex_);
    scripted_.erase(endpoint);
}

// Only a pointer is kept. check() calls object() on it for each registration.
void StandInService::checkImagesIn(const StandInS3& s3, std::string bucket)
{
    std::lock_guard lock(mutex_);
    imageStore_ = &s3;
    imageBucket_ = std::move(bucket);
}

// Each request receives a copy of the same fixed response.
void StandInService::setDefaultReply(const std::string& endpoint, HttpResponse response)
{
    setDefaultReply(endpoint, [response = std::move(response)](const Request&) { return response; });
}

void StandInService::setDefaultReply(const std::string& endpoint, Responder responder)
{
    std::lock_guard lock(mutex_);
    defaults_[endpoint] = std::move(responder);
}

void StandInService::scriptTypicalReplies()
{
    setDefaultReply("settings", jsonReply(os::Value::dictionary(
                                    {{"success", 1}, {"result", os::Value::dictionary({{"projects", typicalProjects()}})}})));

    // The counter is held by a shared_ptr captured by the responder, so both endpoints of a pair
    // share one count. A "create_task" followed by a "ur_create_task" gets task_id 1, then 2.
    auto tasks = std::make_shared<std::atomic<int>>(0);
    const Responder task = [tasks](const Request&) {
        const int n = ++*tasks;
        return jsonReply(os::Value::dictionary(
            {{"success", 1}, {"task_id", n}, {"link", "/task/" + std::to_string(n)}}));
    };
    setDefaultReply("create_task", task);
    setDefaultReply("ur_create_task", task);

    auto drafts = std::make_shared<std::atomic<int>>(0);
    const Responder upload = [drafts](const Request&) {
        const int n = ++*drafts;
        return jsonReply(os::Value::dictionary(
            {{"success", true}, {"draft_url", "/draft/" + std::to_string(n)}, {"draft_id", n}}));
    };
    setDefaultReply("upload", upload);
    setDefaultReply("ur_upload", upload);

    auto links = std::make_shared<std::atomic<int>>(0);
    setDefaultReply("iwannagohome", [links](const Request&) {
        const int n = ++*links;
        return jsonReply(os::Value::dictionary(
            {{"id", "magic-" + std::to_string(n)}, {"seed", "seed-" + std::to_string(n)}}));
    });
    // A repeated "id" leaves the last value here, unlike fieldOf(), which takes the first. check()
    // has already refused a request with no "id".
    setDefaultReply("login_iwgh", [](const Request& request) {
        std::string id;
        for (const auto& [key, value] : request.form) {
            if (key == "id")
                id = value;
        }
        return jsonReply(os::Value::dictionary(
            {{"success", 1}, {"result", "token-" + id}, {"name", "Stand-in User"}}));
    });
}

void StandInService::requireBrowserSignIn()
{
    std::lock_guard lock(mutex_);
    browserSignIn_ = true;
}

std::vector<std::string> StandInService::signInPages() const
{
    std::lock_guard lock(mutex_);
    return signInPages_;
}

// The path after the prefix must be exactly two non-empty segments. "a/b" is accepted; "a/", "/b",
// "a" and "a/b/c" get 404.
HttpResponse StandInService::openSignInPage(const HttpRequest& request)
{
    if (request.method != "GET")
        return HttpResponse::text("Method Not Allowed\n", 405);
    const std::string rest = request.path.substr(std::string_view(kSignInPagePrefix).size());
    const std::size_t slash = rest.find('/');
    if (slash == std::string::npos || slash == 0 || slash + 1 == rest.size() ||
        rest.find('/', slash + 1) != std::string::npos)
        return HttpResponse::text("Not Found", 404);
    if (!request.query.empty() && request.query != "google=1")
        return HttpResponse::text("Bad Request", 400);
    // Each segment is decoded only after splitting on the raw "/", so an encoded slash never acts
    // as a separator.
    const std::string pair = os::percentDecoded(rest.substr(0, slash)) + "/" + os::percentDecoded(rest.substr(slash + 1));
    {
        std::lock_guard lock(mutex_);
        // The query is kept in signInPages_ but not in completedSignIns_, so "?google=1" has no
        // effect on matching in handle().
        signInPages_.push_back(pair + (request.query.empty() ? "" : "?" + request.query));
        completedSignIns_.push_back(pair);
    }
    arrived_.notify_all();
    return HttpResponse::text("<html><body>Signed in. You may close this page.</body></html>");
}

std::vector<StandInService::Request> StandInService::requests(const std::string& endpoint) const
{
    std::lock_guard lock(mutex_);
    std::vector<Request> found;
    std::copy_if(requests_.begin(), requests_.end(), std::back_inserter(found),
                 [&](const Request& request) { return request.endpoint == endpoint; });
    return found;
}

std::vector<StandInService::Request> StandInService::allRequests() const
{
    std::lock_guard lock(mutex_);
    return requests_;
}

// The predicate recounts the whole log on each wake-up. Refused requests count too, because
// handle() records every request before checking it.
bool StandInService::waitForRequests(const std::string& endpoint, std::size_t count,
                                     std::chrono::milliseconds timeout) const
{
    std::unique_lock lock(mutex_);
    return arrived_.wait_for(lock, timeout, [&] {
        return static_cast<std::size_t>(std::count_if(requests_.begin(), requests_.end(), [&](const Request& request) {
                   return request.endpoint == endpoint;
               })) >= count;
    });
}

std::vector<StandInService::Refusal> StandInService::refusals() const
{
    std::lock_guard lock(mutex_);
    return refusals_;
}

// `reason` is written only when a refusal is returned. The checks run in a fixed order, so only
// the first failing one decides the status and reason.
std::optional<HttpResponse> StandInService::check(const Request& request, std::string& reason) const
{
    if (request.method != "POST") {
        reason = "method " + request.method;
        return HttpResponse::text("Method Not Allowed\n", 405);
    }
    // The media type without its parameters ("; charset=utf-8").
    std::string mediaType = os::lowercased(request.contentType.substr(0, request.contentType.find(';')));
    std::erase(mediaType, ' ');
    if (mediaType != kFormContentType) {
        reason = "content type \"" + request.contentType + "\"";
        return HttpResponse::text("Unsupported Media Type\n", 415);
    }
    // The service reads a nested key as it is written, "points[][left]".
    for (std::size_t start = 0; start <= request.body.size();) {
        const std::size_t end = std::min(request.body.find('&', start), request.body.size());
        const std::string pair = request.body.substr(start, end - start);
        const std::string rawKey = os::lowercased(pair.substr(0, pair.find('=')));
        if (rawKey.find("%5b") != std::string::npos || rawKey.find("%5d") != std::string::npos) {
            reason = "bracket encoded in key " + pair.substr(0, pair.find('='));
            return serviceRefusal("Malformed field: " + pair.substr(0, pair.find('=')));
        }
        start = end + 1;
    }
    // Only the two listed endpoints need a non-empty "authid"; their "ur_" twins pass without one.
    const bool signedIn = std::find(std::begin(kSignedInEndpoints), std::end(kSignedInEndpoints), request.endpoint) !=
                          std::end(kSignedInEndpoints);
    if (const std::string* authid = fieldOf(request.form, "authid"); signedIn && (authid == nullptr || authid->empty())) {
        reason = "no authid";
        return serviceRefusal("Undefined @user");
    }
    for (const RequiredFields& required : kRequiredFields) {
        if (required.endpoint != request.endpoint)
            continue;
        for (std::string_view name : required.fields) {
            const std::string* value = fieldOf(request.form, name);
            const bool numeric =
                std::find(std::begin(kNumericFields), std::end(kNumericFields), name) != std::end(kNumericFields);
            // A field is "missing" only when absent. An empty value, or a width/height that
            // isNumber() rejects, is reported as "bad".
            if (value == nullptr || value->empty() || (numeric && !isNumber(*value))) {
                reason = (value == nullptr ? "missing " : "bad ") + std::string(name);
                return serviceRefusal("Missing or bad field: " + std::string(name));
            }
        }
    }
    const bool registration = request.endpoint == "upload" || request.endpoint == "ur_upload";
    if (registration && imageStore_ != nullptr) {
        // "img" is present here: the required-field loop has already refused any "upload" or
        // "ur_upload" request without it.
        const std::string image = *fieldOf(request.form, "img");
        // The object path is the bucket, "/", then the image name, e.g. "vrln/uploads/abc.png".
        if (!imageStore_->object(imageBucket_ + "/" + image)) {
            reason = "img not stored: " + image;
            return serviceRefusal("No such image: " + image);
        }
    }
    return std::nullopt;
}

HttpResponse StandInService::handle(const HttpRequest& request)
{
    const std::string_view path = request.path;
    if (path.starts_with(kSignInPagePrefix))
        return openSignInPage(request);
    if (!path.starts_with(kPathPrefix))
        return HttpResponse::text("Not Found", 404);

    // The request is logged before the checks, so refused requests still appear in requests() and
    // allRequests().
    Request recorded;
    recorded.endpoint = std::string(path.substr(std::string_view(kPathPrefix).size()));
    recorded.form = decodeForm(request.body);
    recorded.body = request.body;
    recorded.method = request.method;
    if (const std::string* contentType = request.header("content-type"))
        recorded.contentType = *contentType;

    Responder responder;
    std::optional<HttpResponse> scripted;
    {
        std::lock_guard lock(mutex_);
        requests_.push_back(recorded);
        std::string reason;
        // Runs under the lock because check() reads imageStore_ and imageBucket_, which
        // checkImagesIn() may change.
        if (std::optional<HttpResponse> refusal = check(recorded, reason)) {
            refusals_.push_back({recorded.endpoint, reason});
            arrived_.notify_all();
            return std::move(*refusal);
        }
        // A scripted reply is consumed even when browser sign-in is required, so scripts override
        // the gate.
        if (auto queue = scripted_.find(recorded.endpoint); queue != scripted_.end() && !queue->second.empty()) {
            scripted = std::move(queue->second.front());
            queue->second.erase(queue->second.begin());
        } else if (browserSignIn_ && recorded.endpoint == "login_iwgh" &&
                   std::find(completedSignIns_.begin(), completedSignIns_.end(),
                             *fieldOf(recorded.form, "id") + "/" + *fieldOf(recorded.form, "seed")) ==
                       completedSignIns_.end()) {
            // Reached for "login_iwgh" when no opened page matched "<id>/<seed>". Both fields are
            // present, because check() requires them for that endpoint.
            scripted = serviceRefusal(kNotSignedInMessage);
        } else if (auto found = defaults_.find(recorded.endpoint); found != defaults_.end()) {
            // The responder is copied so it can run after the lock is released, below.
            responder = found->second;
        }
    }
    // Notified after the lock is released; waiters then see the request just logged.
    arrived_.notify_all();
    if (scripted)
        return std::move(*scripted);
    if (responder)
        return responder(recorded);
    // An endpoint with neither a scripted reply nor a default gets 404, though its request stays
    // logged.
    return HttpResponse::text("Not Found", 404);
}

} // namespace kestrin::standin
