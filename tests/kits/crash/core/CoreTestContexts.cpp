/*
 * Gives each test its own pair of core contexts, logging to sdk.log in a fresh temporary folder.
 * The constructor points the process-wide context pointers at structs the fixture owns, and the
 * destructor clears those pointers and closes any log descriptor the logger opened.
 */
#include "tests/kits/crash/core/CoreTestContexts.h"

#include <fstream>
#include <sstream>

#include <unistd.h>

#include "kits/crash/core/BBXSDKLog.h"
#include "tests/support/TestEnvironment.h"

namespace kestrin::testing {

CoreTestContexts::CoreTestContexts(bool initialized)
    : directory_(makeTemporaryDirectory("core")),
      logPath_((directory_ / "sdk.log").string()),
      readOnly_(std::make_unique<BBXReadOnlyContext>()),
      writable_(std::make_unique<BBXWritableContext>())
{
    // logPath_ is a member that lives as long as the fixture, so this pointer stays valid.
    readOnly_->logPath = logPath_.c_str();
    readOnly_->initialized = initialized ? 1 : 0;
    // A descriptor of -1 means no file is open yet; the destructor closes it only when it is not
    // negative.
    writable_->logFd = -1;
    writable_->minimumLogLevel = BBXSDKLogLevelDebug;
    gBBXReadOnlyContext = readOnly_.get();
    gBBXWritableContext = writable_.get();
}

CoreTestContexts::~CoreTestContexts()
{
    // The pointers are cleared before unique_ptr frees the structs, so the logger never reaches
    // freed memory.
    gBBXReadOnlyContext = nullptr;
    gBBXWritableContext = nullptr;
    if (writable_->logFd >= 0)
        ::close(writable_->logFd);
}

std::string CoreTestContexts::sdkLog() const
{
    return fileContents(logPath_);
}

std::string fileContents(const std::filesystem::path& path)
{
    // A missing file makes this stream fail, so nothing is copied and the result is empty.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

} // namespace kestrin::testing
