// Launches of a real application process (blackbox-child, started with
// posix_spawn) over one caches folder: what one launch leaves, the next one
// finds, tells the delegate or the user about, hands on or deletes.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include "os/base/Files.h"
#include "os/base/Result.h"
#include "os/base/Value.h"
#include "tests/support/TestEnvironment.h"
#include "tests/support/standin/HttpServer.h"
#include "tests/support/standin/StandInKitService.h"

// The parent's environment, copied into each child minus the three XDG variables that launch()
// replaces.
extern char** environ;

namespace {

namespace fs = std::filesystem;

// The application's bundle identifier, the namespace of its tree.
constexpr const char* kNamespace = "com.vorlane.kestrin";

// Outcome of one child process. `signal` stays 0 unless the child died by a signal, and
// `exitStatus` stays -1 unless it exited, so a failed spawn leaves both as they are.
struct Launch {
    int signal = 0;
    int exitStatus = -1;
    std::vector<std::string> notes;
    // Taken from the child's "started <id>" note. It stays empty when the kit never started.
    std::string identifier; // this launch's execution identifier

    // The notes that begin with `prefix`.
    std::vector<std::string> with(const std::string& prefix) const
    {
        std::vector<std::string> found;
        for (const std::string& line : notes) {
            // rfind(prefix, 0) == 0 is a starts-with test, so "ask " + id matches only that
            // report's lines.
            if (line.rfind(prefix, 0) == 0)
                found.push_back(line);
        }
        return found;
    }
};

using Report = kestrin::standin::StandInKitService::Report;

// The one report the service took, which must be the one `crashed` left;
// none (the failure recorded) unless there is exactly one and none refused.
std::optional<Report> theOnlyReport(const kestrin::standin::StandInKitService& service, const Launch& crashed)
{
    // Refusals are checked first so that a rejected upload fails with the service's reason rather
    // than a bare count.
    if (const auto refusals = service.reportRefusals(); !refusals.empty()) {
        ADD_FAILURE() << "refused: " << refusals[0].reason;
        return std::nullopt;
    }
    const std::vector<Report> reports = service.reports();
    if (reports.size() != 1) {
        ADD_FAILURE() << reports.size() << " reports arrived, not one";
        return std::nullopt;
    }
    // 202 is the service's acceptance status.
    EXPECT_EQ(reports[0].status, 202);
    EXPECT_EQ(reports[0].reportId, std::optional<std::string>(crashed.identifier));
    return reports[0];
}

// Whether `report` carries a file of each of `names`.
void expectFiles(const Report& report, std::initializer_list<const char*> names)
{
    // Each name must appear at least once among the received files; extra files do not fail the
    // check.
    for (const char* name : names)
        EXPECT_TRUE(std::any_of(report.files.begin(), report.files.end(),
                                [&](const auto& file) { return file.name == name; }))
            << name;
}

// One caches, data and config folder for a series of launches.
class BlackboxLaunches : public ::testing::Test {
protected:
    // Each test gets a fresh temporary folder that all of its launches share.
    void SetUp() override { home_ = kestrin::testing::makeTemporaryDirectory("launches"); }

    // The store's path follows from the XDG_CACHE_HOME that launch() hands the child, plus the
    // kit's data folder and the namespace.
    fs::path root() const { return home_ / "cache" / "com.blackbox.data" / kNamespace; }
    fs::path active() const { return root() / "v3" / "active"; }
    fs::path reportOf(const Launch& launch) const { return active() / launch.identifier; }

    // Lists, unsorted, the package names in "prepared"; a missing folder gives an empty list.
    std::vector<std::string> packages() const
    {
        std::vector<std::string> names;
        if (fs::exists(root() / "v3" / "prepared")) {
            for (const auto& entry : fs::directory_iterator(root() / "v3" / "prepared"))
                names.push_back(entry.path().filename().string());
        }
        return names;
    }

    // A launch that does not see the reports of `earlier` (they are set aside
    // meanwhile), so that a later launch finds them all.
    Launch launchBeside(const std::vector<Launch>& earlier, const std::string& action,
                        const std::vector<std::string>& options = {})
    {
        // Earlier launches' report directories are moved out of "active" and back again, so the
        // new launch cannot package or delete them. fs::rename throws if one of them is missing.
        const fs::path aside = home_ / "aside";
        fs::create_directories(aside);
        for (const Launch& launched : earlier)
            fs::rename(reportOf(launched), aside / launched.identifier);
        Launch result = launch(action, options);
        for (const Launch& launched : earlier)
            fs::rename(aside / launched.identifier, reportOf(launched));
        return result;
    }

