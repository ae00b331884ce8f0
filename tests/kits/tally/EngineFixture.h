/*
 * Gives tally engine tests a TLYTallyController built over a fresh temporary home folder, a
 * user-defaults store inside it and a Trestle whose settings factory hands out the test's
 * GivenSettings. A test calls start() first. It then drives the engine through giveSettings(),
 * post() and record(), and each of these waits until the engine is idle, so files can be read
 * straight afterwards. currentSize(), padCurrentLogTo(), packages(), currentLog() and namesOf()
 * inspect the current log and the packages in the events folder, using the tally test decoders.
 */
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kits/TallyKit/TLYFileUtils.h"
#include "kits/TallyKit/TLYTallyController.h"
#include "kits/TallyKit/TLYWriteEventOperation.h"
#include "kits/platform/BBXUserDefaults.h"
#include "kits/platform/Trestle.h"
#include "os/base/Bundle.h"
#include "os/base/Files.h"
#include "os/base/NotificationCenter.h"
#include "os/base/Result.h"
#include "tests/support/TestEnvironment.h"
#include "tests/support/tally/TallyPackage.h"

namespace kestrin::testing::tally {

// The settings download as tests play it: settings() answers what the test
// gave, and giveSettings() announces them as the download does.
class GivenSettings : public TRSSettingsOnboarding {
public:
    // Starts nothing, so the only settings the engine ever sees are the ones the test passed to
    // set().
    void beginSettingsAndOnboardingOperations(const std::optional<std::string>&, const os::Value::Dictionary&) override {}
    os::Value::Dictionary settingsDictionary() const override
    {
        // Reads and set() take the same mutex, so a read never sees a half-replaced dictionary; a
        // copy is returned so nothing refers into settings_ once the lock is released.
        std::lock_guard lock(mutex_);
        return settings_;
    }
    void set(os::Value::Dictionary settings)
    {
        std::lock_guard lock(mutex_);
        settings_ = std::move(settings);
    }

private:
    // Mutable so that the const settingsDictionary() can still lock it.
    mutable std::mutex mutex_;
    os::Value::Dictionary settings_;
};

// An engine over a registry and folders of the test's own.
class EngineTest : public ::testing::Test {
protected:
    using Path = std::filesystem::path;

    void SetUp() override
    {
        // The lambda holds its own copy of the shared_ptr, so every Trestle built here or in
        // restart() receives the same object that giveSettings() fills.
        Trestle::setSettingsAndOnboardingManagerFactory([settings = settings_](const TRSApplicationIdentiferModel*) {
            return settings;
        });
        // The store sits under home_ and is kept across restart(), so whatever the engine saved
        // before a restart is still there after it.
        store_ = std::make_unique<BBXUserDefaults>(home_ / "store", std::string("com.vorlane.kestrin"), nullptr);
        trestle_ = std::make_unique<Trestle>(*store_, os::Bundle::main());
    }
    void TearDown() override { engine_.reset(); }

    void start(const std::optional<std::string>& betaToken = std::nullopt)
    {
        engine_ = std::make_unique<TLYTallyController>(*trestle_, betaToken, root());
        engine_->waitUntilIdle();
    }
    void restart()
    {
        // The engine holds a reference to *trestle_, so it must be destroyed before trestle_ is
        // replaced; doing it the other way round would leave the engine with a dangling Trestle.
        engine_.reset();
        trestle_ = std::make_unique<Trestle>(*store_, os::Bundle::main());
        start();
    }
    void giveSettings(os::Value::Dictionary settings)
    {
        settings_->set(std::move(settings));
        // Posts the same notification a real download would, so the engine reads
        // settingsDictionary() again; the wait lets the test check the outcome straight away.
        os::NotificationCenter::defaultCenter().post(TLYTallyController::kSettingsAvailableNotification);
        engine_->waitUntilIdle();
    }
    void post(const char* notification)
    {
        os::NotificationCenter::defaultCenter().post(notification);
        engine_->waitUntilIdle();
    }
    void record(TLYEventPointer event)
    {
        engine_->logEvent(std::move(event));
        engine_->waitUntilIdle();
    }

