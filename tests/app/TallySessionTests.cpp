// The analytics kit's events delivered by the running application: the kits'
// settings come from the stand-in kit service over HTTPS (pinned to its test
// root) and send analytics to the stand-in events service, which checks every
// package as the service does. The first launch reports the installation; a
// screenshot shared with the hot key, a quit and a relaunch deliver the
// share's events and both sessions' launch and end, under one installation.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <set>

#include <QProcess>
#include <QProcessEnvironment>

#include "os/base/Bundle.h"
#include "os/base/Files.h"
#include "os/base/UserDefaults.h"
#include "tests/app/SessionSupport.h"
#include "tests/support/QtEventually.h"
#include "tests/support/TestEnvironment.h"
#include "tests/support/standin/StandInCognito.h"
#include "tests/support/standin/StandInKitService.h"
#include "tests/support/standin/StandInS3.h"
#include "tests/support/standin/StandInService.h"
#include "tests/support/standin/StandInTallyEvents.h"
#include "tests/support/standin/TestCertificates.h"

namespace {

using kestrin::standin::StandInTallyEvents;
using kestrin::testing::clipboardText;
using kestrin::testing::dragAnAreaWithTheHotKey;
using kestrin::testing::fullScreenWindows;
using kestrin::testing::spinUntil;
using kestrin::testing::waitForTheDefaultHotKeys;
using kestrin::testing::xdotool;

// One event the events service received.
struct Delivered {
    std::string name; // a custom or predefined event by its type
    os::Value::Dictionary payload;
    os::Value::Dictionary metadata; // of its package
};

// The events of the packages answered 2xx, each once: a package whose answer
// the application did not read before it ended is sent again, events and all.
std::vector<Delivered> delivered(const StandInTallyEvents& events)
{
    std::vector<Delivered> all;
    std::set<std::string> seen;
    for (const StandInTallyEvents::Received& received : events.received()) {
        if (received.status < 200 || received.status >= 300)
            continue;
        for (std::size_t i = 1; i < received.lines.size(); ++i)
            if (seen.insert(received.eventIds[i - 1]).second)
                all.push_back({received.names[i - 1], received.lines[i].payload, received.lines[0].payload});
    }
    return all;
}

std::size_t count(const std::vector<Delivered>& all, const std::string& name)
{
    return static_cast<std::size_t>(
        std::count_if(all.begin(), all.end(), [&](const Delivered& event) { return event.name == name; }));
}

std::set<std::string> metadataValues(const std::vector<Delivered>& all, const char* key)
{
    std::set<std::string> values;
    for (const Delivered& event : all)
        values.insert(os::Value(event.metadata)[key].stringValue());
    return values;
}

// Runs the application until it has its hot keys; its output goes to `log`.
class Application {
public:
    Application(const QProcessEnvironment& environment, const QStringList& arguments)
    {
        process_.setProcessEnvironment(environment);
        process_.setProcessChannelMode(QProcess::MergedChannels);
        process_.start(KESTRIN_APP_EXECUTABLE, arguments);
    }
    ~Application()
    {
        if (process_.state() != QProcess::NotRunning) {
            process_.kill();
            process_.waitForFinished(5000);
        }
    }
    QProcess& process() { return process_; }
    const std::string& log()
    {
        log_ += QString::fromUtf8(process_.readAll()).toStdString();
        return log_;
    }
    bool quit()
    {
        process_.terminate();
        const bool ended = process_.waitForFinished(15000);
        log();
        return ended && process_.exitStatus() == QProcess::NormalExit;
    }

private:
    QProcess process_;
    std::string log_;
};

TEST(TallySession, TheApplicationDeliversItsEventsAcrossARelaunch)
{
    kestrin::standin::StandInCognito cognito;
    kestrin::standin::StandInS3 s3;
    kestrin::standin::StandInService service;
    service.scriptTypicalReplies();
    service.checkImagesIn(s3);
    StandInTallyEvents::Options eventsOptions;
    eventsOptions.apiKey = os::Value(os::Bundle::main().infoDictionary())["Trestle"]["APIKey"].stringValue();
    StandInTallyEvents events(eventsOptions);
    const auto& certificates = kestrin::standin::TestCertificates::shared();
    kestrin::standin::StandInKitService kitService(kestrin::standin::httpsOptions(certificates.server));
    kitService.scriptSettings({{200, kestrin::standin::StandInKitService::settingsJSON("activated", false, events.url()), {}}});

    const std::filesystem::path root = kestrin::testing::makeTemporaryDirectory("kit") / "root.pem";
    std::ofstream(root) << certificates.rootPEM;
    QProcessEnvironment environment = kestrin::testing::standInEnvironment(
        service.host(), s3.url(), cognito.url(), kestrin::standin::StandInCognito::kIdentityPoolId);
    environment.insert("SettingsEndpoint", QString::fromStdString(kitService.url()));
    environment.insert("ConfigureEndpoint", QString::fromStdString(kitService.url()));
    environment.insert("KESTRIN_TEST_KIT_SERVICE_ROOT", QString::fromStdString(root.string()));

    const std::filesystem::path defaultsFile =
        os::files::configDirectory() / "com.vorlane.kestrin" / "com.vorlane.kestrin.plist";
    {
        os::UserDefaults defaults(defaultsFile);
        defaults.setBool("dropAutoUpload", true);
        defaults.synchronize();
    }

    {
        kestrin::testing::storeSignIn("Tester", "token-e2e");
        Application first(environment, {});
        QString hotKeysLog;
        ASSERT_TRUE(waitForTheDefaultHotKeys(first.process(), hotKeysLog)) << hotKeysLog.toStdString();
        ASSERT_TRUE(spinUntil([&] { return os::UserDefaults(defaultsFile).objectForKey("token").isString(); }));
        // The installation is reported once the settings have named the events service.
        ASSERT_TRUE(spinUntil([&] { return count(delivered(events), "app_installed") > 0; }, 30000))
            << first.log() << "kit service requests: " << kitService.requests().size();
        ASSERT_TRUE(service.waitForRequests("settings", 1));
        // The application's icon names this build to the kits' service.
        const auto kitRequests = kitService.requests();
        ASSERT_FALSE(kitRequests.empty());
        EXPECT_NE(kitRequests[0].request.query.find("&icon_hash="), std::string::npos) << kitRequests[0].request.query;

        ASSERT_TRUE(dragAnAreaWithTheHotKey()) << first.log();
        const std::string taskLink = service.host() + "/task/1";
        ASSERT_TRUE(spinUntil([&] { return clipboardText().toStdString() == taskLink; }, 20000)) << first.log();
        ASSERT_TRUE(service.waitForRequests("upload", 1, std::chrono::seconds(20))) << first.log();
        // The upload's event is logged once its answer has come.
        ASSERT_TRUE(spinUntil([&] { return first.log().find("upload response:") != std::string::npos; }, 20000))
            << first.log();
        ASSERT_TRUE(first.quit()) << first.log();
    }

    // The relaunch sends what the first run left; bringing the editor up
    // and down makes it active, which sends its own launch.
    Application second(environment, {});
    ASSERT_TRUE(spinUntil([&] { return second.log().find("Startup notification") != std::string::npos; }));
    // Its keys are grabbed a moment after start-up: pressed until the editor opens.
    ASSERT_TRUE(spinUntil([] {
        return xdotool({"key", "alt+shift+s"}) && spinUntil([] { return fullScreenWindows() == 1; }, 700);
    })) << second.log();
    ASSERT_TRUE(xdotool({"key", "Escape"}));
    const char* expected[] = {"app_installed", "actionSendButtonPressed", "actionUpload", "app_launched",
                              "app_terminated"};
    EXPECT_TRUE(spinUntil([&] {
        const std::vector<Delivered> all = delivered(events);
        return count(all, "app_launched") == 2 && std::all_of(std::begin(expected), std::end(expected),
                                                              [&](const char* name) { return count(all, name) > 0; });
    }, 30000)) << second.log();
    ASSERT_TRUE(second.quit()) << second.log();

    for (const auto& refusal : events.refusals())
        ADD_FAILURE() << "refused: " << refusal.reason;
    const std::vector<Delivered> all = delivered(events);
    for (const char* name : expected)
        EXPECT_GE(count(all, name), 1u) << name;
    EXPECT_EQ(count(all, "app_installed"), 1u);
    EXPECT_EQ(count(all, "app_launched"), 2u);
    for (const Delivered& event : all) {
        if (event.name == "actionUpload") {
            EXPECT_EQ(os::Value(event.payload)["custom_attributes"], os::Value(os::Value::Dictionary{{"success", true}}));
        }
    }
    EXPECT_EQ(metadataValues(all, "install_id").size(), 1u);
    EXPECT_EQ(metadataValues(all, "session_id").size(), 2u) << "each launch's events under its own session";
}

} // namespace
