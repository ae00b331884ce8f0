// The application on a real desktop killed by SIGSEGV: the next launch finds
// the report its crash left, symbolicates and packages it and hands it to the
// reports service (the stand-in), after which nothing of it is left on disk.

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <QProcess>
#include <QProcessEnvironment>

#include "os/base/Files.h"
#include "os/base/Hash.h"
#include "tests/support/QtEventually.h"
#include "tests/support/standin/StandInKitService.h"

namespace {

namespace fs = std::filesystem;
using kestrin::testing::spinUntil;

fs::path store() { return os::files::cachesDirectory() / "com.blackbox.data" / "com.vorlane.kestrin" / "v3"; }

std::vector<fs::path> entries(const fs::path& directory)
{
    std::vector<fs::path> found;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(directory, error))
        found.push_back(entry.path());
    return found;
}

std::string contents(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A report directory of this launch whose internal keys hold the first turn
// of the main queue: the crash kit noted it once its set-up had completed, so
// every handler is installed and a fault now is recorded. Keys are stored in
// hexadecimal.
bool recording()
{
    static const std::string key = os::hash::hexString("com.blackbox.first-run-loop-time");
    for (const fs::path& report : entries(store() / "active")) {
        for (const char* keys : {"internal_incremental_kv.bbxrecord", "internal_compacted_kv.bbxrecord"}) {
            if (contents(report / keys).find(key) != std::string::npos)
                return true;
        }
    }
    return false;
}

// Starts the application and reads its output into `log` until `done()`.
template <class Done>
bool runApplicationUntil(QProcess& application, const QProcessEnvironment& environment, QString& log, Done done,
                         int milliseconds)
{
    application.setProcessChannelMode(QProcess::MergedChannels);
    application.setProcessEnvironment(environment);
    application.start(KESTRIN_APP_EXECUTABLE, QStringList());
    if (!application.waitForStarted(10000))
        return false;
    return spinUntil([&] {
        log += QString::fromUtf8(application.readAll());
        return done();
    }, milliseconds);
}

TEST(CrashSession, KilledBySIGSEGVTheApplicationSendsItsReportAtTheNextLaunch)
{
    kestrin::standin::StandInKitService service;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("BlackboxReportsEndpoint", QString::fromStdString(service.url()));

    QProcess crashed;
    QString log;
    ASSERT_TRUE(runApplicationUntil(crashed, environment, log, recording, 30000)) << log.toStdString();
    ::kill(static_cast<pid_t>(crashed.processId()), SIGSEGV);
    ASSERT_TRUE(crashed.waitForFinished(20000));
    log += QString::fromUtf8(crashed.readAll());
    EXPECT_EQ(crashed.exitStatus(), QProcess::CrashExit) << log.toStdString();
    const std::vector<fs::path> reports = entries(store() / "active");
    ASSERT_EQ(reports.size(), 1u);
    const fs::path report = reports[0];
    ASSERT_TRUE(fs::exists(report / "signal.bbxrecord") || fs::exists(report / "mach_exception.bbxrecord"))
        << log.toStdString();

    QProcess next;
    QString nextLog;
    const bool sent = runApplicationUntil(next, environment, nextLog, [&] {
        return service.reportRequestCount() >= 1 && entries(store() / "prepared").empty();
    }, 60000);
    next.terminate();
    next.waitForFinished(20000);
    nextLog += QString::fromUtf8(next.readAll());
    ASSERT_TRUE(sent) << nextLog.toStdString();

    ASSERT_TRUE(service.reportRefusals().empty()) << service.reportRefusals()[0].reason;
    const std::vector<kestrin::standin::StandInKitService::Report> received = service.reports();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].status, 202);
    EXPECT_EQ(received[0].reportId, std::optional<std::string>(report.filename().string()));
    bool signalRecord = false;
    bool symbolicated = false;
    for (const auto& file : received[0].files) {
        if (file.name == "signal.bbxrecord" || file.name == "mach_exception.bbxrecord")
            signalRecord = true;
        if (file.name.ends_with(".symbolicated"))
            symbolicated = file.content.find("\"symbol\"") != std::string::npos;
    }
    EXPECT_TRUE(signalRecord);
    EXPECT_TRUE(symbolicated) << "the threads arrive named";
    EXPECT_FALSE(fs::exists(report)) << "the report directory is gone";
    EXPECT_TRUE(entries(store() / "processing").empty());
}

} // namespace
