#pragma once

#include <functional>
#include <memory>

class Blackbox;
class BBXReport;

// What the application answers to the crash kit. Every member is optional:
// an empty one is an operation the delegate does not implement.
struct BlackboxDelegate {
    // A report of an earlier launch waits; the delegate decides, now or later
    // and from any thread, by calling `completion` once with whether to send
    // it. Called on the kit's work queue.
    std::function<void(const std::shared_ptr<BBXReport>& report, std::function<void(bool submit)> completion)>
        blackboxDidDetectReportForLastExecutionCompletionHandler;
    // The same report, read-only and with its data read, for information
    // only; on the main queue.
    std::function<void(const std::shared_ptr<BBXReport>& report)> blackboxDidDetectReportForLastExecution;
    // Older forms, on the main queue.
    std::function<void(Blackbox& blackbox, const std::shared_ptr<BBXReport>& report)>
        blackboxDidDetectCrashDuringPreviousExecutionWithReport;
    std::function<void(Blackbox& blackbox)> blackboxDidDetectCrashDuringPreviousExecution;
    // Whether uploads may use a background session.
    std::function<bool(Blackbox& blackbox)> blackboxCanUseBackgroundSessions;
    // Called from the crash path, right after a crash was recorded: the
    // process is no longer in a normal state.
    std::function<void(Blackbox& blackbox)> blackboxDidDetectCrash;
    // Asked once per handled signal (this system's numbers) at start: whether
    // that signal must reach the signal handlers rather than the emulated
    // exception ports.
    std::function<bool(Blackbox& blackbox, int signal)> blackboxEnsureDeliveryOfUnixSignal;
};
