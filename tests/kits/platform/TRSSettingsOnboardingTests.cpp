/*
 * Tests the settings and onboarding sequence against a local HTTPS service that is scripted with
 * replies and pinned to a test root certificate. A manager built from an application identifier
 * model first downloads the settings with a GET. A "new" app status then leads to a multipart
 * create (POST) and a second download, an update-required flag leads to a PUT, and any other reply
 * ends the sequence; each road posts the settings-available notification once. Further tests cover
 * the stored settings file and folder, malformed or unreadable files, the order in which endpoints
 * are configured, and a full start through Trestle::with in a child process. A global environment
 * points the main bundle at a generated Info.plist before any test runs.
 */
#include "kits/platform/TRSSettingsOnboardingManager.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include <sys/resource.h>
#include <sys/stat.h>

#include "kits/platform/TRSKit.h"
#include "kits/platform/TRSSystemInfo.h"
#include "kits/platform/network/TRSNetworkClient.h"
#include "os/base/Bundle.h"
#include "os/base/Files.h"
#include "os/base/NotificationCenter.h"
#include "tests/kits/platform/TestBundle.h"
#include "tests/support/Eventually.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestEnvironment.h"
#include "tests/support/standin/StandInKitService.h"
#include "tests/support/standin/TestCertificates.h"

namespace {

using kestrin::standin::HttpServer;
using kestrin::standin::StandInKitService;
using kestrin::standin::TestCertificates;
using kestrin::testing::eventually;

// These bytes are written as the main bundle's AppIcon.png, and the create request must upload
// them unchanged.
constexpr std::uint8_t kIconPNG[] = {
    0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44, 0x52, 0x00,
    0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x04, 0x00, 0x00, 0x00, 0xb5, 0x1c, 0x0c, 0x02, 0x00,
    0x00, 0x00, 0x0b, 0x49, 0x44, 0x41, 0x54, 0x78, 0xda, 0x63, 0x64, 0x60, 0x00, 0x00, 0x00, 0x06, 0x00,
    0x02, 0x30, 0x81, 0xd0, 0x2f, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};

// The Info.plist of the tests' main bundle: a bundle identifier with a slash
// (kept in the settings folder), an icon, a "Blackbox" configuration and
// device identifiers switched off unless `reportIdentifiers`.
std::filesystem::path makeMainBundle(bool reportIdentifiers)
{
    // Only ConfigureEndpoint is given here, so the configuration test can tell the Info.plist
    // value apart from the default that SettingsEndpoint falls back to.
    os::Value::Dictionary blackbox;
    blackbox.set("ConfigureEndpoint", "https://configure.from-plist.invalid");
    os::Value::Dictionary trestle;
    trestle.set("APIKey", "test-api-key");
    trestle.set("Kits", os::Value::Array{});
    trestle.set("ReportIdentifiers", reportIdentifiers);
    os::Value::Dictionary info;
    // The slash turns into an underscore in URL paths and form values, but stays a folder
    // separator in the settings path under the caches directory.
    info.set("CFBundleIdentifier", "com.vorlane/kestrin-tests");
    info.set("CFBundleVersion", "42");
    info.set("CFBundleShortVersionString", "1.2");
    info.set("CFBundleName", "Kestrin Tests");
    info.set("CFBundleIconFile", "AppIcon");
    info.set("Blackbox", blackbox);
    info.set("Trestle", trestle);
    const std::filesystem::path folder = kestrin::testing::makeBundle(info);
    std::ofstream(folder / "AppIcon.png", std::ios::binary)
        .write(reinterpret_cast<const char*>(kIconPNG), sizeof kIconPNG);
    return folder;
}

// The main bundle is read once per process: it is set before any test runs.
class MainBundle : public ::testing::Environment {
public:
    void SetUp() override
    {
        // A variable that is already set is kept, so a bundle chosen from outside the process wins
        // over the generated one.
        if (!std::getenv(os::Bundle::kBundleDirEnvironment))
            ::setenv(os::Bundle::kBundleDirEnvironment, makeMainBundle(false).c_str(), 1);
    }
};
// Registering during static initialisation hands the environment to gtest, which runs its SetUp
// before the first test; the pointer itself is never read.
[[maybe_unused]] ::testing::Environment* const mainBundle = ::testing::AddGlobalTestEnvironment(new MainBundle);

std::vector<os::Certificate> testRoot()
{
    // The only root the manager's client trusts, so a server certified by another root fails the
    // handshake.
    return os::Certificate::fromPEM(TestCertificates::shared().rootPEM);
}

// Counts the notification.
struct Announcements {
    std::atomic<int> count{0};
    // The count is atomic because tests poll it from their own thread while the running sequence
    // posts the notification.
    os::ObserverToken token = os::NotificationCenter::defaultCenter().addObserver(
        TRSSettingsOnboardingManager::kSettingsAvailableNotification, nullptr, nullptr,
        [this](const os::Notification&) { ++count; });
};

struct SettingsTest : ::testing::Test {
    // Each test gets its own service, and the counter is registered before any manager starts, so
    // an early notification is not missed.
    StandInKitService service{kestrin::standin::httpsOptions(TestCertificates::shared().server)};
    Announcements announcements;
    std::shared_ptr<TRSSettingsOnboardingManager> manager;

