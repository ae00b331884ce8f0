// What a launch writes to its log, read from the running application: every
// line says what happened on this desktop. The kits' settings come from the
// stand-in kit service, whose certificate the application is told to check
// against a root that did not issue it, as a wrong or missing root would leave
// it; the refusal names the certificate and why it was refused.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include <QProcess>
#include <QProcessEnvironment>

#include "tests/app/SessionSupport.h"
#include "tests/support/QtEventually.h"
#include "tests/support/TestEnvironment.h"
#include "tests/support/standin/StandInKitService.h"
#include "tests/support/standin/TestCertificates.h"

namespace {

using kestrin::testing::spinUntil;

// The line of `log` that holds `text`, empty when none does.
std::string lineWith(const std::string& log, const std::string& text)
{
    const std::size_t found = log.find(text);
    if (found == std::string::npos)
        return {};
    const std::size_t start = log.rfind('\n', found);
    const std::size_t end = log.find('\n', found);
    return log.substr(start == std::string::npos ? 0 : start + 1,
                      end == std::string::npos ? std::string::npos : end - (start == std::string::npos ? 0 : start + 1));
}

TEST(LaunchLogSession, EveryLineOfALaunchSaysWhatHappened)
{
    const auto& certificates = kestrin::standin::TestCertificates::shared();
    kestrin::standin::StandInKitService kitService(kestrin::standin::httpsOptions(certificates.server));
    const std::filesystem::path root = kestrin::testing::makeTemporaryDirectory("kit") / "root.pem";
    std::ofstream(root) << certificates.foreignRootPEM;

    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("VORLANE_SERVICE_HOST", "http://127.0.0.1:9");
    environment.insert("SettingsEndpoint", QString::fromStdString(kitService.url()));
    environment.insert("ConfigureEndpoint", QString::fromStdString(kitService.url()));
    environment.insert("KESTRIN_TEST_KIT_SERVICE_ROOT", QString::fromStdString(root.string()));
    QProcess application;
    application.setProcessEnvironment(environment);
    application.setProcessChannelMode(QProcess::MergedChannels);
    application.start(KESTRIN_APP_EXECUTABLE, QStringList());

    // By the default hot keys (step 15) the windows of step 8 are made.
    QString log;
    ASSERT_TRUE(kestrin::testing::waitForTheDefaultHotKeys(application, log)) << log.toStdString();
    const std::string failed = "[Trestle] failed to download settings ";
    ASSERT_TRUE(spinUntil([&] {
        log += QString::fromUtf8(application.readAll());
        return log.toStdString().find(failed) != std::string::npos;
    }, 20000)) << log.toStdString();
    const std::string text = log.toStdString();

    const std::string refusal = lineWith(text, failed);
    EXPECT_NE(refusal.find("Code=-999 \"The server was not trusted: the certificate of 127.0.0.1 (\"127.0.0.1\", "
                           "issued by \"Kestrin Test Intermediate\") leads to none of the roots trusted for this "
                           "connection\""),
              std::string::npos)
        << refusal;
    EXPECT_EQ(refusal.find("\"cancelled\""), std::string::npos) << refusal;
    EXPECT_TRUE(kitService.requests().empty()) << "no request reaches a server that is not trusted";
    // The window bars are always drawn by the application here: nothing
    // failed to load.
    EXPECT_EQ(text.find("CoreUI"), std::string::npos) << lineWith(text, "CoreUI");

    application.terminate();
    EXPECT_TRUE(application.waitForFinished(15000));
}

} // namespace
