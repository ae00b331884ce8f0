// Reports packaged into "prepared" and uploaded to the reports stand-in, which
// reads every package strictly; the crash-reporting controller stands behind
// the reports controller as it does in the kit.

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <sys/resource.h>

#include "kits/crash/BBXCrashReportingController.h"
#include "kits/crash/BBXFileManager.h"
#include "kits/crash/BBXInternalReport.h"
#include "kits/crash/BBXNetworkClient.h"
#include "kits/crash/BBXReportsController.h"
#include "kits/platform/network/TRSKitRoots.h"
#include "os/base/Files.h"
#include "os/base/ManualClock.h"
#include "os/base/Scheduler.h"
#include "tests/support/Eventually.h"
#include "tests/support/TestEnvironment.h"
#include "tests/support/standin/StandInKitService.h"
#include "tests/support/standin/TestCertificates.h"

namespace {

namespace fs = std::filesystem;
using kestrin::standin::StandInKitService;
using kestrin::testing::eventually;
using kestrin::testing::ScopedEnvironment;
using Reply = StandInKitService::ReportReply;

constexpr const char* kNamespace = "com.vorlane.kestrin";
constexpr const char* kAPIKey = "5f0c8a1e2b3d4c6e7f8091a2b3c4d5e6f7a8b9c0";
constexpr const char* kReportId = "3F2B8C1D9E0A4B7C8D6E5F4A3B2C1D0E";

std::string randomBytes(std::size_t count, unsigned seed)
{
    std::mt19937 generator(seed);
    std::string bytes(count, '\0');
    for (char& byte : bytes)
        byte = static_cast<char>(generator() & 0xFF);
    return bytes;
}

std::string readAll(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The kit's front as far as the controller asks it here.
class Front final : public BBXCrashReportingControllerDelegate {
public:
    bool shouldInstallCrashCallback() override { return false; }
    void detectedCrash() override {}
    bool reportingControllerCanUseBackgroundSessions(BBXCrashReportingController&) override { return true; }
    bool reportingControllerMustInformDelegateOfReports(BBXCrashReportingController&) override { return false; }
    void reportingControllerDidDetectReportForLastExecution(BBXCrashReportingController&,
                                                            const std::shared_ptr<BBXInternalReport>&,
                                                            std::function<void(bool)> completion) override
    {
        completion(true);
    }
    void reportingControllerInternalDidDetectReportForLastExecution(BBXCrashReportingController&,
                                                                    const std::shared_ptr<BBXInternalReport>&) override
    {
    }
    bool reportingControllerEnsureDeliveryOfUnixSignal(BBXCrashReportingController&, int) override { return false; }
    std::optional<std::string> APIKeyForCrashReportingController(BBXCrashReportingController&) override
    {
        return std::string(kAPIKey);
    }
    std::string installIDForCrashReportingController(BBXCrashReportingController&) override { return "install"; }
    bool isFirstInstallForCrashReportingController(BBXCrashReportingController&) override { return false; }
    BBXSettings settingsForCrashReportingController(BBXCrashReportingController&) override
    {
        return BBXSettings(std::nullopt);
    }
};

// How far the os scheduler's next deadline lies ahead of the manual clock.
std::optional<double> secondsToNextDeadline(const os::ManualClock& clock)
{
    const auto next = os::Scheduler::shared().nextDeadline();
    if (!next)
        return std::nullopt;
    return std::chrono::duration<double>(*next - clock.now()).count();
}

// Hears the network client directly.
class ClientDelegate final : public BBXNetworkClientDelegate {
public:
    bool networkClientCanUseBackgroundSessions(BBXNetworkClient&) override { return true; }
    void networkClientDidFinishUploadWithPath(BBXNetworkClient&, const std::string& path,
                                              const std::optional<os::Error>& error) override
    {
        std::lock_guard lock(mutex);
        finished.emplace_back(path, error);
    }
    std::mutex mutex;
    std::vector<std::pair<std::string, std::optional<os::Error>>> finished;
};

class ReportUpload : public ::testing::Test {
protected:
    void SetUp() override
    {
        home_ = kestrin::testing::makeTemporaryDirectory("upload");
        files_ = std::make_shared<BBXFileManager>((home_ / "com.blackbox.data").string(), kNamespace);
        ASSERT_TRUE(files_->prepareForNewLaunch());
        const auto& certificates = kestrin::standin::TestCertificates::shared();
        TRSSetKitRoots(os::Certificate::fromPEM(certificates.rootPEM));
    }
    void TearDown() override
    {
        dropController();
        TRSSetKitRoots(std::nullopt);
    }

    // The stand-in over HTTPS with the test root (or `identity`), named as
    // the reports endpoint.
    StandInKitService& serve(const kestrin::standin::TestIdentity* identity = nullptr)
    {
        const auto& certificates = kestrin::standin::TestCertificates::shared();
        endpoint_.reset();
        service_.reset();
        service_ = std::make_unique<StandInKitService>(
            kestrin::standin::httpsOptions(identity ? *identity : certificates.server));
        service_->expectReportsAPIKey(std::string(kAPIKey));
        endpoint_ = std::make_unique<ScopedEnvironment>("BlackboxReportsEndpoint", service_->url().c_str());
        return *service_;
    }

    // Once the work queue has finished what it was doing with it.
    void dropController()
    {
        if (controller_)
            controller_->operationQueue()->waitUntilAllOperationsAreFinished();
        controller_.reset();
    }

    BBXCrashReportingController& controller()
    {
        if (!controller_)
            controller_ = std::make_shared<BBXCrashReportingController>(files_, &front_);
        return *controller_;
    }

    // A report directory in "active" with `records` (name, bytes) and a
    // metadata record naming `apiKey` and the report's identifier.
    std::shared_ptr<BBXInternalReport> makeReport(const std::vector<std::pair<std::string, std::string>>& records,
                                                  std::optional<std::string> apiKey = std::string(kAPIKey))
    {
        const fs::path directory = fs::path(files_->activePath()) / kReportId;
        fs::create_directories(directory);
        std::string identity = std::string(R"({"identity":{"session_id":")") + kReportId + "\"";
        if (apiKey)
            identity += R"(,"api_key":")" + *apiKey + "\"";
        std::ofstream(directory / "metadata.bbxrecord") << identity << "}}\n";
        for (const auto& [name, bytes] : records)
            std::ofstream(directory / name, std::ios::binary) << bytes;
        return BBXInternalReport::reportWithPath(directory.string());
    }

    // On the work queue, as the kit calls it.
    bool onWorkQueue(const std::function<bool(BBXReportsController&)>& call)
    {
        bool answer = false;
        controller().operationQueue()->addOperation([&] { answer = call(*controller().reportsController()); });
        controller().operationQueue()->waitUntilAllOperationsAreFinished();
        return answer;
    }
    bool submit(const std::shared_ptr<BBXInternalReport>& report, bool urgent = false)
    {
        return onWorkQueue([&](BBXReportsController& reports) { return reports.prepareAndSubmitReport(report, urgent, true); });
    }

    std::vector<std::string> namesIn(const std::string& directory) const
    {
        auto names = os::files::list(directory);
        return names ? *names : std::vector<std::string>{};
    }
    std::vector<std::string> packages() const { return namesIn(files_->preparedPath()); }

    fs::path home_;
    std::shared_ptr<BBXFileManager> files_;
    Front front_;
    std::unique_ptr<StandInKitService> service_;
    std::unique_ptr<ScopedEnvironment> endpoint_;
    std::shared_ptr<BBXCrashReportingController> controller_;
};

TEST_F(ReportUpload, ReportIsPackagedWholeAcceptedAndThenGone)
{
    StandInKitService& service = serve();
    const std::string signal = R"({"signal":{"number":11,"code":1,"address":0,"time":1700000000}})" "\n";
    const std::string log = randomBytes(5000, 1);
    const auto report = makeReport({{"signal.bbxrecord", signal},
                                    {"sdk.log", log},
                                    {"signal.bbxrecord.gz", "left by a packaging that was cut short"},
                                    {".hidden", "not a record"},
                                    {"empty.bbxrecord", ""}});
    ASSERT_TRUE(submit(report));
    ASSERT_TRUE(eventually([&] { return packages().empty(); })) << "a 202 deletes the package";
    EXPECT_TRUE(namesIn(files_->processingPath()).empty()) << "and the report directory went at packaging";
    EXPECT_TRUE(namesIn(files_->activePath()).empty());

    ASSERT_EQ(service.reportRefusals().size(), 0u) << service.reportRefusals()[0].reason;
    const std::vector<StandInKitService::Report> reports = service.reports();
    ASSERT_EQ(reports.size(), 1u);
    const StandInKitService::Report& received = reports[0];
    EXPECT_EQ(received.request.path, "/sdk-api/v1/platforms/mac/apps/com.vorlane.kestrin/reports");
    EXPECT_EQ(received.apiKey, std::optional<std::string>(kAPIKey));
    EXPECT_EQ(received.reportId, std::optional<std::string>(kReportId));
    // Listing order; neither the stale compressed copy, the dot name nor the
    // empty file.
    std::vector<std::string> names;
    for (const auto& file : received.files) {
        names.push_back(file.name);
        EXPECT_EQ(file.contentType, "application/x-gzip") << file.name;
    }
    EXPECT_EQ(names, (std::vector<std::string>{"metadata.bbxrecord", "sdk.log", "signal.bbxrecord"}));
    ASSERT_EQ(received.files.size(), 3u);
    EXPECT_EQ(received.files[1].content, log);
    EXPECT_EQ(received.files[2].content, signal);
    // GNU gzip reads the part as the service would.
    const fs::path part = home_ / "part.gz";
    std::ofstream(part, std::ios::binary) << received.files[1].sent;
    EXPECT_EQ(std::system(("gzip -t " + part.string()).c_str()), 0);
}

TEST_F(ReportUpload, MetadataWithoutAnAPIKeyStillSendsTheIdentifierAndFiles)
{
    StandInKitService& service = serve();
    ASSERT_TRUE(submit(makeReport({{"signal.bbxrecord", "{}\n"}}, std::nullopt)));
    ASSERT_TRUE(eventually([&] { return service.reportRequestCount() == 1; }));
    ASSERT_EQ(service.reports().size(), 1u) << service.reportRefusals()[0].reason;
    EXPECT_EQ(service.reports()[0].apiKey, std::nullopt);
    EXPECT_EQ(service.reports()[0].reportId, std::optional<std::string>(kReportId));
    EXPECT_EQ(service.reports()[0].files.size(), 2u);
}

TEST_F(ReportUpload, SubmissionSwitchedOffPackagesWithoutSending)
{
    StandInKitService& service = serve();
    const ScopedEnvironment off("BlackboxSubmitReports", "0");
    EXPECT_FALSE(submit(makeReport({{"signal.bbxrecord", "{}\n"}})));
    EXPECT_EQ(packages().size(), 1u);
    EXPECT_TRUE(namesIn(files_->processingPath()).empty());
    EXPECT_EQ(service.reportRequestCount(), 0u);
}

TEST_F(ReportUpload, FailedCompressionSendsThePlainFile)
{
    StandInKitService& service = serve();
    const auto report = makeReport({{"sdk.log", "a line of the log\n"}});
    // The compressed copy cannot be written: a symbolic link (to a full disk)
    // stands in its place, and is neither followed nor removed.
    const fs::path link = fs::path(report->path()) / "sdk.log.gz";
    fs::create_symlink("/dev/full", link);
    ASSERT_TRUE(submit(report));
    ASSERT_TRUE(eventually([&] { return service.reportRequestCount() == 1; }));
    ASSERT_EQ(service.reports().size(), 1u) << service.reportRefusals()[0].reason;
    const std::vector<StandInKitService::ReportFile> files = service.reports()[0].files;
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[1].name, "sdk.log");
    EXPECT_EQ(files[1].fileName, "sdk.log.gz");
    EXPECT_EQ(files[1].contentType, "text/plain");
    EXPECT_EQ(files[1].content, "a line of the log\n");
}

