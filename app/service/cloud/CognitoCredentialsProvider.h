#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/service/cloud/Credentials.h"
#include "os/base/Result.h"

namespace cloud {

// Temporary credentials of an unauthenticated identity of a Cognito identity
// pool, over Cognito Identity's JSON API: "GetId" once for the identity of
// this installation, then "GetCredentialsForIdentity" whenever the
// credentials in hand come within five minutes of their expiry (or have been
// invalidated). Main thread only; every block runs on the main thread.
class CognitoCredentialsProvider {
public:
    static constexpr const char* kContentType = "application/x-amz-json-1.1";
    static constexpr const char* kTargetHeader = "X-Amz-Target";
    static constexpr const char* kGetIdTarget = "AWSCognitoIdentityService.GetId";
    static constexpr const char* kGetCredentialsForIdentityTarget =
        "AWSCognitoIdentityService.GetCredentialsForIdentity";
    static constexpr const char* kIdentityPoolIdKey = "IdentityPoolId";
    static constexpr const char* kIdentityIdKey = "IdentityId";
    static constexpr const char* kCredentialsKey = "Credentials";
    static constexpr const char* kAccessKeyIdKey = "AccessKeyId";
    static constexpr const char* kSecretKeyKey = "SecretKey";
    static constexpr const char* kSessionTokenKey = "SessionToken";
    static constexpr const char* kExpirationKey = "Expiration";
    // The service's error reply: {"__type": "NotAuthorizedException", "message": "..."}.
    static constexpr const char* kErrorTypeKey = "__type";
    static constexpr const char* kErrorMessageKey = "message";

    // Errors: a refusal by the service has the HTTP status as its code and the
    // reply's "__type" in the userInfo; the others have the codes below.
    static constexpr const char* kErrorDomain = "CognitoCredentialsProvider";
    static constexpr std::int64_t kErrorNoConnection = 1;
    static constexpr std::int64_t kErrorMalformedReply = 2;

    // Credentials closer than this to their expiry are fetched anew.
    static constexpr double kRefreshMarginSeconds = 5 * 60;

    using CredentialsBlock = std::function<void(const os::Result<Credentials>& credentials)>;

    // `endpoint`: "https://cognito-identity.<region>.amazonaws.com" or a
    // stand-in's "http://127.0.0.1:<port>"; requests go to its "/".
    CognitoCredentialsProvider(std::string endpoint, std::string identityPoolId);
    ~CognitoCredentialsProvider();
    CognitoCredentialsProvider(const CognitoCredentialsProvider&) = delete;
    CognitoCredentialsProvider& operator=(const CognitoCredentialsProvider&) = delete;

    // Hands `completion` valid credentials, from the cache or fetched; asks
    // that come while a fetch runs share it. Always answers later, never
    // inside the call.
    void credentials(CredentialsBlock completion);
    // Forgets the credentials in hand (S3 refused them as expired); the
    // identity stays.
    void invalidate();

    // The identity once GetId has answered.
    std::optional<std::string> identityId() const;
    const std::string& identityPoolId() const;
    const std::string& endpoint() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

} // namespace cloud