    // Sorted so the result compares directly with an expected vector.
    std::vector<std::string> activeDirectories() const
    {
        std::vector<std::string> names;
        if (fs::exists(active())) {
            for (const auto& entry : fs::directory_iterator(active()))
                names.push_back(entry.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    Launch launch(const std::string& action, const std::vector<std::string>& options = {})
    {
        Launch result;
        // count_ numbers the notes files, so each launch writes to its own file.
        const fs::path notes = home_ / ("notes-" + std::to_string(++count_) + ".txt");
        std::vector<std::string> arguments{BLACKBOX_CHILD_PATH, notes.string(), action};
        arguments.insert(arguments.end(), options.begin(), options.end());
        std::vector<char*> argv;
        // argv points into `arguments`, which outlives the spawn.
        for (std::string& argument : arguments)
            argv.push_back(argument.data());
        argv.push_back(nullptr);
        std::vector<std::string> environment;
        // Drops the inherited XDG variables so the child's cache, data and config folders all lie
        // under home_.
        for (char** entry = environ; *entry; ++entry) {
            const std::string text = *entry;
            if (text.rfind("XDG_CACHE_HOME=", 0) != 0 && text.rfind("XDG_DATA_HOME=", 0) != 0 &&
                text.rfind("XDG_CONFIG_HOME=", 0) != 0)
                environment.push_back(text);
        }
        environment.push_back("XDG_CACHE_HOME=" + (home_ / "cache").string());
        environment.push_back("XDG_DATA_HOME=" + (home_ / "data").string());
        environment.push_back("XDG_CONFIG_HOME=" + (home_ / "config").string());
        std::vector<char*> envp;
        for (std::string& entry : environment)
            envp.push_back(entry.data());
        envp.push_back(nullptr);
        pid_t child = 0;
        // posix_spawn takes the path as given, without a PATH search.
        const int error = ::posix_spawn(&child, BLACKBOX_CHILD_PATH, nullptr, nullptr, argv.data(), envp.data());
        EXPECT_EQ(error, 0) << "posix_spawn";
        // On a spawn failure the result keeps signal 0, exitStatus -1 and no notes.
        if (error != 0)
            return result;
        int status = 0;
        while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
        if (WIFSIGNALED(status))
            result.signal = WTERMSIG(status);
        if (WIFEXITED(status))
            result.exitStatus = WEXITSTATUS(status);
        std::ifstream in(notes);
        // The identifier is the text after the 8 characters of "started ".
        for (std::string line; std::getline(in, line);) {
            result.notes.push_back(line);
            if (line.rfind("started ", 0) == 0)
                result.identifier = line.substr(8);
        }
        return result;
    }

    fs::path home_;
    int count_ = 0;
};

// The clean launch leaves its directory with metadata, the next launch deletes it unasked, the
// crash is asked about once, and the answer decides between packaging and deletion.
TEST_F(BlackboxLaunches, CleanExitGoesUnannouncedACrashReachesTheDelegateAndTallyAndTheAnswerDecides)
{
    const Launch clean = launch("exit", {"--delegate=yes"});
    ASSERT_EQ(clean.exitStatus, 0);
    ASSERT_TRUE(fs::exists(reportOf(clean) / "metadata.bbxrecord"));

    // This launch sees only the clean launch's directory.
    const Launch crashed = launch("crash", {"--delegate=yes"});
    EXPECT_EQ(crashed.signal, SIGILL) << "a trap dies by its own signal";
    EXPECT_TRUE(crashed.with("ask").empty()) << "the clean launch's directory needs no delegate";
    EXPECT_FALSE(fs::exists(reportOf(clean))) << "and is deleted";
    // The crash may be recorded by either the exception path or the signal path.
    EXPECT_TRUE(fs::exists(reportOf(crashed) / "mach_exception.bbxrecord") ||
                fs::exists(reportOf(crashed) / "signal.bbxrecord"));

    const Launch asked = launch("exit", {"--delegate=yes"});
    ASSERT_EQ(asked.exitStatus, 0);
    const std::vector<std::string> asks = asked.with("ask " + crashed.identifier);
    ASSERT_EQ(asks.size(), 1u);
    // A crash report carries a crash date, so "crashed=none" must not appear.
    EXPECT_EQ(asks[0].find("crashed=none"), std::string::npos) << asks[0];
    EXPECT_NE(asks[0].find(" crash=1"), std::string::npos) << asks[0];
    EXPECT_NE(asks[0].find(" queue=com.vorlane.blackbox.mac.work-queue"), std::string::npos) << asks[0];
    // Tally gets the report's creation date, on the main queue.
    const std::size_t createdAt = asks[0].find("created=") + 8;
    const std::string created = asks[0].substr(createdAt, asks[0].find(' ', createdAt) - createdAt);
    EXPECT_EQ(asked.with("tally"), std::vector<std::string>{"tally " + created + " main=1"});
    // Submitted at once, not urgent, and with symbolication.
    EXPECT_EQ(asked.with("prepareAndSubmitReport"),
              std::vector<std::string>{"prepareAndSubmitReport " + crashed.identifier + " urgent=0 processing=1"});
    EXPECT_FALSE(fs::exists(reportOf(crashed))) << "packaged";
    EXPECT_EQ(packages().size(), 1u) << "the refused upload keeps the package for later";

    // A second crash, then a launch whose delegate answers NO.
    const Launch again = launch("crash", {"--delegate=yes"});
    const Launch refused = launch("exit", {"--delegate=no"});
    EXPECT_EQ(refused.with("ask " + again.identifier).size(), 1u);
    EXPECT_TRUE(refused.with("prepareAndSubmitReport").empty());
    EXPECT_FALSE(fs::exists(reportOf(again))) << "NO deletes the report";
}

TEST_F(BlackboxLaunches, RecordedErrorIsAReportWithoutACrash)
{
    // A recorded error leaves an errors file in the launch's own report directory.
    const Launch recorded = launch("error");
    ASSERT_EQ(recorded.exitStatus, 0);
    EXPECT_TRUE(fs::exists(reportOf(recorded) / "errors_a.bbxrecord"));
    const Launch next = launch("exit", {"--delegate=yes"});
    const std::vector<std::string> asks = next.with("ask " + recorded.identifier);
    ASSERT_EQ(asks.size(), 1u);
    // No crash date, since the process ended normally.
    EXPECT_NE(asks[0].find("crashed=none"), std::string::npos);
    EXPECT_TRUE(next.with("tally").empty()) << "no crash, no crash event";
}

TEST_F(BlackboxLaunches, CrashBeforeTheFirstMainQueueTurnMakesEarlierReportsUrgent)
{
    const Launch first = launch("crash");
    // Set aside so the early crash does not handle the first report; both remain for the next
    // launch.
    const Launch early = launchBeside({first}, "crash-early", {"--delegate=info"});
    EXPECT_EQ(early.signal, SIGILL);
    // The marker stays because this launch never reached its main queue.
    EXPECT_TRUE(fs::exists(root() / "v3" / "launchmarker"));
    // Information only: the delegate need not be asked, so urgent reports go
    // on at once, without the delegate hearing of them.
    const Launch next = launch("exit", {"--delegate=info"});
    // The info-only delegate hears nothing of urgent reports.
    EXPECT_TRUE(next.with("info").empty());
    std::vector<std::string> prepared = next.with("prepareAndSubmitReport");
    std::sort(prepared.begin(), prepared.end());
    // Both reports come out urgent because the previous launch left its marker.
    std::vector<std::string> expected{"prepareAndSubmitReport " + first.identifier + " urgent=1 processing=1",
                                      "prepareAndSubmitReport " + early.identifier + " urgent=1 processing=1"};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(prepared, expected);
    EXPECT_FALSE(fs::exists(root() / "v3" / "launchmarker")) << "this launch reached its main queue";
}

TEST_F(BlackboxLaunches, OlderLayoutGoesAndThisLaunchsCrashIsStillFound)
{
    // A directory from an older layout and a "sendable" file at the root are both removed before
    // any report is looked at.
    fs::create_directories(active() / "left-by-an-older-kit");
    std::ofstream(active() / "left-by-an-older-kit" / "signal.bbxrecord") << "{}\n";
    std::ofstream(root() / "sendable") << "";
    const Launch crashed = launch("crash", {"--delegate=yes"});
    EXPECT_EQ(crashed.signal, SIGILL);
    EXPECT_TRUE(crashed.with("ask").empty()) << "the older tree went before it was looked at";
    EXPECT_FALSE(fs::exists(root() / "sendable"));
    const Launch next = launch("exit", {"--delegate=yes"});
    EXPECT_EQ(next.with("ask " + crashed.identifier).size(), 1u);
    // Only the new launch's own directory stays; the crash went into a package.
    EXPECT_EQ(activeDirectories(), std::vector<std::string>{next.identifier}) << "the crash is packaged";
    EXPECT_EQ(packages().size(), 1u);
}

TEST_F(BlackboxLaunches, ReportingSwitchedOffByTheServerEmptiesTheStore)
{
    const Launch crashed = launch("crash");
    ASSERT_TRUE(fs::exists(reportOf(crashed)));
    // With collect_reports off, the kit does not start and the existing reports are removed.
    const Launch off = launch("exit", {"--delegate=yes", R"(--settings={"features":{"collect_reports":false}})"});
    EXPECT_EQ(off.with("not-started").size(), 1u);
    EXPECT_EQ(off.with("log [Blackbox:Crash] Reporting is disabled").size(), 1u);
    EXPECT_TRUE(off.with("ask").empty());
    EXPECT_TRUE(activeDirectories().empty());
}

// What the kits read in their folders is read only as a regular file of
// their own, never through a symbolic link: another file's settings switch
// nothing off, another file's identifier is not taken up, another file in the
// launch marker's place makes no report urgent. The files linked to are left
// as they were.
TEST_F(BlackboxLaunches, LinkedSettingsFileIsNotUsed)
{
    const fs::path elsewhere = home_ / "elsewhere" / "settings.json";
    fs::create_directories(elsewhere.parent_path());
    std::ofstream(elsewhere) << R"({"features":{"collect_reports":false}})";
    // The path the downloaded settings are read from when --downloaded-settings=1 is given.
    const fs::path settings = home_ / "cache" / "io.trestle.sdk.mac.data" / kNamespace / "settings.json";
    fs::create_directories(settings.parent_path());
    // The expected file is a link to settings that would switch reporting off.
    fs::create_symlink(elsewhere, settings);

    const Launch launched = launch("exit", {"--downloaded-settings=1"});
    EXPECT_EQ(launched.exitStatus, 0);
    EXPECT_TRUE(launched.with("log [Blackbox:Crash] Reporting is disabled").empty());
    EXPECT_EQ(launched.with("started").size(), 1u) << "crash reporting is on";
    EXPECT_TRUE(fs::is_symlink(settings)) << "left alone";
    // The link's target keeps its exact length, so nothing was written through the link.
    EXPECT_EQ(fs::file_size(elsewhere), std::string(R"({"features":{"collect_reports":false}})").size());
}

TEST_F(BlackboxLaunches, LinkedDefaultsFileGivesNoInstallationIdentifier)
{
    const fs::path elsewhere = home_ / "elsewhere" / "defaults.plist";
    fs::create_directories(elsewhere.parent_path());
    // Builds a defaults file holding an identifier that must not be taken up.
    const os::Result<std::string> planted =
        os::Value(os::Value::Dictionary{{"com.blackbox.iuuid", "planted-identifier"}}).toXMLPropertyList();
    ASSERT_TRUE(planted);
    std::ofstream(elsewhere) << *planted;
    const fs::path defaults = home_ / "data" / kNamespace / "com.blackbox" / "BBXUserDefaults.plist";
    fs::create_directories(defaults.parent_path());
    fs::create_symlink(elsewhere, defaults);

    const Launch first = launch("exit");
    ASSERT_EQ(first.with("install").size(), 1u);
    EXPECT_NE(first.with("install")[0], "install planted-identifier");
    // The link is renamed with a "corrupt-" suffix and stays a link; a regular file takes its
    // place.
    EXPECT_FALSE(fs::is_symlink(defaults)) << "the link is set aside and a file of the kit's own written";
    std::size_t setAside = 0;
    for (const auto& entry : fs::directory_iterator(defaults.parent_path()))
        setAside += entry.path().filename().string().starts_with("BBXUserDefaults.plist.corrupt-") &&
                    fs::is_symlink(entry.symlink_status());
    EXPECT_EQ(setAside, 1u);
    std::ifstream in(elsewhere);
    // The target's bytes are unchanged.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()), *planted);
    const Launch second = launch("exit");
    // The kit's own file persists, so the second launch reads the same identifier.
    EXPECT_EQ(second.with("install"), first.with("install")) << "the kit's own identifier is kept";
}

TEST_F(BlackboxLaunches, LinkInTheLaunchMarkersPlaceMakesNoReportUrgent)
{
    const Launch crashed = launch("crash");
    const fs::path elsewhere = home_ / "elsewhere" / "file";
    fs::create_directories(elsewhere.parent_path());
    std::ofstream(elsewhere) << "kept";
    // A link in the marker's place would mark the previous launch as having crashed early.
    fs::create_symlink(elsewhere, root() / "v3" / "launchmarker");

    const Launch next = launch("exit", {"--delegate=info"});
    EXPECT_EQ(next.with("prepareAndSubmitReport"),
              std::vector<std::string>{"prepareAndSubmitReport " + crashed.identifier + " urgent=0 processing=1"});
    // symlink_status counts a dangling link as existing, so this asserts the link itself is gone,
    // not just its target.
    EXPECT_FALSE(fs::exists(fs::symlink_status(root() / "v3" / "launchmarker"))) << "this launch's own marker went";
    EXPECT_TRUE(fs::exists(elsewhere));
}

TEST_F(BlackboxLaunches, StoreIsPrivateToTheUser)
{
    const Launch clean = launch("exit");
    struct stat data {};
    ASSERT_EQ(::stat((home_ / "cache" / "com.blackbox.data").c_str(), &data), 0);
    // Only the owner may enter the data folder.
    EXPECT_EQ(data.st_mode & 0777, 0700u);
    struct stat report {};
    ASSERT_EQ(::stat(reportOf(clean).c_str(), &report), 0);
    // A report directory inside it is 0755.
    EXPECT_EQ(report.st_mode & 0777, 0755u);

    // A store made with a wider mode is narrowed by the next launch.
    ASSERT_EQ(::chmod((home_ / "cache" / "com.blackbox.data").c_str(), 0755), 0);
    launch("exit");
    ASSERT_EQ(::stat((home_ / "cache" / "com.blackbox.data").c_str(), &data), 0);
    EXPECT_EQ(data.st_mode & 0777, 0700u);
}

// A report left in "processing" is resumed without symbolication and without asking again; a
// finished package is uploaded; a dot-named partial package is deleted.
TEST_F(BlackboxLaunches, WorkLeftInProcessingAndPreparedIsTakenUpOnce)
{
    const Launch crashed = launch("crash", {"--delegate=yes"});
    ASSERT_TRUE(fs::exists(reportOf(crashed)));
    // What launches killed while symbolicating, uploading and packaging leave.
    const fs::path tree = root() / "v3";
    fs::create_directories(tree / "processing");
    fs::create_directories(tree / "prepared");
    // Moved into "processing" as if symbolication had been interrupted.
    fs::rename(reportOf(crashed), tree / "processing" / crashed.identifier);
    std::ofstream(tree / "prepared" / "left.multipartmime") << "package";
    // A leading dot marks a package that was cut off while it was being written.
    std::ofstream(tree / "prepared" / ".cut.multipartmime") << "pack";

    const Launch next = launch("exit", {"--delegate=yes"});
    ASSERT_EQ(next.exitStatus, 0);
    EXPECT_TRUE(next.with("ask").empty()) << "the delegate answered for it before";
    EXPECT_EQ(next.with("prepareAndSubmitReport"),
              std::vector<std::string>{"prepareAndSubmitReport " + crashed.identifier + " urgent=0 processing=0"});
    EXPECT_EQ(next.with("uploadPackagedReportAtPath left.multipartmime").size(), 1u);
    EXPECT_FALSE(fs::exists(tree / "prepared" / ".cut.multipartmime"));
    EXPECT_TRUE(fs::is_empty(tree / "processing")) << "packaged";
}

TEST_F(BlackboxLaunches, ReportWithoutMetadataIsStillOffered)
{
    // Killed before its metadata was written: the directory's name is the
    // launch's identifier.
    fs::create_directories(active() / "B0A7E1D2-0000-4000-8000-00000000BEEF");
    // Only a signal record; its time becomes the report's crash date.
    std::ofstream(active() / "B0A7E1D2-0000-4000-8000-00000000BEEF" / "signal.bbxrecord")
        << "{\"signal\":{\"number\":11,\"code\":1,\"address\":0,\"time\":1700000000}}\n";
    const Launch next = launch("exit", {"--delegate=no"});
    const std::vector<std::string> asks = next.with("ask B0A7E1D2-0000-4000-8000-00000000BEEF");
    ASSERT_EQ(asks.size(), 1u);
    EXPECT_NE(asks[0].find("crashed=1700000000"), std::string::npos) << asks[0];
    // The delegate said NO, so the directory is removed.
    EXPECT_FALSE(fs::exists(active() / "B0A7E1D2-0000-4000-8000-00000000BEEF"));
}

// The delegate said YES and the server wants the user asked.
constexpr const char* kPromptSettings = R"(--settings={"features":{"prompt_enabled":true}})";
// An empty always-send title leaves the alert with two buttons.
constexpr const char* kTwoButtonSettings =
    R"(--settings={"features":{"prompt_enabled":true},"prompt":{"always_send_button_title":""}})";

TEST_F(BlackboxLaunches, PromptAlwaysSendHoldsForThisProcessOnly)
{
    const Launch first = launch("crash");
    const Launch second = launchBeside({first}, "crash");
    // Answer 1 is "Always Send", the second of three buttons, so the second report goes without
    // another alert.
    const Launch asked = launch("exit", {"--delegate=yes", kPromptSettings, "--answers=1"});
    EXPECT_EQ(asked.with("alert"),
              std::vector<std::string>{"alert Send Crash Report? [Send|Always Send|Don't Send]"})
        << "the second report is sent without asking again";
    EXPECT_EQ(asked.with("prepareAndSubmitReport").size(), 2u);
    EXPECT_EQ(packages().size(), 2u);

    // The next process asks again. This time the alert is dismissed, which is
    // no consent, and holds for the other report as well.
    const Launch third = launch("crash");
    const Launch fourth = launchBeside({third}, "crash");
    // "none" dismisses the only alert shown; the 0 is never read because no second alert comes.
    const Launch again = launch("exit", {"--delegate=yes", kPromptSettings, "--answers=none,0"});
    EXPECT_EQ(again.with("alert").size(), 1u);
    EXPECT_TRUE(again.with("prepareAndSubmitReport").empty());
    // Both crashes are deleted; only the asking launch's own directory remains.
    EXPECT_EQ(activeDirectories(), std::vector<std::string>{again.identifier});
}

TEST_F(BlackboxLaunches, TwoButtonPromptSecondButtonDoesNotSend)
{
    const Launch crashed = launch("crash");
    // In the two-button alert, index 1 is "Don't Send", so the report is deleted unsent.
    const Launch asked = launch("exit", {"--delegate=yes", kTwoButtonSettings, "--answers=1"});
    EXPECT_EQ(asked.with("alert"), std::vector<std::string>{"alert Send Crash Report? [Send|Don't Send]"});
    EXPECT_TRUE(asked.with("prepareAndSubmitReport").empty());
    EXPECT_FALSE(fs::exists(reportOf(crashed)));
}

TEST_F(BlackboxLaunches, DelegateWarnings)
{
    const Launch early = launch("exit", {"--delegate=deprecated"});
    // The version line is logged once per launch.
    EXPECT_EQ(early.with("log [Blackbox] Version 3.8.4 (121)").size(), 1u);
    // A delegate set before start draws no warning.
    EXPECT_TRUE(early.with("log [Blackbox] Warning, setting delegate after start").empty());
    EXPECT_EQ(early.with("log [Blackbox] The Blackbox delegate").size(), 1u) << "deprecated forms are named";

    // The same delegate set after Trestle::with has started the kit.
    const Launch late = launch("exit", {"--delegate=deprecated", "--late=delegate"});
    EXPECT_EQ(late.with("log [Blackbox] Warning, setting delegate after start").size(), 1u);
}

// An uncaught exception's report reaches the service once, from the next
// launch, with the signal record the dying process wrote after the exception
// record: the crashing process itself sends nothing and waits for no service.
TEST_F(BlackboxLaunches, UncaughtExceptionIsReportedOnceByTheNextLaunch)
{
    kestrin::standin::StandInKitService service;
    const kestrin::testing::ScopedEnvironment endpoint("BlackboxReportsEndpoint", service.url().c_str());
    const Launch crashed = launch("throw");
    // The escaped exception ends in abort, hence SIGABRT.
    ASSERT_EQ(crashed.signal, SIGABRT);
    EXPECT_TRUE(crashed.with("prepareAndSubmitReport").empty());
    EXPECT_EQ(service.reportRequestCount(), 0u) << "nothing is sent from the dying process";

    // The child stays until "prepared" is empty, or a minute has passed.
    const Launch next = launch("exit", {"--wait=uploads"});
    ASSERT_EQ(next.exitStatus, 0);
    const std::optional<Report> report = theOnlyReport(service, crashed);
    ASSERT_TRUE(report);
    // Both the exception record and the later signal record are in the one report.
    expectFiles(*report, {"exception.bbxrecord", "signal.bbxrecord"});
}

// The crash-time submission, which only a test fills in: an uncaught
// exception sends the current report from the crashing process itself where
// urgent reports may be processed: a copy of it is symbolicated, packaged and
// uploaded before the process ends, and the report stays in "active" for the
// next launch. Not where the delegate must be told of reports, nor when
// "active" holds another directory.
TEST_F(BlackboxLaunches, SubmissionAtCrashTimeSendsTheCurrentReportFromTheCrashingProcess)
{
    // Each case names the options given and whether the crashing process itself uploads.
    struct Case {
        const char* name;
        std::vector<std::string> options;
        bool sent;
    };
    const Case cases[] = {
        {"urgent reports may be processed", {"--submit-at-crash=1"}, true},
        {"a delegate that must be told", {"--submit-at-crash=1", "--delegate=yes"}, false},
        {"another directory in active", {"--submit-at-crash=1", "--sibling=1"}, false},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        // Each case starts from an empty store, so "active" holds only that case's directory
        // unless --sibling adds one.
        fs::remove_all(root());
        // A new service per case, so request counts start at zero.
        kestrin::standin::StandInKitService service;
        const kestrin::testing::ScopedEnvironment endpoint("BlackboxReportsEndpoint", service.url().c_str());
        const Launch crashed = launch("throw", test.options);
        EXPECT_EQ(crashed.signal, SIGABRT);
        // The report stays in "active" in every case, sent or not.
        ASSERT_TRUE(fs::exists(reportOf(crashed) / "exception.bbxrecord")) << "the report stays for the next launch";
        if (!test.sent) {
            EXPECT_TRUE(crashed.with("prepareAndSubmitReport").empty());
            EXPECT_EQ(service.reportRequestCount(), 0u);
            continue;
        }
        EXPECT_EQ(crashed.with("prepareAndSubmitReport"),
                  std::vector<std::string>{"prepareAndSubmitReport " + crashed.identifier + " urgent=1 processing=1"});
        const std::optional<Report> report = theOnlyReport(service, crashed);
        ASSERT_TRUE(report);
        // The symbolicated record travels beside the raw one.
        expectFiles(*report, {"exception.bbxrecord", "exception.bbxrecord.symbolicated", "metadata.bbxrecord"});
        // The copy made for the upload was removed; only the original remains.
        EXPECT_EQ(activeDirectories(), std::vector<std::string>{crashed.identifier}) << "the copy is gone";
        EXPECT_TRUE(packages().empty()) << "the accepted package too";
    }
}

// The delegate hears of a crash once, inside the crash path, on the thread
// that records it: a signal's on the crashing thread itself; a fault's on the
// exception server, which records it while the faulting thread waits.
TEST_F(BlackboxLaunches, CrashCallbackRunsOnceOnTheThreadThatRecordsTheCrash)
{
    struct Case {
        const char* action;
        int signal;
        const char* heard;
    };
    // abort runs the signal handler on the main thread, whose name is the process name; the trap
    // goes to the exception server thread.
    const Case cases[] = {
        {"abort", SIGABRT, "crash-callback main=1 name=blackbox-child"},
        {"crash", SIGILL, "crash-callback main=0 name=ExceptionServer"},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.action);
        const Launch crashed = launch(test.action, {"--delegate=crash-callback"});
        EXPECT_EQ(crashed.signal, test.signal);
        // Exactly one line, so the callback ran once.
        EXPECT_EQ(crashed.with("crash-callback"), std::vector<std::string>{test.heard});
    }
}

// The build's bundle, flagged as signed for distribution: beta is supported.
fs::path signedForDistributionBundle(const fs::path& folder)
{
    // The installed bundle, two folders up from the child executable and then under share.
    const fs::path built = fs::path(BLACKBOX_CHILD_PATH).parent_path().parent_path() / "share" / "vorlane-kestrin";
    std::ifstream in(built / "Info.plist", std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    os::Result<os::Value> info = os::Value::fromPropertyList(bytes);
    EXPECT_TRUE(info && info->isDictionary());
    // A failed parse falls back to an empty dictionary, so a bundle is still written and the test
    // goes on with its failure recorded.
    os::Value::Dictionary entries = info && info->isDictionary() ? *info->asDictionary() : os::Value::Dictionary{};
    entries.set("BlackboxSignedForDistribution", true);
    fs::create_directories(folder);
    const os::Result<std::string> xml = os::Value(entries).toXMLPropertyList();
    // Written atomically so the child never reads a partial Info.plist.
    EXPECT_TRUE(xml && os::files::writeAtomically(folder / "Info.plist", xml.value()));
    return folder;
}

TEST_F(BlackboxLaunches, SignedBuildHasABetaCheckerWithoutATokenThatAsksNothing)
{
    // Counts requests to the beta endpoint; the test expects none.
    std::atomic<int> asked{0};
    kestrin::standin::HttpServer beta([&](const kestrin::standin::HttpRequest&) {
        ++asked;
        return kestrin::standin::HttpResponse::json(R"({"url":"http://127.0.0.1:9/build"})");
    });
    // The settings are announced as if downloaded, but the build's bundle is not flagged as
    // signed.
    const Launch plain = launch("exit", {"--announce=1", "--beta-endpoint=" + beta.url()});
    ASSERT_EQ(plain.exitStatus, 0);
    EXPECT_TRUE(plain.with("beta").empty()) << "not signed for distribution: no beta checker";
    EXPECT_TRUE(plain.with("log [Blackbox] Beta could not be initialized").empty());

    const Launch signedBuild = launch("exit", {"--announce=1", "--beta-endpoint=" + beta.url(),
                                               "--bundle=" + signedForDistributionBundle(home_ / "signed").string()});
    ASSERT_EQ(signedBuild.exitStatus, 0);
    // The checker exists but holds no token.
    EXPECT_EQ(signedBuild.with("beta"), std::vector<std::string>{"beta token=none"});
    EXPECT_EQ(signedBuild.with("log [Blackbox] Beta could not be initialized").size(), 1u);
    EXPECT_EQ(signedBuild.with("started").size(), 1u) << "crash reporting starts all the same";
    // Without a token the checker never contacts the endpoint.
    EXPECT_EQ(asked.load(), 0);
}

// The whole road of a crash: the report a crashing launch leaves is found by
// the next one, symbolicated, packaged and accepted by the reports service,
// after which neither the package nor the report directory is left.
TEST_F(BlackboxLaunches, CrashInAStaticFunctionReachesTheReportsServiceNamed)
{
    kestrin::standin::StandInKitService service;
    const kestrin::testing::ScopedEnvironment endpoint("BlackboxReportsEndpoint", service.url().c_str());
    const Launch crashed = launch("segv");
    ASSERT_EQ(crashed.signal, SIGSEGV) << "the fault kills the process by its own signal";
    // The report as the crash left it, to compare with what arrives.
    const fs::path copy = home_ / "as-recorded";
    // Copied before the next launch packages and removes the directory.
    fs::copy(reportOf(crashed), copy, fs::copy_options::recursive);

    // --wait=uploads keeps the child alive until the package is uploaded, so the service holds it
    // when the child exits.
    const Launch next = launch("exit", {"--delegate=yes", "--wait=uploads"});
    ASSERT_EQ(next.exitStatus, 0);
    EXPECT_TRUE(next.with("uploads-pending").empty());
    const std::optional<Report> report = theOnlyReport(service, crashed);
    ASSERT_TRUE(report);

    // Every record arrives as it was written; beside the one with the threads
    // comes its symbolicated copy.
    std::map<std::string, std::string> received;
    for (const auto& file : report->files)
        received[file.name] = file.content;
    for (const auto& entry : fs::directory_iterator(copy)) {
        const std::string name = entry.path().filename().string();
        // Empty records are not required to arrive.
        if (fs::file_size(entry.path()) == 0)
            continue;
        ASSERT_TRUE(received.contains(name)) << name;
        std::ifstream in(entry.path(), std::ios::binary);
        const std::string recorded{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        // Each non-empty record must arrive byte for byte as written.
        EXPECT_EQ(received[name], recorded) << name;
    }
    bool named = false;
    for (const auto& [name, content] : received) {
        // Only records that have a symbolicated sibling carry threads worth checking.
        if (!received.contains(name + ".symbolicated"))
            continue;
        // The crashed thread's place in the record's "threads" section.
        std::optional<std::size_t> crashedIndex;
        std::istringstream lines(content);
        // The first line with a "threads" array gives the crashed thread's index; the loop stops
        // there.
        for (std::string line; std::getline(lines, line);) {
            const auto parsed = os::Value::fromJSON(line);
            if (!parsed || !(*parsed)["threads"].isArray())
                continue;
            const os::Value::Array& threads = *(*parsed)["threads"].asArray();
            for (std::size_t i = 0; i < threads.size(); ++i) {
                if (threads[i]["crashed"].boolValue())
                    crashedIndex = i;
            }
            break;
        }
        ASSERT_TRUE(crashedIndex.has_value()) << name;
        // Only the first line of the symbolicated copy is parsed.
        const auto symbolicated = os::Value::fromJSON(received[name + ".symbolicated"].substr(
            0, received[name + ".symbolicated"].find('\n')));
        ASSERT_TRUE(static_cast<bool>(symbolicated));
        // Frame 0 of the crashed thread is the innermost one, the noinline function that wrote to
        // the page.
        const os::Value& frame = (*symbolicated)["threads"][*crashedIndex][std::size_t{0}];
        EXPECT_NE(frame["symbol"].stringValue().find("writeToANoAccessPageInStaticFunction"), std::string::npos)
            << received[name + ".symbolicated"];
        // The library is named by the executable's file name.
        EXPECT_EQ(frame["library"].stringValue(), "blackbox-child") << "the executable's file, not /proc/self/exe";
        named = true;
    }
    EXPECT_TRUE(named) << "a crash record with threads was symbolicated";

    EXPECT_TRUE(packages().empty()) << "accepted, the package goes";
    EXPECT_FALSE(fs::exists(reportOf(crashed)));
    // Nothing is left mid-processing.
    EXPECT_TRUE(fs::is_empty(root() / "v3" / "processing"));
}

} // namespace
