/*
 * Builds a DeploymentConfiguration by walking a table that ties each string member to an
 * Info.plist key and an environment variable, with the variable winning when it is set and
 * non-empty. It also picks the roots the kit service is pinned to: the certificates of a PEM file
 * named in the environment, or else the built-in pinned set.
 */
#include "app/shell/DeploymentConfiguration.h"

#include <cstdlib>

#include "kits/platform/network/TRSPinnedCertificates.h"
#include "os/base/Bundle.h"
#include "os/base/Files.h"
#include "os/base/Log.h"
#include "os/base/ServerTrust.h"

namespace {

struct Setting {
    // Pointer to the member this row fills, applied to a fresh configuration in fromBundle.
    std::string DeploymentConfiguration::*member;
    const char* infoKey;
    const char* environment;
};

constexpr Setting kSettings[] = {
    {&DeploymentConfiguration::serviceHost, "VorlaneServiceHost", "VORLANE_SERVICE_HOST"},
    {&DeploymentConfiguration::s3Endpoint, "VorlaneS3Endpoint", "VORLANE_S3_ENDPOINT"},
    {&DeploymentConfiguration::s3Bucket, "VorlaneS3Bucket", "VORLANE_S3_BUCKET"},
    {&DeploymentConfiguration::cognitoEndpoint, "VorlaneCognitoEndpoint", "VORLANE_COGNITO_ENDPOINT"},
    {&DeploymentConfiguration::cognitoIdentityPoolId, "VorlaneCognitoIdentityPoolId",
     "VORLANE_COGNITO_IDENTITY_POOL_ID"},
};

} // namespace

DeploymentConfiguration DeploymentConfiguration::fromBundle(const os::Bundle& bundle)
{
    DeploymentConfiguration configuration;
    for (const Setting& setting : kSettings) {
        std::string& value = configuration.*setting.member;
        // An empty variable counts as unset, so the stored value is used rather than the member
        // being blanked.
        if (const char* override = std::getenv(setting.environment); override != nullptr && *override != '\0')
            value = override;
        else if (const std::string* stored = bundle.objectForInfoDictionaryKey(setting.infoKey).asString())
            value = *stored;
        if (value.empty())
            os::log(std::string("Deployment value missing: ") + setting.infoKey);
    }
    while (configuration.serviceHost.ends_with('/'))
        configuration.serviceHost.pop_back();
    return configuration;
}

std::vector<os::Certificate> DeploymentConfiguration::kitServiceRoots()
{
    const char* file = std::getenv(kTestKitServiceRootEnvironment);
    if (file == nullptr || *file == '\0')
        return TRSPinnedCertificates();
    const os::Result<std::string> pem = os::files::readTextFile(file);
    // A read failure and a file holding no certificate both end as an empty list, which is handled
    // below.
    std::vector<os::Certificate> roots = pem ? os::Certificate::fromPEM(pem.value()) : std::vector<os::Certificate>();
    if (roots.empty()) {
        os::log(std::string("No test root for the kit service in ") + file + "; the built-in roots stay");
        return TRSPinnedCertificates();
    }
    os::log(std::string("The kit service is pinned to the test root in ") + file);
    return roots;
}
