/*
 * Answers the kits' HTTP requests for tests. answer routes each request to the beta update check,
 * the crash report check, or settings and onboarding, records it under mutex_, and replies from
 * per-endpoint scripted deques whose last reply repeats. Reports go through checkReport (path,
 * then checkReportHeaders, then parseReportBody) and end up either in reports_ or in
 * reportRefusals_. Onboarding bodies are split by the looser parseMultipart. The server's handler
 * and the test's accessors share the scripts and recordings, so every access to them holds mutex_,
 * while the report checks themselves run without it.
 */
#include "tests/support/standin/StandInKitService.h"

#include <string_view>

#include "os/base/Gzip.h"

namespace kestrin::standin {

namespace {

// Settings and beta paths share kSettingsPrefix and differ only in their suffix; the reports paths
// are string_views so starts_with, ends_with and size can be used on them directly.
constexpr const char* kSettingsPrefix = "/spi/v2/platforms/mac/apps/";
constexpr const char* kSettingsSuffix = "/settings";
constexpr const char* kAppsPath = "/spi/v1/platforms/mac/apps";
constexpr const char* kBetaSuffix = "/beta_update_check";
constexpr std::string_view kReportsPrefix = "/sdk-api/v1/platforms/mac/apps/";
constexpr std::string_view kReportsSuffix = "/reports";
constexpr std::string_view kMultipartType = "multipart/form-data; boundary=";

struct ExpectedHeader {
    const char* name;
    const char* value;
};

// Every report must carry each of these headers with exactly this value; betaRefusal keeps its own
// copy of the same table, so a change here does not reach the beta check.
constexpr ExpectedHeader kReportHeaders[] = {
    {"user-agent", "Blackbox Mac SDK/3.8.4"},
    {"accept", "application/json"},
    {"accept-charset", "utf-8"},
    {"x-blackbox-api-client-id", "com.vorlane.blackbox.mac"},
    {"x-blackbox-api-client-display-version", "3.8.4"},
    {"x-blackbox-api-client-build-version", "121"},
};

// Holds only for non-empty text made wholly of alphabet characters: "a1" passes against
// hexadecimal digits, "A1" and "" fail.
bool allOf(std::string_view text, std::string_view alphabet)
{
    return !text.empty() && text.find_first_not_of(alphabet) == std::string_view::npos;
}

// 36 upper-case hexadecimal characters with dashes at 8, 13, 18 and 23.
bool isBoundaryUUID(std::string_view text)
{
    if (text.size() != 36)
        return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // A position must hold a dash exactly when it is one of the four separator indices and an
        // upper-case hex digit otherwise, so a lower-case UUID is refused.
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash != (text[i] == '-') || (!dash && std::string_view("0123456789ABCDEF").find(text[i]) == std::string_view::npos))
            return false;
    }
    return true;
}

// Returns the first check that fails, as a reason, or nullopt. The order is the fixed table, then
// the language pair, the developer token, the API key, the content type and the content length.
// boundary is written only once the content type has passed.
std::optional<std::string> checkReportHeaders(const HttpRequest& request, const std::optional<std::string>& apiKey,
                                              std::string& boundary)
{
    for (const ExpectedHeader& expected : kReportHeaders) {
        const std::string* value = request.header(expected.name);
        if (!value || *value != expected.value)
            return std::string(expected.name) + " is not \"" + expected.value + "\"";
    }
    const std::string* language = request.header("accept-language");
    const std::string* contentLanguage = request.header("content-language");
    // Both language headers must be present, non-empty and identical: "en-US" with "en-US" passes,
    // "en" with "en-US" fails.
    if (!language || language->empty() || !contentLanguage || *contentLanguage != *language)
        return std::string("accept-language and content-language are not one locale");
    const std::string* token = request.header("x-blackbox-developer-token");
    if (!token || token->size() != 40 || !allOf(*token, "0123456789abcdef"))
        return std::string("x-blackbox-developer-token is no 40 lower-case hexadecimal digits");
    const std::string* key = request.header("x-blackbox-api-key");
    // Without an expected key, any non-empty key is accepted; with one, only an exact match is.
    if (!key || key->empty() || (apiKey && *key != *apiKey))
        return std::string("x-blackbox-api-key is missing or wrong");
    const std::string* type = request.header("content-type");
    if (!type || !type->starts_with(kMultipartType) || !isBoundaryUUID(type->substr(kMultipartType.size())))
        return std::string("content-type is no multipart/form-data with a UUID boundary");
    // The boundary is everything after "boundary=", and it has just been checked to be exactly 36
    // characters, so quotes or trailing parameters are refused.
    boundary = type->substr(kMultipartType.size());
    const std::string* length = request.header("content-length");
    // Compared as decimal text, so a value of "0100" for a 100-byte body fails.
    if (!length || *length != std::to_string(request.body.size()))
        return std::string("content-length is not the body's length");
    return std::nullopt;
}

