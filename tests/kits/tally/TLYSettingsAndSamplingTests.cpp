/*
 * Tests the analytics kit's standalone pieces: how settings read each key or fall back to a
 * default, how session metadata is built from the shared SDK registry, and how the event filter
 * hashes installation IDs and uses the hash to sample events. Each test builds its inputs in place
 * and checks only return values. The settings test also depends on the process environment, where
 * a scoped TallyEndpoint variable supplies the base of the events URL when the settings give none.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "kits/TallyKit/TLYCrashEvent.h"
#include "kits/TallyKit/TLYCustomEvent.h"
#include "kits/TallyKit/TLYEventFilter.h"
#include "kits/TallyKit/TLYLifecycleEvent.h"
#include "kits/TallyKit/TLYMetadata.h"
#include "kits/TallyKit/TLYPredefinedEvent.h"
#include "kits/TallyKit/TLYSettings.h"
#include "kits/platform/Trestle.h"
#include "os/base/Result.h"
#include "tests/support/TestEnvironment.h"

namespace {

using os::Value;

TEST(TLYSettings, ReadsEachKeyWithItsDefault)
{
    // Built with no dictionary at all, so it reports invalid; a dictionary holding only "features"
    // is enough to be valid.
    const TLYSettings missing;
    const TLYSettings noAnalytics(Value::Dictionary{{"features", Value::dictionary({})}});
    // Numbers given as strings ("4000", "60", "20.5") must read the same as real numbers, and "0"
    // must read as false.
    const TLYSettings given(Value::Dictionary{
        {"features", Value::dictionary({{"collect_analytics", "0"}})},
        {"analytics", Value::dictionary({{"url", "https://events.test/x"},
                                         {"max_byte_size_per_file", "4000"},
                                         {"max_pending_send_file_count", 7},
                                         {"flush_interval_secs", "60"},
                                         {"sampling_rate", 3.9},
                                         {"track_custom_events", false},
                                         {"upload_timeout_secs", 10},
                                         {"low_power_upload_timeout_secs", "20.5"}})}});
    EXPECT_FALSE(missing.valid());
    EXPECT_TRUE(noAnalytics.valid());
    {
        // The test environment aims the events elsewhere: the built-in host.
        kestrin::testing::ScopedEnvironment builtIn("TallyEndpoint", nullptr);
        EXPECT_EQ(missing.tallyURL(), "https://tally.vorlane.com/spi/v2/events");
    }
    // A missing dictionary and one without "analytics" must yield the same defaults for every key.
    for (const TLYSettings* defaults : {&missing, &noAnalytics}) {
        // Neither settings object gives a URL, so the environment's endpoint is used, with the
        // events path appended.
        EXPECT_EQ(defaults->tallyURL(), "http://127.0.0.1:9/spi/v2/events");
        EXPECT_TRUE(defaults->shouldCollectAnalytics()); // no "collect_analytics": collecting
        EXPECT_TRUE(defaults->shouldCollectCustomEvents());
        EXPECT_TRUE(defaults->shouldCollectPredefinedEvents());
        EXPECT_EQ(defaults->maximumPayloadSize(), 8000);
        EXPECT_EQ(defaults->maxPendingSendFiles(), 100);
        EXPECT_EQ(defaults->flushInterval(), 0);
        EXPECT_EQ(defaults->samplingRate(), 1);
        // The upload timeout defaults are 21600 and 3600 seconds, so six hours and one hour.
        EXPECT_EQ(defaults->defaultUploadTimeout(), 21600);
        EXPECT_EQ(defaults->lowPowerUploadTimeout(), 3600);
    }
    // An explicit "url" wins over the environment's endpoint.
    EXPECT_EQ(given.tallyURL(), "https://events.test/x");
    EXPECT_FALSE(given.shouldCollectAnalytics());
    // "track_custom_events" false turns off custom events only, separately from
    // "collect_analytics".
    EXPECT_FALSE(given.shouldCollectCustomEvents());
    EXPECT_EQ(given.maximumPayloadSize(), 4000);
    EXPECT_EQ(given.maxPendingSendFiles(), 7);
    EXPECT_EQ(given.flushInterval(), 60);
    // A fractional sampling rate is truncated: 3.9 reads as 3.
    EXPECT_EQ(given.samplingRate(), 3);
    EXPECT_EQ(given.lowPowerUploadTimeout(), 20.5);

    // The endpoint ends in a slash, and the result shows the path is appended to it without a
    // doubled slash.
    kestrin::testing::ScopedEnvironment endpoint("TallyEndpoint", "http://127.0.0.1:9/");
    EXPECT_EQ(missing.tallyURL(), "http://127.0.0.1:9/spi/v2/events");
}

// Only the exact prefix "2:" followed by a part with no further colon unwraps; "22:", "3:" and a
// second colon all give nullopt, while an empty remainder gives an empty token.
TEST(TLYMetadata, UnwrapsOnlyVersionTwoBetaTokens)
{
    EXPECT_EQ(TLYMetadata::unwrapBetaToken("2:abc"), "abc");
    EXPECT_EQ(TLYMetadata::unwrapBetaToken("2:"), "");
    EXPECT_EQ(TLYMetadata::unwrapBetaToken("3:abc"), std::nullopt);
    EXPECT_EQ(TLYMetadata::unwrapBetaToken("abc"), std::nullopt);
    EXPECT_EQ(TLYMetadata::unwrapBetaToken("2:a:b"), std::nullopt);
    EXPECT_EQ(TLYMetadata::unwrapBetaToken("22:abc"), std::nullopt);
}

TEST(TLYMetadata, DescribesTheSessionWithTheRegistrysIdentifiers)
{
    Trestle& trestle = Trestle::sharedSDK();
    // The "2:" prefix is removed, so the dictionary carries "tester" as the token.
    const TLYMetadata metadata(trestle, std::string("2:tester"));
    const Value::Dictionary dictionary = metadata.dictionaryRepresentationWithStartTime(1700000000);
    EXPECT_EQ(dictionary["generator"], Value("Tally Mac SDK/1.3.4"));
    EXPECT_EQ(dictionary["session_id"], Value(trestle.executionIdentifier()));
    EXPECT_EQ(dictionary["install_id"], Value(trestle.installID()));
    EXPECT_EQ(dictionary["started_at"], Value(1700000000));
    EXPECT_EQ(dictionary["beta_tester_token"], Value("tester"));
    EXPECT_EQ(dictionary["links_ad_support"], Value(false));
    EXPECT_FALSE(dictionary.contains("advertising_id"));
    EXPECT_EQ(dictionary["platform"], Value("Mac"));
    EXPECT_EQ(dictionary["platform_code"], Value(0));
    EXPECT_EQ(dictionary["jailbroken"], Value(false));
    EXPECT_EQ(dictionary["model"], dictionary["machine"]);
    EXPECT_EQ(dictionary["bundle_id"], Value("com.vorlane.kestrin"));
    EXPECT_GE(dictionary["cores"].integerValue(), 1);
    EXPECT_TRUE(dictionary["api_key"].isString());

    // A token that does not unwrap leaves "beta_tester_token" out of the dictionary entirely
    // rather than writing it empty.
    const TLYMetadata noToken(trestle, std::string("3:tester"));
    EXPECT_FALSE(noToken.dictionaryRepresentationWithStartTime(0).contains("beta_tester_token"));
}

// The hash matches Java's String.hashCode: over UTF-16 code units, h = 31 * h + unit with 32-bit
// wraparound, so "hello" gives 99162322.
TEST(TLYEventFilter, HashesAsJavaDoes)
{
    EXPECT_EQ(TLYEventFilter::javaHashCodeForString(""), 0);
    EXPECT_EQ(TLYEventFilter::javaHashCodeForString("hello"), 99162322);
    EXPECT_EQ(TLYEventFilter::javaHashCodeForString("polygenelubricants"), INT32_MIN);
    // U+1F600 is the pair D83D DE00: 0xD83D * 31 + 0xDE00.
    EXPECT_EQ(TLYEventFilter::javaHashCodeForString("\xF0\x9F\x98\x80"), 0xD83D * 31 + 0xDE00);
}

// Only lifecycle events other than the install, and crash events, are sampled. Such an event is
// dropped when the installation hash is not a multiple of the factor, unless the factor is 0 or 1
// or a beta token is present.
TEST(TLYEventFilter, SamplesLifecycleAndCrashEventsByInstallation)
{
    const TLYEventFilter filter;
    const auto launched = TLYLifecycleEvent::appLaunchedEvent();
    const auto installed = TLYLifecycleEvent::installEvent();
    const TLYCrashEvent crash(os::Date::now(), 0);
    const TLYCustomEvent custom("c", nullptr);
    const auto predefined = TLYPredefinedEvent::searchEventWithQuery("q", nullptr);
    struct Case {
        const char* what;
        const TLYEvent* event;
        std::optional<std::string> betaToken;
        std::string installation;
        std::int64_t factor;
        bool discarded;
    };
    // "polygenelubricants" hashes to -2^31: remainder -2 by 3, 0 by 2.
    const Case cases[] = {
        {"remainder -2 by 3", launched.get(), std::nullopt, "polygenelubricants", 3, true},
        {"multiple of 2", launched.get(), std::nullopt, "polygenelubricants", 2, false},
        {"crash, odd hash", &crash, std::nullopt, "a", 2, true}, // "a" is 97
        {"factor 1", &crash, std::nullopt, "a", 1, false},
        {"factor 0", &crash, std::nullopt, "a", 0, false},
        {"beta token", &crash, std::string("t"), "a", 2, false},
        {"custom", &custom, std::nullopt, "a", 2, false},
        {"predefined", predefined.get(), std::nullopt, "a", 2, false},
        {"install", installed.get(), std::nullopt, "a", 2, false},
        {"empty identifier hashes to 0", launched.get(), std::nullopt, "", 5, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // For "a" with factor 2: 97 % 2 is 1, so the crash is dropped; for the empty ID the hash
        // is 0, and 0 % 5 is 0, so it is kept.
        EXPECT_EQ(filter.shouldDiscardEvent(c.event, c.betaToken, c.installation, c.factor), c.discarded);
    }
    // A null event is discarded even with factor 1, which would keep any real event.
    EXPECT_TRUE(filter.shouldDiscardEvent(nullptr, std::nullopt, "a", 1));
    // Without an installation ID nothing is sampled away, whatever the factor.
    EXPECT_FALSE(TLYEventFilter::shouldDiscardEventWithInstallationID(std::nullopt, 3));
}

} // namespace
