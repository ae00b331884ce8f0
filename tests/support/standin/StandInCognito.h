#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "tests/support/standin/HttpServer.h"

namespace kestrin::standin {

// Cognito Identity's JSON API for one identity pool, on 127.0.0.1: "GetId"
// hands out the one identity, "GetCredentialsForIdentity" its credentials,
// expiring a settable time from now (os::Date::now(), so a test's ManualClock
// moves them). Anything else is refused with Cognito's error JSON
// {"__type", "message"}, an unknown pool as ResourceNotFoundException.
class StandInCognito {
public:
    static constexpr const char* kIdentityPoolId = "eu-central-1:5f0c2a1e-8d3b-4c6a-9e7f-1b2c3d4e5f60";
    static constexpr const char* kIdentityId = "eu-central-1:0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
    static constexpr const char* kAccessKeyId = "ASIASTANDINEXAMPLE01";
    static constexpr const char* kSecretKey = "StandIn/Secret+Key0123456789abcdefEXAMPLE";
    static constexpr const char* kSessionToken =
        "IQoJb3JpZ2luX2VjEStandIn//////////wEaDGV1LWNlbnRyYWwtMSJHMEUCIQC+session/token==";
    static constexpr std::chrono::seconds kDefaultCredentialLifetime{3600};

    StandInCognito();
    explicit StandInCognito(HttpServer::Options options);
    ~StandInCognito();
    StandInCognito(const StandInCognito&) = delete;
    StandInCognito& operator=(const StandInCognito&) = delete;

    std::string url() const;
    HttpServer& server();

    void setCredentialLifetime(std::chrono::seconds lifetime);

    // Calls answered or refused so far, by operation.
    int getIdCount() const;
    int getCredentialsCount() const;
    // Calls refused (unknown pool or identity, bad headers or body).
    int refusedCount() const;

private:
    struct State;
    std::shared_ptr<State> state_;
    std::unique_ptr<HttpServer> server_;
};

} // namespace kestrin::standin