    // The environment wins over the Info.plist, so both endpoints reach this test's service;
    // removing the settings folder means every test starts with nothing stored.
    void SetUp() override
    {
        ::setenv("SettingsEndpoint", service.url().c_str(), 1);
        ::setenv("ConfigureEndpoint", service.url().c_str(), 1);
        (void)os::files::removeRecursively(TRSSettingsOnboardingManager::settingsDirectoryPath());
    }
    // Unset so that no later test reaches a service that has already been destroyed.
    void TearDown() override
    {
        ::unsetenv("SettingsEndpoint");
        ::unsetenv("ConfigureEndpoint");
    }

    // The advertising token is handed over as a closure. The main bundle's ReportIdentifiers is
    // false, so the token is not sent; the kits map kit names to versions and reappear as
    // app[build][libraries][…] form fields.
    void start(std::optional<std::string> advertisingToken = "ad-token")
    {
        std::optional<TRSApplicationIdentiferModel> model = TRSApplicationIdentiferModel::initWithInstallID("install-1");
        ASSERT_TRUE(model);
        manager = TRSSettingsOnboardingManager::make(*model, testRoot(), [advertisingToken] { return advertisingToken; });
        os::Value::Dictionary kits;
        kits.set("io.trestle.blackbox.mac", "3.10.1");
        kits.set("io.trestle.sdk.mac", "1.6.11");
        manager->beginSettingsAndOnboardingOperations("test-api-key", kits);
    }
    // The sequence has ended once the client's session has let go of it.
    bool ended() { return manager->networkClient().use_count() == 1; }
    // The methods of the recorded requests, in the order they arrived.
    std::vector<std::string> roads()
    {
        std::vector<std::string> seen;
        for (const auto& recorded : service.requests())
            seen.push_back(recorded.request.method);
        return seen;
    }
    // The folder is created first because SetUp removed it; the text is written as given, whether
    // or not it is valid JSON.
    void writeSettings(const std::string& text)
    {
        ASSERT_TRUE(os::files::createDirectory(TRSSettingsOnboardingManager::settingsDirectoryPath()));
        std::ofstream(TRSSettingsOnboardingManager::settingsPath()) << text;
    }
};

TEST_F(SettingsTest, TheThreeRoadsOfTheSettings)
{
    // Each case scripts the first download's reply and lists the methods expected to follow; the
    // second scripted reply is only used on the create road.
    struct Case {
        const char* name;
        std::string first;
        std::vector<std::string> requests;
    } cases[] = {
        {"new: create, then download again", StandInKitService::settingsJSON("new", false), {"GET", "POST", "GET"}},
        {"update required", StandInKitService::settingsJSON("activated", true), {"GET", "PUT"}},
        {"neither", StandInKitService::settingsJSON("activated", false), {"GET"}},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        // A service of its own for each case, so requests from earlier cases are not counted; the
        // environment is then pointed at it instead of the fixture's service.
        StandInKitService road(kestrin::standin::httpsOptions(TestCertificates::shared().server));
        ::setenv("SettingsEndpoint", road.url().c_str(), 1);
        ::setenv("ConfigureEndpoint", road.url().c_str(), 1);
        road.scriptSettings({{200, test.first, {}}, {200, StandInKitService::settingsJSON("activated", false), {}}});
        Announcements announced;
        std::optional<TRSApplicationIdentiferModel> model = TRSApplicationIdentiferModel::initWithInstallID("install-1");
        // No advertising token and no kits, which is enough for every road.
        auto roadManager = TRSSettingsOnboardingManager::make(*model, testRoot(), [] { return std::nullopt; });
        roadManager->beginSettingsAndOnboardingOperations("test-api-key", {});
        // The same end condition as ended(), applied to this case's manager.
        ASSERT_TRUE(eventually([&] { return roadManager->networkClient().use_count() == 1; }));
        std::vector<std::string> seen;
        for (const auto& recorded : road.requests())
            seen.push_back(recorded.request.method);
        EXPECT_EQ(seen, test.requests);
        // Every road announces exactly once, including the create road with its two downloads.
        EXPECT_EQ(announced.count.load(), 1);
        EXPECT_TRUE(os::files::exists(TRSSettingsOnboardingManager::settingsPath()));
        EXPECT_TRUE(roadManager->settingsDictionary().find("app"));
    }
}

TEST_F(SettingsTest, TheNotificationOfACreateComesAfterTheSecondDownload)
{
    service.scriptSettings({{200, StandInKitService::settingsJSON("new", false), {}},
                            {200, StandInKitService::settingsJSON("activated", false), {}}});
    // The delay on every reply leaves time to see the POST arrive while the second download is
    // still pending.
    service.server().setLatency(std::chrono::milliseconds(100));
    start();
    ASSERT_TRUE(eventually([&] { return service.count("POST") == 1; }));
    EXPECT_EQ(announcements.count.load(), 0); // not before the second download
    ASSERT_TRUE(eventually([&] { return ended(); }));
    EXPECT_EQ(announcements.count.load(), 1);
    // The model reflects the second download, not the first reply with its "new" status.
    EXPECT_EQ(manager->settingsModel().appStatus(), "activated");
    EXPECT_TRUE(manager->hasAttemptedAppConfigure());

    const auto requests = service.requests();
    ASSERT_EQ(requests.size(), 3u);
    std::vector<std::string> fields;
    // The create request is multipart, and its fields are checked by name and in order.
    for (const auto& part : requests[1].parts)
        fields.push_back(part.name);
    EXPECT_EQ(fields, (std::vector<std::string>{
                          "app[identifier]", "app[instance_identifier]", "app[name]", "app[build_version]",
                          "app[display_version]", "app[source]", "app[minimum_sdk_version]", "app[built_sdk_version]",
                          "app[build][libraries][io.trestle.blackbox.mac]", "app[build][libraries][io.trestle.sdk.mac]",
                          "app[slices][][arch]", "app[slices][][uuid]", "app[icon][hash]", "app[icon][prerendered]",
                          "app[icon][width]", "app[icon][height]", "app[icon][data]"}));
    const auto& parts = requests[1].parts;
    // The bundle identifier with its slash turned into an underscore.
    EXPECT_EQ(parts[0].value, "com.vorlane_kestrin-tests");
    EXPECT_EQ(parts[1].value, manager->appIdentifierModel().instanceIdentifier());
    // CFBundleVersion from the main bundle.
    EXPECT_EQ(parts[3].value, "42");
    // The version of the first kit passed to start().
    EXPECT_EQ(parts[8].value, "3.10.1");
    EXPECT_EQ(parts[14].value, "1");
    // The icon is sent as a file part named icon.png with a PNG content type, holding the bundle's
    // bytes.
    EXPECT_EQ(parts[16].fileName, "icon.png");
    EXPECT_EQ(parts[16].contentType, "image/png");
    EXPECT_EQ(parts[16].value, std::string(reinterpret_cast<const char*>(kIconPNG), sizeof kIconPNG));
    // The create goes to the v1 path, while settings are fetched from v2.
    EXPECT_EQ(requests[1].request.path, "/spi/v1/platforms/mac/apps");
}

// An executable without a build id: the same road, with no instance identifier and no slices.
TEST_F(SettingsTest, WithoutTheExecutablesIdentityNoInstanceOrSliceIsSent)
{
    service.scriptSettings({{200, StandInKitService::settingsJSON("new", false), {}},
                            {200, StandInKitService::settingsJSON("activated", false), {}}});
    // A model without executable information has no instance identifier and no architecture or
    // UUID slices, so those fields are left out of both the query and the form.
    manager = TRSSettingsOnboardingManager::make(TRSApplicationIdentiferModel::withoutExecutableInfo("install-1"),
                                                 testRoot(), [] { return std::nullopt; });
    manager->beginSettingsAndOnboardingOperations("test-api-key", {});
    ASSERT_TRUE(eventually([&] { return ended(); }));
    EXPECT_EQ(announcements.count.load(), 1);
    const auto requests = service.requests();
    ASSERT_EQ(requests.size(), 3u);
    // With no instance parameter in the query, icon_hash is still present, and it comes after
    // another parameter.
    EXPECT_EQ(requests[0].request.query.find("instance"), std::string::npos) << requests[0].request.query;
    EXPECT_NE(requests[0].request.query.find("&icon_hash="), std::string::npos) << requests[0].request.query;
    std::vector<std::string> fields;
    for (const auto& part : requests[1].parts)
        fields.push_back(part.name);
    EXPECT_EQ(fields, (std::vector<std::string>{"app[identifier]", "app[name]", "app[build_version]",
                                                "app[display_version]", "app[source]", "app[minimum_sdk_version]",
                                                "app[built_sdk_version]", "app[icon][hash]", "app[icon][prerendered]",
                                                "app[icon][width]", "app[icon][height]", "app[icon][data]"}));
}

TEST_F(SettingsTest, TheSettingsRequestCarriesItsHeadersAndQueryInOrder)
{
    start("ad-token");
    ASSERT_TRUE(eventually([&] { return ended(); }));
    ASSERT_EQ(service.requests().size(), 1u);
    const kestrin::standin::HttpRequest request = service.requests()[0].request;
    // The identifier in the path has its slash replaced, as in the create form.
    EXPECT_EQ(request.path, "/spi/v2/platforms/mac/apps/com.vorlane_kestrin-tests/settings");
    const std::string icon = manager->appIdentifierModel().icon()->dataHash();
    // The exact string fixes both the order and the values: CFBundleVersion 42,
    // CFBundleShortVersionString 1.2, this model's instance identifier, and the SHA-1 of the
    // bundle's icon.
    EXPECT_EQ(request.query, "build_version=42&display_version=1.2&instance=" +
                                 manager->appIdentifierModel().instanceIdentifier() + "&icon_hash=" + icon + "&source=1");
    std::vector<std::string> names;
    // Only the headers of interest are kept, in the order they were sent, so the comparison checks
    // order as well as presence.
    for (const auto& [name, value] : request.headers)
        if (name.starts_with("x-blackbox") || name == "accept" || name == "user-agent" || name.starts_with("accept-"))
            names.push_back(name);
    std::vector<std::string> expected{"user-agent", "accept-charset", "accept-language", "x-blackbox-developer-token",
                                      "x-blackbox-api-client-id", "x-blackbox-api-client-display-version",
                                      "x-blackbox-api-client-build-version", "x-blackbox-api-key", "accept",
                                      "x-blackbox-installation-id"};
    if (TRSHardwareModel()) // where the machine names one
        expected.push_back("x-blackbox-device-model");
    // Likewise, the OS build header is expected only when the kernel reports a version.
    if (TRSOSBuildVersion())
        expected.push_back("x-blackbox-os-build-version");
    expected.push_back("x-blackbox-os-display-version");
    expected.push_back("x-blackbox-api-client-version");
    EXPECT_EQ(names, expected) << "no advertising token: the Info.plist's \"ReportIdentifiers\" is false";
    EXPECT_EQ(*request.header("x-blackbox-installation-id"), "install-1");
    EXPECT_EQ(*request.header("accept"), "application/json");
    EXPECT_EQ(*request.header("x-blackbox-api-key"), "test-api-key");
}

TEST_F(SettingsTest, EarlierSettingsStayWhenTheDownloadFailsOrIsNoJSONObject)
{
    const std::string earlier = StandInKitService::settingsJSON("earlier", false);
    // A 304 keeps the earlier settings yet counts as a finished download and announces; the other
    // replies announce nothing.
    struct Case {
        const char* name;
        StandInKitService::Reply reply;
        int notifications;
    } cases[] = {
        {"client error", {422, R"({"error":"no"})", {}}, 0},
        {"200 without JSON", {200, "<html>maintenance</html>", {}}, 0},
        {"200 with a JSON array", {200, "[1,2]", {}}, 0},
        {"304, nothing new", {304, "", {}}, 1},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        writeSettings(earlier);
        std::ofstream(TRSSettingsOnboardingManager::settingsDirectoryPath() / "leftover") << "x";
        service.scriptSettings({test.reply});
        Announcements announced;
        // Capture starts before start(), so the failure line written by the running sequence is
        // caught.
        kestrin::testing::LogCapture log;
        start();
        ASSERT_TRUE(eventually([&] { return ended(); }));
        EXPECT_EQ(announced.count.load(), test.notifications);
        EXPECT_EQ(manager->settingsModel().appStatus(), "earlier");
        if (test.notifications == 0) {
            // Only the failing replies log the download failure; the 304 does not.
            EXPECT_TRUE(log.contains("[Trestle] failed to download settings"));
        }
    }
}

TEST_F(SettingsTest, ANewDownloadReplacesTheFileAndClearsTheFolder)
{
    writeSettings(StandInKitService::settingsJSON("earlier", false));
    const auto leftover = TRSSettingsOnboardingManager::settingsDirectoryPath() / "leftover";
    std::ofstream(leftover) << "x";
    start();
    ASSERT_TRUE(eventually([&] { return ended(); }));
    EXPECT_EQ(manager->settingsModel().appStatus(), "activated");
    // A successful download removes every other file in the settings folder, leaving only
    // settings.json.
    EXPECT_FALSE(os::files::exists(leftover));
    EXPECT_EQ(*os::files::list(TRSSettingsOnboardingManager::settingsDirectoryPath()),
              std::vector<std::string>{"settings.json"});
    // The identifier's slash stays a subfolder under the SDK's data folder.
    EXPECT_TRUE(TRSSettingsOnboardingManager::settingsPath().string().find(
                    "/io.trestle.sdk.mac.data/com.vorlane/kestrin-tests/settings.json") != std::string::npos);
}

TEST_F(SettingsTest, AMalformedSettingsFileIsDeletedOnFirstRead)
{
    // Broken JSON, a JSON array, a JSON string, and a file made far too large are all treated as
    // malformed.
    for (const char* text : {"{not json", "[]", "\"text\"", "sparse"}) {
        writeSettings(text);
        if (std::string_view(text) == "sparse") { // far larger than any settings
            ASSERT_TRUE(kestrin::testing::makeSparseFile(TRSSettingsOnboardingManager::settingsPath()));
        }
        // Constructing logs nothing; the read and its error line come at settingsDictionary, which
        // is why capture begins in between.
        TRSSettings settings(TRSSettingsOnboardingManager::settingsPath());
        kestrin::testing::LogCapture log;
        EXPECT_FALSE(settings.settingsDictionary()) << text;
        // The malformed file is deleted, unlike the unreadable ones in the next test.
        EXPECT_FALSE(os::files::exists(TRSSettingsOnboardingManager::settingsPath())) << text;
        EXPECT_TRUE(log.contains("[Trestle] Could not load settings with error:")) << text;
    }
}

// A file that merely cannot be read now (no descriptor left, a FIFO in its
// place) may be sound: it stays, and a later read finds it.
// The undefined-behaviour sanitizer checks an object's dynamic type through a
// pipe of its own, which cannot be made once no descriptor is left: under it a
// read with no descriptor left reports a false type error.
extern "C" void __ubsan_handle_dynamic_type_cache_miss_abort() __attribute__((weak));

TEST_F(SettingsTest, AnUnreadableSettingsFileIsKept)
{
    const std::filesystem::path path = TRSSettingsOnboardingManager::settingsPath();
    // A weak symbol's address is null unless the sanitizer runtime is linked in, so the
    // descriptor-limit part runs only without that runtime.
    if (&__ubsan_handle_dynamic_type_cache_miss_abort == nullptr) {
        writeSettings(R"({"app":{"status":"activated"}})");
        TRSSettings settings(path);
        kestrin::testing::LogCapture log;
        rlimit saved{};
        ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
        rlimit none = saved;
        // A soft limit of zero makes every open fail, so a sound file cannot be read.
        none.rlim_cur = 0;
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &none), 0);
        // The result is saved and the limit restored before any expectation runs.
        const bool read = settings.settingsDictionary().has_value();
        ::setrlimit(RLIMIT_NOFILE, &saved);
        EXPECT_FALSE(read);
        EXPECT_TRUE(log.contains("[Trestle] Could not load settings with error:"));
        ASSERT_TRUE(os::files::exists(path));
        // With descriptors back, the same object reads the file, so the failed read neither
        // deleted it nor left an empty result behind.
        EXPECT_EQ(settings.appStatus(), "activated");
    }
    {
        std::filesystem::remove(path);
        std::filesystem::create_directories(path.parent_path());
        // A FIFO in place of the file is not read as settings, and it must not be removed.
        ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
        TRSSettings settings(path);
        EXPECT_FALSE(settings.settingsDictionary());
        EXPECT_TRUE(std::filesystem::is_fifo(path));
        // Removed so that later tests do not find a FIFO at the settings path.
        std::filesystem::remove(path);
    }
}