// Symbolic links in the kit's folders are never followed: a record that is a
// link, a report folder that is a link, a package that is a link. What they
// name is neither read, sent, written nor deleted, and the links stay.
TEST_F(ReportUpload, LinksInTheReportFoldersAreLeftAloneAndNothingTheyNameIsSent)
{
    StandInKitService& service = serve();
    const fs::path outside = kestrin::testing::makeTemporaryDirectory("outside");
    const std::string secret = "a file of the user's, not a record\n";
    std::ofstream(outside / "secret") << secret;
    std::ofstream(outside / "signal.bbxrecord") << R"({"signal":{"number":11}})" "\n";
    auto untouched = [&] {
        EXPECT_EQ(readAll(outside / "secret"), secret);
        EXPECT_EQ(namesIn(outside.string()), (std::vector<std::string>{"secret", "signal.bbxrecord"}))
            << "nothing written beside them";
    };

    // A record that is a link: the report goes without it.
    const auto report = makeReport({{"signal.bbxrecord", "{}\n"}});
    const fs::path recordLink = fs::path(report->path()) / "sdk.log";
    fs::create_symlink(outside / "secret", recordLink);
    ASSERT_TRUE(submit(report));
    ASSERT_TRUE(eventually([&] { return packages().empty(); })) << "accepted and gone";
    ASSERT_EQ(service.reports().size(), 1u) << service.reportRefusals()[0].reason;
    std::vector<std::string> sent;
    const std::vector<StandInKitService::Report> received = service.reports();
    for (const auto& file : received[0].files) {
        sent.push_back(file.name);
        EXPECT_EQ(file.content.find("not a record"), std::string::npos) << file.name;
    }
    EXPECT_EQ(sent, (std::vector<std::string>{"metadata.bbxrecord", "signal.bbxrecord"}));
    untouched();

    // A report folder that is a link, in processing and in active, and a
    // package that is a link: none is listed, so none is packaged or sent.
    const fs::path processingLink = fs::path(files_->processingPath()) / "0A0B0C0D0E0F00112233445566778899";
    const fs::path activeLink = fs::path(files_->activePath()) / "1A0B0C0D0E0F00112233445566778899";
    const fs::path packageLink = fs::path(files_->preparedPath()) / "0B1E7C2A-1111-4222-8333-944455556668.multipartmime";
    fs::create_directory_symlink(outside, processingLink);
    fs::create_directory_symlink(outside, activeLink);
    fs::create_symlink(outside / "secret", packageLink);
    EXPECT_TRUE(files_->processingPathContents().empty());
    EXPECT_TRUE(files_->activePathContents().empty());
    EXPECT_TRUE(files_->preparedPathContents().empty());
    // Even handed over by path, a linked report folder yields nothing.
    EXPECT_FALSE(onWorkQueue([&](BBXReportsController& reports) {
        return reports.prepareAndSubmitReport(BBXInternalReport::reportWithPath(processingLink.string()), false, false);
    }));
    EXPECT_TRUE(files_->removeContentsOfAllPaths());
    for (const fs::path& link : {processingLink, activeLink, packageLink})
        EXPECT_TRUE(fs::exists(fs::symlink_status(link))) << link;
    EXPECT_EQ(service.reportRequestCount(), 1u);
    untouched();
}

