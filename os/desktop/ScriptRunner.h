#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "os/base/Value.h"

namespace os::desktop {

// What running one script gives back: the string value of its result (empty
// when it failed or answered nothing) and, when it failed, an error
// dictionary with "NSAppleScriptErrorMessage" and "NSAppleScriptErrorNumber"
// (null when it ran).
struct ScriptResult {
    static constexpr const char* kErrorMessageKey = "NSAppleScriptErrorMessage";
    static constexpr const char* kErrorNumberKey = "NSAppleScriptErrorNumber";

    std::string stringValue;
    Value error;
};

// Runs scripts that drive other applications, from their source text.
class ScriptRunner {
public:
    virtual ~ScriptRunner() = default;

    // Compiles and runs `source`, waiting for its end. Main thread.
    virtual ScriptResult execute(std::string_view source) = 0;
};

// This desktop has no application scripting of that kind: every script fails
// with an error that says so, and the result is empty.
std::unique_ptr<ScriptRunner> makeUnavailableScriptRunner();

} // namespace os::desktop
