// bench-crash-front-child MODE CACHES-FOLDER
//
// One launch for bench_crash_front: with a report of the previous launch
// waiting in the store, times on the main thread either the crash kit's whole
// start (MODE "start": Blackbox::start) or the capture core's initialisation
// alone with the same init data (MODE "initialize"), and prints the
// milliseconds.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "kits/crash/BBXCrashReportingController.h"
#include "kits/crash/Blackbox.h"
#include "kits/crash/core/BBXContextInitialize.h"
#include "kits/crash/core/BBXCrashCoreInstallers.h"
#include "kits/platform/Trestle.h"

extern "C" const char* __asan_default_options()
{
    return "detect_leaks=0";
}

int main(int argc, char** argv)
{
    if (argc < 3)
        return 2;
    const std::string mode = argv[1];
    using Clock = std::chrono::steady_clock;
    double elapsed = 0;
    if (mode == "start") {
        Trestle::sharedSDK(); // the registry exists before the kit starts, as after Trestle::with's checks
        const auto begin = Clock::now();
        Blackbox::sharedInstance().start();
        elapsed = std::chrono::duration<double, std::milli>(Clock::now() - begin).count();
        if (auto controller = Blackbox::sharedInstance().crashReportingController())
            controller->operationQueue()->waitUntilAllOperationsAreFinished();
    } else {
        const std::string directory = std::string(argv[2]) + "/initialize-only";
        std::string command = "mkdir -p '" + directory + "'";
        if (std::system(command.c_str()) != 0)
            return 1;
        Trestle& trestle = Trestle::sharedSDK();
        const std::string apiKey = trestle.APIKey().value_or("");
        BBXContextInitData data;
        data.apiKey = apiKey.c_str();
        data.reportDirectoryPath = directory.c_str();
        data.sessionIdentifier = trestle.executionIdentifier().c_str();
        data.installationIdentifier = trestle.installID().c_str();
        data.errorReportingEnabled = true;
        data.customExceptionsEnabled = true;
        data.maximumCustomExceptions = 16;
        data.errorLogBufferSize = 65536;
        data.logBufferSize = 65536;
        data.maximumCustomKeys = 16;
        const auto begin = Clock::now();
        BBXContextSetInstallers(BBXCrashCoreInstallers());
        BBXContextInitialize(&data);
        elapsed = std::chrono::duration<double, std::milli>(Clock::now() - begin).count();
    }
    std::printf("%.3f\n", elapsed);
    std::fflush(stdout);
    std::_Exit(0);
}
