#include "tests/support/standin/StandInS3.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <condition_variable>
#include <map>
#include <mutex>
#include <sstream>

#include "app/service/cloud/SignatureV4.h"
#include "os/base/Date.h"
#include "os/base/Hash.h"
#include "os/base/Strings.h"
#include "tests/support/standin/StandInCognito.h"

namespace kestrin::standin {

namespace {

using cloud::SignatureV4;

// Headers every upload PUT must sign.
constexpr const char* kRequiredSignedHeaders[] = {"host",
                                                  SignatureV4::kDateHeader,
                                                  SignatureV4::kContentSha256Header,
                                                  SignatureV4::kSecurityTokenHeader,
                                                  "x-amz-acl",
                                                  "content-length"};

// Covers &, <, > and the double quote; other characters, apostrophes included, pass through
// unchanged.
std::string xmlEscaped(const std::string& text)
{
    std::string out;
    for (const char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        default: out += c;
        }
    }
    return out;
}

// Builds an S3-shaped XML error, with the code, message and resource escaped and a fixed
// RequestId.
HttpResponse s3Error(int status, const std::string& code, const std::string& message, const std::string& resource)
{
    HttpResponse response;
    response.status = status;
    response.headers = {{"Content-Type", "application/xml"}};
    response.body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>" + xmlEscaped(code) +
                    "</Code><Message>" + xmlEscaped(message) + "</Message><Resource>" + xmlEscaped(resource) +
                    "</Resource><RequestId>STANDIN</RequestId></Error>";
    return response;
}

// The parts of "AWS4-HMAC-SHA256 Credential=K/D/R/S/aws4_request,
// SignedHeaders=a;b, Signature=hex".
struct ParsedAuthorization {
    std::string accessKeyId, date, region, service, terminator;
    std::vector<std::string> signedHeaders;
    std::string signature;
};

// Follows getline's rules: "a;;b" gives "a", "", "b"; a trailing separator adds no empty piece,
// and "" gives no pieces.
std::vector<std::string> split(const std::string& text, char separator)
{
    std::vector<std::string> parts;
    std::string part;
    std::istringstream stream(text);
    while (std::getline(stream, part, separator))
        parts.push_back(part);
    return parts;
}

// Fields are split on commas with leading spaces trimmed. Unknown names are ignored, a repeated
// name overwrites the earlier one, and all three known fields must appear. Credential must split
// into exactly five slash-separated pieces.
std::optional<ParsedAuthorization> parseAuthorization(const std::string& header)
{
    const std::string prefix = std::string(SignatureV4::kAlgorithm) + " ";
    if (header.rfind(prefix, 0) != 0)
        return std::nullopt;
    ParsedAuthorization parsed;
    bool haveCredential = false, haveHeaders = false, haveSignature = false;
    for (std::string field : split(header.substr(prefix.size()), ',')) {
        field.erase(0, field.find_first_not_of(' '));
        const auto equals = field.find('=');
        if (equals == std::string::npos)
            return std::nullopt;
        const std::string name = field.substr(0, equals);
        const std::string value = field.substr(equals + 1);
        if (name == "Credential") {
            const auto parts = split(value, '/');
            if (parts.size() != 5)
                return std::nullopt;
            parsed.accessKeyId = parts[0];
            parsed.date = parts[1];
            parsed.region = parts[2];
            parsed.service = parts[3];
            parsed.terminator = parts[4];
            haveCredential = true;
        } else if (name == "SignedHeaders") {
            parsed.signedHeaders = split(value, ';');
            haveHeaders = true;
        } else if (name == "Signature") {
            parsed.signature = value;
            haveSignature = true;
        }
    }
    if (!haveCredential || !haveHeaders || !haveSignature)
        return std::nullopt;
    return parsed;
}

// Names and values are percent-decoded; a field without "=" gets an empty value, and empty fields
// are skipped.
SignatureV4::Pairs queryPairs(const std::string& query)
{
    SignatureV4::Pairs pairs;
    for (const auto& field : split(query, '&')) {
        if (field.empty())
            continue;
        const auto equals = field.find('=');
        if (equals == std::string::npos)
            pairs.emplace_back(os::percentDecoded(field), "");
        else
            pairs.emplace_back(os::percentDecoded(field.substr(0, equals)), os::percentDecoded(field.substr(equals + 1)));
    }
    return pairs;
}

// An HTTP status, an S3 error code and a readable reason for refusals().
struct Check {
    int status = 0;
    std::string code;
    std::string reason;
};

// The first check a PUT fails, or nullopt when it passes them all.
std::optional<Check> checkPut(const HttpRequest& request, const std::string& objectPath, const std::string& bodyHash)
{
    // Checks run in this order, and the first failure decides the error: presence and shape of
    // Authorization, access key, date and skew, credential scope, required signed headers,
    // signature, body hash, token, then ACL.
    const std::string* authorizationHeader = request.header("authorization");
    if (authorizationHeader == nullptr)
        return Check{403, "AccessDenied", "no Authorization header"};
    const auto authorization = parseAuthorization(*authorizationHeader);
    if (!authorization)
        return Check{400, "AuthorizationHeaderMalformed", "malformed Authorization: " + *authorizationHeader};
    if (authorization->accessKeyId != StandInCognito::kAccessKeyId)
        return Check{403, "InvalidAccessKeyId", "unknown access key " + authorization->accessKeyId};

    const std::string* amzDate = request.header(SignatureV4::kDateHeader);
    os::Date signedAt;
    if (amzDate == nullptr || !SignatureV4::parseAmzDate(*amzDate, signedAt))
        return Check{403, "AccessDenied", "no valid x-amz-date"};
    // The skew counts in either direction against os::Date::now(), so a test clock that moves now
    // also moves this check.
    const double skew = std::fabs(os::Date::now().timeIntervalSince(signedAt));
    if (skew > std::chrono::duration<double>(StandInS3::kAllowedClockSkew).count())
        return Check{403, "RequestTimeTooSkewed", "x-amz-date " + *amzDate + " is too far from now"};
    // The credential's date must be the date stamp of x-amz-date itself, not of the server's now.
    if (authorization->date != SignatureV4::dateStamp(signedAt) || authorization->region != StandInS3::kRegion ||
        authorization->service != "s3" || authorization->terminator != SignatureV4::kTerminator)
        return Check{400, "AuthorizationHeaderMalformed", "wrong credential scope in " + *authorizationHeader};

    for (const char* name : kRequiredSignedHeaders) {
        const auto& names = authorization->signedHeaders;
        if (std::find(names.begin(), names.end(), name) == names.end())
            return Check{403, "AccessDenied", std::string("header not signed: ") + name};
    }

    // Values are taken in SignedHeaders order by exact name match, and a repeated header
    // contributes one pair per occurrence.
    SignatureV4::Pairs signedHeaders;
    for (const auto& name : authorization->signedHeaders) {
        bool found = false;
        for (const auto& [headerName, value] : request.headers) {
            if (headerName == name) {
                signedHeaders.emplace_back(headerName, value);
                found = true;
            }
        }
        if (!found)
            return Check{403, "AccessDenied", "signed header missing: " + name};
    }
    const std::string* payloadHash = request.header(SignatureV4::kContentSha256Header);
    // Signs again with the known secret key and compares the result with the signature the client
    // sent.
    const SignatureV4 signer(StandInCognito::kAccessKeyId, StandInCognito::kSecretKey, StandInS3::kRegion, "s3");
    // Like S3, the canonical path is the decoded object path encoded anew, so a
    // client whose path went out encoded differently from what it signed fails.
    const std::string canonicalPath = SignatureV4::uriEncodePath(objectPath);
    const std::string expected =
        signer.signature({request.method, canonicalPath, queryPairs(request.query), signedHeaders, *payloadHash}, signedAt);
    if (expected != authorization->signature)
        return Check{403, "SignatureDoesNotMatch",
                     "signature " + authorization->signature + " is not the expected " + expected};

    // The declared hash is checked only after the signature, so a request signed correctly over a
    // hash that does not match its body gets XAmzContentSHA256Mismatch.
    if (*payloadHash != bodyHash)
        return Check{400, "XAmzContentSHA256Mismatch",
                     "x-amz-content-sha256 " + *payloadHash + " is not the body's " + bodyHash};
    const std::string* token = request.header(SignatureV4::kSecurityTokenHeader);
    if (*token != StandInCognito::kSessionToken)
        return Check{403, "InvalidToken", "unknown x-amz-security-token"};
    const std::string* acl = request.header("x-amz-acl");
    if (*acl != StandInS3::kRequiredACL)
        return Check{400, "InvalidArgument", "x-amz-acl " + *acl + " is not " + StandInS3::kRequiredACL};
    return std::nullopt;
}

} // namespace

