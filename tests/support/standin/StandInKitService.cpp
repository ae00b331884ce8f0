#include "tests/support/standin/StandInKitService.h"

namespace kestrin::standin {

namespace {

constexpr const char* kSettingsPrefix = "/spi/v2/platforms/mac/apps/";
constexpr const char* kSettingsSuffix = "/settings";
constexpr const char* kAppsPath = "/spi/v1/platforms/mac/apps";
constexpr const char* kBetaSuffix = "/beta_update_check";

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

std::string StandInKitService::settingsJSON(const std::string& status, bool updateRequired)
{
    return R"({"app":{"status":")" + status + R"(","update_required":)" + (updateRequired ? "true" : "false") +
           R"(},"analytics":{"url":"https://analytics.invalid/events"}})";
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
    if (isBetaRequest(request))
        return answerBeta(request);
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

std::string StandInKitService::betaJSON(const std::string& url, const std::string& version)
{
    return R"({"url":")" + url + R"(","version_string":")" + version + R"("})";
}

void StandInKitService::scriptBeta(std::vector<Reply> replies)
{
    std::lock_guard lock(mutex_);
    beta_.assign(replies.begin(), replies.end());
}

std::vector<StandInKitService::BetaRecorded> StandInKitService::betaRequests() const
{
    std::lock_guard lock(mutex_);
    return betaRequests_;
}

bool StandInKitService::isBetaRequest(const HttpRequest& request)
{
    return request.path.rfind(kSettingsPrefix, 0) == 0 && request.path.ends_with(kBetaSuffix);
}

std::string StandInKitService::betaRefusal(const HttpRequest& request)
{
    if (request.method != "GET")
        return "method " + request.method;
    const std::size_t prefix = std::string_view(kSettingsPrefix).size();
    const std::size_t suffix = std::string_view(kBetaSuffix).size();
    const std::string bundle =
        request.path.size() > prefix + suffix ? request.path.substr(prefix, request.path.size() - prefix - suffix) : "";
    if (bundle.empty() || bundle.find('/') != std::string::npos)
        return "bundle identifier '" + bundle + "'";
    // Names in order, each with a value.
    std::vector<std::string> names;
    for (const auto& [name, value] : decodeForm(request.query)) {
        if (value.empty())
            return "empty " + name;
        names.push_back(name);
    }
    if (names != std::vector<std::string>{"build_version", "display_version", "instance", "source"})
        return "query '" + request.query + "'";
    const std::pair<const char*, const char*> fixed[] = {
        {"user-agent", "Blackbox Mac SDK/3.8.4"},
        {"accept", "application/json"},
        {"accept-charset", "utf-8"},
        {"x-blackbox-api-client-id", "com.vorlane.blackbox.mac"},
        {"x-blackbox-api-client-display-version", "3.8.4"},
        {"x-blackbox-api-client-build-version", "121"},
    };
    for (const auto& [name, expected] : fixed) {
        const std::string* value = request.header(name);
        if (!value || *value != expected)
            return std::string(name) + " '" + (value ? *value : "(none)") + "'";
    }
    for (const char* name : {"accept-language", "content-language", "x-blackbox-beta-token"}) {
        const std::string* value = request.header(name);
        if (!value || value->empty())
            return std::string("no ") + name;
    }
    const std::string* token = request.header("x-blackbox-developer-token");
    if (!token || token->size() != 40 ||
        token->find_first_not_of("0123456789abcdef") != std::string::npos)
        return "x-blackbox-developer-token '" + (token ? *token : "(none)") + "'";
    if (!request.body.empty())
        return "a body";
    return {};
}

HttpResponse StandInKitService::answerBeta(const HttpRequest& request)
{
    BetaRecorded recorded{request, betaRefusal(request)};
    const bool keyed = request.header("x-blackbox-api-key") != nullptr;
    if (!keyed)
        recorded.refusal = "no x-blackbox-api-key";
    std::lock_guard lock(mutex_);
    betaRequests_.push_back(recorded);
    if (!keyed)
        return HttpResponse::json(R"({"error":"missing API key"})", 401);
    if (!recorded.refusal.empty())
        return HttpResponse::json(R"({"error":"bad request"})", 400);
    return jsonResponse(next(beta_));
}

} // namespace kestrin::standin
