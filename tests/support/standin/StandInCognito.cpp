/*
 * Plays the Cognito identity service over an HttpServer, for the credentials provider. Each POST
 * is counted by its X-Amz-Target header, then checked for method, path, content type and a JSON
 * object body. GetId answers only the fixed pool with the fixed identity.
 * GetCredentialsForIdentity answers only that identity, with fixed keys that expire the configured
 * lifetime from now. State is shared through a shared_ptr with the handler, which may run on
 * several connection threads at once, so its counters and lifetime are atomics that tests read and
 * set while requests run.
 */
#include "tests/support/standin/StandInCognito.h"

#include <mutex>

#include "app/service/cloud/CognitoCredentialsProvider.h"
#include "os/base/Date.h"
#include "os/base/Value.h"

namespace kestrin::standin {

namespace {

using Provider = cloud::CognitoCredentialsProvider;

HttpResponse cognitoError(const std::string& type, const std::string& message, int status = 400)
{
    // The status defaults to 400. The header list is replaced, not appended to, so the provider's
    // content type is the only header set here.
    const os::Value body(os::Value::Dictionary{{Provider::kErrorTypeKey, type}, {Provider::kErrorMessageKey, message}});
    HttpResponse response = HttpResponse::json(body.toJSON().valueOr("{}"), status);
    response.headers = {{"Content-Type", Provider::kContentType}};
    return response;
}

HttpResponse cognitoReply(const os::Value::Dictionary& body)
{
    HttpResponse response = HttpResponse::json(os::Value(body).toJSON().valueOr("{}"));
    response.headers = {{"Content-Type", Provider::kContentType}};
    return response;
}

} // namespace

struct StandInCognito::State {
    // Atomic because setCredentialLifetime can change it while a connection thread builds a reply.
    std::atomic<long long> lifetimeSeconds{kDefaultCredentialLifetime.count()};
    std::atomic<int> getIdCount{0};
    std::atomic<int> getCredentialsCount{0};
    std::atomic<int> refusedCount{0};

    HttpResponse refuse(const std::string& type, const std::string& message)
    {
        // Every refusal path goes through here, so refusedCount counts each rejected request once.
        ++refusedCount;
        return cognitoError(type, message);
    }

    HttpResponse handle(const HttpRequest& request)
    {
        // Counting happens before any check, so a refused request with a known target adds to both
        // its operation count and refusedCount.
        const std::string* target = request.header("x-amz-target");
        if (target != nullptr && *target == Provider::kGetIdTarget)
            ++getIdCount;
        else if (target != nullptr && *target == Provider::kGetCredentialsForIdentityTarget)
            ++getCredentialsCount;

        if (request.method != "POST" || request.path != "/")
            return refuse("UnknownOperationException", "POST to / expected");
        const std::string* contentType = request.header("content-type");
        // rfind at position 0 is a prefix test, so a content type with parameters after the
        // expected value still passes.
        if (contentType == nullptr || contentType->rfind(Provider::kContentType, 0) != 0)
            return refuse("SerializationException", "Content-Type must be application/x-amz-json-1.1");
        const auto json = os::Value::fromJSON(request.body);
        if (!json.ok() || !json->isDictionary())
            return refuse("SerializationException", "The body is no JSON object");

        if (target != nullptr && *target == Provider::kGetIdTarget) {
            const std::string pool = (*json)[Provider::kIdentityPoolIdKey].stringValue();
            if (pool != kIdentityPoolId)
                return refuse("ResourceNotFoundException", "IdentityPool '" + pool + "' not found.");
            return cognitoReply({{Provider::kIdentityIdKey, kIdentityId}});
        }
        if (target != nullptr && *target == Provider::kGetCredentialsForIdentityTarget) {
            const std::string identity = (*json)[Provider::kIdentityIdKey].stringValue();
            if (identity != kIdentityId)
                return refuse("ResourceNotFoundException", "Identity '" + identity + "' not found.");
            // Seconds since 1970 as a double, e.g. now 1000 and lifetime 3600 give 4600.
            const double expiration = os::Date::now().timeIntervalSince1970() + static_cast<double>(lifetimeSeconds);
            return cognitoReply({{Provider::kIdentityIdKey, kIdentityId},
                                 {Provider::kCredentialsKey,
                                  os::Value::Dictionary{{Provider::kAccessKeyIdKey, kAccessKeyId},
                                                        {Provider::kSecretKeyKey, kSecretKey},
                                                        {Provider::kSessionTokenKey, kSessionToken},
                                                        {Provider::kExpirationKey, expiration}}}});
        }
        // Reached with no target header or with one that names neither operation.
        return refuse("UnknownOperationException", "Unknown X-Amz-Target");
    }
};

StandInCognito::StandInCognito() : StandInCognito(HttpServer::Options{}) {}

StandInCognito::StandInCognito(HttpServer::Options options) : state_(std::make_shared<State>())
{
    // The lambda holds its own copy of the shared_ptr, so State lives as long as any handler call,
    // whatever order the members are destroyed in.
    server_ = std::make_unique<HttpServer>([state = state_](const HttpRequest& request) { return state->handle(request); },
                                           options);
}

StandInCognito::~StandInCognito() = default;

std::string StandInCognito::url() const
{
    return server_->url();
}

HttpServer& StandInCognito::server()
{
    return *server_;
}

void StandInCognito::setCredentialLifetime(std::chrono::seconds lifetime)
{
    // Takes effect from the next GetCredentialsForIdentity reply; credentials already handed out
    // keep their expiration.
    state_->lifetimeSeconds = lifetime.count();
}

int StandInCognito::getIdCount() const
{
    return state_->getIdCount;
}

int StandInCognito::getCredentialsCount() const
{
    return state_->getCredentialsCount;
}

int StandInCognito::refusedCount() const
{
    return state_->refusedCount;
}

} // namespace kestrin::standin