// A report's files are streamed into the package: one larger than any whole
// read allows (sdk.log has no cap at the debug level) arrives whole, and one
// larger than a report may send (a sparse 64 GiB file) is left out, logged,
// without costing the rest.
TEST_F(ReportUpload, LargeFilesAreStreamedAndAHugeOneIsLeftOut)
{
    StandInKitService& service = serve();
    const auto report = makeReport({{"signal.bbxrecord", "{}\n"}});
    const fs::path log = fs::path(report->path()) / "sdk.log";
    const std::size_t logSize = os::files::kDefaultReadLimit + 4096;
    const std::string head = "2026-12-12 18:00:00 DEBUG the first line\n";
    ASSERT_TRUE(kestrin::testing::makeSparseFile(log, logSize));
    {
        std::fstream out(log, std::ios::in | std::ios::out | std::ios::binary);
        out << head;
    }
    ASSERT_TRUE(kestrin::testing::makeSparseFile(fs::path(report->path()) / "huge.bbxrecord"));
    ASSERT_TRUE(submit(report));
    ASSERT_TRUE(eventually([&] { return service.reportRequestCount() == 1; }));
    const std::vector<StandInKitService::Report> received = service.reports();
    ASSERT_EQ(received.size(), 1u) << service.reportRefusals()[0].reason;
    std::vector<std::string> names;
    for (const auto& file : received[0].files)
        names.push_back(file.name);
    EXPECT_EQ(names, (std::vector<std::string>{"metadata.bbxrecord", "sdk.log", "signal.bbxrecord"}));
    ASSERT_EQ(received[0].files.size(), 3u);
    const std::string& sent = received[0].files[1].content;
    EXPECT_EQ(sent.size(), logSize);
    EXPECT_EQ(sent.substr(0, head.size()), head);
}

