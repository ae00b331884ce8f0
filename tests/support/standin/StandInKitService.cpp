#include "tests/support/standin/StandInKitService.h"

namespace kestrin::standin {

namespace {

constexpr const char* kSettingsPrefix = "/spi/v2/platforms/mac/apps/";
constexpr const char* kSettingsSuffix = "/settings";
constexpr const char* kAppsPath = "/spi/v1/platforms/mac/apps";

HttpResponse jsonResponse(const StandInKitService::Reply& reply)
{
    HttpResponse response{reply.status, reply.headers, reply.json};
    response.headers.emplace_back("Content-Type", StandInKitService::kJSONContentType);
    response.headers.emplace_back("X-Request-Id", "standin-kit-request");
    return response;
}

StandInKitService::Reply next(std::deque<StandInKitService::Reply>& script)
{
    StandInKitService::Reply reply = script.front();
    if (script.size() > 1)
        script.pop_front();
    return reply;
}

// The value of `key="..."` in a header value, empty without one.
std::string parameter(const std::string& header, const std::string& key)
{
    const std::size_t at = header.find(key + "=\"");
    if (at == std::string::npos)
        return {};
    const std::size_t start = at + key.size() + 2;
    const std::size_t end = header.find('"', start);
    return end == std::string::npos ? std::string() : header.substr(start, end - start);
}

} // namespace

StandInKitService::StandInKitService(HttpServer::Options options)
    : settings_{{200, settingsJSON("activated", false), {}}},
      onboarding_{{201, "{}", {}}},
      server_([this](const HttpRequest& request) { return answer(request); }, options)
{
}

std::string StandInKitService::settingsJSON(const std::string& status, bool updateRequired,
                                            const std::string& analyticsURL)
{
    return R"({"app":{"status":")" + status + R"(","update_required":)" + (updateRequired ? "true" : "false") +
           R"(},"analytics":{"url":")" + analyticsURL + R"("}})";
}

void StandInKitService::scriptSettings(std::vector<Reply> replies)
{
    std::lock_guard lock(mutex_);
    settings_.assign(replies.begin(), replies.end());
}

void StandInKitService::scriptOnboarding(std::vector<Reply> replies)
{
    std::lock_guard lock(mutex_);
    onboarding_.assign(replies.begin(), replies.end());
}

std::vector<StandInKitService::Recorded> StandInKitService::requests() const
{
    std::lock_guard lock(mutex_);
    return requests_;
}

std::size_t StandInKitService::count(const std::string& method) const
{
    std::lock_guard lock(mutex_);
    std::size_t found = 0;
    for (const Recorded& recorded : requests_)
        found += recorded.request.method == method ? 1 : 0;
    return found;
}

std::vector<StandInKitService::Part> StandInKitService::parseMultipart(const HttpRequest& request, bool& ok)
{
    ok = false;
    std::vector<Part> parts;
    const std::string* type = request.header("content-type");
    if (!type || type->rfind("multipart/form-data", 0) != 0)
        return parts;
    const std::size_t at = type->find("boundary=");
    if (at == std::string::npos)
        return parts;
    const std::string delimiter = "--" + type->substr(at + 9);
    const std::string& body = request.body;
    std::size_t position = body.find(delimiter);
    while (position != std::string::npos) {
        position += delimiter.size();
        if (body.compare(position, 2, "--") == 0) { // the closing boundary
            ok = true;
            return parts;
        }
        if (body.compare(position, 2, "\r\n") != 0)
            return parts;
        position += 2;
        const std::size_t headersEnd = body.find("\r\n\r\n", position);
        const std::size_t nextBoundary = body.find("\r\n" + delimiter, position);
        if (headersEnd == std::string::npos || nextBoundary == std::string::npos || headersEnd > nextBoundary)
            return parts;
        Part part;
        const std::string headers = body.substr(position, headersEnd - position);
        part.name = parameter(headers, "name");
        part.fileName = parameter(headers, "filename");
        if (const std::size_t typeAt = headers.find("Content-Type: "); typeAt != std::string::npos)
            part.contentType = headers.substr(typeAt + 14, headers.find("\r\n", typeAt) - typeAt - 14);
        part.value = body.substr(headersEnd + 4, nextBoundary - headersEnd - 4);
        parts.push_back(std::move(part));
        position = nextBoundary + 2;
    }
    return parts;
}

HttpResponse StandInKitService::answer(const HttpRequest& request)
{
    Recorded recorded{request, {}};
    const bool settings = request.method == "GET" && request.path.rfind(kSettingsPrefix, 0) == 0 &&
                          request.path.size() > std::string_view(kSettingsPrefix).size() + 9 &&
                          request.path.ends_with(kSettingsSuffix);
    const bool create = request.method == "POST" && request.path == kAppsPath;
    const bool update = request.method == "PUT" && request.path.rfind(std::string(kAppsPath) + "/", 0) == 0 &&
                        request.path.size() > std::string_view(kAppsPath).size() + 1;
    bool multipartOK = true;
    if (create || update)
        recorded.parts = parseMultipart(request, multipartOK);
    std::lock_guard lock(mutex_);
    requests_.push_back(recorded);
    if (!settings && !create && !update)
        return HttpResponse::json(R"({"error":"not found"})", 404);
    if (!request.header("x-blackbox-api-key"))
        return HttpResponse::json(R"({"error":"missing API key"})", 401);
    if (!multipartOK)
        return HttpResponse::json(R"({"error":"malformed multipart body"})", 400);
    return jsonResponse(next(settings ? settings_ : onboarding_));
}

} // namespace kestrin::standin
