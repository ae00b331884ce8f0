/*
 * Fetches and caches Cognito Identity credentials for one identity pool over Qt's network stack. A
 * credentials() ask either answers from the cache through the main queue or joins the waiting
 * list. The first waiter starts fetch(), which calls GetId only while no identity is known and
 * then GetCredentialsForIdentity. finish() stores the result and answers every waiter at once. All
 * mutable state lives in a shared State, so the reply lambdas can hold it weakly and do nothing
 * once the provider is gone.
 */
#include "app/service/cloud/CognitoCredentialsProvider.h"

#include <utility>
#include <vector>

#include <QByteArray>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QUrl>

#include "os/base/DispatchQueue.h"
#include "os/base/Log.h"
#include "os/base/Value.h"

namespace cloud {

namespace {

// A request that gets no answer at all ends as no connection after this.
constexpr int kTransferTimeoutMilliseconds = 60 * 1000;

// The description overwrites any localized description already in userInfo, and the error is filed
// in the provider's domain.
os::Error providerError(std::int64_t code, std::string description, os::Value::Dictionary userInfo = {})
{
    userInfo.set(os::Error::kLocalizedDescriptionKey, std::move(description));
    return os::Error(CognitoCredentialsProvider::kErrorDomain, code, std::move(userInfo));
}

// The error of a reply that is not a 2xx: Cognito's {"__type", "message"} when
// the body holds it, else the transport's own text.
os::Error replyError(QNetworkReply& reply, const QByteArray& body)
{
    // Qt gives status 0 when no HTTP reply came at all, as with a refused connection or the
    // transfer timeout, and that becomes a no-connection error rather than a service refusal.
    const int status = reply.attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (status == 0)
        return providerError(CognitoCredentialsProvider::kErrorNoConnection, reply.errorString().toStdString());

    // A body that is not JSON leaves type and message empty, so the error falls back to the status
    // text below.
    const auto json = os::Value::fromJSON(std::string_view(body.constData(), static_cast<std::size_t>(body.size())));
    std::string type;
    std::string message;
    if (json.ok()) {
        type = (*json)[CognitoCredentialsProvider::kErrorTypeKey].stringValue();
        message = (*json)[CognitoCredentialsProvider::kErrorMessageKey].stringValue();
        // Some replies qualify the type ("com.amazonaws...#NotAuthorizedException").
        if (const auto hash = type.rfind('#'); hash != std::string::npos)
            type.erase(0, hash + 1);
    }
    // The fallback order is the service's message, then the type, then the bare status. For
    // example, a 400 whose body holds only "__type": "x#NotAuthorizedException" gets the message
    // NotAuthorizedException.
    if (message.empty())
        message = type.empty() ? "Cognito answered HTTP " + std::to_string(status) : type;
    os::Value::Dictionary userInfo;
    if (!type.empty())
        userInfo.set(CognitoCredentialsProvider::kErrorTypeKey, type);
    // The HTTP status itself is the error code, so callers can tell a 400 from a 5xx.
    return providerError(status, message, std::move(userInfo));
}

os::Error malformed(const char* what)
{
    return providerError(CognitoCredentialsProvider::kErrorMalformedReply,
                         std::string("Malformed Cognito reply: ") + what);
}

} // namespace

// Held by shared_ptr so that network callbacks can hold it weakly. `fetching` and `waiting`
// together let one fetch serve every ask that arrives while it runs.
struct CognitoCredentialsProvider::State : std::enable_shared_from_this<State> {
    std::string endpoint;
    std::string identityPoolId;
    std::unique_ptr<QNetworkAccessManager> network;
    std::optional<std::string> identityId;
    std::optional<Credentials> cached;
    bool fetching = false;
    std::vector<CredentialsBlock> waiting;

    QNetworkAccessManager& accessManager()
    {
        if (!network)
            network = std::make_unique<QNetworkAccessManager>();
        return *network;
    }

