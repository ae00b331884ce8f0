// blackbox-child NOTES-FILE ACTION [OPTION...]
//
// One launch of an application that uses the crash kit: starts it through
// the kit registry with the delegate, settings and alert answers the options
// name, lets it deal with what earlier launches left, notes in NOTES-FILE
// what the kit told the delegate, Tally and the reports controller, and then
// ends the way ACTION says:
//   exit         ends normally
//   crash        Blackbox::crash() once the kit's work is done
//   crash-early  Blackbox::crash() before the main queue first runs
//   error        records an error, then ends normally
//   segv         writes to a page without access in a static function once the
//                kit's work is done
//   throw        lets a C++ exception escape main() once the kit's work is done
//   abort        calls abort() once the kit's work is done
// Options: --delegate=none|info|yes|no|deprecated|crash-callback,
// --settings=JSON (the downloaded settings), --answers=A,B,... (the alert's
// answers in turn: a button index or "none" for a dismissal), --late=delegate
// (the delegate is set only after the kit has started), --bundle=DIR (the
// main bundle), --beta-endpoint=URL ("BlackboxBetaEndpoint"), --announce (the
// kit settings are announced once the kit has started, as their download
// does), --wait=uploads (the launch ends only once "prepared" is empty, or
// after a minute), --sibling=1 (a second directory is made in "active" just
// before the action), --submit-at-crash=1 (an uncaught exception's report is
// sent from the crashing process too), --downloaded-settings=1 (the settings
// are those the kit platform downloads and keeps, as in the application). The
// installation identifier is noted as "install <id>". The kit's log lines are noted as "log <line>"; the beta
// checker, when there is one, as "beta token=<token or none>". Reports are
// symbolicated before they are packaged, as in the application.
//
// The launch tests start it with posix_spawn, several times over one caches
// folder.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include "kits/TallyKit/Tally.h"
#include "kits/crash/BBXCrashReportingController.h"
#include "kits/crash/BBXInternalReport.h"
#include "kits/crash/BBXReport.h"
#include "kits/crash/BBXReportsController.h"
#include "kits/crash/Blackbox.h"
#include "kits/crash/core/BBXContextInitialize.h"
#include "kits/crash/symbolication/BBXProcessReportOperation.h"
#include "kits/platform/Trestle.h"
#include "kits/platform/TRSSettingsOnboardingManager.h"
#include "kits/platform/network/TRSKitRoots.h"
#include "os/base/AlertSlot.h"
#include "os/base/Bundle.h"
#include "os/base/Error.h"
#include "os/base/Log.h"
#include "os/base/MainLoop.h"
#include "os/base/NotificationCenter.h"
#include "os/base/OperationQueue.h"
#include "os/base/Result.h"
#include "os/process/Threads.h"

extern "C" const char* __asan_default_options()
{
    return "handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0:handle_abort=0:detect_leaks=0";
}
extern "C" const char* __tsan_default_options()
{
    return "handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0:handle_abort=0:report_signal_unsafe=0";
}

