// trestle-without-build-id <store folder> <bundle folder>: a program linked
// without a build id. It makes the registry as the application does, with the
// settings manager's factory installed, and prints the installation
// identifier and the settings URL of the manager the registry made ("none"
// without one). The registry's own log lines go to standard error.
#include <cstdio>
#include <memory>
#include <string>

#include "kits/platform/BBXUserDefaults.h"
#include "kits/platform/TRSSettingsOnboardingManager.h"
#include "kits/platform/Trestle.h"
#include "os/base/Bundle.h"

int main(int argc, char** argv)
{
    if (argc != 3)
        return 2;
    TRSSettingsOnboardingManager::installAsTrestleFactory({});
    BBXUserDefaults store(argv[1], std::string("com.example.app"), nullptr);
    const os::Bundle bundle(argv[2]);
    Trestle trestle(store, bundle);
    const auto manager = std::dynamic_pointer_cast<TRSSettingsOnboardingManager>(trestle.settingsAndOnboardingManager());
    std::printf("install: %s\n", trestle.installID().c_str());
    std::printf("settings: %s\n", manager ? manager->settingsURL().value_or("no URL").c_str() : "none");
    return 0;
}