// The body, strictly as the multipart encoder writes it.
std::optional<std::string> parseReportBody(std::string_view body, const std::string& boundary,
                                           StandInKitService::Report& into)
{
    // kBinary starts with the CRLF that ends the type line, which is why the type parse below
    // stops at that CRLF instead of skipping it.
    static constexpr std::string_view kHead = "MIME-Version: 1.0\r\n";
    static constexpr std::string_view kDisposition = "Content-Disposition: form-data; name=\"";
    static constexpr std::string_view kFieldType = "Content-Type: text/plain\r\n\r\n";
    static constexpr std::string_view kBinary = "\r\nContent-Transfer-Encoding: binary\r\n\r\n";
    // next starts with the CRLF that closes each part's content. Stopping at it keeps that CRLF
    // out of the value, and stepping 2 past it lands on "--boundary", which then matches open or
    // close.
    const std::string open = "--" + boundary + "\r\n";
    const std::string close = "--" + boundary + "--\r\n";
    const std::string next = "\r\n--" + boundary;
    if (!body.starts_with(kHead))
        return std::string("the body does not begin with \"MIME-Version: 1.0\"");
    std::size_t at = kHead.size();
    bool filesBegun = false;
    // The loop ends only when the rest of the body is exactly the closing boundary. Bytes after it
    // make this comparison fail, and then the open check fails too.
    while (body.substr(at) != close) {
        const std::string where = " at byte " + std::to_string(at);
        if (body.substr(at, open.size()) != open)
            return "no boundary line" + where;
        at += open.size();
        if (body.substr(at, kDisposition.size()) != kDisposition)
            return "no form-data disposition" + where;
        at += kDisposition.size();
        const std::size_t lineEnd = body.find("\r\n", at);
        const std::size_t nameEnd = body.find('"', at);
        // If the closing quote of the name comes after the line's CRLF, the name would run across
        // lines, so the part is refused.
        if (lineEnd == std::string_view::npos || nameEnd == std::string_view::npos || nameEnd > lineEnd)
            return "a disposition line cut short" + where;
        const std::string name(body.substr(at, nameEnd - at));
        // What follows the name's closing quote up to the CRLF: empty for a field, `;
        // filename="..."` for a file.
        const std::string_view rest = body.substr(nameEnd + 1, lineEnd - nameEnd - 1);
        at = lineEnd + 2;
        if (rest.empty()) { // a field
            // Fields carry a fixed text/plain header followed by the blank line, as one block.
            if (body.substr(at, kFieldType.size()) != kFieldType)
                return "field " + name + " is not text/plain";
            at += kFieldType.size();
            const std::size_t end = body.find(next, at);
            if (end == std::string_view::npos)
                return "field " + name + " has no end";
            std::string value(body.substr(at, end - at));
            at = end + 2;
            // Checked after the value is read, so a field following any file is refused even if it
            // is otherwise well formed.
            if (filesBegun)
                return "field " + name + " after the files";
            // api_key is taken only while neither field is set, and report_id only once. So
            // report_id followed by api_key fails on api_key, and a second report_id fails.
            if (name == "api_key" && !into.apiKey && !into.reportId)
                into.apiKey = std::move(value);
            else if (name == "report_id" && !into.reportId)
                into.reportId = std::move(value);
            else
                return "field " + name + " is unknown, repeated or out of order";
            continue;
        }
        static constexpr std::string_view kFileName = "; filename=\"";
        // The size test requires at least the closing quote after the prefix. `; filename=""`
        // yields an empty file name, which then fails the name check.
        if (!rest.starts_with(kFileName) || !rest.ends_with("\"") || rest.size() < kFileName.size() + 1)
            return "part " + name + ": a disposition that is neither a field nor a file";
        StandInKitService::ReportFile file;
        file.name = name;
        file.fileName = std::string(rest.substr(kFileName.size(), rest.size() - kFileName.size() - 1));
        // A file named by field "metadata" must be sent as "metadata.gz", even when its type is
        // text/plain.
        if (file.fileName.find('"') != std::string::npos || file.fileName != name + ".gz")
            return "file " + name + " is not named \"" + name + ".gz\"";
        static constexpr std::string_view kType = "Content-Type: ";
        if (body.substr(at, kType.size()) != kType)
            return "file " + name + " without its type";
        at += kType.size();
        const std::size_t typeEnd = body.find("\r\n", at);
        if (typeEnd == std::string_view::npos)
            return "file " + name + ": a type line cut short";
        file.contentType = std::string(body.substr(at, typeEnd - at));
        if (file.contentType != "application/x-gzip" && file.contentType != "text/plain")
            return "file " + name + " is of type " + file.contentType;
        // at stays on the CRLF because kBinary begins with it.
        at = typeEnd;
        if (body.substr(at, kBinary.size()) != kBinary)
            return "file " + name + " without its binary transfer encoding";
        at += kBinary.size();
        const std::size_t end = body.find(next, at);
        if (end == std::string_view::npos)
            return "file " + name + " has no end";
        file.sent = std::string(body.substr(at, end - at));
        at = end + 2;
        if (file.sent.empty())
            return "file " + name + " is empty";
        // sent keeps the raw bytes. content holds the inflated bytes for gzip and the same bytes
        // for text/plain, and a stream that does not inflate whole refuses the report.
        if (file.contentType == "application/x-gzip") {
            const auto* bytes = reinterpret_cast<const std::uint8_t*>(file.sent.data());
            os::Result<os::Value::Data> inflated = os::gzip::decompress({bytes, file.sent.size()});
            if (!inflated)
                return "file " + name + " is no whole gzip stream: " + inflated.error().localizedDescription();
            file.content.assign(inflated->begin(), inflated->end());
        } else {
            file.content = file.sent;
        }
        // From the first file on, any further field is refused, and a body that reaches the close
        // without a file fails below.
        filesBegun = true;
        into.files.push_back(std::move(file));
    }
    if (!filesBegun)
        return std::string("a report without files");
    return std::nullopt;
}