// Shared by the server's handler and the accessors; every member is read or changed under mutex.
struct StandInS3::State {
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::map<std::string, Object> objects;
    // Keys in the order of their first stored PUT; storing an existing key again does not move it.
    std::vector<std::string> order;
    std::vector<Refusal> refusals;
    std::map<std::string, int> failingKeys;
    int refuseCount = 0;
    int refuseStatus = 0;
    std::string refuseCode;
    int putCount = 0;
    // Bodies larger than this are stored empty; SIZE_MAX keeps them all.
    std::size_t keptBodyLimit = SIZE_MAX;

    // Callers hold mutex; the refusal is recorded before the XML error is built.
    HttpResponse refuse(const HttpRequest& request, const std::string& path, Check check)
    {
        refusals.push_back({request.method, path, check.status, check.code, check.reason});
        return s3Error(check.status, check.code, check.reason, "/" + path);
    }

    std::optional<int> failingStatus(const std::string& path) const
    {
        // A key matches an equal path or a path ending in "/" plus the key: "b.gz" matches
        // "x/b.gz" but not "xb.gz". Keys are tried in map order, and the first match wins.
        for (const auto& [key, status] : failingKeys) {
            if (path == key || (path.size() > key.size() && path.ends_with("/" + key)))
                return status;
        }
        return std::nullopt;
    }