    Path root() const { return home_ / "root"; }
    Path events() const { return root() / "events"; }
    std::uint64_t currentSize() const { return TLYFileUtils::fileSizeAtURL(engine_->currentLogURL()); }

    // Appends one well-formed line to the current log so that it is `target`
    // bytes long.
    void padCurrentLogTo(std::uint64_t target)
    {
        // The target must be larger than the current size, because a line can only be added, never
        // removed.
        const std::uint64_t size = currentSize();
        ASSERT_LT(size, target);
        const auto bare = TLYWriteEventOperation::logLineWithTimestamp(os::Date::now(), "custom",
                                                                       {{"eventId", "pad"}, {"pad", ""}});
        // Starts the search just below the answer; for example, size 500, target 1000 and an
        // 80-byte bare line start at k = 412, because a pad of k bytes makes the line about 80 + k
        // bytes plus any extra digits in its length field.
        const std::size_t guess = target - size > bare->size() + 8 ? target - size - bare->size() - 8 : 0;
        for (std::size_t k = guess; k < target; ++k) {
            const auto line = TLYWriteEventOperation::logLineWithTimestamp(
                os::Date::now(), "custom", {{"eventId", "pad"}, {"pad", std::string(k, 'p')}});
            // The + 1 counts the newline that ends the line.
            if (size + line->size() + 1 == target) {
                std::string text = os::files::readTextFile(engine_->currentLogURL()).valueOr("") + *line + "\n";
                ASSERT_TRUE(os::files::writeAtomically(engine_->currentLogURL(), text));
                return;
            }
        }
        // Reached when the length field gains a digit at the same k that would fit, so the line
        // jumps two bytes past the target.
        FAIL() << "cannot pad to " << target;
    }

    // The log lines of every package in the events folder, oldest package
    // first by its first line's time.
    std::vector<std::vector<LogLine>> packages() const
    {
        std::vector<std::vector<LogLine>> decoded;
        // Each package's stem is passed as its boundary, because packages are named after their
        // boundary.
        for (const Path& file : TLYFileUtils::filesWithExtension("multipartmime", events())) {
            const std::string body = os::files::readTextFile(file).valueOr("");
            os::Result<Package> package = decodePackage(body, file.stem().string());
            // A package that fails to decode is reported and skipped, so the others are still
            // returned.
            EXPECT_TRUE(package) << file << ": " << (package ? "" : package.error().localizedDescription());
            if (package)
                decoded.push_back(package->lines);
        }
        // Directory order says nothing about age, so packages are sorted by their first line's
        // time, with ties going to the shorter package; front() requires every decoded package to
        // have at least one line.
        std::sort(decoded.begin(), decoded.end(), [](const auto& a, const auto& b) {
            return a.front().time < b.front().time || (a.front().time == b.front().time && a.size() < b.size());
        });
        return decoded;
    }
    std::vector<LogLine> currentLog() const
    {
        os::Result<std::vector<LogLine>> lines =
            decodeLog(os::files::readTextFile(engine_->currentLogURL()).valueOr(""));
        // Returns an empty list when the log is missing or will not decode.
        return lines ? lines.value() : std::vector<LogLine>{};
    }
    static std::vector<std::string> namesOf(const std::vector<LogLine>& lines)
    {
        std::vector<std::string> names;
        // For example, a custom line whose payload has custom_type "copy" gives "copy", while an
        // app_launched line gives "app_launched".
        for (const LogLine& line : lines)
            names.push_back(line.name == "custom" ? os::Value(line.payload)["custom_type"].stringValue() : line.name);
        return names;
    }

    // Created per test, so no two tests share files.
    Path home_ = makeTemporaryDirectory("engine");
    std::shared_ptr<GivenSettings> settings_ = std::make_shared<GivenSettings>();
    // Declared in the order store, Trestle, engine, so destruction runs in the reverse order and
    // each object goes before the one it refers to.
    std::unique_ptr<BBXUserDefaults> store_;
    std::unique_ptr<Trestle> trestle_;
    std::unique_ptr<TLYTallyController> engine_;
};

} // namespace kestrin::testing::tally
