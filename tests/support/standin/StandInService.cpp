#include "tests/support/standin/StandInService.h"

#include <algorithm>
#include <atomic>
#include <optional>
#include <string_view>

#include "os/base/Result.h"
#include "os/base/Value.h"

namespace kestrin::standin {

namespace {

HttpResponse jsonReply(const os::Value& value)
{
    return HttpResponse::json(value.toJSON().valueOr("null"));
}

os::Value person(int id, const char* name)
{
    return os::Value::dictionary({{"id", id}, {"name", name}});
}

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

} // namespace

StandInService::StandInService() : StandInService(HttpServer::Options{}) {}

StandInService::StandInService(HttpServer::Options options)
    : server_(std::make_unique<HttpServer>([this](const HttpRequest& request) { return handle(request); }, options))
{
}

StandInService::~StandInService()
{
    server_.reset();
}

std::string StandInService::host() const
{
    return server_->url();
}

void StandInService::reply(const std::string& endpoint, HttpResponse response)
{
    std::lock_guard lock(mutex_);
    scripted_[endpoint].push_back(std::move(response));
}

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

HttpResponse StandInService::handle(const HttpRequest& request)
{
    const std::string_view path = request.path;
    if (!path.starts_with(kPathPrefix))
        return HttpResponse::text("Not Found", 404);

    Request recorded;
    recorded.endpoint = std::string(path.substr(std::string_view(kPathPrefix).size()));
    recorded.form = decodeForm(request.body);
    recorded.body = request.body;
    if (const std::string* contentType = request.header("content-type"))
        recorded.contentType = *contentType;

    Responder responder;
    std::optional<HttpResponse> scripted;
    {
        std::lock_guard lock(mutex_);
        requests_.push_back(recorded);
        if (auto queue = scripted_.find(recorded.endpoint); queue != scripted_.end() && !queue->second.empty()) {
            scripted = std::move(queue->second.front());
            queue->second.erase(queue->second.begin());
        } else if (auto found = defaults_.find(recorded.endpoint); found != defaults_.end()) {
            responder = found->second;
        }
    }
    arrived_.notify_all();
    if (scripted)
        return std::move(*scripted);
    if (responder)
        return responder(recorded);
    return HttpResponse::text("Not Found", 404);
}

} // namespace kestrin::standin