TEST_F(ReportUpload, PackageCutShortIsRemovedAndTheReportKept)
{
    StandInKitService& service = serve();
    // Each compressed record fits under the limit, the package of both does
    // not: its writes fail part-way, as on a full disk.
    const auto report = makeReport({{"a.bbxrecord", randomBytes(2000, 2)}, {"b.bbxrecord", randomBytes(2000, 3)}});
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit previous{};
    ::getrlimit(RLIMIT_FSIZE, &previous);
    rlimit limited = previous;
    limited.rlim_cur = 3000;
    ::setrlimit(RLIMIT_FSIZE, &limited);
    const bool started = submit(report);
    ::setrlimit(RLIMIT_FSIZE, &previous);
    EXPECT_FALSE(started);
    EXPECT_TRUE(packages().empty()) << "neither a package nor its temporary";
    EXPECT_EQ(namesIn(files_->processingPath()), std::vector<std::string>{kReportId}) << "kept for the next launch";
    EXPECT_EQ(readAll(fs::path(files_->processingPath()) / kReportId / "a.bbxrecord"), randomBytes(2000, 2));
    EXPECT_EQ(service.reportRequestCount(), 0u);
}

TEST_F(ReportUpload, ReportWithoutRecordsMakesNoPackage)
{
    StandInKitService& service = serve();
    // Already taken on by another road: the directory is gone.
    const auto gone = BBXInternalReport::reportWithPath(files_->processingPath() + "/" + kReportId);
    EXPECT_FALSE(onWorkQueue(
        [&](BBXReportsController& reports) { return reports.prepareAndSubmitReport(gone, false, false); }));
    EXPECT_TRUE(packages().empty());
    EXPECT_EQ(service.reportRequestCount(), 0u);
}