    HttpResponse handle(const HttpRequest& request)
    {
        // The leading slash is dropped and the rest percent-decoded, giving the object key; "/"
        // gives "".
        const std::string path = os::percentDecoded(request.path.size() > 1 ? request.path.substr(1) : "");
        const std::lock_guard lock(mutex);
        // GETs need no signature and are not counted or recorded as refusals.
        if (request.method == "GET") {
            const auto it = objects.find(path);
            if (it == objects.end())
                return s3Error(404, "NoSuchKey", "The specified key does not exist.", "/" + path);
            HttpResponse response;
            response.body = it->second.body;
            response.headers = {{"Content-Type", "application/octet-stream"}};
            return response;
        }
        if (request.method != "PUT")
            return refuse(request, path, {405, "MethodNotAllowed", "only PUT and GET"});

        // Counts every PUT, including those refused.
        ++putCount;
        const std::string bodyHash = os::hash::hexString(os::hash::sha256(request.body));
        if (auto failed = checkPut(request, path, bodyHash))
            return refuse(request, path, *failed);
        // Failing keys and refuseNext apply only to PUTs that passed checkPut, so a badly signed
        // PUT does not use up a refuseNext count.
        if (const auto status = failingStatus(path))
            return refuse(request, path, {*status, *status >= 500 ? "InternalError" : "AccessDenied", "failing key"});
        if (refuseCount > 0) {
            --refuseCount;
            return refuse(request, path, {refuseStatus, refuseCode, "refused on request"});
        }

        if (objects.find(path) == objects.end())
            order.push_back(path);
        // A dropped body still has its size and hash recorded.
        const bool kept = request.body.size() <= keptBodyLimit;
        objects[path] = Object{kept ? request.body : std::string(), request.headers, request.body.size(), bodyHash};
        // Wakes waitForObjects even when an existing key is overwritten; the waiter then checks
        // the count again.
        changed.notify_all();
        HttpResponse response;
        response.headers = {{"ETag", "\"" + os::hash::hexString(os::hash::md5(request.body)) + "\""}};
        return response;
    }
};

StandInS3::StandInS3() : StandInS3(HttpServer::Options{}) {}

StandInS3::StandInS3(HttpServer::Options options) : state_(std::make_shared<State>())
{
    // The handler captures its own copy of state_, so State lives as long as the handler does.
    server_ = std::make_unique<HttpServer>([state = state_](const HttpRequest& request) { return state->handle(request); },
                                           options);
}

StandInS3::~StandInS3() = default;

std::string StandInS3::url() const
{
    return server_->url();
}

HttpServer& StandInS3::server()
{
    return *server_;
}

std::optional<StandInS3::Object> StandInS3::object(const std::string& path) const
{
    const std::lock_guard lock(state_->mutex);
    const auto it = state_->objects.find(path);
    if (it == state_->objects.end())
        return std::nullopt;
    // Returns a copy of the stored object.
    return it->second;
}

std::vector<std::string> StandInS3::keys() const
{
    const std::lock_guard lock(state_->mutex);
    return state_->order;
}

std::vector<StandInS3::Refusal> StandInS3::refusals() const
{
    const std::lock_guard lock(state_->mutex);
    return state_->refusals;
}

int StandInS3::putCount() const
{
    const std::lock_guard lock(state_->mutex);
    return state_->putCount;
}

void StandInS3::failKey(const std::string& key, int status)
{
    const std::lock_guard lock(state_->mutex);
    state_->failingKeys[key] = status;
}

void StandInS3::refuseNext(int count, int status, const std::string& code)
{
    const std::lock_guard lock(state_->mutex);
    // Replaces any earlier count rather than adding to it; the next count PUTs that pass all
    // checks get status and code.
    state_->refuseCount = count;
    state_->refuseStatus = status;
    state_->refuseCode = code;
}

void StandInS3::setReadBytesPerSecond(std::size_t bytesPerSecond)
{
    server_->setReadBytesPerSecond(bytesPerSecond);
}

void StandInS3::setKeptBodyLimit(std::size_t bytes)
{
    const std::lock_guard lock(state_->mutex);
    state_->keptBodyLimit = bytes;
}

bool StandInS3::waitForObjects(std::size_t count, std::chrono::milliseconds timeout) const
{
    std::unique_lock lock(state_->mutex);
    // Counts distinct keys, so storing the same key again does not raise the count; returns false
    // if the timeout passes first.
    return state_->changed.wait_for(lock, timeout, [&] { return state_->objects.size() >= count; });
}

} // namespace kestrin::standin
