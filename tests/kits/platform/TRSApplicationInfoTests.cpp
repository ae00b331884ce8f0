/*
 * Tests the functions that read an application's info dictionary through os::Bundle: the
 * identifier with slashes turned into underscores, build and display versions, a display name with
 * fallbacks, the install source and whether device identifiers may be collected. Each case builds
 * a temporary bundle from a dictionary with makeBundle, and the last test asks about the test
 * program's own installed bundle.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "kits/platform/TRSApplicationInfo.h"
#include "tests/kits/platform/TestBundle.h"

namespace {

using os::Value;

TEST(TRSApplicationInfo, ReadsTheInfoPlist)
{
    const os::Bundle bundle(kestrin::testing::makeBundle({
        {"CFBundleIdentifier", "com.example/kestrin/beta"},
        {"CFBundleVersion", "421"},
        {"CFBundleShortVersionString", "2.1"},
    }));
    EXPECT_EQ(TRSApplicationBundleIdentifier(bundle), "com.example_kestrin_beta");
    EXPECT_EQ(TRSApplicationBuildVersion(bundle), "421");
    EXPECT_EQ(TRSApplicationDisplayVersion(bundle), "2.1");

    // A directory with no info dictionary gives nullopt from every reader.
    const os::Bundle empty(kestrin::testing::makeTemporaryDirectory("nobundle"));
    EXPECT_EQ(TRSApplicationBundleIdentifier(empty), std::nullopt);
    EXPECT_EQ(TRSApplicationBuildVersion(empty), std::nullopt);
    EXPECT_EQ(TRSApplicationDisplayName(empty), std::nullopt);
}

TEST(TRSApplicationInfo, DisplayNameFallsBackToTheNameThenTheBuildVersion)
{
    struct Case {
        Value::Dictionary info;
        std::optional<std::string> expected;
    };
    // The order of preference is display name, then name, then build version; a case with none of
    // them as a string gives nullopt.
    const Case cases[] = {
        {{{"CFBundleDisplayName", "Kestrin"}, {"CFBundleName", "kestrin-app"}, {"CFBundleVersion", "7"}}, "Kestrin"},
        {{{"CFBundleName", "kestrin-app"}, {"CFBundleVersion", "7"}}, "kestrin-app"},
        {{{"CFBundleVersion", "7"}}, "7"},
        // A value that is no string counts as missing.
        {{{"CFBundleDisplayName", 12}, {"CFBundleVersion", "7"}}, "7"},
        {{{"CFBundleDisplayName", 12}}, std::nullopt},
    };
    for (const Case& c : cases) {
        const os::Bundle bundle(kestrin::testing::makeBundle(c.info));
        EXPECT_EQ(TRSApplicationDisplayName(bundle), c.expected) << Value(c.info).description();
    }
}

TEST(TRSApplicationInfo, InstallSourceAndIdentifierConsent)
{
    struct Case {
        Value::Dictionary info;
        TRSInstallSource source;
        bool collect;
    };
    // The signing flag counts when true or the string "YES"; a nested ReportIdentifiers overrides
    // the top-level collection flag in either direction, and with neither key collection defaults
    // to true.
    const Case cases[] = {
        {{}, TRSInstallSource::Other, true},
        {{{"BlackboxSignedForDistribution", true}}, TRSInstallSource::SignedForDistribution, true},
        {{{"BlackboxSignedForDistribution", "YES"}}, TRSInstallSource::SignedForDistribution, true},
        {{{"BlackboxSignedForDistribution", false}}, TRSInstallSource::Other, true},
        {{{"BlackboxCollectDeviceIdentifiers", false}}, TRSInstallSource::Other, false},
        {{{"Trestle", Value::dictionary({{"ReportIdentifiers", false}})}, {"BlackboxCollectDeviceIdentifiers", true}},
         TRSInstallSource::Other,
         false},
        {{{"Trestle", Value::dictionary({{"ReportIdentifiers", true}})}, {"BlackboxCollectDeviceIdentifiers", false}},
         TRSInstallSource::Other,
         true},
        // "Trestle" without the key: the top-level flag decides.
        {{{"Trestle", Value::dictionary({{"APIKey", "k"}})}, {"BlackboxCollectDeviceIdentifiers", false}},
         TRSInstallSource::Other,
         false},
    };
    for (const Case& c : cases) {
        const os::Bundle bundle(kestrin::testing::makeBundle(c.info));
        // None of these bundles carries a store receipt.
        EXPECT_FALSE(TRSApplicationHasAppStoreReceipt(bundle));
        EXPECT_EQ(TRSApplicationInstallSource(bundle), c.source) << Value(c.info).description();
        EXPECT_EQ(TRSCollectDeviceIdentifiers(bundle), c.collect) << Value(c.info).description();
    }
}

TEST(TRSApplicationInfo, TheInstalledBundleAnswers)
{
    // Uses the default bundle, so these values come from the test program's own installation.
    EXPECT_EQ(TRSApplicationBundleIdentifier(), "com.vorlane.kestrin");
    EXPECT_TRUE(TRSApplicationBuildVersion());
    EXPECT_EQ(TRSApplicationDisplayName(), "Vorlane Kestrin");
}

} // namespace