TEST_F(ReportUpload, UnfinishedPackagesGoAtTheNextLaunch)
{
    std::ofstream(fs::path(files_->preparedPath()) / ".0B1E7C2A-1111-4222-8333-944455556666.multipartmime") << "torn";
    std::ofstream(fs::path(files_->preparedPath()) / "0B1E7C2A-1111-4222-8333-944455556667.multipartmime") << "whole";
    ASSERT_TRUE(files_->prepareForNewLaunch());
    EXPECT_EQ(packages(), std::vector<std::string>{"0B1E7C2A-1111-4222-8333-944455556667.multipartmime"});
}

// How the service's answers are followed up, on a manual clock: the
// restart waits (on the client) and the 600 s retry of a failure (on the
// crash-reporting controller) are the scheduler's next deadline once the
// answer is in.
TEST_F(ReportUpload, AnswersAreFollowedUpAsTheServiceAsks)
{
    struct Case {
        const char* name;
        Reply answer;
        double followUpSeconds; // 0: none, the package is gone
    };
    const Reply accepted;
    Reply withoutType;
    withoutType.contentType.clear();
    const auto unavailable = [](std::optional<std::string> retryAfter) {
        Reply reply;
        reply.status = 503;
        if (retryAfter)
            reply.headers.emplace_back("Retry-After", *retryAfter);
        return reply;
    };
    Reply refused;
    refused.status = 400;
    const Case cases[] = {
        {"202", accepted, 0},
        {"202 without application/json is error -4", withoutType, 600},
        {"400", refused, 600},
        {"503 Retry-After 30", unavailable("30"), 30},
        {"503 without Retry-After", unavailable(std::nullopt), 2},
        {"503 Retry-After 0 waits the floor", unavailable("0"), 1},
        {"503 Retry-After -5", unavailable("-5"), 2},
        {"503 Retry-After of a day waits the ceiling", unavailable("86400"), 3600},
    };
    os::ManualClock clock;
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        StandInKitService& service = serve();
        service.scriptReports({test.answer});
        ASSERT_TRUE(submit(makeReport({{"signal.bbxrecord", "{}\n"}})));
        const auto deadlineIn = [&] { return secondsToNextDeadline(clock); };
        if (test.followUpSeconds == 0) {
            ASSERT_TRUE(eventually([&] { return packages().empty(); }));
            EXPECT_EQ(service.reportRequestCount(), 1u);
        } else {
            // Twice: a service that keeps asking is asked again each time.
            for (std::size_t round = 1; round <= 2; ++round) {
                ASSERT_TRUE(eventually([&] {
                    return service.reportRequestCount() == round && deadlineIn() == test.followUpSeconds;
                })) << "requests " << service.reportRequestCount() << ", next deadline in "
                    << deadlineIn().value_or(-1);
                EXPECT_EQ(packages().size(), 1u);
                clock.advance(os::Seconds(test.followUpSeconds));
            }
            ASSERT_TRUE(eventually([&] { return service.reportRequestCount() == 3; }));
        }
        EXPECT_TRUE(service.reportRefusals().empty());
        dropController();
        service_.reset();
        // What this case left waiting comes due and finds nobody.
        clock.advance(os::Seconds(7200));
        fs::remove_all(files_->preparedPath());
        ASSERT_TRUE(files_->prepareForNewLaunch());
    }
}