namespace {

int gNotes = -1;
// Delegate answers asked for and not given yet: the launch is not settled
// before they are in.
std::atomic<int> gPendingAnswers{0};

// One line, written at once (the process may crash right after).
void note(const std::string& line)
{
    const std::string text = line + "\n";
    if (::write(gNotes, text.data(), text.size()) < 0)
        std::perror("notes");
}

std::string seconds(const std::optional<os::Date>& date)
{
    return date ? std::to_string(static_cast<long long>(date->timeIntervalSince1970())) : "none";
}

std::string option(int argc, char** argv, const std::string& name)
{
    const std::string prefix = "--" + name + "=";
    for (int i = 3; i < argc; ++i) {
        if (std::strncmp(argv[i], prefix.c_str(), prefix.size()) == 0)
            return argv[i] + prefix.size();
    }
    return {};
}

// The settings download, answered from the command line.
class FixedSettings final : public TRSSettingsOnboarding {
public:
    explicit FixedSettings(os::Value::Dictionary settings) : settings_(std::move(settings)) {}
    void beginSettingsAndOnboardingOperations(const std::optional<std::string>&, const os::Value::Dictionary&) override
    {
    }
    os::Value::Dictionary settingsDictionary() const override { return settings_; }

private:
    os::Value::Dictionary settings_;
};

std::shared_ptr<BlackboxDelegate> makeDelegate(const std::string& mode)
{
    if (mode.empty() || mode == "none")
        return nullptr;
    auto delegate = std::make_shared<BlackboxDelegate>();
    if (mode == "info") {
        delegate->blackboxDidDetectReportForLastExecution = [](const std::shared_ptr<BBXReport>& report) {
            note("info " + report->identifier() + " main=" + (os::DispatchQueue::main().isCurrent() ? "1" : "0") +
                 " readonly=" + (report->readOnly() ? "1" : "0"));
        };
    } else if (mode == "yes" || mode == "no") {
        const bool submit = mode == "yes";
        delegate->blackboxDidDetectReportForLastExecutionCompletionHandler =
            [submit](const std::shared_ptr<BBXReport>& report, std::function<void(bool)> completion) {
                note("ask " + report->identifier() + " crashed=" + seconds(report->crashedOnDate()) +
                     " created=" + seconds(report->dateCreated()) + " crash=" + (report->isCrash() ? "1" : "0") +
                     " queue=" + (os::OperationQueue::current() ? os::OperationQueue::current()->name() : "none"));
                // The decision may come from any thread.
                ++gPendingAnswers;
                std::thread([completion, submit] {
                    completion(submit);
                    --gPendingAnswers;
                }).detach();
            };
    } else if (mode == "deprecated") {
        delegate->blackboxDidDetectCrashDuringPreviousExecutionWithReport =
            [](Blackbox&, const std::shared_ptr<BBXReport>& report) {
                note("deprecated-report " + report->identifier() +
                     " main=" + (os::DispatchQueue::main().isCurrent() ? "1" : "0"));
            };
        delegate->blackboxDidDetectCrashDuringPreviousExecution = [](Blackbox&) { note("deprecated"); };
    } else if (mode == "crash-callback") {
        // Inside the crash path: the line is put together without a call
        // that could allocate or lock.
        delegate->blackboxDidDetectCrash = [](Blackbox&) {
            char line[64] = "crash-callback main=";
            std::size_t length = std::strlen(line);
            line[length++] = os::process::currentThreadId() == ::getpid() ? '1' : '0';
            static const char name[] = " name=";
            std::memcpy(line + length, name, sizeof name - 1);
            length += sizeof name - 1;
            char thread[16] = {};
            ::prctl(PR_GET_NAME, thread, 0, 0, 0);
            for (std::size_t i = 0; i < sizeof thread && thread[i] != '\0'; ++i)
                line[length++] = thread[i];
            line[length++] = '\n';
            (void)!::write(gNotes, line, length);
        };
    }
    return delegate;
}

void installAlertAnswers(const std::string& answers)
{
    if (answers.empty())
        return;
    auto queue = std::make_shared<std::deque<std::string>>();
    std::size_t start = 0;
    while (start <= answers.size()) {
        const std::size_t comma = answers.find(',', start);
        queue->push_back(answers.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        if (comma == std::string::npos)
            break;
        start = comma + 1;
    }
    os::setAlertPresenter([queue](const os::AlertRequest& request) -> std::optional<std::size_t> {
        std::string buttons;
        for (const std::string& button : request.buttons)
            buttons += (buttons.empty() ? "" : "|") + button;
        note("alert " + request.title + " [" + buttons + "]");
        const std::string answer = queue->empty() ? "none" : queue->front();
        if (!queue->empty())
            queue->pop_front();
        if (answer == "none")
            return std::nullopt;
        return static_cast<std::size_t>(std::stoul(answer));
    });
}

// Runs the main queue and waits for the kit's work queue until both stay
// idle.
void settle(BBXCrashReportingController& controller)
{
    int quiet = 0;
    for (int round = 0; round < 4000 && quiet < 3; ++round) {
        os::MainLoop::shared().runUntilIdle();
        controller.operationQueue()->waitUntilAllOperationsAreFinished();
        if (os::MainLoop::shared().pendingCount() == 0 && controller.operationQueue()->operationCount() == 0 &&
            gPendingAnswers.load() == 0)
            ++quiet;
        else
            quiet = 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (os::DispatchQueue* logging = BBXLoggingQueue())
        logging->sync([] {});
}

// The function the crash report must name: static, so that only the
// executable's own symbol table knows it. It writes to a page that allows
// no access (a null pointer would be caught by the sanitizers' checks first).
__attribute__((noinline)) static void writeToANoAccessPageInStaticFunction()
{
    void* page = ::mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    volatile int* volatile nowhere = static_cast<volatile int*>(page);
    *nowhere = 42;
}

// Until the reports handed on have been uploaded (their packages gone).
void waitForUploads(BBXCrashReportingController& controller)
{
    for (int round = 0; round < 12000; ++round) {
        if (controller.fileManager().preparedPathContents().empty())
            return;
        os::MainLoop::shared().runUntilIdle();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    note("uploads-pending");
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: blackbox-child NOTES-FILE ACTION [OPTION...]\n");
        return 2;
    }
    gNotes = ::open(argv[1], O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    const std::string action = argv[2];
    if (const std::string bundle = option(argc, argv, "bundle"); !bundle.empty())
        ::setenv(os::Bundle::kBundleDirEnvironment, bundle.c_str(), 1);
    if (const std::string endpoint = option(argc, argv, "beta-endpoint"); !endpoint.empty())
        ::setenv("BlackboxBetaEndpoint", endpoint.c_str(), 1);
    if (option(argc, argv, "downloaded-settings") == "1")
        TRSSettingsOnboardingManager::installAsTrestleFactory(TRSKitRoots());
    if (const std::string settings = option(argc, argv, "settings"); !settings.empty()) {
        auto parsed = os::Value::fromJSON(settings);
        if (!parsed || !parsed->isDictionary()) {
            std::fprintf(stderr, "bad settings\n");
            return 2;
        }
        Trestle::setSettingsAndOnboardingManagerFactory(
            [dictionary = *parsed->asDictionary()](
                const TRSApplicationIdentiferModel*) -> std::shared_ptr<TRSSettingsOnboarding> {
                return std::make_shared<FixedSettings>(dictionary);
            });
    }
    Tally::setPreviousSessionCrashRecorder([](const os::Date& date) {
        note("tally " + seconds(date) + " main=" + (os::DispatchQueue::main().isCurrent() ? "1" : "0"));
    });
    BBXReportsController::setCallObserver([](const BBXReportsController::Call& call) {
        // An upload has no report identifier: its package's name stands for it.
        const std::string subject =
            call.identifier.empty() ? std::filesystem::path(call.path).filename().string() : call.identifier;
        note(call.operation + " " + subject + " urgent=" + (call.asUrgent ? "1" : "0") +
             " processing=" + (call.withProcessing ? "1" : "0"));
    });
    installAlertAnswers(option(argc, argv, "answers"));
    BBXProcessReportOperation::installAsReportProcessor();
    // The kit's own lines go to the notes too.
    os::setLogSink([](std::string_view line) {
        if (line.find("[Blackbox") != std::string_view::npos)
            note("log " + std::string(line));
    });
    if (option(argc, argv, "submit-at-crash") == "1")
        BBXCrashReportingController::setSubmitsAtCrashTimeForTesting(true);
    Blackbox& blackbox = Blackbox::sharedInstance();
    const bool lateDelegate = option(argc, argv, "late") == "delegate";
    auto delegate = makeDelegate(option(argc, argv, "delegate"));
    if (delegate && !lateDelegate)
        blackbox.setDelegate(delegate);

    Trestle::with({Blackbox::kitClass()});
    if (delegate && lateDelegate)
        blackbox.setDelegate(delegate);
    std::shared_ptr<BBXCrashReportingController> controller = blackbox.crashReportingController();
    if (!controller || !controller->currentReport()) {
        note("not-started");
        return 3;
    }
    note("started " + controller->currentReport()->identifier());
    note("install " + Trestle::sharedSDK().installID());
    if (std::shared_ptr<BBXBetaController> beta = blackbox.betaController())
        note("beta token=" + beta->betaToken().value_or("none"));
    if (option(argc, argv, "announce") == "1")
        os::NotificationCenter::defaultCenter().post(TRSSettingsOnboardingManager::kSettingsAvailableNotification);
    if (action == "crash-early")
        blackbox.crash();
    settle(*controller);
    if (option(argc, argv, "wait") == "uploads") {
        waitForUploads(*controller);
        settle(*controller);
    }
    if (option(argc, argv, "sibling") == "1")
        std::filesystem::create_directory(controller->fileManager().activePath() + "/sibling");
    if (action == "crash")
        blackbox.crash();
    if (action == "throw")
        throw std::runtime_error("thrown for the test");
    if (action == "abort")
        std::abort();
    if (action == "segv")
        writeToANoAccessPageInStaticFunction();
    if (action == "error")
        blackbox.recordError(os::Error("com.vorlane.test", 42, "recorded for the test"));
    settle(*controller);
    note("exit");
    ::_exit(0);
}
