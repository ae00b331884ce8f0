#pragma once

#include <string>

namespace os {
class Bundle;
}

// Where this installation's service lives: values of the installed Info.plist
// that the environment may override (tests point them at stand-in servers).
//
// | member                  | Info.plist key                 | environment                        |
// |-------------------------|--------------------------------|------------------------------------|
// | serviceHost             | "VorlaneServiceHost"           | VORLANE_SERVICE_HOST               |
// | s3Endpoint              | "VorlaneS3Endpoint"            | VORLANE_S3_ENDPOINT                |
// | s3Bucket                | "VorlaneS3Bucket"              | VORLANE_S3_BUCKET                  |
// | cognitoEndpoint         | "VorlaneCognitoEndpoint"       | VORLANE_COGNITO_ENDPOINT           |
// | cognitoIdentityPoolId   | "VorlaneCognitoIdentityPoolId" | VORLANE_COGNITO_IDENTITY_POOL_ID   |
//
// The service host is an HTTPS base URL; a trailing slash is dropped.
struct DeploymentConfiguration {
    // The Amazon region of the bucket and the identity pool (EU Central 1).
    static constexpr const char* kRegion = "eu-central-1";

    std::string serviceHost;
    std::string s3Endpoint;
    std::string s3Bucket;
    std::string cognitoEndpoint;
    std::string cognitoIdentityPoolId;

    // Reads the values; each missing one is logged and left empty.
    static DeploymentConfiguration fromBundle(const os::Bundle& bundle);
};
