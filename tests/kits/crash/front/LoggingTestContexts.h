/*
 * Sets up, on top of CoreTestContexts, a read-only and writable context pair whose user and
 * internal key-value, log, error and custom-exception storages point at record files in the test's
 * own directory. LoggingLimits carries the sizes and maximums a test wants to vary, and the
 * constructor copies them into the storages. The constructor fills paths_ first and only then
 * hands out raw C-string pointers into it. The writable states start on the first file of each
 * log, error and custom-exception pair, with a count of 0.
 */
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "kits/crash/core/BBXContext.h"
#include "tests/kits/crash/core/CoreTestContexts.h"

namespace kestrin::testing {

// The core's contexts with the user-logging storages of a report folder, as
// initialisation lays them out, without BBXContextInitialize (no logging
// queue: the writes run on the calling thread).
struct LoggingLimits {
    std::uint32_t logBufferSize = 65536;
    std::uint32_t maximumErrors = 16; // 0: error reporting off
    std::uint32_t maximumCustomExceptions = 16;
    std::uint32_t maximumCustomKeys = 16;
};

class LoggingTestContexts : public CoreTestContexts {
public:
    explicit LoggingTestContexts(const LoggingLimits& limits = {})
    {
        // The trailing slash is needed because the names are joined by string concatenation, not
        // by path operator.
        const std::string folder = directory().string() + "/";
        // The order of these names is the index scheme of path(): 0 and 1 form the user pair, 2
        // and 3 the internal pair, then log, errors and custom exceptions as a/b pairs.
        for (const char* name : {"user_incremental_kv.bbxrecord", "user_compacted_kv.bbxrecord",
                                 "internal_incremental_kv.bbxrecord", "internal_compacted_kv.bbxrecord",
                                 "log_a.bbxrecord", "log_b.bbxrecord", "errors_a.bbxrecord", "errors_b.bbxrecord",
                                 "custom_exception_a.bbxrecord", "custom_exception_b.bbxrecord"})
            paths_.push_back(folder + name);
        BBXReadOnlyContext& readOnly = this->readOnly();
        BBXWritableContext& writable = this->writable();
        readOnly.userKVStorage = {path(0), path(1), 64, limits.maximumCustomKeys};
        readOnly.internalKVStorage = {path(2), path(3), 64, 32};
        readOnly.logStorage = {path(4), path(5), limits.logBufferSize, 0, true, nullptr};
        // Unlike the log storage, the error and custom-exception storages get a pointer to the
        // writable context's counter, so writes there update errorCount and customExceptionCount.
        readOnly.errorStorage = {path(6), path(7), 0, limits.maximumErrors, false, &writable.errorCount};
        readOnly.customExceptionStorage = {path(8), path(9), 0, limits.maximumCustomExceptions, false,
                                           &writable.customExceptionCount};
        // The exception context gets the same custom-exception maximum as its storage, so the two
        // limits cannot disagree.
        readOnly.exception.maximumCustomExceptions = limits.maximumCustomExceptions;
        writable.logState = {path(4), 0};
        writable.errorState = {path(6), 0};
        writable.customExceptionState = {path(8), 0};
    }

    // Resolves a file in the report folder, for tests that inspect what the writes left on disk.
    std::filesystem::path file(const char* name) const { return directory() / name; }

private:
    // The contexts keep these pointers, so paths_ is filled completely before the first call and
    // never changed afterwards; a later push_back could move the strings and leave the contexts
    // pointing at freed memory.
    const char* path(std::size_t index) const { return paths_[index].c_str(); }
    std::vector<std::string> paths_;
};

} // namespace kestrin::testing
