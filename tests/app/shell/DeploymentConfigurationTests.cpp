/*
 * Checks how the deployment configuration is read: the values from the installed bundle,
 * environment variables that override single fields, and the root certificates that pin the kit
 * service. The first test reads the main bundle twice, once bare and once with scoped environment
 * settings, then compares the two results field by field. The second test writes a valid PEM file
 * and a malformed one into a temporary folder. For each case it sets or clears the test-root
 * setting and compares the DER bytes of kitServiceRoots with the expected list.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "app/shell/DeploymentConfiguration.h"
#include "kits/platform/network/TRSPinnedCertificates.h"
#include "os/base/Bundle.h"
#include "os/base/ServerTrust.h"
#include "tests/support/TestEnvironment.h"
#include "tests/support/standin/TestCertificates.h"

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
    // Together with the expected size of 49 (a 36-character UUID and one colon), the prefix ties
    // the pool's region to kRegion and leaves 12 characters for it.
    EXPECT_TRUE(installed.cognitoIdentityPoolId.starts_with(std::string(DeploymentConfiguration::kRegion) + ":"));

    // The override ends in a slash so that the expectation below shows it is trimmed, the same
    // rule the installed host obeys.
    kestrin::testing::ScopedEnvironment host("VORLANE_SERVICE_HOST", "http://127.0.0.1:8080/");
    kestrin::testing::ScopedEnvironment pool("VORLANE_COGNITO_IDENTITY_POOL_ID", "eu-central-1:test");
    const DeploymentConfiguration overridden = DeploymentConfiguration::fromBundle(os::Bundle::main());
    EXPECT_EQ(overridden.serviceHost, "http://127.0.0.1:8080");
    EXPECT_EQ(overridden.cognitoIdentityPoolId, "eu-central-1:test");
    // A field with no override variable keeps the value from the bundle.
    EXPECT_EQ(overridden.s3Bucket, installed.s3Bucket);
}

// Reduces certificates to their DER bytes in their original order, so two lists can be compared
// with ==.
std::vector<os::Value::Data> derOf(const std::vector<os::Certificate>& certificates)
{
    std::vector<os::Value::Data> der;
    for (const os::Certificate& certificate : certificates)
        der.push_back(certificate.derData());
    return der;
}

// Only a readable root file named by the test setting replaces the built-in
// roots; anything else keeps them.
TEST(DeploymentConfiguration, TheKitServiceIsPinnedToTheBuiltInRootsUnlessATestNamesItsRootFile)
{
    const std::filesystem::path folder = kestrin::testing::makeTemporaryDirectory("roots");
    const std::string rootPEM = kestrin::standin::TestCertificates::shared().rootPEM;
    std::ofstream(folder / "root.pem") << rootPEM;
    std::ofstream(folder / "garbage.pem") << "-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----\n";
    const std::vector<os::Value::Data> builtIn = derOf(TRSPinnedCertificates());
    const std::vector<os::Value::Data> testRoot = derOf(os::Certificate::fromPEM(rootPEM));
    // Exactly one certificate must come from the PEM, or the readable-file case could match for
    // the wrong reason.
    ASSERT_EQ(testRoot.size(), 1u);

    struct Case {
        std::optional<std::string> file;
        // A reference member: the cases bind to builtIn and testRoot, which outlive the loop.
        const std::vector<os::Value::Data>& expected;
    };
    const Case cases[] = {
        {std::nullopt, builtIn},
        {"", builtIn},
        {(folder / "root.pem").string(), testRoot},
        {(folder / "missing.pem").string(), builtIn},
        {(folder / "garbage.pem").string(), builtIn},
    };
    for (const Case& c : cases) {
        // Passes nullptr for the unset case and an empty string for the empty one, so both inputs
        // are tried separately.
        kestrin::testing::ScopedEnvironment setting(DeploymentConfiguration::kTestKitServiceRootEnvironment,
                                                    c.file ? c.file->c_str() : nullptr);
        // The streamed path, or "(unset)", labels which case failed.
        EXPECT_EQ(derOf(DeploymentConfiguration::kitServiceRoots()), c.expected) << c.file.value_or("(unset)");
    }
}

} // namespace