// Sends a scripted reply with its status and scripted headers, then appends the JSON content type
// and a fixed X-Request-Id after them.
HttpResponse jsonResponse(const StandInKitService::Reply& reply)
{
    // "Not modified" carries no content, and so no type, as the service's own server sends it.
    if (reply.status == 304) {
        HttpResponse response{reply.status, reply.headers, ""};
        response.headers.emplace_back("X-Request-Id", "standin-kit-request");
        return response;
    }
    HttpResponse response{reply.status, reply.headers, reply.json};
    response.headers.emplace_back("Content-Type", StandInKitService::kJSONContentType);
    response.headers.emplace_back("X-Request-Id", "standin-kit-request");
    return response;
}

// The script must hold at least one reply. With replies A, B, C, successive calls return A, B, C,
// C, C, because the front is popped only while more than one reply remains.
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
    // Takes the first occurrence of `key="`; a missing closing quote gives an empty string, as
    // does a missing key. For example, parameter(`form-data; name="a"`, "name") gives "a".
    const std::size_t at = header.find(key + "=\"");
    if (at == std::string::npos)
        return {};
    const std::size_t start = at + key.size() + 2;
    const std::size_t end = header.find('"', start);
    return end == std::string::npos ? std::string() : header.substr(start, end - start);
}

} // namespace

