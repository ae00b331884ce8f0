/*
 * Tests how events become log lines: lifecycle events named after notifications, predefined and
 * custom payloads as JSON, and TLYWriteEventOperation appending to a log file. A ManualClock fixes
 * the time, so lines can be compared byte for byte. Each line is the time in milliseconds, the
 * event name, the payload's length in bytes and the payload, separated by tabs. The first write to
 * a file puts a metadata line before the event, and later writes append only the event. The last
 * test shows that a line that cannot be formed leaves no file behind.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>

#include "kits/TallyKit/TLYCrashEvent.h"
#include "kits/TallyKit/TLYCrashMetadata.h"
#include "kits/TallyKit/TLYCustomEvent.h"
#include "kits/TallyKit/TLYLifecycleEvent.h"
#include "kits/TallyKit/TLYPredefinedEvent.h"
#include "kits/TallyKit/TLYWriteEventOperation.h"
#include "os/base/Files.h"
#include "os/base/Result.h"
#include "os/base/ManualClock.h"
#include "tests/support/TestEnvironment.h"
#include "tests/support/tally/TallyPackage.h"

namespace {

using os::Value;

// A missing file reads as empty text, so a comparison fails instead of throwing.
std::string readText(const std::filesystem::path& file) { return os::files::readTextFile(file).valueOr(""); }

std::shared_ptr<TLYCrashMetadata> metadataOf(Value::Dictionary dictionary)
{
    return std::make_shared<TLYCrashMetadata>(std::move(dictionary));
}

TEST(TLYEvents, NameLifecycleEventsAfterTheirNotifications)
{
    struct Case {
        const char* notification;
        const char* name;
        bool flushes;
    };
    const Case cases[] = {
        {"NSApplicationWillTerminateNotification", "app_terminated", false},
        {"NSApplicationWillResignActiveNotification", "app_became_inactive", true},
        {"NSApplicationDidBecomeActiveNotification", "app_became_active", true},
        {"NSApplicationDidHideNotification", "unknown-notification", false},
    };
    // Only becoming active or inactive triggers a flush; an unknown notification still gives an
    // event, named unknown-notification, and each payload holds nothing but its eventId.
    for (const Case& c : cases) {
        const auto event = TLYLifecycleEvent::eventWithNotification(c.notification);
        EXPECT_EQ(event->name(), c.name);
        EXPECT_EQ(event->triggersFlush(), c.flushes) << c.name;
        EXPECT_EQ(event->dictionaryRepresentation(), (Value::Dictionary{{"eventId", event->identifier()}}));
    }
    EXPECT_TRUE(TLYLifecycleEvent::installEvent()->triggersFlush());
    EXPECT_FALSE(TLYLifecycleEvent::appLaunchedEvent()->triggersFlush());
    // Two calls give two different identifiers, so each event has its own eventId.
    EXPECT_NE(TLYLifecycleEvent::installEvent()->identifier(), TLYLifecycleEvent::installEvent()->identifier());
}

TEST(TLYEvents, PredefinedEventsCarryTheirAttributesInOrder)
{
    const Value::Dictionary custom{{"plan", "pro"}};
    // The price 9.99 is stored as 9990000 and the success flag true as the string "true"; the null
    // fifth argument adds no attribute, and the expected JSON fixes the order eventId,
    // predefined_type, custom_attributes, predefined_attributes.
    const auto purchase = TLYPredefinedEvent::purchaseEventWithPrice(TLYDecimalNumber::fromString("9.99"), "EUR", true,
                                                                     "Kestrin", Value(), "sku-1", &custom);
    EXPECT_EQ(purchase->name(), "predefined");
    EXPECT_EQ(Value(purchase->dictionaryRepresentation()).toJSON().value(),
              R"({"eventId":")" + purchase->identifier() +
                  R"(","predefined_type":"purchase","custom_attributes":{"plan":"pro"},)"
                  R"("predefined_attributes":{"item_price":9990000,"currency":"EUR","success":"true",)"
                  R"("item_name":"Kestrin","item_id":"sku-1"}})");
    // A price over the limit leaves "item_price" out and keeps the rest.
    const auto tooDear = TLYPredefinedEvent::purchaseEventWithPrice(TLYDecimalNumber::maximumDecimalNumber(), "EUR",
                                                                    false, Value(), Value(), Value(), nullptr);
    EXPECT_EQ(tooDear->predefinedAttributes().dictionaryRepresentation(),
              (Value::Dictionary{{"currency", "EUR"}, {"success", "false"}}));
    const auto level = TLYPredefinedEvent::levelEndEventWithLevelName("one", 12, Value(), nullptr);
    // The score stays a number, while the level name is a string.
    EXPECT_EQ(level->predefinedAttributes().dictionaryRepresentation(),
              (Value::Dictionary{{"level_name", "one"}, {"score", 12}}));
}

// The engine forms a custom event's payload without its dictionary: the text
// must be the dictionary's, byte for byte, whatever the name and attributes.
TEST(TLYEvents, ACustomEventsPayloadTextIsItsDictionarysJSON)
{
    const Value::Dictionary attributes{{"tool", "arrow"}, {"count", 3}, {"ratio", 0.1}, {"ok", true},
                                       {"quote \"\\", "tab\t and \u00e9"}};
    // The names include quotes, a backslash, a newline, a non-ASCII letter and the empty string,
    // each with and without attributes, so every escaping path must match the dictionary's JSON.
    for (const char* name : {"actionCopyButtonPressed", "with \"quotes\"", "back\\slash", "caf\u00e9", "line\nfeed", ""}) {
        for (const Value::Dictionary* given : {&attributes, static_cast<const Value::Dictionary*>(nullptr)}) {
            const TLYCustomEvent event(name, given);
            // appendPayloadJSON must append to what is already in the string; the "kept " prefix
            // shows it does not overwrite.
            std::string text = "kept ";
            ASSERT_TRUE(event.appendPayloadJSON(text)) << name;
            EXPECT_EQ(text, "kept " + Value(event.dictionaryRepresentation()).toJSON().value()) << name;
        }
    }
}

TEST(TLYWriteEventOperation, WritesGoldenLinesWithTheMetadataOnce)
{
    // 1.5 seconds gives the timestamp 1500, in milliseconds.
    os::ManualClock clock(os::Date::fromTimeIntervalSince1970(1.5));
    const auto log = kestrin::testing::makeTemporaryDirectory("log") / "A.log";
    const auto metadata = metadataOf({{"session_id", "s1"}, {"started_at", 1}});

    const Value::Dictionary attributes{{"text", "tab\there\nnew line"}, {"name", "Zo\xC3\xAB"}};
    const auto first = std::make_shared<TLYCustomEvent>("copy", &attributes);
    TLYWriteEventOperation write(first, metadata, log);
    write.main();
    EXPECT_TRUE(write.success());

    const std::string payload = R"({"eventId":")" + first->identifier() +
                                R"(","custom_type":"copy","custom_attributes":{"text":"tab\there\nnew line","name":"Zo)"
                                "\xC3\xAB" R"("}})";
    const std::string metadataJSON = R"({"session_id":"s1","started_at":1})";
    // The metadata line uses the same four fields as an event line, with the metadata JSON as its
    // payload.
    const std::string metadataLine = "1500\tmetadata\t" + std::to_string(metadataJSON.size()) + "\t" + metadataJSON;
    // Field 3 counts bytes: the "ë" is two.
    const std::string firstLine = "1500\tcustom\t" + std::to_string(payload.size()) + "\t" + payload;
    EXPECT_EQ(readText(log), metadataLine + "\n" + firstLine + "\n");

    // After 0.25 seconds more the timestamp is 1750, and the file now has its header, so no second
    // metadata line is written.
    clock.advance(os::Seconds(0.25));
    const auto second = TLYLifecycleEvent::appLaunchedEvent();
    TLYWriteEventOperation again(second, metadata, log);
    again.main();
    const std::string secondPayload = R"({"eventId":")" + second->identifier() + R"("})";
    EXPECT_EQ(readText(log), metadataLine + "\n" + firstLine + "\n1750\tapp_launched\t" +
                                 std::to_string(secondPayload.size()) + "\t" + secondPayload + "\n");
    EXPECT_TRUE(kestrin::testing::tally::decodeLog(readText(log)));
}

TEST(TLYWriteEventOperation, DatesACrashByTheCrashAndStartsItsLogWithTheGivenMetadata)
{
    os::ManualClock clock(os::Date::fromTimeIntervalSince1970(2000.0));
    const auto log = kestrin::testing::makeTemporaryDirectory("log") / "B.log";
    // The crash time is 1234.5678 s, which gives 1234567 ms, dropping the fraction rather than
    // rounding; both the metadata and the crash line use it, not the clock's 2000 s.
    const auto crash = std::make_shared<TLYCrashEvent>(os::Date::fromTimeIntervalSince1970(1234.5678), 0);
    // The previous session's own "started_at" survives; the argument is ignored.
    TLYWriteEventOperation write(crash, metadataOf({{"session_id", "previous"}, {"started_at", 1000}}), log);
    write.main();
    const std::string payload = R"({"eventId":")" + crash->identifier() + R"(","crash_state":"unknown"})";
    // 43 is the byte length of {"session_id":"previous","started_at":1000}.
    EXPECT_EQ(readText(log), "1234567\tmetadata\t43\t{\"session_id\":\"previous\",\"started_at\":1000}\n"
                             "1234567\tapp_crashed\t" + std::to_string(payload.size()) + "\t" + payload + "\n");
}

TEST(TLYWriteEventOperation, FailsWithoutTouchingTheFileWhenALineCannotBeFormed)
{
    const auto folder = kestrin::testing::makeTemporaryDirectory("log");
    const Value::Dictionary invalid{{"bytes", "\xFF\xFE"}}; // not UTF-8: no JSON form
    const auto event = std::make_shared<TLYCustomEvent>("bad", &invalid);

    // A new log whose event cannot be formed must not be left holding only a metadata line.
    TLYWriteEventOperation fresh(event, metadataOf({}), folder / "new.log");
    fresh.main();
    EXPECT_FALSE(fresh.success());
    EXPECT_FALSE(os::files::exists(folder / "new.log")); // no headless file

    // Unformable metadata fails the same way, before anything is written.
    TLYWriteEventOperation badMetadata(TLYLifecycleEvent::appLaunchedEvent(),
                                       metadataOf({{"bytes", "\xFF"}}), folder / "other.log");
    badMetadata.main();
    EXPECT_FALSE(badMetadata.success());
    EXPECT_FALSE(os::files::exists(folder / "other.log"));

    // A path that names a folder cannot be appended to, so the operation reports failure.
    TLYWriteEventOperation directory(TLYLifecycleEvent::appLaunchedEvent(), metadataOf({}), folder);
    directory.main();
    EXPECT_FALSE(directory.success());
}

} // namespace
