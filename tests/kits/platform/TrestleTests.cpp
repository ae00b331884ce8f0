/*
 * Tests the Trestle kit registry: checks on the Info.plist's Trestle dictionary, the rules that
 * complete and reorder the kit list, starting kits given as classes, instances or legacy shared
 * instances, per-kit configuration, and the installation and execution identifiers kept in a
 * BBXUserDefaults store. Fake kits record each start in one process-wide list, which tests that
 * check starts clear before acting. The Registry helper makes a new Trestle per simulated launch
 * over one data folder, one bundle and one legacy defaults file. with(), which acts once per
 * process, runs in a death-test child, and the no-build-id case runs in a separately spawned
 * helper program whose output is read back.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include "kits/platform/BBXUserDefaults.h"
#include "kits/platform/Trestle.h"
#include "os/base/Files.h"
#include "os/base/UserDefaults.h"
#include "tests/kits/platform/TestBundle.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestEnvironment.h"

namespace {

using os::Value;
using ::testing::ElementsAre;

// What the fake kits did, in order.
std::vector<std::string>& started()
{
    // A function-local static, so it exists before any fake kit's lambda runs and keeps its
    // contents from one test to the next; that is why tests clear it before starting kits.
    static std::vector<std::string> names;
    return names;
}

// For example, fakeKit("Tally") reports bundle identifier "io.test.Tally" and version "2.0", and
// starting it appends "Tally" to started().
TRSKitClass fakeKit(const std::string& name, const std::string& bundleIdentifier = {})
{
    TRSKit kit;
    // Both strings are captured by value, so the lambda stays valid after the arguments are gone.
    kit.bundleIdentifier = [bundleIdentifier, name] { return bundleIdentifier.empty() ? "io.test." + name : bundleIdentifier; };
    kit.kitDisplayVersion = [] { return std::string("2.0"); };
    kit.initializeIfNeeded = [name] { started().push_back(name); };
    // The third member is left empty; it is the slot that legacy fills below with a function
    // making a shared instance.
    return TRSKitClass{name, kit, {}};
}

// Every test registers the same kits, so the registry's contents do not
// depend on which tests ran before in this process.
struct FakeKits {
    // Registering Tally, Passcode and Viewtrail is what lets the list rules find them; Other is
    // deliberately left out below.
    const TRSKitClass& blackbox = TRSKitClassRegistry::registerKitClass(fakeKit("Blackbox"));
    const TRSKitClass& tally = TRSKitClassRegistry::registerKitClass(fakeKit("Tally"));
    const TRSKitClass& passcode = TRSKitClassRegistry::registerKitClass(fakeKit("Passcode"));
    const TRSKitClass& viewtrail = TRSKitClassRegistry::registerKitClass(fakeKit("Viewtrail"));
    // Not registered: kits the process does not "link".
    TRSKitClass other = fakeKit("Other");
    // It has a bundle identifier and a version but an empty initializeIfNeeded, so starting it
    // records nothing while its version "0.1" still shows up in the kit versions.
    TRSKitClass quiet{"Quiet", TRSKit{[] { return std::string("io.test.Quiet"); }, [] { return std::string("0.1"); }, {}, {}}, {}};
    // It has no TRSKit, only a factory for a shared instance whose start, bundle identifier and
    // version are set; the tests expect it to be started through that instance, with an upgrade
    // warning.
    TRSKitClass legacy{"Legacy", std::nullopt, [] {
                           auto instance = std::make_shared<TRSLegacyKitInstance>();
                           instance->start = [] { started().push_back("Legacy"); };
                           instance->bundleIdentifier = [] { return std::string("io.test.legacy"); };
                           instance->version = [] { return std::string("0.9"); };
                           return instance;
                       }};
    // The instance has a start but no bundle identifier or version, and the tests expect startWith
    // to refuse it as not a valid kit.
    TRSKitClass halfLegacy{"HalfLegacy", std::nullopt, [] {
                               auto instance = std::make_shared<TRSLegacyKitInstance>();
                               instance->start = [] {};
                               return instance;
                           }};
    // It has neither a kit nor a factory, so it is refused as well.
    TRSKitClass notAKit{"NSObject", std::nullopt, {}};
};

// Lets tests pass kit instances instead of classes. It holds only a reference, so the TRSKitClass
// (a FakeKits member) must outlive it.
class FakeKitObject : public TRSKitObject {
public:
    explicit FakeKitObject(const TRSKitClass& kitClass) : kitClass_(kitClass) {}
    const TRSKitClass& kitClass() const override { return kitClass_; }

private:
    const TRSKitClass& kitClass_;
};

// Records the arguments of the single call the start test expects, and returns fixed settings that
// the test reads back through trestle->settings().
class RecordingOnboarding : public TRSSettingsOnboarding {
public:
    void beginSettingsAndOnboardingOperations(const std::optional<std::string>& key,
                                              const Value::Dictionary& versions) override
    {
        APIKey = key;
        kitVersions = versions;
        ++calls;
    }
    Value::Dictionary settingsDictionary() const override { return {{"features", true}}; }

    std::optional<std::string> APIKey;
    Value::Dictionary kitVersions;
    int calls = 0;
};

// Only Blackbox carries a KitInfo, {beta: 1}. The configuration test relies on this: Blackbox
// yields {beta: 1}, Tally (listed without KitInfo) yields an empty dictionary, and the unlisted
// Other yields nullopt.
const Value::Dictionary kValidInfo = {
    {"CFBundleIdentifier", "com.example.app"},
    {"Trestle", Value::dictionary({{"APIKey", "0123abcd"},
                                   {"Kits", Value::array({Value::dictionary({{"KitName", "Blackbox"},
                                                                             {"KitInfo", Value::dictionary({{"beta", 1}})}}),
                                                          Value::dictionary({{"KitName", "Tally"}})})}})},
};

// A registry over a store and a bundle of the test's own.
struct Registry {
    explicit Registry(const Value::Dictionary& info = kValidInfo) : bundle(kestrin::testing::makeBundle(info)) {}

    // Trestle receives a reference to *stores.back(), so each store is kept here for as long as
    // the Registry lives; unique_ptr keeps each store's address fixed as the vector grows.
    std::unique_ptr<Trestle> make()
    {
        // One store a launch, over the same folder.
        stores.push_back(std::make_unique<BBXUserDefaults>(data, std::string("com.example.app"), &legacy));
        return std::make_unique<Trestle>(*stores.back(), bundle);
    }

    std::filesystem::path data = kestrin::testing::makeTemporaryDirectory("data");
    // The older defaults file, where a previous version's installation identifier may be found;
    // tests write to it to simulate an upgrade.
    os::UserDefaults legacy{kestrin::testing::makeTemporaryDirectory("config") / "app.plist"};
    os::Bundle bundle;
    std::vector<std::unique_ptr<BBXUserDefaults>> stores;
};

// Maps kit classes to their names, in order, so expectations read as plain string lists.
std::vector<std::string> names(const std::vector<const TRSKitClass*>& kitClasses)
{
    std::vector<std::string> result;
    for (const TRSKitClass* kitClass : kitClasses)
        result.push_back(kitClass->name);
    return result;
}

TEST(Trestle, InfoPlistValidation)
{
    struct Case {
        const char* what;
        std::optional<Value::Dictionary> info; // nullopt: no Info.plist at all
        const char* reason;                    // of the TRSException, or null
        const char* logLine;                   // expected log line, or null
    };
    // A Kits value that is missing or is not an array is only logged, not thrown: those cases
    // expect no reason, this one log line, and a normal return.
    const char* kitsLine = "[Trestle] [Trestle] Value of Info.plist[Trestle][Kits] should be a NSArray.";
    const char* dictionaryReason = "[Trestle] Value of Info.plist key \"Trestle\" must be a NSDictionary.";
    const char* keyReason = "[Trestle] Value of Info.plist[Trestle][APIKey] must contain your Trestle API Key.";
    const Case cases[] = {
        {"valid", Value::Dictionary{{"Trestle", Value::dictionary({{"APIKey", "k"}, {"Kits", Value::array({})}})}},
         nullptr, nullptr},
        {"no Info.plist", std::nullopt, "[Trestle] Cannot find Info.plist.", nullptr},
        {"no Trestle", Value::Dictionary{{"CFBundleIdentifier", "x"}}, dictionaryReason, nullptr},
        {"Trestle a string", Value::Dictionary{{"Trestle", "k"}}, dictionaryReason, nullptr},
        {"Kits a string", Value::Dictionary{{"Trestle", Value::dictionary({{"APIKey", "k"}, {"Kits", "Blackbox"}})}},
         nullptr, kitsLine},
        {"Kits missing", Value::Dictionary{{"Trestle", Value::dictionary({{"APIKey", "k"}})}}, nullptr, kitsLine},
        {"APIKey missing", Value::Dictionary{{"Trestle", Value::dictionary({{"Kits", Value::array({})}})}}, keyReason,
         nullptr},
        {"APIKey a number", Value::Dictionary{{"Trestle", Value::dictionary({{"APIKey", 42}, {"Kits", Value::array({})}})}},
         keyReason, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        kestrin::testing::LogCapture log;
        // A null pointer stands for an application with no Info.plist at all.
        const Value::Dictionary* info = c.info ? &*c.info : nullptr;
        if (c.reason) {
            try {
                Trestle::validTrestleConfigFromInfoPlist(info);
                ADD_FAILURE() << "no exception";
            } catch (const TRSException& exception) {
                EXPECT_STREQ(exception.name(), "TRSException");
                EXPECT_EQ(exception.reason(), c.reason);
            }
        } else {
            // The returned dictionary equals the Trestle entry as given, even in the cases whose
            // Kits value was bad.
            EXPECT_EQ(Value(Trestle::validTrestleConfigFromInfoPlist(info)), (*c.info)["Trestle"]);
        }
        // Each case allows exactly its one line or none, so a check that throws must not also log.
        if (c.logLine)
            EXPECT_THAT(log.lines(), ElementsAre(c.logLine));
        else
            EXPECT_TRUE(log.lines().empty());
    }
}

TEST(Trestle, KitListRules)
{
    FakeKits kits;
    struct Case {
        const char* what;
        std::vector<const TRSKitClass*> in;
        std::vector<const TRSKitClass*> (*rule)(std::vector<const TRSKitClass*>);
        std::vector<std::string> out;
    };
    // Tally is appended only when Blackbox is present, and never twice; Passcode is appended
    // unless already listed; Viewtrail is moved to the front with the others keeping their order,
    // e.g. {Other, Blackbox, Viewtrail} becomes {Viewtrail, Other, Blackbox}.
    const Case cases[] = {
        {"Tally follows Blackbox", {&kits.blackbox}, Trestle::kitClassesByAddingTallyIfFound, {"Blackbox", "Tally"}},
        {"Tally only with Blackbox", {&kits.other}, Trestle::kitClassesByAddingTallyIfFound, {"Other"}},
        {"Tally not twice", {&kits.tally, &kits.blackbox}, Trestle::kitClassesByAddingTallyIfFound, {"Tally", "Blackbox"}},
        {"Passcode added", {&kits.other}, Trestle::kitClassesByAddingPasscodeIfFound, {"Other", "Passcode"}},
        {"Passcode not twice", {&kits.passcode, &kits.other}, Trestle::kitClassesByAddingPasscodeIfFound,
         {"Passcode", "Other"}},
        {"Viewtrail first", {&kits.other, &kits.blackbox, &kits.viewtrail},
         Trestle::kitClassesByEnsuringViewtrailIsFirst, {"Viewtrail", "Other", "Blackbox"}},
        {"Viewtrail only when listed", {&kits.other}, Trestle::kitClassesByEnsuringViewtrailIsFirst, {"Other"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(names(c.rule(c.in)), c.out);
    }
}

TEST(Trestle, StartsKitsGivenAsClassesOrInstancesInTheFinalOrder)
{
    FakeKits kits;
    Registry registry;
    const FakeKitObject other(kits.other);
    // Both rounds share one Registry, so the second round is a second launch over the same store
    // and has to reach the same results.
    for (bool asInstances : {false, true}) {
        SCOPED_TRACE(asInstances ? "instances" : "classes");
        started().clear();
        std::unique_ptr<Trestle> trestle = registry.make();
        auto onboarding = std::make_shared<RecordingOnboarding>();
        trestle->setSettingsAndOnboardingManager(onboarding);
        if (asInstances)
            trestle->startWith({FakeKitObject(kits.viewtrail), FakeKitObject(kits.blackbox), other});
        else
            trestle->startWith({kits.viewtrail, kits.blackbox, kits.other});

        // Traced from the input Viewtrail, Blackbox, Other: Passcode is appended, then Tally
        // because Blackbox is present, and Viewtrail is already first.
        EXPECT_EQ(names(trestle->kitClasses()),
                  (std::vector<std::string>{"Viewtrail", "Blackbox", "Other", "Passcode", "Tally"}));
        // Kits start in exactly the final list's order, including the unregistered Other that was
        // passed in explicitly.
        EXPECT_EQ(started(), names(trestle->kitClasses()));
        ASSERT_EQ(onboarding->calls, 1);
        EXPECT_EQ(onboarding->APIKey, "0123abcd");
        EXPECT_EQ(onboarding->kitVersions["io.test.Blackbox"], Value("2.0"));
        // Besides each kit's version, the dictionary carries the SDK's own entry.
        EXPECT_EQ(onboarding->kitVersions["io.trestle.sdk.mac"], Value("1.6.11"));
        EXPECT_EQ(trestle->settings()["features"], Value(true));
    }
}

TEST(Trestle, LegacyKitsAreStartedThroughTheirSharedInstanceAndOthersRefused)
{
    FakeKits kits;
    Registry registry;
    std::unique_ptr<Trestle> trestle = registry.make();
    started().clear();
    {
        kestrin::testing::LogCapture log;
        // Quiet is accepted but records nothing because its initializeIfNeeded is empty; Passcode
        // is appended as usual, and Tally is not because Blackbox is absent.
        trestle->startWith({kits.legacy, kits.quiet});
        EXPECT_TRUE(log.contains("[Trestle] Please upgrade to the latest version of \"Legacy\""));
        EXPECT_THAT(started(), ElementsAre("Legacy", "Passcode"));
    }
    // Debug is on only around this one call; turning it off right after makes the second call
    // below run without debug.
    Trestle::setDebug(true);
    kestrin::testing::LogCapture log;
    const Value::Dictionary versions = trestle->kitVersionsByKitBundleIdentifier();
    Trestle::setDebug(false);
    // Only the kits of this start appear: the legacy kit through its instance, Quiet, the appended
    // Passcode, and the SDK entry; Blackbox is absent.
    EXPECT_EQ(Value(versions), Value::dictionary({{"io.test.legacy", "0.9"},
                                                  {"io.test.Quiet", "0.1"},
                                                  {"io.test.Passcode", "2.0"},
                                                  {"io.trestle.sdk.mac", "1.6.11"}}));
    EXPECT_TRUE(log.contains("[Trestle] Initialized with kit versions: "));
    log.clear();
    (void)trestle->kitVersionsByKitBundleIdentifier();
    // The versions line depends on debug mode, so the same call with debug off logs nothing.
    EXPECT_TRUE(log.lines().empty()) << "the versions line is a debug diagnostic";

    // Each refused kit is placed after Blackbox, so an empty started() shows the whole list is
    // checked before any kit starts.
    for (const TRSKitClass* refused : {&kits.notAKit, &kits.halfLegacy}) {
        SCOPED_TRACE(refused->name);
        started().clear();
        try {
            // The temporary Trestle is destroyed at the end of this statement, but its store stays
            // in registry.stores.
            registry.make()->startWith({kits.blackbox, *refused});
            ADD_FAILURE() << "no exception";
        } catch (const TRSException& exception) {
            EXPECT_EQ(exception.reason(), "[Trestle] It appears that \"" + refused->name +
                                              "\" is not a valid Trestle Kit. Please make sure you only pass "
                                              "Trestle Kits to [Trestle with:].");
        }
        EXPECT_TRUE(started().empty());
    }
}

TEST(Trestle, AnUnusableInfoPlistStartsNothing)
{
    FakeKits kits;
    Registry registry({{"CFBundleIdentifier", "com.example.app"}});
    std::unique_ptr<Trestle> trestle = registry.make();
    started().clear();
    // Without a Trestle dictionary the start throws before any kit runs, and no kit list is kept.
    EXPECT_THROW(trestle->startWith({kits.blackbox}), TRSException);
    EXPECT_TRUE(started().empty());
    EXPECT_TRUE(trestle->kitClasses().empty());
}

TEST(Trestle, KitConfigurationComesFromItsKitsEntry)
{
    FakeKits kits;
    Registry registry;
    std::unique_ptr<Trestle> trestle = registry.make();
    // A class and an instance of a listed kit give the same kind of answer; an unlisted kit gives
    // nullopt, not an empty dictionary.
    EXPECT_EQ(trestle->configurationDictionaryForKit(kits.blackbox), (Value::Dictionary{{"beta", 1}}));
    EXPECT_EQ(trestle->configurationDictionaryForKit(FakeKitObject(kits.tally)), Value::Dictionary{});
    EXPECT_EQ(trestle->configurationDictionaryForKit(kits.other), std::nullopt);
}

TEST(Trestle, TheInstallationIdentifierPersistsAndTheExecutionIdentifierIsNewEachLaunch)
{
    Registry registry;
    std::unique_ptr<Trestle> first = registry.make();
    EXPECT_TRUE(first->isFirstInstall());
    // The installation identifier is an uppercase UUID string; the execution identifier is 32
    // lowercase hex digits.
    EXPECT_THAT(first->installID(), ::testing::MatchesRegex("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}"));
    EXPECT_THAT(first->executionIdentifier(), ::testing::MatchesRegex("[0-9a-f]{32}"));

    // A second launch over the same folder finds the stored identifier, so it is not a first
    // install, and gets a new execution identifier.
    std::unique_ptr<Trestle> second = registry.make();
    EXPECT_FALSE(second->isFirstInstall());
    EXPECT_EQ(second->installID(), first->installID());
    EXPECT_NE(second->executionIdentifier(), first->executionIdentifier());
}

TEST(Trestle, AnInstallationIdentifierOfAnOlderVersionIsAdopted)
{
    Registry registry;
    // Simulates an upgrade: the identifier sits only in the older defaults file.
    registry.legacy.setString(Trestle::kInstallationUUIDKey, "E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
    std::unique_ptr<Trestle> trestle = registry.make();
    EXPECT_FALSE(trestle->isFirstInstall());
    EXPECT_EQ(trestle->installID(), "E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
    // An adopted identifier is removed from the older file.
    EXPECT_TRUE(registry.legacy.objectForKey(Trestle::kInstallationUUIDKey).isNull());
    // A further launch still gets it, so it must have been written to the new store.
    EXPECT_EQ(registry.make()->installID(), "E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
}

// A store whose file is there but could not be read (no descriptor left
// when it was opened) does not make a first install, and no new identifier
// reaches the file, not even through a later synchronize of the same store.
TEST(Trestle, AStoreThatCouldNotBeReadMakesNoFirstInstall)
{
    Registry registry;
    // This first launch writes an identifier, which the rest of the test checks is kept.
    const std::string original = registry.make()->installID();
    const std::filesystem::path file = registry.stores.back()->fileURL();

    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit none = saved;
    // A soft limit of zero open descriptors makes the store's open of its file fail. The limit is
    // restored right after construction so that the test and the framework can open files again.
    none.rlim_cur = 0;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &none), 0);
    auto starved = std::make_unique<BBXUserDefaults>(registry.data, std::string("com.example.app"), &registry.legacy);
    ::setrlimit(RLIMIT_NOFILE, &saved);
    // Confirms that the failed read was actually produced, rather than an empty store.
    ASSERT_TRUE(starved->readFailed());

    kestrin::testing::LogCapture log;
    Trestle trestle(*starved, registry.bundle);
    EXPECT_FALSE(trestle.isFirstInstall());
    // Neither the stored identifier nor a first install: a fresh identifier for this launch only.
    EXPECT_NE(trestle.installID(), original);
    EXPECT_THAT(trestle.installID(), ::testing::MatchesRegex("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}"));
    EXPECT_TRUE(log.contains(
        "[Trestle] the kits' store could not be read: using an installation identifier for this launch only"));

    // Synchronizing succeeds, yet the file still holds the original identifier, so the launch-only
    // one never reaches it.
    EXPECT_TRUE(starved->synchronize());
    EXPECT_EQ(os::Value::fromPropertyList(os::files::readFile(file).value()).value()[Trestle::kInstallationUUIDKey],
              Value(original));
    EXPECT_EQ(registry.make()->installID(), original);
}

// What a child program printed on its standard output and error, once it has exited (nullopt when it
// could not be started or did not exit by itself).
std::optional<std::string> outputOf(const std::string& program, std::vector<std::string> arguments)
{
    const std::filesystem::path output = kestrin::testing::makeTemporaryDirectory("child") / "output";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's standard output is opened onto the file, and the next action duplicates it onto
    // standard error, so both streams land in the one file.
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    // The helper program is looked up next to the running test executable through /proc/self/exe.
    const std::string path = (std::filesystem::read_symlink("/proc/self/exe").parent_path() / program).string();
    arguments.insert(arguments.begin(), path);
    std::vector<char*> argv;
    // The pointers refer into arguments, which stays alive and unchanged until the spawn below.
    for (std::string& argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int error = ::posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    // When posix_spawn fails, short-circuiting skips waitpid. A signal or a nonzero exit also
    // yields nullopt.
    if (error != 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return std::nullopt;
    const os::Result<os::Value::Data> bytes = os::files::readFile(output);
    return bytes ? std::optional<std::string>(std::string(bytes->begin(), bytes->end())) : std::nullopt;
}

// An executable without a build id has no instance identifier: the settings manager is still made,
// asks for the settings without one, and the registry says why.
TEST(Trestle, WithoutABuildIdTheSettingsAreAskedForWithoutAnInstance)
{
    const std::filesystem::path store = kestrin::testing::makeTemporaryDirectory("data");
    // The helper receives a new store folder and a bundle built from kValidInfo.
    const std::optional<std::string> output =
        outputOf("trestle-without-build-id", {store.string(), kestrin::testing::makeBundle(kValidInfo).string()});
    ASSERT_TRUE(output);
    // This log line comes from standard error, which outputOf collects together with standard
    // output.
    EXPECT_THAT(*output, ::testing::HasSubstr("[Trestle] the executable carries no build id"));
    EXPECT_THAT(*output, ::testing::MatchesRegex(
                             "(.|\n)*install: [0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}\n(.|\n)*"));
    EXPECT_THAT(*output, ::testing::HasSubstr(std::string("settings: ") + kestrin::testing::kRefusedKitServiceURL +
                                              "/spi/v2/platforms/mac/apps/"));
    EXPECT_THAT(*output, ::testing::HasSubstr("/settings?build_version="));
    // Without a build id, the settings request carries no instance parameter.
    EXPECT_THAT(*output, ::testing::Not(::testing::HasSubstr("instance=")));
}

// Two with() calls, in the death-test child; its exit status says whether
// every expectation held.
[[noreturn]] void callWithTwiceAndExit(const std::filesystem::path& bundle)
{
    ::setenv(os::Bundle::kBundleDirEnvironment, bundle.c_str(), 1);
    FakeKits kits;
    started().clear();
    kestrin::testing::LogCapture log;
    // Blackbox starts, followed by the appended Passcode and Tally, and the returned object is the
    // shared SDK.
    Trestle& first = Trestle::with({kits.blackbox});
    EXPECT_EQ(&first, &Trestle::sharedSDK());
    EXPECT_FALSE(log.contains("called multiple times"));
    EXPECT_THAT(started(), ElementsAre("Blackbox", "Passcode", "Tally"));

    // The second call returns the same object, starts nothing (Other never appears in started()),
    // and logs its warning exactly once.
    Trestle& second = Trestle::with({kits.other});
    EXPECT_EQ(&second, &first);
    EXPECT_THAT(started(), ElementsAre("Blackbox", "Passcode", "Tally"));
    const std::vector<std::string> lines = log.lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(),
                         "[Trestle] [Trestle +with] called multiple times. Only the first call is honored, please "
                         "pass all kits you wish to initialize"),
              1);
    EXPECT_FALSE(Trestle::sharedSDK().installID().empty());
    // The parent sees only the exit status, so the child's own failures are turned into exit code
    // 1.
    std::exit(::testing::Test::HasFailure() ? 1 : 0);
}

// with() acts once per process and the main bundle is read once per process,
// so the calls run in a process of their own: the threadsafe death-test style
// starts the child afresh instead of forking this one, whatever ran before.
// A store that cannot be written (a file where its folder belongs) would make
// every launch a first install with a new identifier: the failed write is
// logged and no first install reported.
TEST(Trestle, AStoreThatCannotBeWrittenMakesNoFirstInstall)
{
    Registry registry;
    ASSERT_TRUE(os::files::createDirectory(registry.data / "com.example.app"));
    // A plain file occupies the path where the store expects its folder, so every write of the
    // store fails.
    ASSERT_TRUE(os::files::writeAtomically(registry.data / "com.example.app" / "com.blackbox", std::string_view("x")));
    // Two launches: if the identifier were reported as new on each, the second launch would also
    // claim a first install.
    for (int launch = 0; launch < 2; ++launch) {
        kestrin::testing::LogCapture log;
        std::unique_ptr<Trestle> trestle = registry.make();
        EXPECT_FALSE(trestle->isFirstInstall()) << launch;
        EXPECT_THAT(trestle->installID(),
                    ::testing::MatchesRegex("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}"));
        // The store logs its own failed open, and Trestle then logs that the store could not be
        // written.
        EXPECT_TRUE(log.contains("[Trestle:UserDefaults] Unable to open file for writing at path")) << launch;
        EXPECT_TRUE(log.contains("[Trestle] the kits' store could not be written")) << launch;
    }
}

TEST(Trestle, WithStartsOnlyOnceAndLogsEveryLaterCall)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::filesystem::path bundle = kestrin::testing::makeBundle(kValidInfo);
    // The empty pattern accepts any output on standard error; only the exit code decides.
    EXPECT_EXIT(callWithTwiceAndExit(bundle), ::testing::ExitedWithCode(0), "");
}

} // namespace
