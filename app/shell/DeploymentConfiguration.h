#pragma once

#include <string>
#include <vector>

namespace os {
class Bundle;
class Certificate;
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
//
// Every kit request (the settings service and onboarding, "SettingsEndpoint"
// and "ConfigureEndpoint" in the environment; the crash reports,
// "BlackboxReportsEndpoint"; the analytics events; the beta check) is pinned
// to the built-in roots. A test that aims them at a stand-in names the
// stand-in's root, a PEM file, in KESTRIN_TEST_KIT_SERVICE_ROOT: that root
// then replaces the built-in ones for this run. It is no Info.plist key: an
// installation cannot carry it.
struct DeploymentConfiguration {
    static constexpr const char* kTestKitServiceRootEnvironment = "KESTRIN_TEST_KIT_SERVICE_ROOT";

    // The Amazon region of the bucket and the identity pool (EU Central 1).
    static constexpr const char* kRegion = "eu-central-1";

    std::string serviceHost;
    std::string s3Endpoint;
    std::string s3Bucket;
    std::string cognitoEndpoint;
    std::string cognitoIdentityPoolId;

    // Reads the values; each missing one is logged and left empty.
    static DeploymentConfiguration fromBundle(const os::Bundle& bundle);

    // The roots the kit service is pinned to: the built-in ones, or the
    // certificates of the test's root file (logged). A file that cannot be
    // read or holds no certificate is logged and the built-in roots stay.
    static std::vector<os::Certificate> kitServiceRoots();
};
