/*
 * Tests the UserDefaults store: lenient typed getters over registered and stored values, stored
 * values taking precedence over registered ones, refusal of values the file cannot hold, observer
 * callbacks, private file modes and reloading, recovery from corrupt, oversized or FIFO files and
 * unwritable folders, and two processes sharing one file. Each fixture test gets a fresh temporary
 * folder and collects every log line through a replacement log sink, which TearDown puts back. The
 * cross-process tests start this same test binary again, running one disabled peer test, and
 * coordinate with it through two pipes whose descriptors travel in environment variables.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "os/base/Bundle.h"
#include "os/base/Clock.h"
#include "os/base/Files.h"
#include "os/base/Log.h"
#include "os/base/Result.h"
#include "os/base/UserDefaults.h"
#include "tests/support/Eventually.h"
#include "tests/support/TestEnvironment.h"

// The process environment, declared here so runPeer can copy it into the child's environment
// before adding the peer variables.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using os::UserDefaults;
using os::Value;

std::string readAll(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void writeAll(const fs::path& path, const std::string& bytes)
{
    // The temporary stream is flushed and closed at the end of this statement, so the bytes are on
    // disk before the caller goes on.
    std::ofstream(path, std::ios::binary) << bytes;
}

unsigned modeOf(const fs::path& path)
{
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    // Masking with 07777 drops the file-type bits and keeps the permission, setuid, setgid and
    // sticky bits, so a private file compares directly with 0600.
    return info.st_mode & 07777;
}

// A store file in a fresh folder, and the log lines written meanwhile.
class UserDefaultsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        folder_ = kestrin::testing::makeTemporaryDirectory("defaults");
        // The "prefs" subfolder does not exist yet, so the store itself must create it;
        // PersistsPrivatelyAndReloads checks that folder's mode.
        path_ = folder_ / "prefs" / "test.plist";
        // The previous sink is kept for TearDown. The mutex lets lines arrive from any thread,
        // including the writer threads of the concurrency test.
        previousSink_ = os::setLogSink([this](std::string_view line) {
            std::lock_guard lock(logMutex_);
            logLines_.emplace_back(line);
        });
    }
    // Restoring the previous sink stops later tests from writing into this fixture's vector after
    // it is destroyed.
    void TearDown() override { os::setLogSink(previousSink_); }

    std::vector<std::string> logLines()
    {
        std::lock_guard lock(logMutex_);
        return logLines_;
    }

    fs::path folder_;
    fs::path path_;

private:
    os::LogSink previousSink_;
    std::mutex logMutex_;
    std::vector<std::string> logLines_;
};

// One row of the conversion table: the name is both the key and the trace label, and the remaining
// fields are what each typed getter must return for the value; a nullopt string means stringForKey
// yields nothing.
struct ConversionCase {
    const char* name;
    Value value;
    bool asBool;
    std::int64_t asInteger;
    double asDouble;
    std::optional<std::string> asString;
};

TEST_F(UserDefaultsTest, TypedGettersConvertRegisteredAndStoredValuesLeniently)
{
    // Worked conversions: " 42abc" reads as integer 42, because the leading space is skipped and
    // the trailing text is ignored. Reals truncate toward zero, so 3.75 gives 3 and -2.5 gives -2.
    // Data and arrays give false, 0 and no string.
    const std::vector<ConversionCase> cases = {
        {"yesString", "YES", true, 0, 0.0, "YES"},
        {"numericString", " 42abc", true, 42, 42.0, " 42abc"},
        {"zero", 0, false, 0, 0.0, "0"},
        {"real", 3.75, true, 3, 3.75, "3.75"},
        {"negativeReal", -2.5, true, -2, -2.5, "-2.5"},
        {"boolTrue", true, true, 1, 1.0, "1"},
        {"data", Value(Value::Data{1, 2}), false, 0, 0.0, std::nullopt},
        {"array", Value::array({1, 2}), false, 0, 0.0, std::nullopt},
    };
    UserDefaults defaults(path_);
    Value::Dictionary registered;
    // Even rows go to the registered dictionary and odd rows are stored at once. No key appears in
    // both domains, so the later registerDefaults call hides nothing.
    for (std::size_t i = 0; i < cases.size(); ++i) {
        // Alternate between the two domains: the getters must not care.
        if (i % 2 == 0)
            registered.set(cases[i].name, cases[i].value);
        else
            ASSERT_TRUE(defaults.setObject(cases[i].name, cases[i].value));
    }
    defaults.registerDefaults(registered);

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(defaults.objectForKey(c.name), c.value);
        EXPECT_EQ(defaults.boolForKey(c.name), c.asBool);
        EXPECT_EQ(defaults.integerForKey(c.name), c.asInteger);
        EXPECT_EQ(defaults.doubleForKey(c.name), c.asDouble);
        EXPECT_EQ(defaults.stringForKey(c.name), c.asString);
    }
    // The container getters return a value only when its kind matches: the array gives nothing
    // from dataForKey or dictionaryForKey.
    EXPECT_EQ(defaults.dataForKey("data"), (Value::Data{1, 2}));
    EXPECT_EQ(defaults.arrayForKey("array"), (Value::Array{1, 2}));
    EXPECT_EQ(defaults.dataForKey("array"), std::nullopt);
    EXPECT_EQ(defaults.dictionaryForKey("array"), std::nullopt);

    // A key in neither domain reads as null, false, 0 and no string.
    EXPECT_TRUE(defaults.objectForKey("absent").isNull());
    EXPECT_FALSE(defaults.boolForKey("absent"));
    EXPECT_EQ(defaults.integerForKey("absent"), 0);
    EXPECT_EQ(defaults.stringForKey("absent"), std::nullopt);
}

TEST_F(UserDefaultsTest, StoredValuesOverrideRegisteredOnesUntilRemoved)
{
    UserDefaults defaults(path_);
    defaults.registerDefaults({{"width", 10}, {"title", "a"}});
    // After the merge, width is 20, title stays "a" and color is added.
    defaults.registerDefaults({{"width", 20}, {"color", "red"}}); // merges over the first
    defaults.setInteger("width", 30);
    defaults.setString("name", "x");

    EXPECT_EQ(defaults.integerForKey("width"), 30);
    // The representation merges both domains, with the stored width of 30 winning over the
    // registered 20.
    EXPECT_EQ(defaults.dictionaryRepresentation(),
              (Value::Dictionary{{"width", 30}, {"title", "a"}, {"color", "red"}, {"name", "x"}}));

    defaults.removeObjectForKey("width");
    // Removing the stored value uncovers the registered 20 again.
    EXPECT_EQ(defaults.integerForKey("width"), 20);
    // Setting a null Value is accepted; "name" has no registered value, so it then reads as null.
    EXPECT_TRUE(defaults.setObject("name", Value()));
    EXPECT_TRUE(defaults.objectForKey("name").isNull());

    // What a property list cannot hold is refused and changes nothing.
    EXPECT_FALSE(defaults.setObject("object", Value::object(std::make_shared<int>(1))));
    // An array holding a null is refused as a whole, so "title" still reads as its registered "a".
    EXPECT_FALSE(defaults.setObject("title", Value::array({1, Value()})));
    EXPECT_EQ(defaults.stringForKey("title"), "a");
    // Synchronize succeeds, which shows that none of the refused values entered the store.
    EXPECT_TRUE(defaults.synchronize());
}

// A value the file cannot hold must be refused when it is set: once stored, it
// would make every later write of the whole store fail.
TEST_F(UserDefaultsTest, RefusesWhatTheFileCannotHoldAndKeepsWritingTheRest)
{
    Value deep = Value::array({1});
    for (int level = 0; level < 600; ++level)
        deep = Value::array({deep});
    UserDefaults defaults(path_);
    // Each rejected value below holds either bytes that are not valid UTF-8 or too much nesting,
    // whether in a value, a nested key or a top-level key.
    EXPECT_FALSE(defaults.setObject("latin1", Value("caf\xE9")));
    EXPECT_FALSE(defaults.setObject("nested", Value::dictionary({{"bad\xFF", 1}})));
    EXPECT_FALSE(defaults.setObject("deep", deep));
    EXPECT_FALSE(defaults.setObject("\xC0\x80", 1));
    // The typed setters return nothing, yet the invalid string and key are dropped too: the
    // representation afterwards holds only "kept".
    defaults.setString("typed", "caf\xE9");
    defaults.setBool("\xFF", true);
    defaults.setString("kept", "yes");
    EXPECT_TRUE(defaults.synchronize());
    EXPECT_EQ(defaults.dictionaryRepresentation(), (Value::Dictionary{{"kept", "yes"}}));
    // A fresh store built on the same path shows that the file was written without the refused
    // values.
    EXPECT_EQ(UserDefaults(path_).stringForKey("kept"), "yes");
}

TEST_F(UserDefaultsTest, ObserversSeeEveryChangeOfTheEffectiveValue)
{
    using Call = std::tuple<std::string, Value, Value>;
    UserDefaults defaults(path_);
    std::vector<Call> calls;
    // With initial set, the callback runs once immediately, with null as both old and new value
    // because "k" is unset.
    auto token = defaults.observe("k", {.initial = true}, [&](const std::string& key, const Value& old, const Value& now) {
        calls.emplace_back(key, old, now);
    });
    ASSERT_EQ(calls, (std::vector<Call>{{"k", Value(), Value()}}));
    calls.clear();

    defaults.registerDefaults({{"k", 1}});
    defaults.setInteger("k", 2);
    defaults.setInteger("k", 2);          // no change
    defaults.setInteger("other", 5);      // another key
    defaults.registerDefaults({{"k", 3}}); // hidden by the stored value
    defaults.removeObjectForKey("k");     // back to the registered value
    // Trace: register 1 gives (null, 1); store 2 gives (1, 2); the repeated 2, the other key and
    // the hidden registration of 3 call nothing; removal makes 3 effective, giving (2, 3).
    EXPECT_EQ(calls, (std::vector<Call>{{"k", Value(), 1}, {"k", 1, 2}, {"k", 2, 3}}));

    std::thread::id callbackThread;
    auto threadToken = defaults.observe("t", {}, [&](const std::string&, const Value&, const Value&) {
        callbackThread = std::this_thread::get_id();
    });
    // The callback runs synchronously on the thread that made the change, so the recorded id must
    // be the changer's.
    std::thread changer([&] { defaults.setBool("t", true); });
    const auto changerId = changer.get_id();
    changer.join();
    EXPECT_EQ(callbackThread, changerId);

    // An observer that removes itself from its callback, and one removed by its token.
    int onceCalls = 0;
    os::ObserverToken once;
    // This observer resets its own token inside its callback, so it runs for the first change of
    // "k" and not for the second.
    once = defaults.observe("k", {}, [&](const std::string&, const Value&, const Value&) {
        ++onceCalls;
        once.reset();
    });
    // Resetting the first token stops that observer, so calls stays empty.
    token.reset();
    calls.clear();
    defaults.setInteger("k", 4);
    defaults.setInteger("k", 5);
    EXPECT_EQ(onceCalls, 1);
    EXPECT_TRUE(calls.empty());
}

TEST_F(UserDefaultsTest, PersistsPrivatelyAndReloads)
{
    {
        UserDefaults defaults(path_);
        defaults.registerDefaults({{"registered", "only in memory"}});
        defaults.setString("name", "kestrin");
        defaults.setObject("nested", Value::dictionary({{"list", Value::array({1, "two", 3.5})}, {"on", true}}));
        ASSERT_TRUE(defaults.synchronize());
        EXPECT_EQ(modeOf(path_), 0600u);
        EXPECT_EQ(modeOf(path_.parent_path()), 0700u);
        // Not synchronized before the scope ends; the reopened store finds it anyway.
        defaults.setInteger("unsynchronized", 7); // written by the destructor
    }
    UserDefaults reopened(path_);
    EXPECT_EQ(reopened.stringForKey("name"), "kestrin");
    EXPECT_EQ(reopened.objectForKey("nested"),
              Value::dictionary({{"list", Value::array({1, "two", 3.5})}, {"on", true}}));
    EXPECT_EQ(reopened.integerForKey("unsynchronized"), 7);
    // Registered values stay in memory and are never written to the file.
    EXPECT_TRUE(reopened.objectForKey("registered").isNull());
}

TEST_F(UserDefaultsTest, StandardStoreLivesUnderTheConfigFolderByBundleIdentifier)
{
    // A bundle without an identifier falls back to the class's fallback identifier for the folder
    // and file name.
    std::string identifier = os::Bundle::main().bundleIdentifier();
    if (identifier.empty())
        identifier = UserDefaults::kFallbackBundleIdentifier;
    UserDefaults& standard = UserDefaults::standard();
    // standard() returns the same object on every call. This test writes into the real standard
    // store under the config folder.
    EXPECT_EQ(&standard, &UserDefaults::standard());
    EXPECT_EQ(standard.path(), os::files::configDirectory() / identifier / (identifier + ".plist"));
    standard.setBool("launchedOnce", true);
    ASSERT_TRUE(standard.synchronize());
    EXPECT_TRUE(UserDefaults(standard.path()).boolForKey("launchedOnce"));
}

// Writers on several threads while another synchronizes: every last value
// reaches the file.
TEST_F(UserDefaultsTest, ConcurrentChangesAreAllWritten)
{
    constexpr int kThreads = 4;
    constexpr int kRounds = 200;
    {
        UserDefaults defaults(path_);
        std::atomic<bool> done{false};
        // Synchronizes over and over while the writers change values, so writes race with changes.
        std::thread synchronizer([&] {
            while (!done.load())
                EXPECT_TRUE(defaults.synchronize());
        });
        std::vector<std::thread> writers;
        for (int t = 0; t < kThreads; ++t) {
            writers.emplace_back([&defaults, t] {
                for (int round = 0; round < kRounds; ++round) {
                    defaults.setInteger("writer" + std::to_string(t), round);
                    // The last round is 199, and 199 % 10 is 9, so each scratch key ends set to
                    // "x" and each writer key ends at kRounds - 1.
                    if (round % 10 == 0)
                        defaults.removeObjectForKey("scratch" + std::to_string(t));
                    else
                        defaults.setString("scratch" + std::to_string(t), "x");
                }
            });
        }
        for (auto& writer : writers)
            writer.join();
        done = true;
        synchronizer.join();
    }
    UserDefaults reopened(path_);
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(reopened.integerForKey("writer" + std::to_string(t)), kRounds - 1);
        EXPECT_EQ(reopened.stringForKey("scratch" + std::to_string(t)), "x");
    }
}

TEST_F(UserDefaultsTest, WritesChangesSoonWithoutSynchronize)
{
    UserDefaults defaults(path_);
    defaults.setString("soon", "yes");
    // Waits for the coalesced write.
    ASSERT_TRUE(kestrin::testing::eventually([&] { return fs::exists(path_); }));
    EXPECT_EQ(UserDefaults(path_).stringForKey("soon"), "yes");
}

TEST_F(UserDefaultsTest, SetsAsideAFileThatIsNoDictionaryAndStartsEmpty)
{
    const std::vector<std::pair<const char*, std::string>> badFiles = {
        {"garbage", "this is not a property list"},
        {"empty", ""},
        {"array root", Value::array({"x"}).toXMLPropertyList().value()},
    };
    for (const auto& [what, bytes] : badFiles) {
        SCOPED_TRACE(what);
        const fs::path path = kestrin::testing::makeTemporaryDirectory("corrupt") / "prefs.plist";
        // Earlier set-aside files of this second and the next must survive.
        const auto now = static_cast<long long>(std::floor(os::currentClock().wallNow().timeIntervalSince1970()));
        const std::vector<fs::path> earlier = {path.string() + ".corrupt-" + std::to_string(now),
                                               path.string() + ".corrupt-" + std::to_string(now + 1)};
        for (const auto& file : earlier)
            writeAll(file, "earlier");
        writeAll(path, bytes);
        const std::size_t linesBefore = logLines().size();

        UserDefaults defaults(path);
        EXPECT_TRUE(defaults.dictionaryRepresentation().empty());
        EXPECT_FALSE(fs::exists(path));
        std::vector<fs::path> setAside;
        for (const auto& entry : fs::directory_iterator(path.parent_path())) {
            if (entry.path().filename().string().starts_with("prefs.plist.corrupt-"))
                setAside.push_back(entry.path());
        }
        // Three files: the two pre-made ones plus the one the store just set aside.
        ASSERT_EQ(setAside.size(), 3u);
        for (const auto& file : earlier)
            EXPECT_EQ(readAll(file), "earlier");
        // Exactly one log line per setting aside, and none for the later successful write.
        EXPECT_EQ(logLines().size(), linesBefore + 1);

        defaults.setString("fresh", "start");
        ASSERT_TRUE(defaults.synchronize());
        EXPECT_EQ(UserDefaults(path).stringForKey("fresh"), "start");
        EXPECT_EQ(logLines().size(), linesBefore + 1);
    }
}

TEST_F(UserDefaultsTest, SetsAsideAFileLargerThanAStoreWithoutReadingIt)
{
    fs::create_directories(path_.parent_path());
    // A sparse file has a large size without taking up disk space; the store must judge it by size
    // and set it aside unread.
    ASSERT_TRUE(kestrin::testing::makeSparseFile(path_));
    UserDefaults defaults(path_);
    EXPECT_TRUE(defaults.dictionaryRepresentation().empty());
    EXPECT_FALSE(fs::exists(path_));
    ASSERT_EQ(logLines().size(), 1u);
    EXPECT_NE(logLines()[0].find("set aside"), std::string::npos) << logLines()[0];
    defaults.setString("fresh", "start");
    ASSERT_TRUE(defaults.synchronize());
    EXPECT_EQ(UserDefaults(path_).stringForKey("fresh"), "start");
}

// A FIFO in the file's place has no writer: opening it for reading would wait
// for one for ever. It is left alone, as a file that cannot be read is.
TEST_F(UserDefaultsTest, AFifoInTheFilesPlaceIsLeftAloneWithoutWaiting)
{
    fs::create_directories(path_.parent_path());
    ASSERT_EQ(::mkfifo(path_.c_str(), 0600), 0);
    UserDefaults defaults(path_);
    EXPECT_TRUE(defaults.dictionaryRepresentation().empty());
    ASSERT_EQ(logLines().size(), 1u);
    // The log names the unreadable path. Synchronize then fails and leaves the FIFO in place,
    // while the values stay in memory.
    EXPECT_NE(logLines()[0].find("cannot read " + path_.string()), std::string::npos) << logLines()[0];
    defaults.setString("kept", "in memory");
    EXPECT_FALSE(defaults.synchronize());
    EXPECT_TRUE(fs::is_fifo(path_));
    EXPECT_EQ(defaults.stringForKey("kept"), "in memory");
}

TEST_F(UserDefaultsTest, UnwritableFolderFailsSynchronizeAndKeepsValues)
{
    // A plain file where the store's folder should be makes creating that folder fail.
    const fs::path blocker = folder_ / "blocker"; // a file where the folder should be
    writeAll(blocker, "");
    UserDefaults defaults(blocker / "prefs.plist");
    defaults.setString("kept", "in memory");

    EXPECT_FALSE(defaults.synchronize());
    EXPECT_FALSE(defaults.synchronize());
    EXPECT_EQ(defaults.stringForKey("kept"), "in memory");
    // Two failed synchronizes log only one line.
    EXPECT_EQ(logLines().size(), 1u);

    fs::remove(blocker);
    // Once the blocking file is gone, the next synchronize creates the folder and writes the kept
    // value.
    EXPECT_TRUE(defaults.synchronize());
    EXPECT_EQ(UserDefaults(blocker / "prefs.plist").stringForKey("kept"), "in memory");
}

// Two processes on one file: the test executable runs itself again as the
// peer, with the role's test as filter and the file in the environment.
constexpr const char* kPeerFileVariable = "KESTRIN_DEFAULTS_PEER_FILE";
// These two variables carry the peer's ends of the ready and go pipes as descimal descriptor
// numbers.
constexpr const char* kPeerReadyVariable = "KESTRIN_DEFAULTS_PEER_READY_FD";
constexpr const char* kPeerGoVariable = "KESTRIN_DEFAULTS_PEER_GO_FD";

// Runs the peer test `role` on `file`; `whileRunning` is called once the peer
// reports ready, and the peer goes on when it returns. The peer's exit status.
int runPeer(const std::string& role, const fs::path& file, const std::function<void()>& whileRunning = {})
{
    // The peer inherits only its own ends, so that it sees the parent go away.
    int ready[2];
    int go[2];
    // Both pipes are close-on-exec. The flag is then cleared only on the child's ends: the ready
    // pipe's write end and the go pipe's read end.
    if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(go, O_CLOEXEC) != 0)
        return -1;
    ::fcntl(ready[1], F_SETFD, 0);
    ::fcntl(go[0], F_SETFD, 0);
    // The child gets this process's whole environment plus the file path and the two descriptors.
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry)
        environment.emplace_back(*entry);
    environment.push_back(std::string(kPeerFileVariable) + "=" + file.string());
    environment.push_back(std::string(kPeerReadyVariable) + "=" + std::to_string(ready[1]));
    environment.push_back(std::string(kPeerGoVariable) + "=" + std::to_string(go[0]));
    std::vector<char*> envp;
    for (auto& entry : environment)
        envp.push_back(entry.data());
    envp.push_back(nullptr);

    // Runs this same executable again through the Linux /proc link to the running binary.
    std::string exe = "/proc/self/exe";
    // The peer tests are disabled, so the filter must be paired with the flag that also runs
    // disabled tests.
    std::string filter = "--gtest_filter=UserDefaultsPeer.DISABLED_" + role;
    std::string disabled = "--gtest_also_run_disabled_tests";
    std::string brief = "--gtest_brief=1";
    char* argv[] = {exe.data(), filter.data(), disabled.data(), brief.data(), nullptr};
    pid_t pid = 0;
    // Spawns without file actions, so the child inherits exactly the descriptors not marked
    // close-on-exec.
    const int spawned = ::posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv, envp.data());
    ::close(ready[1]);
    ::close(go[0]);
    if (spawned == 0) {
        char byte = 0;
        if (::read(ready[0], &byte, 1) == 1) { // else the peer ended without a handshake
            if (whileRunning)
                whileRunning();
            (void)!::write(go[1], "g", 1);
        }
    }
    ::close(ready[0]);
    ::close(go[1]);
    int status = 0;
    if (spawned != 0 || ::waitpid(pid, &status, 0) != pid)
        return -1;
    // A normal exit gives the peer's exit code. A signal gives 128 plus its number, so SIGABRT (6)
    // returns 134. Any other value than 0 fails the calling test.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// In the peer: tells the parent it is ready and waits for its go.
void handshakeWithParent()
{
    // The descriptor numbers come from the environment that runPeer set; the peer tests run only
    // under runPeer.
    const int readyFd = std::atoi(std::getenv(kPeerReadyVariable));
    const int goFd = std::atoi(std::getenv(kPeerGoVariable));
    ASSERT_EQ(::write(readyFd, "r", 1), 1);
    char byte = 0;
    // Blocks until the parent writes its go byte, or fails if the parent closes its end first.
    ASSERT_EQ(::read(goFd, &byte, 1), 1);
}

TEST_F(UserDefaultsTest, SeesWhatAnotherProcessSynchronizedAndKeepsItsOwnChanges)
{
    UserDefaults defaults(path_);
    defaults.setString("contested", "mine");
    ASSERT_TRUE(defaults.synchronize());
    std::vector<std::tuple<Value, Value, std::thread::id>> calls;
    auto token = defaults.observe("fromPeer", {}, [&](const std::string&, const Value& old, const Value& now) {
        calls.emplace_back(old, now, std::this_thread::get_id());
    });

    ASSERT_EQ(runPeer("Writer", path_), 0);
    // This change comes after the peer's write and is not yet synchronized, so it must win over
    // the peer's "theirs" when the two are merged.
    defaults.setString("contested", "mine again"); // unwritten here: wins over the peer's value

    ASSERT_TRUE(defaults.synchronize());
    EXPECT_EQ(defaults.stringForKey("fromPeer"), "hello");
    EXPECT_EQ(defaults.integerForKey("peerCount"), 3);
    EXPECT_EQ(defaults.stringForKey("contested"), "mine again");
    // The peer's change to "fromPeer" reaches the observer exactly once, during synchronize and on
    // this thread.
    EXPECT_EQ(calls, (std::vector<std::tuple<Value, Value, std::thread::id>>{
                         {Value(), "hello", std::this_thread::get_id()}}));

    // A third store reading the file shows that the merge was written: the peer's key and this
    // process's "contested" are both there.
    UserDefaults merged(path_);
    EXPECT_EQ(merged.stringForKey("fromPeer"), "hello");
    EXPECT_EQ(merged.stringForKey("contested"), "mine again");
}

TEST_F(UserDefaultsTest, AnotherProcessSeesWhatThisOneSynchronized)
{
    UserDefaults defaults(path_);
    defaults.setString("before", "peer started");
    ASSERT_TRUE(defaults.synchronize());
    // Runs while the peer waits in its handshake, after it has loaded the file and registered its
    // observer.
    const int status = runPeer("Reader", path_, [&] {
        defaults.setInteger("fromParent", 42);
        defaults.removeObjectForKey("before");
        ASSERT_TRUE(defaults.synchronize());
    });
    EXPECT_EQ(status, 0);
}

// Disabled so ordinary runs skip it; only runPeer starts it, with the file path in the
// environment.
TEST(UserDefaultsPeer, DISABLED_Writer)
{
    const char* file = std::getenv(kPeerFileVariable);
    ASSERT_NE(file, nullptr);
    UserDefaults defaults{fs::path(file)};
    EXPECT_EQ(defaults.stringForKey("contested"), "mine");
    defaults.setString("fromPeer", "hello");
    defaults.setInteger("peerCount", 3);
    defaults.setString("contested", "theirs");
    ASSERT_TRUE(defaults.synchronize());
}

TEST(UserDefaultsPeer, DISABLED_Reader)
{
    const char* file = std::getenv(kPeerFileVariable);
    ASSERT_NE(file, nullptr);
    UserDefaults defaults{fs::path(file)};
    // Loaded before the handshake, so this sees the parent's state from before its changes.
    EXPECT_EQ(defaults.stringForKey("before"), "peer started");
    std::vector<std::pair<Value, Value>> calls;
    auto token = defaults.observe("fromParent", {}, [&](const std::string&, const Value& old, const Value& now) {
        calls.emplace_back(old, now);
    });
    handshakeWithParent();
    ASSERT_TRUE(defaults.synchronize());
    EXPECT_EQ(defaults.integerForKey("fromParent"), 42);
    EXPECT_TRUE(defaults.objectForKey("before").isNull());
    EXPECT_EQ(calls, (std::vector<std::pair<Value, Value>>{{Value(), 42}}));
}

} // namespace
