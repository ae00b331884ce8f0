#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kits/crash/BBXStackFrame.h"
#include "kits/crash/symbolication/BBXSymbolResolver.h"

class BBXInternalReport;

// One entry per thread, in the order of the record's "threads" section, each
// the thread's frames from its first (the faulting instruction or the place
// it was stopped) outwards.
using BBXThreadArray = std::vector<std::vector<BBXStackFrame>>;

// The steps run over one record file's threads, one after the other on the
// caller's thread.
class BBXThreadArrayOperation {
public:
    explicit BBXThreadArrayOperation(BBXThreadArray* threadArray) : threadArray_(threadArray) {}
    virtual ~BBXThreadArrayOperation() = default;
    virtual void main() = 0;
    void cancel() { cancelled_ = true; }
    bool isCancelled() const { return cancelled_; }
    BBXThreadArray* threadArray() const { return threadArray_; }

    // Every frame of every thread in order, with its place in its thread;
    // a thread's remaining frames are passed over once cancelled.
    void enumerateFramesWithBlock(const std::function<void(BBXStackFrame& frame, std::size_t index)>& block);

private:
    BBXThreadArray* threadArray_;
    std::atomic<bool> cancelled_{false};
};

// Names each frame with the resolver.
class BBXSymbolicationOperation : public BBXThreadArrayOperation {
public:
    BBXSymbolicationOperation(BBXThreadArray* threadArray, BBXSymbolResolver* resolver)
        : BBXThreadArrayOperation(threadArray), symbolResolver_(resolver) {}
    void main() override;
    BBXSymbolResolver* symbolResolver() const { return symbolResolver_; }

private:
    BBXSymbolResolver* symbolResolver_;
};

// Replaces each frame's symbol by its demangled raw symbol, where there is one.
class BBXDemangleOperation : public BBXThreadArrayOperation {
public:
    using BBXThreadArrayOperation::BBXThreadArrayOperation;
    void main() override;
};

// Writes the "threads" section of the named frames to `outputPath`.
class BBXSerializeSymbolicatedFramesOperation : public BBXThreadArrayOperation {
public:
    BBXSerializeSymbolicatedFramesOperation(BBXThreadArray* threadArray, std::string outputPath)
        : BBXThreadArrayOperation(threadArray), outputPath_(std::move(outputPath)) {}
    void main() override;
    const std::string& outputPath() const { return outputPath_; }

private:
    std::string outputPath_;
};

// Symbolicates a report's crash records: for each, "<record>.symbolicated"
// beside it. The records themselves are left as they are.
class BBXProcessReportOperation {
public:
    BBXProcessReportOperation(std::shared_ptr<BBXInternalReport> report, std::shared_ptr<BBXSymbolResolver> resolver);
    void main();
    const std::shared_ptr<BBXInternalReport>& report() const { return report_; }
    const std::shared_ptr<BBXSymbolResolver>& symbolResolver() const { return symbolResolver_; }

    // The first "threads" section of the record file, one frame per address
    // of each thread's "stacktrace"; nullopt without one.
    static std::optional<BBXThreadArray> threadArrayFromFile(const std::string& path);
    // Whether the file had threads to symbolicate.
    static bool symbolicateFile(const std::string& path, BBXSymbolResolver& resolver);
    // Makes every reports controller of the process symbolicate the reports
    // it processes, each with a resolver of its own over `debugRoot`.
    static void installAsReportProcessor(std::string debugRoot = BBXSymbolResolver::kDefaultDebugRoot);

private:
    std::shared_ptr<BBXInternalReport> report_;
    std::shared_ptr<BBXSymbolResolver> symbolResolver_;
};