// Seeds default scripts: settings 200 "activated", onboarding 201 "{}", and one default
// ReportReply (202). server_ is declared last, so it is built after, and destroyed before, the
// state its handler reads.
StandInKitService::StandInKitService(HttpServer::Options options)
    : settings_{{200, settingsJSON("activated", false), {}}},
      onboarding_{{201, "{}", {}}},
      reportReplies_{ReportReply{}},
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
    // Replaces the whole script, so the next settings GET starts again from the first of the new
    // replies.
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
    // Returns a copy, so the caller can read it while the server keeps recording.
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

// Looser than parseReportBody. ok becomes true only when a closing "--" boundary is reached, and
// any other shape returns the parts gathered so far with ok false.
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
    // 9 is the length of "boundary="; everything after it, quotes included, becomes part of the
    // delimiter.
    const std::string delimiter = "--" + type->substr(at + 9);
    const std::string& body = request.body;
    // Bytes before the first delimiter are skipped; a body without any delimiter gives no parts
    // and ok false.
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
        // A part ends at the CRLF before the next delimiter, and its headers must end before that
        // point.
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
        // Steps over the CRLF so position sits on the next delimiter for the next pass.
        position = nextBoundary + 2;
    }
    return parts;
}

std::string StandInKitService::reportsURL(const std::string& bundleIdentifier) const
{
    // For "com.x" this gives the server's URL followed by
    // "/sdk-api/v1/platforms/mac/apps/com.x/reports".
    return server_.url() + std::string(kReportsPrefix) + bundleIdentifier + std::string(kReportsSuffix);
}

void StandInKitService::scriptReports(std::vector<ReportReply> replies)
{
    std::lock_guard lock(mutex_);
    reportReplies_.assign(replies.begin(), replies.end());
    // An empty script is replaced by one default reply, so answerReport always has a front to
    // take.
    if (reportReplies_.empty())
        reportReplies_.push_back(ReportReply{});
}

void StandInKitService::expectReportsAPIKey(std::optional<std::string> key)
{
    std::lock_guard lock(mutex_);
    reportsAPIKey_ = std::move(key);
}

std::vector<StandInKitService::Report> StandInKitService::reports() const
{
    std::lock_guard lock(mutex_);
    return reports_;
}

std::vector<StandInKitService::Refusal> StandInKitService::reportRefusals() const
{
    std::lock_guard lock(mutex_);
    return reportRefusals_;
}

std::size_t StandInKitService::reportRequestCount() const
{
    std::lock_guard lock(mutex_);
    // Each report POST ends up in exactly one of the two lists, so their sum counts them all.
    return reports_.size() + reportRefusals_.size();
}

std::optional<std::string> StandInKitService::checkReport(const HttpRequest& request,
                                                          const std::optional<std::string>& apiKey, Report& into)
{
    const std::string_view path = request.path;
    // The bundle segment must be non-empty and free of slashes, and there must be no query.
    // ".../apps/com.x/reports" passes, while ".../apps//reports" and ".../apps/a/b/reports" are
    // refused.
    if (request.method != "POST" || !path.starts_with(kReportsPrefix) || !path.ends_with(kReportsSuffix) ||
        path.size() <= kReportsPrefix.size() + kReportsSuffix.size() ||
        path.substr(kReportsPrefix.size(), path.size() - kReportsPrefix.size() - kReportsSuffix.size()).find('/') !=
            std::string_view::npos ||
        !request.query.empty())
        return "no such endpoint: " + request.method + " " + request.target;
    // The header check fills into.boundary, which the body parse then needs.
    if (std::optional<std::string> reason = checkReportHeaders(request, apiKey, into.boundary))
        return reason;
    return parseReportBody(request.body, into.boundary, into);
}

