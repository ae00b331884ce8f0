// The application on a real desktop crashed: the next launch finds the report
// its crash left, symbolicates and packages it and hands it to the reports
// stand-in, the kit service over HTTPS pinned to its test root as every kit
// request of the application is, after which nothing of it is left on disk.

#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <QProcess>
#include <QProcessEnvironment>
#include <xcb/xcb.h>

#include "os/base/Files.h"
#include "os/base/Hash.h"
#include "os/base/Value.h"
#include "tests/support/QtEventually.h"
#include "tests/support/TestEnvironment.h"
#include "tests/support/standin/StandInKitService.h"
#include "tests/support/standin/TestCertificates.h"

namespace {

namespace fs = std::filesystem;
using kestrin::standin::StandInKitService;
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

// The symbols of the crashed thread's frames in a delivered crash file and
// its ".symbolicated" companion (the threads in the same order), or nullopt
// when the report lacks either or marks no thread crashed.
std::optional<std::vector<std::string>> crashedThreadSymbols(const StandInKitService::Report& report,
                                                             const std::string& crashFile)
{
    const StandInKitService::ReportFile* record = nullptr;
    const StandInKitService::ReportFile* symbolicated = nullptr;
    for (const auto& file : report.files) {
        if (file.name == crashFile)
            record = &file;
        if (file.name == crashFile + ".symbolicated")
            symbolicated = &file;
    }
    if (!record || !symbolicated)
        return std::nullopt;
    std::optional<std::size_t> crashed;
    std::size_t start = 0;
    while (!crashed && start < record->content.size()) {
        const std::size_t end = std::min(record->content.find('\n', start), record->content.size());
        const os::Result<os::Value> line = os::Value::fromJSON(record->content.substr(start, end - start));
        start = end + 1;
        if (!line || !(*line)["threads"].isArray())
            continue;
        const os::Value::Array& threads = *(*line)["threads"].asArray();
        for (std::size_t i = 0; i < threads.size() && !crashed; ++i)
            if (threads[i]["crashed"].boolValue())
                crashed = i;
    }
    const os::Result<os::Value> named = os::Value::fromJSON(symbolicated->content);
    if (!crashed || !named || !(*named)["threads"][*crashed].isArray())
        return std::nullopt;
    std::vector<std::string> symbols;
    for (const os::Value& frame : *(*named)["threads"][*crashed].asArray())
        symbols.push_back(frame["symbol"].isString() ? frame["symbol"].stringValue() : std::string());
    return symbols;
}

// A tray host that takes the tray over from the session's and never embeds an
// icon, as a stalled panel does: the application's icon does not show, and
// the application waits for it a while.
class TrayThatNeverEmbeds {
public:
    TrayThatNeverEmbeds()
    {
        int screenNumber = 0;
        connection_ = xcb_connect(nullptr, &screenNumber);
        if (xcb_connection_has_error(connection_) != 0)
            return;
        xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(connection_));
        for (int i = 0; i < screenNumber; ++i)
            xcb_screen_next(&screens);
        const xcb_window_t root = screens.data->root;
        window_ = xcb_generate_id(connection_);
        xcb_create_window(connection_, XCB_COPY_FROM_PARENT, window_, root, -1, -1, 1, 1, 0,
                          XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0, nullptr);
        selection_ = atom("_NET_SYSTEM_TRAY_S" + std::to_string(screenNumber));
        xcb_set_selection_owner(connection_, window_, selection_, XCB_CURRENT_TIME);
        // Announced as every tray manager announces itself.
        xcb_client_message_event_t announcement{};
        announcement.response_type = XCB_CLIENT_MESSAGE;
        announcement.format = 32;
        announcement.window = root;
        announcement.type = atom("MANAGER");
        announcement.data.data32[0] = XCB_CURRENT_TIME;
        announcement.data.data32[1] = selection_;
        announcement.data.data32[2] = window_;
        xcb_send_event(connection_, 0, root, XCB_EVENT_MASK_STRUCTURE_NOTIFY,
                       reinterpret_cast<const char*>(&announcement));
        xcb_flush(connection_);
    }
    ~TrayThatNeverEmbeds() { xcb_disconnect(connection_); }
    TrayThatNeverEmbeds(const TrayThatNeverEmbeds&) = delete;
    TrayThatNeverEmbeds& operator=(const TrayThatNeverEmbeds&) = delete;

