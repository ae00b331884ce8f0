// kestrin-stand-ins: the stand-in service, Cognito and S3 in one process, for
// running the application against them by hand and for the benchmarks; with
// them the kits' service over HTTPS (settings, onboarding, beta check and
// crash reports), its test root written to kit-service-root.pem in a
// private folder of this run's own in the temporary folder (removed when it
// ends), whose settings send analytics to the stand-in events service. Each
// run makes its own root, so two runs at once each name their own file.
//
//   kestrin-stand-ins [--latency MS] [--idle SECONDS] [--store DIR] [--s3-rate BYTES_PER_SECOND]
//
// Prints the environment that points the application at them, then one line
// for every request the service receives, every object S3 stores (written
// into DIR with --store), every event package the events service takes or
// refuses and every crash report the reports service takes or refuses. Ends
// when all of them have been idle for the idle time (30 minutes by default),
// or on SIGINT/SIGTERM.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

#include <stdlib.h>

#include "tests/support/standin/StandInCognito.h"
#include "tests/support/standin/StandInKitService.h"
#include "tests/support/standin/StandInS3.h"
#include "tests/support/standin/StandInService.h"
#include "tests/support/standin/StandInTallyEvents.h"
#include "tests/support/standin/TestCertificates.h"

namespace {

volatile std::sig_atomic_t interrupted = 0;

void interrupt(int)
{
    interrupted = 1;
}

struct Arguments {
    std::chrono::milliseconds latency{0};
    std::chrono::seconds idle{1800};
    std::filesystem::path store;
    std::size_t s3Rate = 0; // S3 reads bodies at most this fast (0: as they come)
};

bool parse(int argc, char** argv, Arguments& arguments)
{
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        if (i + 1 >= argc)
            return false;
        const char* value = argv[++i];
        if (option == "--latency")
            arguments.latency = std::chrono::milliseconds(std::atol(value));
        else if (option == "--idle")
            arguments.idle = std::chrono::seconds(std::atol(value));
        else if (option == "--store")
            arguments.store = value;
        else if (option == "--s3-rate")
            arguments.s3Rate = static_cast<std::size_t>(std::atoll(value));
        else
            return false;
    }
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    Arguments arguments;
    if (!parse(argc, argv, arguments)) {
        std::cerr << "usage: kestrin-stand-ins [--latency MS] [--idle SECONDS] [--store DIR] [--s3-rate BYTES_PER_SECOND]\n";
        return 2;
    }
    std::signal(SIGINT, interrupt);
    std::signal(SIGTERM, interrupt);

    kestrin::standin::HttpServer::Options options;
    options.latency = arguments.latency;
    options.idleTimeout = arguments.idle;
    kestrin::standin::StandInCognito cognito(options);
    kestrin::standin::StandInS3 s3(options);
    s3.setReadBytesPerSecond(arguments.s3Rate);
    const auto& certificates = kestrin::standin::TestCertificates::shared();
    kestrin::standin::StandInTallyEvents::Options eventsOptions;
    eventsOptions.server = options;
    kestrin::standin::StandInTallyEvents events(eventsOptions);
    kestrin::standin::StandInKitService kitService(kestrin::standin::httpsOptions(certificates.server, options));
    kitService.scriptSettings(
        {{200, kestrin::standin::StandInKitService::settingsJSON("activated", false, events.url()), {}}});
    std::string folderTemplate = (std::filesystem::temp_directory_path() / "kestrin-stand-ins-XXXXXX").string();
    if (::mkdtemp(folderTemplate.data()) == nullptr) {
        std::cerr << "kestrin-stand-ins: no folder for the kit service's root: " << std::strerror(errno) << "\n";
        return 1;
    }
    const std::filesystem::path kitRootFolder = folderTemplate;
    const std::filesystem::path kitRoot = kitRootFolder / "kit-service-root.pem";
    if (!(std::ofstream(kitRoot) << certificates.rootPEM)) {
        std::cerr << "kestrin-stand-ins: cannot write " << kitRoot.string() << "\n";
        std::filesystem::remove_all(kitRootFolder);
        return 1;
    }
    // Last, as it looks up the registered images in S3 until it stops.
    kestrin::standin::StandInService service(options);
    service.scriptTypicalReplies();
    service.checkImagesIn(s3);

    std::cout << "export VORLANE_SERVICE_HOST=" << service.host() << "\n"
              << "export VORLANE_S3_ENDPOINT=" << s3.url() << "\n"
              << "export VORLANE_COGNITO_ENDPOINT=" << cognito.url() << "\n"
              << "export VORLANE_COGNITO_IDENTITY_POOL_ID=" << kestrin::standin::StandInCognito::kIdentityPoolId
              << "\n"
              << "export SettingsEndpoint=" << kitService.url() << "\n"
              << "export ConfigureEndpoint=" << kitService.url() << "\n"
              << "export BlackboxReportsEndpoint=" << kitService.url() << "\n"
              << "export KESTRIN_TEST_KIT_SERVICE_ROOT=" << kitRoot.string() << "\n"
              << std::flush;

    std::size_t requestsShown = 0;
    std::size_t objectsShown = 0;
    std::size_t packagesShown = 0;
    std::size_t refusalsShown = 0;
    std::size_t reportsShown = 0;
    std::size_t reportRefusalsShown = 0;
    while (!interrupted && !(service.server().stopped() && cognito.server().stopped() && s3.server().stopped() &&
                             events.server().stopped() && kitService.server().stopped())) {
        const auto requests = service.allRequests();
        for (; requestsShown < requests.size(); ++requestsShown) {
            std::cout << "service " << requests[requestsShown].endpoint << ":";
            for (const auto& [name, value] : requests[requestsShown].form)
                std::cout << " " << name << "=" << (name == "authid" ? std::string("<token>") : value);
            std::cout << "\n";
        }
        const auto keys = s3.keys();
        for (; objectsShown < keys.size(); ++objectsShown) {
            const auto object = s3.object(keys[objectsShown]);
            std::cout << "s3 " << keys[objectsShown] << " " << (object ? object->body.size() : 0) << " bytes\n";
            if (object && !arguments.store.empty()) {
                const std::filesystem::path file = arguments.store / keys[objectsShown];
                std::filesystem::create_directories(file.parent_path());
                std::ofstream(file, std::ios::binary) << object->body;
            }
        }
        const auto packages = events.received();
        for (; packagesShown < packages.size(); ++packagesShown) {
            std::cout << "events " << packages[packagesShown].boundary << " " << packages[packagesShown].status << ":";
            for (const std::string& name : packages[packagesShown].names)
                std::cout << " " << name;
            std::cout << "\n";
        }
        const auto refusals = events.refusals();
        for (; refusalsShown < refusals.size(); ++refusalsShown)
            std::cout << "events refused: " << refusals[refusalsShown].reason << "\n";
        const auto reports = kitService.reports();
        for (; reportsShown < reports.size(); ++reportsShown) {
            std::cout << "report " << reports[reportsShown].reportId.value_or("(no id)") << " "
                      << reports[reportsShown].status << ":";
            for (const auto& file : reports[reportsShown].files)
                std::cout << " " << file.name << " (" << file.content.size() << " bytes)";
            std::cout << "\n";
        }
        const auto reportRefusals = kitService.reportRefusals();
        for (; reportRefusalsShown < reportRefusals.size(); ++reportRefusalsShown)
            std::cout << "report refused: " << reportRefusals[reportRefusalsShown].reason << "\n";
        std::cout << std::flush;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    std::error_code ignored;
    std::filesystem::remove_all(kitRootFolder, ignored);
    return 0;
}
