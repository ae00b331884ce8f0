#pragma once

#include <memory>
#include <string>

namespace cloud {

class CognitoCredentialsProvider;

// Where the S3 uploads go and whose credentials sign them: the default one is
// set at start-up from the deployment values (region EU Central 1, the S3
// endpoint, Cognito credentials of the identity pool).
struct CloudServiceConfiguration {
    static constexpr const char* kDefaultRegion = "eu-central-1";

    std::string region = kDefaultRegion;
    // "https://s3.eu-central-1.amazonaws.com" or a stand-in's "http://127.0.0.1:<port>";
    // objects are addressed path-style: "<endpoint>/<bucket>/<key>".
    std::string s3Endpoint;
    // The bucket path the uploads go to; empty for the application's own
    // ("vrln/uploads").
    std::string bucket;
    std::shared_ptr<CognitoCredentialsProvider> credentialsProvider;

    static void setDefaultConfiguration(std::shared_ptr<const CloudServiceConfiguration> configuration);
    // Null until set.
    static std::shared_ptr<const CloudServiceConfiguration> defaultConfiguration();
};

} // namespace cloud