    bool holdsTheTray()
    {
        if (window_ == 0)
            return false;
        xcb_get_selection_owner_reply_t* owner =
            xcb_get_selection_owner_reply(connection_, xcb_get_selection_owner(connection_, selection_), nullptr);
        const bool held = owner != nullptr && owner->owner == window_;
        std::free(owner);
        return held;
    }

private:
    xcb_atom_t atom(const std::string& name)
    {
        xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
            connection_, xcb_intern_atom(connection_, 0, static_cast<std::uint16_t>(name.size()), name.c_str()), nullptr);
        const xcb_atom_t found = reply != nullptr ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
        std::free(reply);
        return found;
    }

    xcb_connection_t* connection_ = nullptr;
    xcb_window_t window_ = 0;
    xcb_atom_t selection_ = XCB_ATOM_NONE;
};

class CrashSession : public ::testing::Test {
protected:
    void SetUp() override { serve(); }

    // A fresh reports stand-in and the environment that points at it.
    void serve()
    {
        service_.reset();
        const auto& certificates = kestrin::standin::TestCertificates::shared();
        service_ = std::make_unique<StandInKitService>(kestrin::standin::httpsOptions(certificates.server));
        const fs::path root = kestrin::testing::makeTemporaryDirectory("crash-session") / "kit-root.pem";
        std::ofstream(root) << certificates.rootPEM;
        environment_ = QProcessEnvironment::systemEnvironment();
        environment_.insert("BlackboxReportsEndpoint", QString::fromStdString(service_->url()));
        environment_.insert("KESTRIN_TEST_KIT_SERVICE_ROOT", QString::fromStdString(root.string()));
    }

    // Runs the application until it crashes: by `crash` once it is recording,
    // or by itself when there is no `crash`. Checks that it died of it
    // leaving its crash record `crashFile`, relaunches it and answers the
    // report the stand-in received.
    std::optional<StandInKitService::Report> deliveredReport(const QProcessEnvironment& crashing,
                                                             const std::function<void(QProcess&)>& crash,
                                                             const std::string& crashFile)
    {
        QProcess crashed;
        QString log;
        const bool ready = runApplicationUntil(crashed, crashing, log, [&] {
            return crash ? recording() : crashed.state() == QProcess::NotRunning;
        }, 30000);
        EXPECT_TRUE(ready) << log.toStdString();
        if (crash) {
            crash(crashed);
            EXPECT_TRUE(crashed.waitForFinished(20000));
        }
        log += QString::fromUtf8(crashed.readAll());
        EXPECT_EQ(crashed.exitStatus(), QProcess::CrashExit) << log.toStdString();
        const std::vector<fs::path> reports = entries(store() / "active");
        EXPECT_EQ(reports.size(), 1u);
        if (reports.size() != 1u || !fs::exists(reports[0] / crashFile)) {
            ADD_FAILURE() << "no " << crashFile << " in " << (reports.empty() ? fs::path() : reports[0]) << "\n"
                          << log.toStdString();
            return std::nullopt;
        }
        const fs::path report = reports[0];

        QProcess next;
        QString nextLog;
        const bool sent = runApplicationUntil(next, environment_, nextLog, [&] {
            return service_->reportRequestCount() >= 1 && entries(store() / "prepared").empty();
        }, 60000);
        next.terminate();
        next.waitForFinished(20000);
        nextLog += QString::fromUtf8(next.readAll());
        EXPECT_TRUE(sent) << nextLog.toStdString() << "failed handshakes: " << service_->server().failedHandshakes();
        EXPECT_TRUE(service_->reportRefusals().empty())
            << (service_->reportRefusals().empty() ? "" : service_->reportRefusals()[0].reason);
        const std::vector<StandInKitService::Report> received = service_->reports();
        if (!sent || received.size() != 1u) {
            ADD_FAILURE() << received.size() << " reports received";
            return std::nullopt;
        }
        EXPECT_EQ(received[0].status, 202);
        EXPECT_EQ(received[0].reportId, std::optional<std::string>(report.filename().string()));
        EXPECT_FALSE(fs::exists(report)) << "the report directory is gone";
        EXPECT_TRUE(entries(store() / "processing").empty());
        return received[0];
    }

