// The credentials provider against the stand-in Cognito (and a bare server for
// replies the stand-in never gives), over Qt's network access on the main
// thread.
#include "app/service/cloud/CognitoCredentialsProvider.h"

#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "os/base/ManualClock.h"
#include "tests/support/QtEventually.h"
#include "tests/support/standin/HttpServer.h"
#include "tests/support/standin/StandInCognito.h"

namespace {

using cloud::CognitoCredentialsProvider;
using cloud::Credentials;
using kestrin::standin::HttpRequest;
using kestrin::standin::HttpResponse;
using kestrin::standin::HttpServer;
using kestrin::standin::StandInCognito;
using kestrin::testing::spinUntil;

std::optional<os::Result<Credentials>> ask(CognitoCredentialsProvider& provider)
{
    std::optional<os::Result<Credentials>> answer;
    provider.credentials([&](const os::Result<Credentials>& credentials) { answer.emplace(credentials); });
    // The provider must always answer through the event loop, even when it answers from its cache,
    // so a call inside credentials() fails this check.
    EXPECT_FALSE(answer) << "answered inside the call";
    // The result is empty only if spinUntil gives up before the callback runs.
    spinUntil([&] { return answer.has_value(); });
    return answer;
}

TEST(CognitoCredentialsProvider, FetchesTheIdentityOnceAndSharesOneFetch)
{
    StandInCognito cognito;
    // The URL has a trailing slash here and none in the other tests, so both forms of base URL are
    // exercised.
    CognitoCredentialsProvider provider(cognito.url() + "/", StandInCognito::kIdentityPoolId);

    // Three asks while nothing is cached: one GetId, one GetCredentialsForIdentity.
    std::vector<os::Result<Credentials>> answers;
    // All three asks are made before the event loop runs, so they are pending at the same time,
    // and the counts checked below prove that they shared one GetId and one
    // GetCredentialsForIdentity.
    for (int i = 0; i < 3; ++i)
        provider.credentials([&](const os::Result<Credentials>& credentials) { answers.push_back(credentials); });
    ASSERT_TRUE(spinUntil([&] { return answers.size() == 3; }));
    for (const auto& answer : answers) {
        ASSERT_TRUE(answer.ok()) << answer.error().description();
        EXPECT_EQ(answer->accessKeyId, StandInCognito::kAccessKeyId);
        EXPECT_EQ(answer->secretKey, StandInCognito::kSecretKey);
        EXPECT_EQ(answer->sessionToken, StandInCognito::kSessionToken);
        // Expiration should lie about an hour ahead of now, with 30 s of slack for the run time.
        EXPECT_NEAR(answer->expiration.timeIntervalSince(os::Date::now()), 3600, 30);
    }
    EXPECT_EQ(provider.identityId(), StandInCognito::kIdentityId);

    // Fresh credentials come from the cache.
    const auto again = ask(provider);
    ASSERT_TRUE(again && again->ok());
    EXPECT_EQ(cognito.getIdCount(), 1);
    EXPECT_EQ(cognito.getCredentialsCount(), 1);
    // refusedCount stays 0 when every request carried what the server expects.
    EXPECT_EQ(cognito.refusedCount(), 0);
}

TEST(CognitoCredentialsProvider, RefreshesWithinFiveMinutesOfExpiryAndAfterInvalidation)
{
    // The clock advances below stand for elapsed time in the provider's expiry checks.
    os::ManualClock clock;
    StandInCognito cognito;
    CognitoCredentialsProvider provider(cognito.url(), StandInCognito::kIdentityPoolId);

    ASSERT_TRUE(ask(provider)->ok());
    // 3600 - 301 = 3299 s elapsed leaves 301 s, just over the five-minute margin, so the cached
    // credentials are reused.
    clock.advance(os::Seconds(3600 - 301)); // 301 s left: still good
    ASSERT_TRUE(ask(provider)->ok());
    EXPECT_EQ(cognito.getCredentialsCount(), 1);

    // Two more seconds leave 299 s, inside the margin, so the next ask fetches again.
    clock.advance(os::Seconds(2)); // 299 s left: fetched anew
    const auto refreshed = ask(provider);
    ASSERT_TRUE(refreshed->ok());
    EXPECT_EQ(cognito.getCredentialsCount(), 2);
    // The new expiration is measured from the advanced now, so only 1 s of slack is allowed.
    EXPECT_NEAR(refreshed->value().expiration.timeIntervalSince(os::Date::now()), 3600, 1);

    // invalidate() drops the cached credentials but not the identity id, so only
    // GetCredentialsForIdentity is repeated.
    provider.invalidate();
    ASSERT_TRUE(ask(provider)->ok());
    EXPECT_EQ(cognito.getCredentialsCount(), 3);
    EXPECT_EQ(cognito.getIdCount(), 1); // the identity is kept
}

TEST(CognitoCredentialsProvider, RefusalsReachTheCallerAndAreNotCached)
{
    StandInCognito cognito;
    // The server answers this pool id, which is not kIdentityPoolId, with a 400
    // ResourceNotFoundException.
    CognitoCredentialsProvider provider(cognito.url(), "eu-central-1:00000000-0000-0000-0000-000000000000");

    // Each pass raises getIdCount to i, so a failed GetId is not cached and every ask tries again.
    for (int i = 1; i <= 2; ++i) {
        const auto answer = ask(provider);
        ASSERT_FALSE(answer->ok());
        const os::Error& error = answer->error();
        EXPECT_EQ(error.domain(), CognitoCredentialsProvider::kErrorDomain);
        EXPECT_EQ(error.code(), 400);
        EXPECT_EQ(error.userInfo()[CognitoCredentialsProvider::kErrorTypeKey].stringValue(),
                  "ResourceNotFoundException");
        EXPECT_NE(error.localizedDescription().find("not found"), std::string::npos) << error.description();
        EXPECT_EQ(cognito.getIdCount(), i);
    }
    // No identity id is kept after failed fetches.
    EXPECT_FALSE(provider.identityId());
}

TEST(CognitoCredentialsProvider, NoConnectionIsAnError)
{
    std::string url;
    {
        StandInCognito gone;
        url = gone.url();
    }
    CognitoCredentialsProvider provider(url, StandInCognito::kIdentityPoolId);
    const auto answer = ask(provider);
    ASSERT_FALSE(answer->ok());
    EXPECT_EQ(answer->error().domain(), CognitoCredentialsProvider::kErrorDomain);
    EXPECT_EQ(answer->error().code(), CognitoCredentialsProvider::kErrorNoConnection);
}

TEST(CognitoCredentialsProvider, MalformedRepliesAreErrors)
{
    struct Case {
        const char* name;
        const char* getId;
        const char* getCredentials;
        int status;
    };
    // Each row gives the body for the GetId reply and the body for the GetCredentialsForIdentity
    // reply; every status is 200, so only the content can make the reply malformed.
    const Case cases[] = {
        {"not JSON", "<html>", "{}", 200},
        {"GetId without an identity", "{\"Identity\": \"x\"}", "{}", 200},
        {"an empty identity", "{\"IdentityId\": \"\"}", "{}", 200},
        {"no credentials", "{\"IdentityId\": \"i\"}", "{\"IdentityId\": \"i\"}", 200},
        {"no session token", "{\"IdentityId\": \"i\"}",
         "{\"Credentials\": {\"AccessKeyId\": \"a\", \"SecretKey\": \"s\", \"Expiration\": 1}}", 200},
        {"an expiration that is no number", "{\"IdentityId\": \"i\"}",
         "{\"Credentials\": {\"AccessKeyId\": \"a\", \"SecretKey\": \"s\", \"SessionToken\": \"t\", "
         "\"Expiration\": \"soon\"}}",
         200},
    };
    for (const auto& c : cases) {
        // A new server per case routes on the x-amz-target header, and a request without that
        // header gets the credentials body.
        HttpServer server([&](const HttpRequest& request) {
            const std::string* target = request.header("x-amz-target");
            const bool getId = target != nullptr && *target == CognitoCredentialsProvider::kGetIdTarget;
            return HttpResponse::json(getId ? c.getId : c.getCredentials, c.status);
        });
        CognitoCredentialsProvider provider(server.url(), "pool");
        const auto answer = ask(provider);
        ASSERT_FALSE(answer->ok()) << c.name;
        EXPECT_EQ(answer->error().code(), CognitoCredentialsProvider::kErrorMalformedReply) << c.name;
    }

    // A refusal without Cognito's JSON still names the status.
    HttpServer broken([](const HttpRequest&) { return HttpResponse::text("gateway down", 502); });
    CognitoCredentialsProvider provider(broken.url(), "pool");
    const auto answer = ask(provider);
    ASSERT_FALSE(answer->ok());
    EXPECT_EQ(answer->error().code(), 502);
}

} // namespace
