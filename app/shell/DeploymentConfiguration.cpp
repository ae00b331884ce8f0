#include "app/shell/DeploymentConfiguration.h"

#include <cstdlib>

#include "os/base/Bundle.h"
#include "os/base/Log.h"

namespace {

struct Setting {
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
