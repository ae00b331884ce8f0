#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <map>
#include <random>
#include <set>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <vector>

#include "kits/TallyKit/TLYFileUtils.h"
#include "os/base/Files.h"
#include "os/base/Gzip.h"
#include "os/base/Result.h"
#include "tests/support/TestEnvironment.h"
#include "tests/support/standin/StandInTallyEvents.h"
#include "tests/support/tally/TallyPackage.h"

extern char** environ;

namespace {

using Path = std::filesystem::path;
namespace tally = kestrin::testing::tally;

pid_t spawnRecorder(const Path& root, int run, const char* events, const std::string& url = {})
{
    const std::string recorder = (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "tally-recorder").string();
    const std::string rootText = root.string();
    const std::string runText = std::to_string(run);
    std::vector<char*> argv{const_cast<char*>(recorder.c_str()), const_cast<char*>(rootText.c_str()),
                            const_cast<char*>(runText.c_str()), const_cast<char*>("600")};
    if (events)
        argv.push_back(const_cast<char*>(events));
    if (!url.empty())
        argv.push_back(const_cast<char*>(url.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    EXPECT_EQ(posix_spawn(&pid, recorder.c_str(), nullptr, nullptr, argv.data(), environ), 0);
    return pid;
}

int waitFor(pid_t pid)
{
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

// Kills the recorder some moment (0 to 80 ms) after the run has begun its
// first log, however slowly the process starts (sanitizers): while it
// writes, rotates, compresses, packages and uploads.
// With `firstEvent` the moment counts from the run's first event on disk.
void killWhileRecording(pid_t pid, const Path& events, const std::set<Path>& before, std::mt19937& random, int run,
                        bool firstEvent = false)
{
    std::uniform_int_distribution<int> moment(0, 80);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    const std::string marker = "{\"run\":" + std::to_string(run) + ",\"seq\"";
    const auto started = [&] {
        for (const Path& log : TLYFileUtils::filesWithExtension("log", events))
            if (!before.contains(log) &&
                (!firstEvent || os::files::readTextFile(log).valueOr("").find(marker) != std::string::npos))
                return true;
        return false;
    };
    while (!started() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(moment(random)));
    kill(pid, SIGKILL);
    const int status = waitFor(pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "run " << run << " ended early, status " << status;
}

// The packages go where an upload would take them, so the folder never holds
// more than a start keeps (it deletes the oldest). This moves them at any
// moment of the engine's work, also between a package's rename and its
// compressed log's deletion, which the engine's own upload never does: a
// later start then packages that compressed log again, under the same name
// (its boundary follows from the log), and the package replaces the one
// sent, as the events service takes a package sent again whole.
void sendPackages(const Path& events, const Path& sent)
{
    for (const Path& package : TLYFileUtils::filesWithExtension("multipartmime", events))
        std::filesystem::rename(package, sent / package.filename());
}

// Every log line in the events folder: packages, compressed logs and logs;
// `sources` gets the file of each line.
std::vector<tally::LogLine> everyLine(const Path& events, std::vector<std::string>& sources)
{
    std::vector<tally::LogLine> all;
    const auto add = [&](os::Result<std::vector<tally::LogLine>> lines, const Path& file) {
        if (!lines) {
            ADD_FAILURE() << file << ": " << lines.error().localizedDescription();
            return;
        }
        all.insert(all.end(), lines->begin(), lines->end());
        sources.insert(sources.end(), lines->size(), file.parent_path().filename().string() + "/" + file.filename().string());
    };
    for (const Path& file : TLYFileUtils::allFilesInDirectory(events)) {
        const std::string extension = TLYFileUtils::extensionOf(file);
        const std::string text = os::files::readTextFile(file).valueOr("");
        if (extension == "multipartmime") {
            os::Result<tally::Package> package = tally::decodePackage(text, file.stem().string());
            if (!package) {
                ADD_FAILURE() << file << ": " << package.error().localizedDescription();
                continue;
            }
            add(package->lines, file);
        } else if (extension == "gz") {
            const auto inflated = os::gzip::decompress(os::files::readFile(file).value());
            if (!inflated) {
                ADD_FAILURE() << file << " does not inflate";
                continue;
            }
            add(tally::decodeLog(std::string(inflated->begin(), inflated->end())), file);
        } else if (extension == "log") {
            add(tally::decodeLog(text), file);
        } else {
            ADD_FAILURE() << "unexpected file " << file;
        }
    }
    return all;
}

TEST(TallyRecorder, KilledAtRandomMomentsLosesNoWrittenEventAndRepeatsNone)
{
    const Path root = kestrin::testing::makeTemporaryDirectory("recorder");
    constexpr int kKilledRuns = 50;
    std::mt19937 random(20261210);
    const Path events = root / "events";
    const Path sent = kestrin::testing::makeTemporaryDirectory("sent");
    for (int run = 0; run < kKilledRuns; ++run) {
        const std::set<Path> before = TLYFileUtils::filesWithExtension("log", events);
        const pid_t pid = spawnRecorder(root, run, nullptr);
        ASSERT_GT(pid, 0);
        ASSERT_NO_FATAL_FAILURE(killWhileRecording(pid, events, before, random, run));
        sendPackages(events, sent);
    }
    // One more start takes over what the last one left, and ends normally.
    // The metadata line alone passes the 600 bytes, so each log rotates on
    // its second event: of the launch and four events, the last stays in a
    // log of its own.
    const pid_t last = spawnRecorder(root, kKilledRuns, "4");
    constexpr std::size_t kLastRunEvents = 4;
    const int status = waitFor(last);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    EXPECT_TRUE(TLYFileUtils::filesWithExtension("gz", events).empty());
    EXPECT_EQ(TLYFileUtils::filesWithExtension("log", events).size(), 1U);
    sendPackages(events, sent);

    std::map<std::int64_t, std::vector<std::int64_t>> seqsByRun;
    std::map<std::pair<std::int64_t, std::int64_t>, std::string> whereFrom;
    std::size_t launches = 0;
    std::vector<std::string> sources;
    std::vector<tally::LogLine> lines = everyLine(events, sources);
    for (const tally::LogLine& line : everyLine(sent, sources))
        lines.push_back(line);
    for (std::size_t k = 0; k < lines.size(); ++k) {
        const tally::LogLine& line = lines[k];
        if (line.name == "app_launched")
            ++launches;
        if (line.name != "custom")
            continue;
        const os::Value attributes = os::Value(line.payload)["custom_attributes"];
        const std::int64_t run = attributes["run"].integerValue();
        const std::int64_t seq = attributes["seq"].integerValue();
        seqsByRun[run].push_back(seq);
        whereFrom[{run, seq}] += " " + sources[k];
    }
    EXPECT_LE(launches, static_cast<std::size_t>(kKilledRuns + 1));
    std::int64_t total = 0;
    for (auto& [run, seqs] : seqsByRun) {
        std::sort(seqs.begin(), seqs.end());
        for (std::size_t i = 0; i < seqs.size(); ++i)
            ASSERT_EQ(seqs[i], static_cast<std::int64_t>(i))
                << "run " << run << ": a gap or a repeat; seq " << seqs[i] << " from" << whereFrom[{run, seqs[i]}];
        total += static_cast<std::int64_t>(seqs.size());
    }
    EXPECT_EQ(seqsByRun[kKilledRuns].size(), kLastRunEvents);
    // The kills did come while events were being written.
    EXPECT_GT(seqsByRun.size(), static_cast<std::size_t>(kKilledRuns / 2));
    std::printf("%lld events in %zu runs\n", static_cast<long long>(total), seqsByRun.size());
}

TEST(TallyRecorder, KilledWhileUploadingSendsEveryEventAndRepeatsOnlyAnsweredPackages)
{
    namespace standin = kestrin::standin;
    standin::StandInTallyEvents::Options options;
    options.server.latency = std::chrono::milliseconds(20);
    standin::StandInTallyEvents service(options);
    const Path root = kestrin::testing::makeTemporaryDirectory("uploading");
    const Path events = root / "events";
    constexpr int kKilledRuns = 30;
    std::mt19937 random(20261211);
    for (int run = 0; run < kKilledRuns; ++run) {
        const std::set<Path> before = TLYFileUtils::filesWithExtension("log", events);
        const pid_t pid = spawnRecorder(root, run, "-1", service.url());
        ASSERT_GT(pid, 0);
        ASSERT_NO_FATAL_FAILURE(killWhileRecording(pid, events, before, random, run, true));
    }
    // The last start sends what the others left, and its own events.
    const pid_t last = spawnRecorder(root, kKilledRuns, "3", service.url());
    const int status = waitFor(last);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_TRUE(TLYFileUtils::filesWithExtension("multipartmime", events).empty());
    EXPECT_TRUE(TLYFileUtils::filesWithExtension("gz", events).empty());

    for (const auto& refusal : service.refusals())
        ADD_FAILURE() << "refused: " << refusal.reason;
    // run -> seq -> the boundaries it came in.
    std::map<std::int64_t, std::map<std::int64_t, std::vector<std::string>>> seen;
    for (const auto& received : service.received()) {
        EXPECT_EQ(received.status, 202);
        for (std::size_t i = 1; i < received.lines.size(); ++i) {
            const os::Value attributes = os::Value(received.lines[i].payload)["custom_attributes"];
            if (received.lines[i].name == "custom")
                seen[attributes["run"].integerValue()][attributes["seq"].integerValue()].push_back(received.boundary);
        }
    }
    for (const auto& [run, seqs] : seen) {
        std::int64_t expected = 0;
        for (const auto& [seq, boundaries] : seqs) {
            ASSERT_EQ(seq, expected++) << "run " << run << ": a gap";
            // A repeat is a package sent again whole: answered, but killed
            // before it was deleted.
            for (const std::string& boundary : boundaries)
                EXPECT_EQ(boundary, boundaries.front()) << "run " << run << " seq " << seq << " in two packages";
        }
    }
    EXPECT_EQ(seen[kKilledRuns].size(), 3U);
    // The kills did come while events were being recorded.
    EXPECT_GT(seen.size(), static_cast<std::size_t>(kKilledRuns / 2));
    std::size_t total = 0;
    for (const auto& [run, seqs] : seen)
        total += seqs.size();
    std::printf("%zu events of %zu runs in %zu requests\n", total, seen.size(), service.received().size());
}

} // namespace