TEST_F(SettingsTest, AServerOfAForeignCAReceivesNothing)
{
    // A server whose certificate chains to a different root; only the settings endpoint is pointed
    // at it.
    StandInKitService foreign(kestrin::standin::httpsOptions(TestCertificates::shared().foreignServer));
    ::setenv("SettingsEndpoint", foreign.url().c_str(), 1);
    start();
    ASSERT_TRUE(eventually([&] { return ended(); }));
    // No request reaches the handler, because the pinned handshake fails first.
    EXPECT_TRUE(foreign.requests().empty());
    // The client gives up on the handshake before the server's side of it ends.
    EXPECT_TRUE(eventually([&] { return foreign.server().failedHandshakes() >= 1u; }));
    // A download that never happened announces nothing.
    EXPECT_EQ(announcements.count.load(), 0);
}

TEST(SettingsConfigurationTest, TheEnvironmentWinsOverTheInfoPlistOverTheDefault)
{
    ::unsetenv("ConfigureEndpoint");
    ::unsetenv("SettingsEndpoint");
    // With the environment cleared, ConfigureEndpoint falls back to the Info.plist's Blackbox
    // entry, and SettingsEndpoint, which the Info.plist lacks, falls back to the built-in default.
    EXPECT_EQ(TRSSettingsOnboardingManager::valueForConfigurationKey("ConfigureEndpoint"),
              "https://configure.from-plist.invalid");
    EXPECT_EQ(TRSSettingsOnboardingManager::valueForConfigurationKey("SettingsEndpoint"),
              TRSSettingsOnboardingManager::kDefaultSettingsEndpoint);
    ::setenv("ConfigureEndpoint", "https://configure.from-environment.invalid", 1);
    EXPECT_EQ(TRSSettingsOnboardingManager::valueForConfigurationKey("ConfigureEndpoint"),
              "https://configure.from-environment.invalid");
    ::unsetenv("ConfigureEndpoint");
}