    std::unique_ptr<StandInKitService> service_;
    QProcessEnvironment environment_;
};

// A user's signal, not a fault: it is recorded by the signal handler.
TEST_F(CrashSession, KilledBySIGSEGVTheApplicationSendsItsReportAtTheNextLaunch)
{
    const std::optional<StandInKitService::Report> report = deliveredReport(
        environment_, [](QProcess& application) { ::kill(static_cast<pid_t>(application.processId()), SIGSEGV); },
        "signal.bbxrecord");
    ASSERT_TRUE(report);
    const std::optional<std::vector<std::string>> symbols = crashedThreadSymbols(*report, "signal.bbxrecord");
    ASSERT_TRUE(symbols) << "the crashed thread arrives with its frames named";
    EXPECT_TRUE(std::any_of(symbols->begin(), symbols->end(), [](const std::string& symbol) { return !symbol.empty(); }))
        << "at least one of the crashed thread's frames is named";
}

bool names(const std::vector<std::string>& symbols, const std::string& function)
{
    return std::any_of(symbols.begin(), symbols.end(),
                       [&](const std::string& symbol) { return symbol.find(function) != std::string::npos; });
}

// A fault of the application's own code, on its main thread and on a thread
// of its own (the test build's trigger): recorded through the exception
// port's road, delivered at the next launch with the crashed thread's frames
// named from the faulting function down to the one that called it.
TEST_F(CrashSession, AFaultOfTheApplicationArrivesWithItsFunctionsNamed)
{
    struct Case {
        const char* trigger;
        const char* caller;
    };
    const Case cases[] = {
        {"main-thread", "faultOnTheMainThreadForTesting"},
        {"application-thread", "faultOnAnApplicationThreadForTesting"},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.trigger);
        serve();
        QProcessEnvironment crashing = environment_;
        crashing.insert("KESTRIN_TEST_CRASH", test.trigger);
        const std::optional<StandInKitService::Report> report =
            deliveredReport(crashing, nullptr, "mach_exception.bbxrecord");
        ASSERT_TRUE(report);
        const std::optional<std::vector<std::string>> symbols =
            crashedThreadSymbols(*report, "mach_exception.bbxrecord");
        ASSERT_TRUE(symbols);
        ASSERT_FALSE(symbols->empty());
        EXPECT_TRUE(names({symbols->front()}, "writeToANoAccessPageForTesting")) << "the faulting function first";
        EXPECT_TRUE(names(*symbols, test.caller));
    }
}

// A fault while the tray icon is still on its way (a tray that never embeds
// it keeps it so): the crash kit is in from before the status item, so the
// crash is recorded and the next launch delivers it.
TEST_F(CrashSession, AFaultBeforeTheIconShowsIsReportedAtTheNextLaunch)
{
    TrayThatNeverEmbeds tray;
    ASSERT_TRUE(tray.holdsTheTray());
    QProcessEnvironment crashing = environment_;
    crashing.insert("KESTRIN_TEST_CRASH", "before-icon");
    const std::optional<StandInKitService::Report> report =
        deliveredReport(crashing, nullptr, "mach_exception.bbxrecord");
    ASSERT_TRUE(report);
    const std::optional<std::vector<std::string>> symbols = crashedThreadSymbols(*report, "mach_exception.bbxrecord");
    ASSERT_TRUE(symbols);
    EXPECT_TRUE(names(*symbols, "faultBeforeTheIconShowsForTesting"));
}

} // namespace
