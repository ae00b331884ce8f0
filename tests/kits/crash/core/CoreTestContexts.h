#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "kits/crash/core/BBXContext.h"

namespace kestrin::testing {

// The core's two contexts for one test, without BBXContextInitialize: the
// logger writes to sdk.log in a fresh folder. The process-wide pointers are
// set for the fixture's lifetime.
class CoreTestContexts {
public:
    explicit CoreTestContexts(bool initialized = true);
    ~CoreTestContexts();

    const std::filesystem::path& directory() const { return directory_; }
    std::string sdkLog() const;
    BBXReadOnlyContext& readOnly() { return *readOnly_; }
    BBXWritableContext& writable() { return *writable_; }

private:
    std::filesystem::path directory_;
    std::string logPath_;
    std::unique_ptr<BBXReadOnlyContext> readOnly_;
    std::unique_ptr<BBXWritableContext> writable_;
};

// The whole file's bytes ("" when missing).
std::string fileContents(const std::filesystem::path& path);

} // namespace kestrin::testing