    // POSTs one JSON call; `done` gets the decoded reply object or the error.
    void call(const char* target, const os::Value::Dictionary& body,
              std::function<void(os::Result<os::Value::Dictionary>)> done)
    {
        // The constructor trimmed trailing slashes, so this adds exactly one.
        QNetworkRequest request(QUrl(QString::fromStdString(endpoint + "/")));
        request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArray(kContentType));
        request.setRawHeader(kTargetHeader, target);
        request.setTransferTimeout(kTransferTimeoutMilliseconds);
        const std::string text = os::Value(body).toJSON().valueOr("{}");
        QNetworkReply* reply = accessManager().post(request, QByteArray::fromStdString(text));
        // The reply is the connection's context, so the lambda goes if the reply is destroyed
        // first. deleteLater only frees the reply after this handler returns, so reading it below
        // stays valid.
        QObject::connect(reply, &QNetworkReply::finished, reply, [reply, done = std::move(done)] {
            reply->deleteLater();
            const QByteArray bytes = reply->readAll();
            if (reply->error() != QNetworkReply::NoError) {
                done(replyError(*reply, bytes));
                return;
            }
            const auto json =
                os::Value::fromJSON(std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())));
            if (!json.ok() || !json->isDictionary()) {
                done(malformed("not a JSON object"));
                return;
            }
            done(*json->asDictionary());
        });
    }

    void fetch()
    {
        // Set before any request, so asks that arrive meanwhile only queue; finish() clears it on
        // every path.
        fetching = true;
        std::weak_ptr<State> weak = weak_from_this();
        // A known identity skips GetId, so a refresh after expiry or invalidate() costs one round
        // trip.
        if (identityId) {
            fetchCredentials();
            return;
        }
        call(kGetIdTarget, {{kIdentityPoolIdKey, identityPoolId}}, [weak](os::Result<os::Value::Dictionary> reply) {
            // If the provider was destroyed while the request ran, the reply is dropped and no
            // waiter is answered.
            const auto self = weak.lock();
            if (!self)
                return;
            if (!reply.ok()) {
                self->finish(reply.error());
                return;
            }
            const auto* id = (*reply)[kIdentityIdKey].asString();
            if (id == nullptr || id->empty()) {
                self->finish(malformed("GetId without an IdentityId"));
                return;
            }
            // Stored before the next call, so a failed GetCredentialsForIdentity keeps the
            // identity for the next fetch.
            self->identityId = *id;
            self->fetchCredentials();
        });
    }

    void fetchCredentials()
    {
        std::weak_ptr<State> weak = weak_from_this();
        call(kGetCredentialsForIdentityTarget, {{kIdentityIdKey, *identityId}},
             [weak](os::Result<os::Value::Dictionary> reply) {
                 const auto self = weak.lock();
                 if (!self)
                     return;
                 if (!reply.ok()) {
                     self->finish(reply.error());
                     return;
                 }
                 const os::Value& values = (*reply)[kCredentialsKey];
                 const auto* accessKeyId = values[kAccessKeyIdKey].asString();
                 const auto* secretKey = values[kSecretKeyKey].asString();
                 const auto* sessionToken = values[kSessionTokenKey].asString();
                 const os::Value& expiration = values[kExpirationKey];
                 // The session token only has to be a string and may be empty. The expiration may
                 // be an integer or a fractional count of seconds since 1970.
                 if (accessKeyId == nullptr || accessKeyId->empty() || secretKey == nullptr || secretKey->empty() ||
                     sessionToken == nullptr || !(expiration.isInteger() || expiration.isReal())) {
                     self->finish(malformed("GetCredentialsForIdentity without complete credentials"));
                     return;
                 }
                 self->finish(Credentials{*accessKeyId, *secretKey, *sessionToken,
                                          os::Date::fromTimeIntervalSince1970(expiration.doubleValue())});
             });
    }

    void finish(os::Result<Credentials> result)
    {
        // Cleared before answering, so a block that calls credentials() again can start a new
        // fetch.
        fetching = false;
        // A failure keeps whatever was cached before; only a success replaces it.
        if (result.ok())
            cached = result.value();
        else
            os::log("Cognito credentials: " + result.error().localizedDescription());
        // The list is swapped out first, so blocks queued by the answered blocks wait for the next
        // fetch instead of being run or lost in this loop.
        auto blocks = std::exchange(waiting, {});
        for (auto& block : blocks)
            block(result);
    }

    bool cacheIsFresh() const
    {
        // Credentials count as fresh only with more than kRefreshMarginSeconds left. Credentials
        // expiring in 4 minutes are fetched anew; those with 6 minutes left are reused.
        return cached && cached->expiration.timeIntervalSince(os::Date::now()) > kRefreshMarginSeconds;
    }
};

CognitoCredentialsProvider::CognitoCredentialsProvider(std::string endpoint, std::string identityPoolId)
    : state_(std::make_shared<State>())
{
    while (!endpoint.empty() && endpoint.back() == '/')
        endpoint.pop_back();
    state_->endpoint = std::move(endpoint);
    state_->identityPoolId = std::move(identityPoolId);
}

CognitoCredentialsProvider::~CognitoCredentialsProvider() = default;

void CognitoCredentialsProvider::credentials(CredentialsBlock completion)
{
    // Even a cache hit answers through the main queue, with a copy of the credentials, so
    // completion never runs inside this call.
    if (state_->cacheIsFresh()) {
        os::DispatchQueue::main().async(
            [credentials = *state_->cached, completion = std::move(completion)] { completion(credentials); });
        return;
    }
    state_->waiting.push_back(std::move(completion));
    // Only an ask that finds no fetch running starts one; the others wait for its finish().
    if (!state_->fetching)
        state_->fetch();
}

void CognitoCredentialsProvider::invalidate()
{
    // A fetch already running still stores its result in finish().
    state_->cached.reset();
}

std::optional<std::string> CognitoCredentialsProvider::identityId() const
{
    return state_->identityId;
}

const std::string& CognitoCredentialsProvider::identityPoolId() const
{
    return state_->identityPoolId;
}

const std::string& CognitoCredentialsProvider::endpoint() const
{
    return state_->endpoint;
}

} // namespace cloud