// A server that takes every request and never answers: each time-out in a
// row waits twice as long before the package goes again, up to the pace of
// the retry of a failed upload; the package stays for a later answer.
TEST_F(ReportUpload, ServerThatNeverAnswersIsAskedAgainLessAndLessOften)
{
    os::ManualClock clock;
    StandInKitService& service = serve();
    Reply hang;
    hang.hang = true;
    service.scriptReports({hang});
    ASSERT_TRUE(submit(makeReport({{"signal.bbxrecord", "{}\n"}})));
    const auto deadlineIn = [&] { return secondsToNextDeadline(clock); };
    const double waits[] = {2, 4, 8, 16, 32, 64, 128, 256, 512, 600, 600};
    std::size_t requests = 0;
    for (const double wait : waits) {
        ++requests;
        SCOPED_TRACE(requests);
        // The request is in and waits out its time-out of 10 s.
        ASSERT_TRUE(eventually([&] { return service.reportRequestCount() == requests && deadlineIn() == 10.0; }))
            << "requests " << service.reportRequestCount() << ", next deadline in " << deadlineIn().value_or(-1);
        clock.advance(os::Seconds(10));
        ASSERT_TRUE(eventually([&] { return deadlineIn() == wait; })) << "next deadline in " << deadlineIn().value_or(-1);
        EXPECT_EQ(service.reportRequestCount(), requests) << "nothing goes before the wait is over";
        clock.advance(os::Seconds(wait));
    }
    ASSERT_TRUE(eventually([&] { return service.reportRequestCount() == requests + 1; }));
    EXPECT_EQ(packages().size(), 1u);
    dropController();
    service_.reset();
    clock.advance(os::Seconds(7200));
}