HttpResponse StandInKitService::answerReport(const HttpRequest& request)
{
    Report report;
    std::optional<std::string> apiKey;
    {
        std::lock_guard lock(mutex_);
        apiKey = reportsAPIKey_;
    }
    if (std::optional<std::string> reason = checkReport(request, apiKey, report)) {
        std::lock_guard lock(mutex_);
        reportRefusals_.push_back({request, *reason});
        return HttpResponse::text(*reason + "\n", 400);
    }
    std::lock_guard lock(mutex_);
    // Same rule as next: the last scripted reply repeats.
    const ReportReply reply = reportReplies_.front();
    if (reportReplies_.size() > 1)
        reportReplies_.pop_front();
    report.request = request;
    // A hanging reply is recorded with status 0 and the request is left unanswered.
    report.status = reply.hang ? 0 : reply.status;
    reports_.push_back(std::move(report));
    if (reply.hang)
        return HttpResponse::none();
    // Only 200 and 202 carry the "{}" body; other statuses go out empty.
    HttpResponse response{reply.status, reply.headers, reply.status == 202 || reply.status == 200 ? "{}" : ""};
    if (!reply.contentType.empty())
        response.headers.emplace_back("Content-Type", reply.contentType);
    response.headers.emplace_back("X-Request-Id", "standin-reports-request");
    return response;
}

HttpResponse StandInKitService::answer(const HttpRequest& request)
{
    // Beta checks are answered and recorded apart from requests_.
    if (isBetaRequest(request))
        return answerBeta(request);
    // Any POST under "/sdk-api/" is recorded here before checkReport runs, so a bad path shows up
    // both in requests() and as a report refusal.
    if (request.method == "POST" && std::string_view(request.path).starts_with("/sdk-api/")) {
        {
            std::lock_guard lock(mutex_);
            requests_.push_back(Recorded{request, {}});
        }
        return answerReport(request);
    }
    Recorded recorded{request, {}};
    // The path is the prefix, a bundle id and "/settings" (9 characters), and the size test
    // demands at least one bundle character: an empty bundle gives exactly prefix plus 9 and
    // fails.
    const bool settings = request.method == "GET" && request.path.rfind(kSettingsPrefix, 0) == 0 &&
                          request.path.size() > std::string_view(kSettingsPrefix).size() + 9 &&
                          request.path.ends_with(kSettingsSuffix);
    const bool create = request.method == "POST" && request.path == kAppsPath;
    const bool update = request.method == "PUT" && request.path.rfind(std::string(kAppsPath) + "/", 0) == 0 &&
                        request.path.size() > std::string_view(kAppsPath).size() + 1;
    bool multipartOK = true;
    // Only onboarding bodies are split; parts stay empty for settings.
    if (create || update)
        recorded.parts = parseMultipart(request, multipartOK);
    std::lock_guard lock(mutex_);
    // Recorded before any refusal, so 404, 401 and 400 answers still appear in requests(); the
    // refusals are tried in that order.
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
    // Like settingsJSON, the values are not escaped.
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
    // Any method matches, so a non-GET beta path is refused by betaRefusal and recorded rather
    // than answered 404.
    return request.path.rfind(kSettingsPrefix, 0) == 0 && request.path.ends_with(kBetaSuffix);
}

// Returns the first reason the check fails, or an empty string when it passes.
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
    // The names must come exactly in this order, with no repeats and no extras.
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
    // These only need to be present and non-empty. Unlike reports, the two language headers need
    // not match here.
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
    // The other checks run first, but a missing API key overrides their reason, and every beta
    // request is recorded whatever its outcome.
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
