#pragma once

#include <functional>
#include <string>

#include "os/base/Value.h"

// The analytics kit's front: the application records its own events through
// these class methods, from any thread.
class Tally {
public:
    // Where the events go. The analytics engine takes them over when it is
    // built; until then a replaced recorder (tests) sees them and the default
    // one drops them.
    struct Recorder {
        std::function<void(const std::string& name, const os::Value::Dictionary& customAttributes)> customEvent;
        std::function<void(const std::string& method, bool success, const os::Value::Dictionary& customAttributes)>
            login;
    };

    static void logCustomEventWithName(const std::string& name, const os::Value::Dictionary& customAttributes);
    static void logLoginWithMethod(const std::string& method, bool success,
                                   const os::Value::Dictionary& customAttributes);

    // Installs `recorder` and answers the one it replaces.
    static Recorder setRecorder(Recorder recorder);
};
