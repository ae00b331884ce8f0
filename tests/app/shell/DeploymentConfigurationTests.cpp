#include <gtest/gtest.h>

#include "app/shell/DeploymentConfiguration.h"
#include "os/base/Bundle.h"
#include "tests/support/TestEnvironment.h"

namespace {

TEST(DeploymentConfiguration, ComesFromTheInstalledInfoPlistUnlessTheEnvironmentOverridesIt)
{
    const DeploymentConfiguration installed = DeploymentConfiguration::fromBundle(os::Bundle::main());
    EXPECT_TRUE(installed.serviceHost.starts_with("https://"));
    EXPECT_FALSE(installed.serviceHost.ends_with('/'));
    EXPECT_FALSE(installed.s3Endpoint.empty());
    EXPECT_FALSE(installed.s3Bucket.empty());
    EXPECT_FALSE(installed.cognitoEndpoint.empty());
    // Region, colon, UUID.
    EXPECT_EQ(installed.cognitoIdentityPoolId.size(), 49u);
    EXPECT_TRUE(installed.cognitoIdentityPoolId.starts_with(std::string(DeploymentConfiguration::kRegion) + ":"));

    kestrin::testing::ScopedEnvironment host("VORLANE_SERVICE_HOST", "http://127.0.0.1:8080/");
    kestrin::testing::ScopedEnvironment pool("VORLANE_COGNITO_IDENTITY_POOL_ID", "eu-central-1:test");
    const DeploymentConfiguration overridden = DeploymentConfiguration::fromBundle(os::Bundle::main());
    EXPECT_EQ(overridden.serviceHost, "http://127.0.0.1:8080");
    EXPECT_EQ(overridden.cognitoIdentityPoolId, "eu-central-1:test");
    EXPECT_EQ(overridden.s3Bucket, installed.s3Bucket);
}

} // namespace
