/*
 * Turns one crash record file into a symbolicated copy by running three operations in a fixed
 * order over one thread array: the resolver names each frame, the demangler rewrites those names,
 * and the serializer writes the result beside the record. The array is owned by symbolicateFile
 * and borrowed by raw pointer in every operation, which all run synchronously.
 * BBXProcessReportOperation first loads the report's binary images into its resolver, then hands
 * each symbolicatable file of the report to symbolicateFile.
 */
#include "kits/crash/symbolication/BBXProcessReportOperation.h"

#include "kits/crash/BBXReportsController.h"

#include "kits/crash/BBXInternalReport.h"
#include "kits/crash/core/BBXFile.h"
#include "kits/crash/core/BBXFileReader.h"
#include "kits/crash/symbolication/BBXDemangle.h"
#include "os/base/Log.h"

void BBXThreadArrayOperation::enumerateFramesWithBlock(
    const std::function<void(BBXStackFrame& frame, std::size_t index)>& block)
{
    // Threads are walked in record order and frames in their stored order, so the index passed on
    // is the frame's depth in its thread.
    for (auto& thread : *threadArray_) {
        for (std::size_t i = 0; i < thread.size(); ++i) {
            if (isCancelled())
                break;
            block(thread[i], i);
        }
    }
}

void BBXSymbolicationOperation::main()
{
    enumerateFramesWithBlock([this](BBXStackFrame& frame, std::size_t index) {
        // Frame 0 is the faulting instruction and is looked up as is; every deeper frame holds a
        // return address and is looked up at the byte before it.
        symbolResolver_->updateStackFrame(frame, index > 0);
    });
}

void BBXDemangleOperation::main()
{
    enumerateFramesWithBlock([](BBXStackFrame& frame, std::size_t) {
        // rawSymbol is set only where the resolver found a name, so frames it could not name are
        // passed over.
        if (frame.rawSymbol.empty())
            return;
        if (auto demangled = BBXDemangle::demangleSymbol(frame.rawSymbol.c_str()))
            frame.symbol = *demangled;
    });
}

void BBXSerializeSymbolicatedFramesOperation::main()
{
    BBXFile file;
    if (!BBXFileInitWithPathMode(&file, outputPath_.c_str(), false, false)) {
        os::log("[Blackbox:Crash:Symbolication] Failed to create output file");
        return;
    }
    BBXFileWriteSectionStart(&file, "threads");
    BBXFileWriteArrayStart(&file);
    for (const auto& thread : *threadArray()) {
        BBXFileWriteArrayStart(&file);
        for (const BBXStackFrame& frame : thread) {
            BBXFileWriteHashStart(&file);
            BBXFileWriteHashEntryNSString(&file, "symbol",
                                          frame.symbol.empty() ? std::nullopt : std::optional<std::string_view>(frame.symbol));
            // After demangling the two names differ, so the mangled form is kept under
            // "raw_symbol"; an unnamed frame has both empty and writes neither.
            if (frame.rawSymbol != frame.symbol)
                BBXFileWriteHashEntryNSString(&file, "raw_symbol", frame.rawSymbol);
            // The offset is written for every frame, 0 when the resolver set none.
            BBXFileWriteHashEntryUint64(&file, "offset", frame.offset);
            BBXFileWriteHashEntryNSString(&file, "library",
                                          frame.library.empty() ? std::nullopt : std::optional<std::string_view>(frame.library));
            BBXFileWriteHashEnd(&file);
        }
        BBXFileWriteArrayEnd(&file);
    }
    BBXFileWriteArrayEnd(&file);
    BBXFileWriteSectionEnd(&file);
    // Write errors surface only when the file is closed, so only this result tells whether the
    // output is complete.
    if (!BBXFileClose(&file))
        os::log("[Blackbox:Crash:Symbolication] Failed to write output file " + outputPath_);
}

BBXProcessReportOperation::BBXProcessReportOperation(std::shared_ptr<BBXInternalReport> report,
                                                     std::shared_ptr<BBXSymbolResolver> resolver)
    : report_(std::move(report)), symbolResolver_(std::move(resolver))
{
}

void BBXProcessReportOperation::installAsReportProcessor(std::string debugRoot)
{
    // The lambda copies debugRoot, and each processed report gets a new resolver, so no
    // loaded-image or libdw session state is shared between reports.
    BBXReportsController::setReportProcessor([debugRoot](const std::shared_ptr<BBXInternalReport>& report) {
        BBXProcessReportOperation(report, std::make_shared<BBXSymbolResolver>(debugRoot)).main();
    });
}

void BBXProcessReportOperation::main()
{
    if (!report_ || !symbolResolver_)
        return;
    // Without the binary image file no address can be mapped to an image, so no record of the
    // report is touched.
    if (!symbolResolver_->loadBinaryImagesFromFile(report_->binaryImagePath()))
        return;
    report_->enumerateSymbolicatableFilesInContent(
        [this](const std::string& path) { symbolicateFile(path, *symbolResolver_); });
}

std::optional<BBXThreadArray> BBXProcessReportOperation::threadArrayFromFile(const std::string& path)
{
    // Only lines whose "threads" value is an array are kept; the first of them is used.
    const auto lines = BBXFileReadSections(path.c_str(), false, [](const os::Value& line) -> std::optional<os::Value> {
        const os::Value& threads = line["threads"];
        if (!threads.isArray())
            return std::nullopt;
        return threads;
    });
    if (!lines || lines->empty())
        return std::nullopt;
    const os::Value::Array* threads = (*lines)[0].asArray();
    if (!threads)
        return std::nullopt;
    BBXThreadArray threadArray;
    for (const os::Value& thread : *threads) {
        std::vector<BBXStackFrame> frames;
        // A thread without a "stacktrace" array still gets an entry with no frames, so thread
        // positions stay the same as in the record.
        if (const os::Value::Array* stacktrace = thread["stacktrace"].asArray()) {
            for (const os::Value& address : *stacktrace) {
                // Entries that are not numbers are skipped; real values are truncated to an
                // integer address.
                if (address.isNumber())
                    frames.push_back(BBXStackFrame::stackFrameWithAddress(
                        address.isReal() ? static_cast<std::uint64_t>(*address.asReal())
                                         : static_cast<std::uint64_t>(address.integerValue())));
            }
        }
        threadArray.push_back(std::move(frames));
    }
    return threadArray;
}

bool BBXProcessReportOperation::symbolicateFile(const std::string& path, BBXSymbolResolver& resolver)
{
    auto threadArray = threadArrayFromFile(path);
    if (!threadArray)
        return false;
    // The order matters: demangling reads the rawSymbol set by symbolication, and serialization
    // writes what both left in the frames.
    BBXSymbolicationOperation(&*threadArray, &resolver).main();
    BBXDemangleOperation(&*threadArray).main();
    BBXSerializeSymbolicatedFramesOperation(&*threadArray, path + ".symbolicated").main();
    return true;
}