TEST_F(ReportUpload, PackagePostedAgainWhileItsUploadRunsIsSentOnce)
{
    StandInKitService& service = serve();
    Reply hang;
    hang.hang = true;
    service.scriptReports({hang});
    ASSERT_TRUE(submit(makeReport({{"signal.bbxrecord", "{}\n"}})));
    ASSERT_EQ(packages().size(), 1u);
    const std::string package = files_->preparedPath() + "/" + packages()[0];
    ASSERT_TRUE(eventually([&] { return service.reportRequestCount() == 1; }));
    EXPECT_TRUE(onWorkQueue([&](BBXReportsController& reports) { return reports.uploadPackagedReportAtPath(package, false); }));
    std::size_t uploads = 0;
    std::atomic<bool> answered{false};
    controller().reportsController()->networkClient()->session()->getTasksWithCompletionHandler(
        [&](const auto&, const auto& uploadTasks, const auto&) {
            uploads = uploadTasks.size();
            answered = true;
        });
    ASSERT_TRUE(eventually([&] { return answered.load(); }));
    EXPECT_EQ(uploads, 1u);
    EXPECT_EQ(service.reportRequestCount(), 1u);
}

TEST_F(ReportUpload, UrgentUploadIsSentAtOnceAndWaitsTwoSecondsAtMost)
{
    // The synchronous request is pinned to the kits' roots, as the upload
    // task is: the test root, which is none of the system's.
    StandInKitService& service = serve();
    ASSERT_TRUE(submit(makeReport({{"signal.bbxrecord", "{}\n"}}), true));
    EXPECT_EQ(service.reportRequestCount(), 1u) << "sent before the call returned";
    EXPECT_TRUE(packages().empty()) << "and accepted";

    Reply hang;
    hang.hang = true;
    service.scriptReports({hang});
    ASSERT_TRUE(submit(makeReport({{"signal.bbxrecord", "{}\n"}}), true)) << "the 2 s time-out ends the wait";
    EXPECT_EQ(service.reportRequestCount(), 2u);
    EXPECT_EQ(packages().size(), 1u) << "kept for the next launch";
}

TEST_F(ReportUpload, ServerOfAForeignAuthorityGetsNothing)
{
    StandInKitService& service = serve(&kestrin::standin::TestCertificates::shared().foreignServer);
    ASSERT_TRUE(submit(makeReport({{"signal.bbxrecord", "{}\n"}})));
    ASSERT_TRUE(eventually([&] { return service.server().failedHandshakes() >= 1; }));
    EXPECT_EQ(service.reportRequestCount(), 0u);
    EXPECT_EQ(packages().size(), 1u);
}

TEST_F(ReportUpload, UnreadablePackageEndsWithBBXNetworkErrorMinus2)
{
    ClientDelegate delegate;
    auto queue = std::make_shared<os::OperationQueue>("test.work-queue");
    queue->setMaxConcurrentOperationCount(1);
    auto client = std::make_shared<BBXNetworkClient>(queue, files_.get(), &delegate);
    const std::string missing = files_->preparedPath() + "/0B1E7C2A-1111-4222-8333-944455556668.multipartmime";
    client->startUploadRequest(os::URLRequest("https://127.0.0.1:9/reports"), missing, false);
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(delegate.mutex);
        return !delegate.finished.empty();
    }));
    std::lock_guard lock(delegate.mutex);
    ASSERT_EQ(delegate.finished.size(), 1u);
    EXPECT_EQ(delegate.finished[0].first, missing);
    ASSERT_TRUE(delegate.finished[0].second.has_value());
    const os::Error& error = *delegate.finished[0].second;
    EXPECT_EQ(error.domain(), "BBXNetworkError");
    EXPECT_EQ(error.code(), -2);
    EXPECT_EQ(error.userInfo()["path"], os::Value(missing));
}

} // namespace