// A process of its own (the registry starts once, the main bundle is read
// once): Trestle::with against the HTTPS stand-in pinned to its root, with no
// main loop running; the exit status says whether every expectation held.
[[noreturn]] void startTheKitsAndExit(bool reportIdentifiers)
{
    ::setenv(os::Bundle::kBundleDirEnvironment, makeMainBundle(reportIdentifiers).c_str(), 1);
    StandInKitService service(kestrin::standin::httpsOptions(TestCertificates::shared().server));
    service.scriptSettings({{200, StandInKitService::settingsJSON("new", false), {}},
                            {200, StandInKitService::settingsJSON("activated", false), {}}});
    ::setenv("SettingsEndpoint", service.url().c_str(), 1);
    ::setenv("ConfigureEndpoint", service.url().c_str(), 1);
    Announcements announcements;
    // Trestle then builds its settings manager with this root, so its client accepts the local
    // service.
    TRSSettingsOnboardingManager::installAsTrestleFactory(testRoot());
    // Set before Trestle::with, so the first request can carry the token when ReportIdentifiers
    // allows it.
    Trestle::sharedSDK().setAdvertisingToken("ad-token");
    Trestle::with({});
    // Waits for both the single announcement and the third request.
    EXPECT_TRUE(eventually([&] { return announcements.count.load() == 1 && service.requests().size() == 3; }));
    // The pause lets a late second announcement show up before the count is checked again.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(announcements.count.load(), 1);
    const auto requests = service.requests();
    EXPECT_EQ(requests.size(), 3u);
    if (requests.size() == 3) {
        EXPECT_EQ(requests[0].request.method, "GET");
        EXPECT_EQ(requests[1].request.method, "POST");
        EXPECT_EQ(requests[1].parts.back().fileName, "icon.png");
        EXPECT_EQ(requests[2].request.method, "GET");
        // The advertising-token header is present only when the bundle's ReportIdentifiers is
        // true.
        EXPECT_EQ(requests[0].request.header("x-blackbox-advertising-token") != nullptr, reportIdentifiers);
    }
    // The settings are stored under the caches directory, with the identifier's slash kept as a
    // subfolder.
    EXPECT_TRUE(os::files::exists(os::files::cachesDirectory() / "io.trestle.sdk.mac.data" /
                                  "com.vorlane/kestrin-tests" / "settings.json"));
    // The shared SDK returns the settings from the second download, whose status is "activated".
    const os::Value::Dictionary settings = Trestle::sharedSDK().settings();
    const os::Value* app = settings.find("app");
    EXPECT_TRUE(app && app->isDictionary() && *(*app)["status"].asString() == "activated");
    // The parent process sees only the exit code, so the failures recorded in this child are
    // turned into it.
    std::exit(::testing::Test::HasFailure() ? 1 : 0);
}

TEST(SettingsEndToEndTest, TrestleWithDownloadsOnboardsAndAnnounces)
{
    // The threadsafe style re-executes the test binary for each EXPECT_EXIT, so each child reads
    // its main bundle and starts the registry anew.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(startTheKitsAndExit(false), ::testing::ExitedWithCode(0), "");
    // The second run switches ReportIdentifiers on, so the advertising token must be sent.
    EXPECT_EXIT(startTheKitsAndExit(true), ::testing::ExitedWithCode(0), "");
}

} // namespace
