/*
 * Tests that BBXContextInitialize rejects missing input, returns early while a slow step keeps
 * running, skips crash handlers under a tracer, and in a normal process fills both contexts,
 * writes the metadata record and protects the read-only context. Before each initialisation,
 * BBXContextSetInstallers swaps in recording installers. The tests then read the file-scope
 * counters and captured pointers those installers write. Checks that could fault, or that need the
 * whole core in a process of its own, run in children. The crash-marking checks at the end depend
 * on the same test having initialised the context first.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <csignal>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <sys/utsname.h>
#include <unistd.h>

#include "kits/crash/core/BBXContext.h"
#include "kits/crash/core/BBXContextInitialize.h"
#include "kits/crash/core/BBXFileReader.h"
#include "kits/crash/core/BBXHex.h"
#include "os/base/Files.h"
#include "os/base/ManualClock.h"
#include "os/process/ElfImage.h"
#include "tests/kits/crash/core/CoreTestContexts.h"
#include "tests/kits/crash/core/CrashChild.h"
#include "tests/support/Eventually.h"
#include "tests/support/TestEnvironment.h"
#include "tests/support/TracedChild.h"

namespace {

using kestrin::testing::eventually;
using kestrin::testing::fileContents;
using kestrin::testing::signalEndingChild;

// What the installers saw.
std::atomic<int> userLoggingCalls{0};
// Each counter is bumped by one recording installer; a test expects exactly one call per installer
// it expects to run.
std::atomic<int> binaryImageCalls{0};
std::atomic<int> signalCalls{0};
std::atomic<int> machCalls{0};
std::atomic<int> exceptionCalls{0};
// Set by the signals installer to the context it was given; compared with the address of
// readOnly->signal.
BBXSignalContext* signalContext = nullptr;
// Mask received by the mach-exception installer; it should equal the machExceptionMask from the
// init data.
std::uint32_t excludedMask = 0;
// Counter pointer handed to the exceptions installer; expected to be the writable context's
// customExceptionCount.
std::uint32_t* customExceptionCounter = nullptr;

// Installers that record their calls, counting from zero again (so the tests
// also hold when repeated in one process).
BBXContextInstallers recordingInstallers()
{
    // Only the counters are reset here. The captured pointers and mask are overwritten when the
    // installers next run.
    for (std::atomic<int>* calls : {&userLoggingCalls, &binaryImageCalls, &signalCalls, &machCalls, &exceptionCalls})
        *calls = 0;
    BBXContextInstallers installers;
    installers.userLogging = [] { ++userLoggingCalls; };
    installers.binaryImages = [] { ++binaryImageCalls; };
    installers.signals = [](BBXSignalContext* context) {
        signalContext = context;
        ++signalCalls;
    };
    installers.machExceptions = [](BBXMachExceptionContext*, std::uint32_t mask) {
        excludedMask = mask;
        ++machCalls;
    };
    installers.exceptions = [](BBXExceptionContext*, std::uint32_t* counter, void*) {
        customExceptionCounter = counter;
        ++exceptionCalls;
    };
    return installers;
}

// Builds the expected executable uuid from the main executable's build ID: the first 16 bytes,
// zero-filled if the ID is shorter, encoded as 32 hex digits. A 20-byte build ID keeps only its
// first 16 bytes.
std::string mainExecutableUUID()
{
    const auto executable = os::process::ElfImage::mainExecutable();
    std::array<std::uint8_t, 16> uuid{};
    const auto buildId = executable->buildId();
    std::copy_n(buildId.begin(), std::min<std::size_t>(buildId.size(), 16), uuid.begin());
    // 32 hex digits plus the terminator BBXHexEncodeBytes writes after them.
    char text[33];
    BBXHexEncodeBytes(uuid.data(), uuid.size(), text);
    return text;
}

// Both null init data and a directory pointer as low as 64 are refused. Afterwards the context is
// not initialised and neither crash query reports a crash.
TEST(BBXContextInitialize, RefusesMissingInitDataOrDirectory)
{
    EXPECT_FALSE(BBXContextInitialize(nullptr));
    BBXContextInitData data;
    data.reportDirectoryPath = reinterpret_cast<const char*>(64);
    EXPECT_FALSE(BBXContextInitialize(&data));
    EXPECT_FALSE(BBXContextIsInitialized());
    EXPECT_FALSE(BBXContextMarkAndCheckIfCrashed());
    EXPECT_FALSE(BBXContextHasCrashed());
}

// A step that takes longer than 5 seconds does not hold up the launch; the
// region is protected once it ends.
TEST(BBXContextInitialize, ReturnsAfterFiveSecondsAndFinishesLater)
{
    // Static so the capture-free installer lambda can read it; reset because a static keeps its
    // value across repeated runs.
    static std::atomic<bool> release;
    release = false;
    BBXContextInstallers installers;
    // This step blocks initialisation until the test sets release.
    installers.binaryImages = [] {
        while (!release)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
    BBXContextSetInstallers(installers);
    const std::filesystem::path directory = kestrin::testing::makeTemporaryDirectory("slow");
    BBXContextInitData data;
    data.reportDirectoryPath = directory.c_str();

    os::ManualClock clock;
    std::atomic<bool> returned{false};
    // Moves the manual clock forward one second per millisecond of real time until Initialize has
    // returned; returned ends the loop so join can finish.
    std::thread advancer([&] {
        while (!returned) {
            clock.advance(os::Seconds(1));
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    EXPECT_TRUE(BBXContextInitialize(&data));
    returned = true;
    advancer.join();
    // The call has returned true, yet the context is not initialised while the binary-images step
    // still spins, and the delay is logged as an error.
    EXPECT_FALSE(BBXContextIsInitialized());
    EXPECT_NE(fileContents(directory / "sdk.log").find("] Error: Delayed initialization\n"), std::string::npos);

    // Releasing the blocked step lets initialisation complete later; eventually polls until it
    // does.
    release = true;
    EXPECT_TRUE(eventually([] { return BBXContextIsInitialized(); }));
}

// Under a debugger the handlers stay out of its way; the rest is prepared.
TEST(BBXContextInitialize, InstallsNoHandlersUnderADebugger)
{
    // The traced child initialises the core for real, which this test keeps out of a process with
    // other threads.
    if (!kestrin::testing::onlyThreadOfProcess())
        GTEST_SKIP() << "the traced child initialises the whole core; it needs a process of its own";
    const std::filesystem::path directory = kestrin::testing::makeTemporaryDirectory("traced");
    const int status = kestrin::testing::runTracedChild([&] {
        BBXContextSetInstallers(recordingInstallers());
        BBXContextInitData data;
        data.reportDirectoryPath = directory.c_str();
        if (!BBXContextInitialize(&data) || !BBXContextIsInitialized())
            return 1;
        // Each return code names the first check that failed: 1 initialisation, 2 handler
        // installers ran under the debugger, 3 logging or binary images not prepared once or a
        // signal path set, 4 warning missing.
        if (!gBBXReadOnlyContext->debuggerAttached || signalCalls + machCalls + exceptionCalls != 0)
            return 2;
        if (userLoggingCalls != 1 || binaryImageCalls != 1 || gBBXReadOnlyContext->signal.path)
            return 3;
        const std::string log = fileContents(directory / "sdk.log");
        return log.find("WARN  [BBXContextInitialize:") != std::string::npos
                && log.find("] Debugger present - not installing handlers\n") != std::string::npos
            ? 0
            : 4;
    });
    // Without ptrace permission the child cannot be traced, so nothing can be judged.
    if (status == kestrin::testing::kTracingUnavailable)
        GTEST_SKIP() << "ptrace is not permitted here";
    EXPECT_EQ(status, 0);
    // Identifiers the init data left out are null, not empty strings.
    const auto sections = BBXFileReadSections((directory / "metadata.bbxrecord").c_str(), false);
    // The parent reads the metadata record the child left in the shared directory.
    ASSERT_TRUE(sections);
    ASSERT_FALSE(sections->empty());
    for (const char* key : {"api_key", "session_id", "install_id", "beta_token"})
        EXPECT_TRUE((*sections)[0]["identity"][key].isNull()) << key;
}

TEST(BBXContextInitialize, PreparesTheCrashPathInARealProcess)
{
    const std::filesystem::path directory = kestrin::testing::makeTemporaryDirectory("report");
    // Stale files from an earlier run are seeded so the test can show that sdk.log is cleared and
    // the metadata record is rewritten.
    std::ofstream(directory / "sdk.log") << "stale log\n";
    std::ofstream(directory / "metadata.bbxrecord") << "{\"stale\":{}}\n";
    const std::string path = directory.string();
    const std::string apiKey = "0123456789abcdef";
    const std::string session = "5f0c6e2b1a9d4c3e8b7a6f5e4d3c2b1a";
    const std::string install = "E621E1F8-C36C-495A-93FC-0C247A3E6E5F";
    const std::string customBundle = "com.example \"custom\"";

    BBXContextSetInstallers(recordingInstallers());
    BBXContextInitData data;
    data.apiKey = apiKey.c_str();
    data.firstInstall = true;
    data.customBundleIdentifier = customBundle.c_str();
    data.reportDirectoryPath = path.c_str();
    data.sessionIdentifier = session.c_str();
    data.installationIdentifier = install.c_str();
    data.machExceptionMask = 0x4e;
    data.errorReportingEnabled = false;
    data.customExceptionsEnabled = true;
    data.maximumCustomExceptions = 8;
    data.logBufferSize = 65536;
    data.maximumCustomKeys = 64;
    // Taken before the call, so the started_at written into the metadata must fall between this
    // and the time after the call.
    const std::time_t before = std::time(nullptr);
    ASSERT_TRUE(BBXContextInitialize(&data));
    // Initialised by the time the call returns, not some moment after.
    ASSERT_TRUE(BBXContextIsInitialized());

    // Every installer ran once, with the contexts filled in for it.
    EXPECT_EQ(userLoggingCalls.load(), 1);
    EXPECT_EQ(binaryImageCalls.load(), 1);
    EXPECT_EQ(signalCalls.load(), 1);
    EXPECT_EQ(machCalls.load(), 1);
    EXPECT_EQ(exceptionCalls.load(), 1);
    BBXReadOnlyContext* readOnly = gBBXReadOnlyContext;
    BBXWritableContext* writable = gBBXWritableContext;
    // Pointer identity shows the installers received the contexts' own fields, not copies.
    EXPECT_EQ(signalContext, &readOnly->signal);
    EXPECT_EQ(excludedMask, 0x4eu);
    EXPECT_EQ(customExceptionCounter, &writable->customExceptionCount);

    const auto at = [&](const char* name) { return path + "/" + name; };
    EXPECT_EQ(readOnly->logPath, at("sdk.log"));
    EXPECT_EQ(readOnly->binaryImagePath, at("binary_images.bbxrecord"));
    EXPECT_EQ(readOnly->signal.path, at("signal.bbxrecord"));
    EXPECT_EQ(readOnly->machException.path, at("mach_exception.bbxrecord"));
    EXPECT_EQ(readOnly->exception.path, at("exception.bbxrecord"));
    EXPECT_EQ(readOnly->exception.maximumCustomExceptions, 8u);
    EXPECT_EQ(readOnly->userKVStorage.compactedPath, at("user_compacted_kv.bbxrecord"));
    // Both user key-value limits follow maximumCustomKeys (64). The internal store's 32 entries
    // are fixed and do not come from the init data.
    EXPECT_EQ(readOnly->userKVStorage.incrementalLimit, 64u);
    EXPECT_EQ(readOnly->userKVStorage.maximumEntries, 64u);
    EXPECT_EQ(readOnly->internalKVStorage.incrementalPath, at("internal_incremental_kv.bbxrecord"));
    EXPECT_EQ(readOnly->internalKVStorage.maximumEntries, 32u);
    EXPECT_EQ(readOnly->logStorage.pathB, at("log_b.bbxrecord"));
    EXPECT_EQ(readOnly->logStorage.maximumSize, 65536u);
    EXPECT_TRUE(readOnly->logStorage.restrictBySize);
    // Zero because errorReportingEnabled is false. The entry counter still points into the
    // writable context.
    EXPECT_EQ(readOnly->errorStorage.maximumEntries, 0u); // error reporting is off
    EXPECT_EQ(readOnly->errorStorage.entryCount, &writable->errorCount);
    EXPECT_EQ(readOnly->customExceptionStorage.pathA, at("custom_exception_a.bbxrecord"));
    EXPECT_EQ(readOnly->customExceptionStorage.maximumEntries, 8u);
    // Rotating log and custom-exception storage both start writing to their A files.
    EXPECT_EQ(writable->logState.activePath, readOnly->logStorage.pathA);
    EXPECT_EQ(writable->customExceptionState.activePath, readOnly->customExceptionStorage.pathA);
    EXPECT_EQ(readOnly->cachesDirectory, os::files::cachesDirectory().string());
    EXPECT_EQ(readOnly->pageSize, static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE)));
    EXPECT_TRUE(readOnly->firstInstall);
    EXPECT_FALSE(readOnly->debuggerAttached);
    // Alignment checks: the writable context on 16 bytes, and a binary-image base (element 1, past
    // the first) on 8.
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(writable) % 16, 0u);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(&writable->binaryImages[1].base) % 8, 0u);
    EXPECT_NE(readOnly->signalStack, nullptr);
    EXPECT_NE(readOnly->machExceptionStack, nullptr);
    EXPECT_EQ(BBXLoggingQueue()->label(), "com.vorlane.blackbox.mac.logging");
    EXPECT_EQ(BBXBinaryImagesQueue()->label(), "com.vorlane.blackbox.mac.binary-images");
    EXPECT_EQ(BBXExceptionQueue()->label(), "com.vorlane.blackbox.mac.exception");

    // The metadata record replaced the stale one with its four lines.
    const auto sections = BBXFileReadSections(at("metadata.bbxrecord").c_str(), false);
    ASSERT_TRUE(sections);
    // Exactly four lines, in order: identity, host, application and executable. Any stale content
    // has been replaced.
    ASSERT_EQ(sections->size(), 4u);
    const os::Value& identity = (*sections)[0]["identity"];
    EXPECT_EQ(identity["generator"].stringValue(), "Blackbox Mac SDK/3.8.4");
    EXPECT_EQ(identity["build_version"].stringValue(), "121");
    EXPECT_EQ(identity["display_version"].stringValue(), "3.8.4");
    EXPECT_EQ(identity["api_key"].stringValue(), apiKey);
    EXPECT_EQ(identity["session_id"].stringValue(), session);
    EXPECT_EQ(identity["install_id"].stringValue(), install);
    // beta_token was not supplied, so it is written as null, not as an empty string.
    EXPECT_TRUE(identity["beta_token"].isNull());
    EXPECT_TRUE(identity["absolute_log_timestamps"].boolValue());
    EXPECT_GE(identity["started_at"].integerValue(), before);
    EXPECT_LE(identity["started_at"].integerValue(), std::time(nullptr));
    const os::Value& host = (*sections)[1]["host"];
    utsname name{};
    ::uname(&name);
    EXPECT_EQ(host["machine"].stringValue(), name.machine);
    EXPECT_EQ(host["platform"].stringValue(), "mac");
    for (const char* key : {"model", "cpu", "os_build_version", "os_display_version", "locale"})
        EXPECT_FALSE(host[key].stringValue().empty()) << key;
    const os::Value& application = (*sections)[2]["application"];
    EXPECT_EQ(application["custom_bundle_id"].stringValue(), customBundle);
    EXPECT_TRUE(application["extension_id"].isNull());
    EXPECT_TRUE(application.asDictionary()->contains("bundle_id"));
    const os::Value& executable = (*sections)[3]["executable"];
    EXPECT_EQ(executable["architecture"].stringValue(), "x86_64");
    EXPECT_EQ(executable["uuid"].stringValue(), mainExecutableUUID());
    // The address of a function in this executable must fall inside the base..base+size range the
    // record gives for the main executable.
    const auto code = reinterpret_cast<std::uintptr_t>(&mainExecutableUUID);
    const auto base = static_cast<std::uintptr_t>(executable["base"].integerValue());
    EXPECT_LE(base, code);
    EXPECT_LT(code, base + static_cast<std::uintptr_t>(executable["size"].integerValue()));
    EXPECT_FALSE(executable["encrypted"].boolValue());
    EXPECT_EQ(executable["built_sdk_version"].stringValue(), "0.0.0");

    // The old run's sdk.log is gone (the allocator is made before the log
    // has a path, so a healthy start may leave no log at all).
    const std::string log = fileContents(directory / "sdk.log");
    // The stale text is gone, and the memory protection step logged no failure.
    EXPECT_EQ(log.find("stale"), std::string::npos);
    EXPECT_EQ(log.find("Memory protection failed"), std::string::npos) << log;

    // The read-only context is read-only now; the writable one is not.
    EXPECT_EQ(signalEndingChild([&] { *const_cast<volatile bool*>(&readOnly->firstInstall) = false; }), SIGSEGV);
    EXPECT_EQ(signalEndingChild([&] { *const_cast<volatile std::uint32_t*>(&writable->errorCount) = 1; }), 0);

    // The first crash handler goes on; a second, while the first records,
    // is told so.
    EXPECT_FALSE(BBXContextHasCrashed());
    // The first mark-and-check returns false and sets the crashed flag. A second call, as a later
    // handler would make, returns true.
    EXPECT_FALSE(BBXContextMarkAndCheckIfCrashed());
    EXPECT_TRUE(BBXContextHasCrashed());
    EXPECT_TRUE(BBXContextMarkAndCheckIfCrashed());
    // Marking again leaves the flag set.
    BBXContextMarkHasCrashed();
    EXPECT_TRUE(BBXContextHasCrashed());
}

} // namespace
